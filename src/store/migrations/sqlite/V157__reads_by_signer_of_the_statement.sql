-- A statement's kept withdrawals are read for the keys that may withdraw it (its signer, the
-- subjects it names), one key at a time: withdrawals that other keys keep waiting for the same id,
-- however many, cost its put nothing.
CREATE INDEX IF NOT EXISTS federation_pending_withdrawals_target_by_signer
    ON federation_pending_withdrawals (references_attestation_id, attesting_key_id, received_at, attestation_id);
-- The delegations about a key are read granter by granter, and only for granters that could hold
-- a power over it, so that delegations filed by other keys cost nothing but the one seek that
-- passes over each key's rows. The statements that read it repeat the condition on the type word
-- for word, so no other read is drawn to it.
CREATE INDEX IF NOT EXISTS federation_attestations_delegations_about_by
    ON federation_attestations (attested_key_id, tier, attesting_key_id, asserted_at DESC)
    WHERE attestation_type = 'delegates_to';
