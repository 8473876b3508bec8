-- Advisory bindings name keys that the key directory does not hold, so the occurrence key
-- may no longer be tied to federation_keys. The constraint's name differs between
-- databases, hence the lookup.
DO $$
DECLARE
    fk_name TEXT;
BEGIN
    SELECT conname INTO fk_name
    FROM pg_constraint
    WHERE conrelid = 'reruzuver.transport_destinations'::regclass
      AND contype = 'f'
    ORDER BY oid
    LIMIT 1;

    IF fk_name IS NOT NULL THEN
        EXECUTE format('ALTER TABLE reruzuver.transport_destinations DROP CONSTRAINT %I', fk_name);
    END IF;
END
$$;
