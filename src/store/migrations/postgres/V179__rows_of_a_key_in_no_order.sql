-- No answer reads the order in which rows holding a key were filed: a signer whose holder stands
-- behind no row stands on every row holding its key, whichever came first. The number each row took
-- (in an upgraded store, in whatever order the table held its rows) and its index go; the indexes
-- of each row's window ends serve the reads.
DROP INDEX IF EXISTS reruzuver.federation_keys_filed_by_ed25519;
ALTER TABLE reruzuver.federation_keys DROP COLUMN IF EXISTS filed_seq;
