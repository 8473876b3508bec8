-- A copy of a stored statement (the same signer, the same signed bytes) that arrives under
-- another id than its row's is that row again: the id it came under is kept here, so that its
-- signer's references to that id reach the row, one seek by the signer and the id. Rows stay
-- where they are; nothing is deleted.
CREATE TABLE IF NOT EXISTS reruzuver.federation_attestation_sent_ids (
    attesting_key_id text NOT NULL,
    sent_attestation_id uuid NOT NULL,
    original_content_hash bytea NOT NULL,
    PRIMARY KEY (attesting_key_id, sent_attestation_id)
);
-- A statement's ids, for the reads that ask whether its signer withdrew it by any of them.
CREATE INDEX IF NOT EXISTS federation_attestation_sent_ids_statement
    ON reruzuver.federation_attestation_sent_ids (attesting_key_id, original_content_hash);
