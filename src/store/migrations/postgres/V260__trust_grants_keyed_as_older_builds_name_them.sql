-- A process of an older build still running beside an upgraded store files a grant's row with an
-- upsert whose conflict target names the row's fields themselves (tenant, grantee, granter,
-- purpose, scope), which only a unique index over those columns serves: without one, every grant
-- and revocation it appended failed whole. That index is kept again; one btree entry holds at most
-- a third of a page, so a row whose fields together are longer than an entry holds is kept in a
-- table of its own that inherits this one, where the digests key it as they key every row here:
-- every read, update and delete of the grant rows reads both tables as one. Which table a grant's
-- row lives in follows from its fields alone, so one grant has one row whichever build files it.
CREATE OR REPLACE FUNCTION reruzuver.grant_fields_too_long_for_an_entry(tenant_id TEXT, grantee_key TEXT,
                                                                        granter_key TEXT, purpose TEXT, scope TEXT)
RETURNS BOOLEAN
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT octet_length(tenant_id) + octet_length(grantee_key) + octet_length(granter_key)
             + octet_length(purpose) + octet_length(scope) > 2000 $$;

CREATE TABLE IF NOT EXISTS reruzuver.federation_trust_grants_of_long_fields ()
    INHERITS (reruzuver.federation_trust_grants);
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = 'reruzuver.federation_trust_grants_of_long_fields'::regclass
                   AND contype = 'p') THEN
        ALTER TABLE reruzuver.federation_trust_grants_of_long_fields
            ADD PRIMARY KEY (grant_id),
            ADD FOREIGN KEY (grantee_key) REFERENCES reruzuver.federation_keys (key_id),
            ADD FOREIGN KEY (granter_key) REFERENCES reruzuver.federation_keys (key_id),
            ADD FOREIGN KEY (revoked_by) REFERENCES reruzuver.federation_keys (key_id);
    END IF;
END
$$;
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_of_long_fields_tenant_grant
    ON reruzuver.federation_trust_grants_of_long_fields (
        reruzuver.grant_field_digest(tenant_id), reruzuver.grant_field_digest(grantee_key),
        reruzuver.grant_field_digest(granter_key), purpose, reruzuver.grant_field_digest(scope));
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_of_long_fields_tenant_chain
    ON reruzuver.federation_trust_grants_of_long_fields (tenant_id, chain_event_id);
CREATE INDEX IF NOT EXISTS federation_trust_grants_of_long_fields_grantee
    ON reruzuver.federation_trust_grants_of_long_fields USING hash (grantee_key) WHERE revoked_at IS NULL;
CREATE INDEX IF NOT EXISTS federation_trust_grants_of_long_fields_granter
    ON reruzuver.federation_trust_grants_of_long_fields (granter_key);

-- The rows this build filed since the digests keyed them, whose fields no entry holds.
WITH moved AS (
    DELETE FROM ONLY reruzuver.federation_trust_grants
     WHERE reruzuver.grant_fields_too_long_for_an_entry(tenant_id, grantee_key, granter_key, purpose, scope)
    RETURNING *)
INSERT INTO reruzuver.federation_trust_grants_of_long_fields SELECT * FROM moved;

-- Either build's upsert of such a row is filed there, as the upsert would have filed it here: the
-- same columns taken from the new row where the grant has one already.
CREATE OR REPLACE FUNCTION reruzuver.federation_trust_grants_of_long_fields_filed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF NOT reruzuver.grant_fields_too_long_for_an_entry(NEW.tenant_id, NEW.grantee_key, NEW.granter_key,
                                                        NEW.purpose, NEW.scope) THEN
        RETURN NEW;
    END IF;
    INSERT INTO reruzuver.federation_trust_grants_of_long_fields SELECT NEW.*
        ON CONFLICT (reruzuver.grant_field_digest(tenant_id), reruzuver.grant_field_digest(grantee_key),
                     reruzuver.grant_field_digest(granter_key), purpose, reruzuver.grant_field_digest(scope))
        DO UPDATE SET granted_at = EXCLUDED.granted_at, expires_at = EXCLUDED.expires_at,
                      chain_event_id = EXCLUDED.chain_event_id, chain_event_hash = EXCLUDED.chain_event_hash,
                      revoked_at = EXCLUDED.revoked_at, revoked_by = EXCLUDED.revoked_by;
    RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS federation_trust_grants_of_long_fields_filed ON reruzuver.federation_trust_grants;
CREATE TRIGGER federation_trust_grants_of_long_fields_filed
    BEFORE INSERT ON reruzuver.federation_trust_grants
    FOR EACH ROW EXECUTE FUNCTION reruzuver.federation_trust_grants_of_long_fields_filed();

-- The key the older builds' upsert names; every row left here fits it.
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_fields
    ON reruzuver.federation_trust_grants (tenant_id, grantee_key, granter_key, purpose, scope);
