-- A statement is its signer's, whichever key id holding the signer's keys each copy named: the row
-- stays where the first copy filed it, and every other key id a copy came under is kept here, by
-- the signer and the signed bytes the row keeps too. An erasure of one of those ids takes that
-- copy alone; the row goes once no id it was sent under is left. Stores an older build wrote hold
-- no such ids: each statement there was sent under its row's id alone, as far as they can tell.
CREATE TABLE IF NOT EXISTS reruzuver.federation_statement_key_ids (
    signer_key TEXT NOT NULL,
    original_content_hash BYTEA NOT NULL,
    key_id TEXT NOT NULL,
    PRIMARY KEY (signer_key, original_content_hash, key_id)
);
-- The copies an erasure of a key id takes.
CREATE INDEX IF NOT EXISTS federation_statement_key_ids_by_key ON reruzuver.federation_statement_key_ids (key_id);
