-- A withdrawal by id reaches, beside its signer's own statement under the id, one kept aside under
-- it about a key the withdrawer may act for (a minor its guardian answers for): found by the id it
-- was sent under and the key it is about, one seek however many keys filed rows under the id about
-- other keys.
CREATE INDEX IF NOT EXISTS federation_attestations_sent_about
    ON federation_attestations (sent_attestation_id, attested_key_id) WHERE sent_attestation_id IS NOT NULL;
