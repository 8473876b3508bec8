-- A lookup answers one grantee, purpose and scope (or "*"), revoked rows too; it sought the
-- grantee's hash index and kept the rows of its scope, so a stranger's grants to the same grantee
-- under other scopes lengthened every lookup of it. This index seeks the scope's rows by the
-- digests of the grantee and scope (a btree entry of the fields themselves would refuse a long
-- one), which the lookup compares whole after the seek.
CREATE INDEX IF NOT EXISTS federation_trust_grants_by_grantee_and_scope
    ON reruzuver.federation_trust_grants (md5(grantee_key), purpose, md5(scope));
