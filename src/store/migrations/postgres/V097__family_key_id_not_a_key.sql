-- A family's id names the group, not a registered federation key: drop the reference.
-- The constraint's name was generated, so it is looked up rather than assumed.
DO $$
DECLARE
    fk RECORD;
BEGIN
    FOR fk IN SELECT conname FROM pg_constraint
              WHERE conrelid = 'reruzuver.federation_families'::regclass AND contype = 'f'
    LOOP
        EXECUTE format('ALTER TABLE reruzuver.federation_families DROP CONSTRAINT %I', fk.conname);
    END LOOP;
END
$$;
