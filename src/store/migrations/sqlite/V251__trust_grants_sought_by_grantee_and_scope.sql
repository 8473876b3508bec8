-- A lookup answers one grantee, purpose and scope (or "*"), revoked rows too; the index of a
-- grantee's live grants holds no revoked row, so the lookup read every row of the grantee and
-- kept those of its scope: a stranger's grants to the same grantee under other scopes lengthened
-- every lookup of it. This index seeks the scope's rows, whatever else the grantee holds.
CREATE INDEX IF NOT EXISTS federation_trust_grants_by_grantee_and_scope
    ON federation_trust_grants (grantee_key, purpose, scope);
