-- Removals by the removed key: re-keying after a removal finds every group and identity
-- a key was taken out of, which the primary keys (group first) cannot serve.
CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_by_occurrence
    ON reruzuver.federation_identity_occurrence_revocations (occurrence_key_id);
CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_by_member
    ON reruzuver.federation_family_membership_revocations (removed_identity_key_id);
CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_by_member
    ON reruzuver.federation_community_membership_revocations (removed_identity_key_id);
