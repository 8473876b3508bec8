-- The engine reads the last of a repeated member where SQLite's JSON reads the first: an envelope
-- naming a purpose member more than once is held in the index of owner bindings whatever the
-- values, JSON null among them, and the engine judges it by the last. (The test of a repeat read
-- its second value before, so a binding whose first two were null and whose last bound the node
-- was in no read of its owners.) PostgreSQL's jsonb keeps the last member alone. The statements
-- that read it repeat this condition word for word.
DROP INDEX IF EXISTS federation_attestations_owner_bindings_about_by;
CREATE INDEX federation_attestations_owner_bindings_about_by
    ON federation_attestations (attested_key_id, tier, attesting_key_id, asserted_at DESC)
    WHERE attestation_type = 'delegates_to' AND (CASE WHEN json_valid(attestation_envelope) THEN
        json_extract(attestation_envelope, '$.dimension') = 'ownership:responsible_party:node:v1' OR
        json_extract(attestation_envelope, '$.delegation_purpose') IN ('owner_binding', 'responsible_for') OR
        json_type(json_remove(attestation_envelope, '$.dimension'), '$.dimension') IS NOT NULL OR
        json_type(json_remove(attestation_envelope, '$.delegation_purpose'), '$.delegation_purpose') IS NOT NULL
        ELSE 0 END);
