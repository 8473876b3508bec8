-- A btree entry holds at most a third of a page, and a grant row's grantee and scope are its
-- entry's payload's, of any length: a grant whose scope or grantee key was longer than that failed
-- its append on the row's unique key or on the index of a grantee's live grants, with an error no
-- retry mends (or not, by how well the text compressed), where SQLite stores it. The unique key is
-- held over the SHA-256 digests of the fields' exact bytes, still one row per tenant, grantee,
-- granter, purpose and scope; a grantee's live grants are found through a hash index, which holds a
-- key of any length and serves the lookup's equality on the grantee as the btree did.
CREATE OR REPLACE FUNCTION reruzuver.grant_field_digest(field TEXT)
RETURNS BYTEA
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
-- decode's escape form reads back the text's own bytes once each backslash is doubled.
AS $$ SELECT pg_catalog.sha256(pg_catalog.decode(pg_catalog.replace(field, E'\\', E'\\\\'), 'escape')) $$;

CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_grant ON reruzuver.federation_trust_grants (
    reruzuver.grant_field_digest(tenant_id), reruzuver.grant_field_digest(grantee_key),
    reruzuver.grant_field_digest(granter_key), purpose, reruzuver.grant_field_digest(scope));

ALTER TABLE reruzuver.federation_trust_grants DROP CONSTRAINT IF EXISTS federation_trust_grants_tenant_quad;

DROP INDEX IF EXISTS reruzuver.idx_ftg_grantee_purpose;
CREATE INDEX idx_ftg_grantee_purpose ON reruzuver.federation_trust_grants USING hash (grantee_key)
    WHERE revoked_at IS NULL;
