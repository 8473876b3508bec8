-- A read by key id of the grants about a key finds the key ids their copies came under as it finds
-- the ids their rows were filed under: each kept key id holds the key its statement is about, so
-- that the granters of a key are sought by that key, one seek, whatever row the first copy filed.
-- A store an older build wrote has its copies' subjects read from their rows.
ALTER TABLE federation_statement_key_ids ADD COLUMN attested_key_id TEXT;
UPDATE federation_statement_key_ids
   SET attested_key_id = (SELECT min(a.attested_key_id) FROM federation_attestations a
                           WHERE a.signer_key = federation_statement_key_ids.signer_key
                             AND a.original_content_hash = federation_statement_key_ids.original_content_hash);
CREATE INDEX IF NOT EXISTS federation_statement_key_ids_by_subject
    ON federation_statement_key_ids (attested_key_id, key_id) WHERE attested_key_id IS NOT NULL;
