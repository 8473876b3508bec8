-- A role that reporting connections can be granted: it reads the trace and federation
-- tables and can change nothing.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'reruzuver_reader') THEN
        CREATE ROLE reruzuver_reader NOLOGIN;
    END IF;
EXCEPTION
    -- Roles are cluster-wide: another database on the same server may create it at the same time.
    WHEN duplicate_object OR unique_violation THEN
        NULL;
END
$$;

GRANT USAGE ON SCHEMA reruzuver TO reruzuver_reader;
GRANT SELECT ON ALL TABLES IN SCHEMA reruzuver TO reruzuver_reader;
ALTER DEFAULT PRIVILEGES IN SCHEMA reruzuver GRANT SELECT ON TABLES TO reruzuver_reader;
