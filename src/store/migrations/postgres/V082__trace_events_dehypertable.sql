-- The trace tables go back to plain tables where V001 made them hypertables: no later feature
-- needs TimescaleDB, and a plain table behaves the same with and without the extension.
-- Each conversion copies every row into a fresh table of the same shape, then gives the
-- indexes, the serial sequence and the table name back to the copy.
DO $$
DECLARE
    tbl TEXT;
    id_col TEXT;
    old_tbl TEXT;
    seq TEXT;
    copied BIGINT;
    old_names TEXT[];
    old_defs TEXT[];
    taken TEXT[];
    new_idx RECORD;
    i INT;
    -- An index definition without its own name and table, to pair an old index with its copy.
    shape_re CONSTANT TEXT := E'^(CREATE (UNIQUE )?INDEX )\\S+ ON \\S+ ';
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        RAISE NOTICE 'timescaledb is not installed; trace_events and trace_llm_calls are plain tables';
        RETURN;
    END IF;

    FOR tbl, id_col IN SELECT * FROM (VALUES ('trace_events', 'event_id'),
                                             ('trace_llm_calls', 'call_id')) AS t (tbl, id_col)
    LOOP
        IF NOT EXISTS (SELECT 1 FROM timescaledb_information.hypertables
                       WHERE hypertable_schema = 'reruzuver' AND hypertable_name = tbl) THEN
            RAISE NOTICE 'reruzuver.% is not a hypertable; left as it is', tbl;
            CONTINUE;
        END IF;

        old_tbl := tbl || '__ht_old';
        RAISE WARNING 'converting hypertable reruzuver.% into a plain table', tbl;

        EXECUTE format('ALTER TABLE reruzuver.%I RENAME TO %I', tbl, old_tbl);
        EXECUTE format('CREATE TABLE reruzuver.%I (LIKE reruzuver.%I INCLUDING ALL)', tbl, old_tbl);
        EXECUTE format('INSERT INTO reruzuver.%I SELECT * FROM reruzuver.%I', tbl, old_tbl);
        GET DIAGNOSTICS copied = ROW_COUNT;

        -- The copied default still draws from the old table's sequence; the drop below would
        -- take the sequence, and that default with it, unless the copy owns it first.
        seq := pg_get_serial_sequence(format('reruzuver.%I', old_tbl), id_col);
        IF seq IS NOT NULL THEN
            EXECUTE format('ALTER SEQUENCE %s OWNED BY reruzuver.%I.%I', seq, tbl, id_col);
        END IF;

        -- LIKE names the copied indexes after their columns; remember which copy belongs to
        -- which original name.
        SELECT array_agg(c.relname::TEXT ORDER BY c.relname),
               array_agg(regexp_replace(pg_get_indexdef(x.indexrelid), shape_re, E'\\1') ORDER BY c.relname)
        INTO old_names, old_defs
        FROM pg_index x
        JOIN pg_class c ON c.oid = x.indexrelid
        WHERE x.indrelid = format('reruzuver.%I', old_tbl)::regclass;

        taken := ARRAY[]::TEXT[];
        EXECUTE format('DROP TABLE reruzuver.%I CASCADE', old_tbl);

        FOR new_idx IN
            SELECT c.relname::TEXT AS name,
                   regexp_replace(pg_get_indexdef(x.indexrelid), shape_re, E'\\1') AS shape
            FROM pg_index x
            JOIN pg_class c ON c.oid = x.indexrelid
            WHERE x.indrelid = format('reruzuver.%I', tbl)::regclass
            ORDER BY c.relname
        LOOP
            FOR i IN 1 .. coalesce(array_length(old_names, 1), 0) LOOP
                IF old_defs[i] = new_idx.shape AND NOT old_names[i] = ANY (taken) THEN
                    taken := taken || old_names[i];
                    IF new_idx.name <> old_names[i] THEN
                        EXECUTE format('ALTER INDEX reruzuver.%I RENAME TO %I', new_idx.name, old_names[i]);
                    END IF;
                    EXIT;
                END IF;
            END LOOP;
        END LOOP;

        RAISE WARNING 'reruzuver.% is a plain table again (% rows copied)', tbl, copied;
    END LOOP;
END
$$;
