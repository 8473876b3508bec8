-- A holder claim is judged against its holder's withdrawals, and a blob's holders are read by the
-- claims' type with each claim's withdrawal looked up: each read must cost the same however many
-- rows of other types, or of the same key, a stranger has filed. Rows are found by their type and
-- attesting key, and a retraction also by the id it names (the expression the statements that
-- look retractions up repeat word for word; an envelope that is no JSON names nothing).
CREATE INDEX IF NOT EXISTS federation_attestations_kind_of_attester
    ON federation_attestations (attestation_type, attesting_key_id,
        (CASE WHEN json_valid(attestation_envelope) THEN CASE WHEN json_type(attestation_envelope,
        '$.references_attestation_id') = 'text' THEN json_extract(attestation_envelope,
        '$.references_attestation_id') END END));
