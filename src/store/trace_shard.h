// The dedup shard of a trace event, and the open-time backfill that gives rows stored before the
// shard column existed their shard. Trace ingest computes the same function for new rows, so a
// backfilled row and a later duplicate of it collide in the sharded unique index.
//
// Thread-safety: trace_dedup_shard_key is a pure function. The SQLite backfill runs on the
// connection the caller has locked; the PostgreSQL backfill takes one pool client per batch.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rodad::store {

class SqliteConn;
class PostgresPool;

inline constexpr int TRACE_DEDUP_SHARD_COUNT = 64;
// Rows read, written and committed together by one pass of the backfill.
inline constexpr int TRACE_SHARD_BACKFILL_BATCH = 5000;

// The low six bits of FNV-1a 64 over agent_id_hash, trace_id, thought_id, event_type and
// attempt_index (four little-endian bytes), each followed by a zero byte.
int trace_dedup_shard_key(std::string_view agent_id_hash, std::string_view trace_id, std::string_view thought_id,
                          std::string_view event_type, uint32_t attempt_index);

// The attempt index a stored row is sharded under: a value outside the unsigned 32-bit range, which
// ingest never stores, counts as 0.
uint32_t stored_attempt_index(int64_t stored);

// Fills shard_key of every trace_events row that lacks one, 5,000 rows a transaction and a statement. A failure
// rolls the current batch back (earlier ones stay) and returns the database's text.
std::expected<void, std::string> backfill_trace_dedup_shard_keys(SqliteConn& conn);
// The same through the pool; the error carries its step ("backfill select: …", "backfill update: …").
std::expected<void, std::string> backfill_trace_dedup_shard_keys(PostgresPool& pool);

}  // namespace rodad::store
