-- A statement keeps every attestation id it was sent under, as it keeps every key id: a copy of a
-- stored statement under another id than its row's is that row, and the id it came under is kept
-- here, by the signer and the signed bytes the row keeps too, so that its signer's withdrawal
-- naming that id reaches it, one seek by the signer and the id. Another key's reference to the id
-- reaches nothing through it. Stores an older build wrote hold no such ids: each statement there
-- was sent under its row's id alone, as far as they can tell.
CREATE TABLE IF NOT EXISTS reruzuver.federation_statement_attestation_ids (
    signer_key TEXT NOT NULL,
    attestation_id UUID NOT NULL,
    original_content_hash BYTEA NOT NULL,
    PRIMARY KEY (signer_key, attestation_id, original_content_hash)
);
-- A statement's ids, for the reads that ask whether its signer withdrew it by any of them.
CREATE INDEX IF NOT EXISTS federation_statement_attestation_ids_by_statement
    ON reruzuver.federation_statement_attestation_ids (signer_key, original_content_hash);
