-- Further scrub signatures over the same registration envelope. TEXT, not jsonb: the signatures
-- are handed back exactly as they were stored.
ALTER TABLE reruzuver.federation_keys
    ADD COLUMN IF NOT EXISTS additional_scrubs TEXT NOT NULL DEFAULT '[]';

COMMENT ON COLUMN reruzuver.federation_keys.additional_scrubs IS
    'JSON array of the second and further scrub signatures ({scrub_key_id, scrub_signature_classical, scrub_signature_pqc?}); the first stays in the scrub columns.';
