-- A member may leave a group, rejoin it and be removed again: a membership removal is keyed by
-- the member and the time it takes effect, not by the member alone.
ALTER TABLE reruzuver.federation_family_membership_revocations
    DROP CONSTRAINT IF EXISTS federation_family_membership_revocations_pkey;
ALTER TABLE reruzuver.federation_family_membership_revocations
    ADD PRIMARY KEY (family_key_id, removed_identity_key_id, effective_at);
ALTER TABLE reruzuver.federation_community_membership_revocations
    DROP CONSTRAINT IF EXISTS federation_community_membership_revocations_pkey;
ALTER TABLE reruzuver.federation_community_membership_revocations
    ADD PRIMARY KEY (community_key_id, removed_identity_key_id, effective_at);
