-- A retraction withdraws only what its own signer said: the reads that weigh a statement about a
-- key ask for the retractions its signer filed about that key, so that their cost stays the same
-- however many retractions strangers file about the key, or the signer files about other keys.
-- Only retractions are indexed (the statements that look them up repeat the condition word for
-- word), so no other read about a key is drawn to this index.
CREATE INDEX IF NOT EXISTS federation_attestations_retractions_about_by
    ON federation_attestations (attested_key_id, attesting_key_id, asserted_at DESC)
    WHERE attestation_type IN ('withdraws', 'recants');
