-- Signed retractions by reference that arrived before the statement they retract. Each is kept
-- whole, as it was sent, until its target is stored; only then is it judged against the target
-- and written as an attestation. Until then it retracts nothing.
CREATE TABLE IF NOT EXISTS reruzuver.federation_pending_withdrawals (
    attestation_id TEXT PRIMARY KEY,
    references_attestation_id TEXT NOT NULL,
    attestation_record json NOT NULL,
    received_at TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS federation_pending_withdrawals_target
    ON reruzuver.federation_pending_withdrawals (references_attestation_id);
