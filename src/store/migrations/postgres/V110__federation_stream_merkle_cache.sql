-- The Merkle cache of the stream logs. A stream's log is the RFC 6962 tree over its chunk hashes in
-- seq order; the cache keeps each complete, aligned subtree of that tree once (they never change
-- while the chunks below them stay), and per stream the frontier and the last chunk it has read,
-- so a proof or a tree-head check reads O(log n) nodes instead of the whole chunk index.
CREATE TABLE IF NOT EXISTS reruzuver.federation_stream_merkle_state (
    stream_id TEXT PRIMARY KEY,
    leaf_count BIGINT NOT NULL DEFAULT 0 CHECK (leaf_count >= 0),
    last_seq BIGINT,
    frontier BYTEA NOT NULL DEFAULT ''::bytea,
    stale BOOLEAN NOT NULL DEFAULT FALSE
);

CREATE TABLE IF NOT EXISTS reruzuver.federation_stream_merkle_nodes (
    stream_id TEXT NOT NULL,
    node_level INTEGER NOT NULL CHECK (node_level >= 0 AND node_level < 64),
    node_index BIGINT NOT NULL CHECK (node_index >= 0),
    node_hash BYTEA NOT NULL CHECK (octet_length(node_hash) = 32),
    PRIMARY KEY (stream_id, node_level, node_index)
);

-- A chunk that lands at or below the last seq the cache has read, or any change of a chunk row,
-- reorders or alters leaves the cache already holds: the stream's cache is marked stale and
-- rebuilt on its next use. An insert always touches the state row, so an append and a cache
-- catch-up of the same stream take turns on that row and neither misses the other.
CREATE OR REPLACE FUNCTION reruzuver.federation_stream_merkle_touch() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO reruzuver.federation_stream_merkle_state AS s (stream_id) VALUES (NEW.stream_id)
        ON CONFLICT (stream_id) DO UPDATE
            SET stale = s.stale OR (s.last_seq IS NOT NULL AND NEW.seq <= s.last_seq);
        RETURN NULL;
    END IF;
    UPDATE reruzuver.federation_stream_merkle_state SET stale = TRUE WHERE stream_id = OLD.stream_id;
    IF TG_OP = 'UPDATE' THEN
        UPDATE reruzuver.federation_stream_merkle_state SET stale = TRUE WHERE stream_id = NEW.stream_id;
    END IF;
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS federation_stream_merkle_touch ON reruzuver.federation_stream_chunks;
CREATE TRIGGER federation_stream_merkle_touch
    AFTER INSERT OR DELETE OR UPDATE OF stream_id, seq, chunk_sha ON reruzuver.federation_stream_chunks
    FOR EACH ROW EXECUTE FUNCTION reruzuver.federation_stream_merkle_touch();
