-- What one signer keeps waiting is bounded, and what waited too long is swept: each kept
-- retraction names its signer, found by the signer and by its arrival. Rows kept before take the
-- signer their kept record names.
ALTER TABLE reruzuver.federation_pending_withdrawals ADD COLUMN IF NOT EXISTS attesting_key_id TEXT NOT NULL DEFAULT '';
UPDATE reruzuver.federation_pending_withdrawals
   SET attesting_key_id = coalesce(attestation_record->>'attesting_key_id', '')
 WHERE json_typeof(attestation_record) = 'object';
CREATE INDEX IF NOT EXISTS federation_pending_withdrawals_signer
    ON reruzuver.federation_pending_withdrawals (attesting_key_id);
CREATE INDEX IF NOT EXISTS federation_pending_withdrawals_arrival
    ON reruzuver.federation_pending_withdrawals (received_at);
