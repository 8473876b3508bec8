-- The Merkle cache of the stream logs. A stream's log is the RFC 6962 tree over its chunk hashes in
-- seq order; the cache keeps each complete, aligned subtree of that tree once (they never change
-- while the chunks below them stay), and per stream the frontier and the last chunk it has read,
-- so a proof or a tree-head check reads O(log n) nodes instead of the whole chunk index.
CREATE TABLE IF NOT EXISTS federation_stream_merkle_state (
    stream_id TEXT PRIMARY KEY,
    leaf_count INTEGER NOT NULL DEFAULT 0 CHECK (leaf_count >= 0),
    last_seq INTEGER,
    frontier BLOB NOT NULL DEFAULT x'',
    stale INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS federation_stream_merkle_nodes (
    stream_id TEXT NOT NULL,
    node_level INTEGER NOT NULL CHECK (node_level >= 0 AND node_level < 64),
    node_index INTEGER NOT NULL CHECK (node_index >= 0),
    node_hash BLOB NOT NULL CHECK (length(node_hash) = 32),
    PRIMARY KEY (stream_id, node_level, node_index)
);

-- A chunk that lands at or below the last seq the cache has read, or any change of a chunk row,
-- reorders or alters leaves the cache already holds: the stream's cache is marked stale and
-- rebuilt on its next use.
CREATE TRIGGER IF NOT EXISTS federation_stream_merkle_chunk_insert AFTER INSERT ON federation_stream_chunks
BEGIN
    UPDATE federation_stream_merkle_state SET stale = 1
    WHERE stream_id = NEW.stream_id AND last_seq IS NOT NULL AND NEW.seq <= last_seq;
END;

CREATE TRIGGER IF NOT EXISTS federation_stream_merkle_chunk_update
AFTER UPDATE OF stream_id, seq, chunk_sha ON federation_stream_chunks
BEGIN
    UPDATE federation_stream_merkle_state SET stale = 1 WHERE stream_id IN (OLD.stream_id, NEW.stream_id);
END;

CREATE TRIGGER IF NOT EXISTS federation_stream_merkle_chunk_delete AFTER DELETE ON federation_stream_chunks
BEGIN
    UPDATE federation_stream_merkle_state SET stale = 1 WHERE stream_id = OLD.stream_id;
END;
