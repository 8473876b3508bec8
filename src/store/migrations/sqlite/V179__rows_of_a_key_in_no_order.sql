-- No answer reads the order in which rows holding a key were filed: a signer whose holder stands
-- behind no row stands on every row holding its key, whichever came first. The number each row took
-- as it was filed, the trigger that gave it and its index go; the indexes of each row's window ends
-- serve the reads.
DROP TRIGGER IF EXISTS federation_keys_filed_seq;
DROP INDEX IF EXISTS federation_keys_filed_by_ed25519;
ALTER TABLE federation_keys DROP COLUMN filed_seq;
