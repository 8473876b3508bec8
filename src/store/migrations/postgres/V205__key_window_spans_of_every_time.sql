-- A row whose window begins at an infinite instant, or past the year 292,000, is in no span: its
-- node is none, where migration 199's first text computed one from the start and stopped every
-- write of such a row ("cannot convert infinity to bigint"). A store that ran that text holds no
-- such row, and the node of every row it holds is the one this function gives.
CREATE OR REPLACE FUNCTION reruzuver.key_window_span_node(valid_from timestamptz, valid_until timestamptz)
RETURNS bigint LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    level integer := reruzuver.key_window_span_level(valid_from, valid_until);
BEGIN
    IF level IS NULL THEN
        RETURN NULL;
    END IF;
    IF level = 64 THEN
        RETURN 0;
    END IF;
    RETURN floor((EXTRACT(epoch FROM valid_from) + 210866803200) * 1000000)::bigint >> level;
END $$;
