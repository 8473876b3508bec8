-- A grant row belongs to the tenant whose chain recorded it: the same grantee, granter, purpose
-- and scope granted under two tenants are two rows, so one tenant's grant never moves or proves
-- another's. The rows already stored are unique under the wider key too.
DO $$
DECLARE
    c text;
BEGIN
    FOR c IN
        SELECT conname FROM pg_constraint
        WHERE conrelid = 'reruzuver.federation_trust_grants'::regclass AND contype = 'u'
          AND pg_get_constraintdef(oid) = 'UNIQUE (grantee_key, granter_key, purpose, scope)'
    LOOP
        EXECUTE format('ALTER TABLE reruzuver.federation_trust_grants DROP CONSTRAINT %I', c);
    END LOOP;
END
$$;

ALTER TABLE reruzuver.federation_trust_grants
    ADD CONSTRAINT federation_trust_grants_tenant_quad UNIQUE (tenant_id, grantee_key, granter_key, purpose, scope);
