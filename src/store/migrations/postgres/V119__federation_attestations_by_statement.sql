-- A federation attestation is written only after the rows of the same signed statement (its
-- attester and the digest of its envelope) are read; without this index that read would scan
-- every row the attester has stored.
CREATE INDEX IF NOT EXISTS federation_attestations_statement ON reruzuver.federation_attestations (attesting_key_id, original_content_hash);
