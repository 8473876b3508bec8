#include "store/trace_shard.h"

#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::store {

int trace_dedup_shard_key(std::string_view agent_id_hash, std::string_view trace_id, std::string_view thought_id,
                          std::string_view event_type, uint32_t attempt_index) {
  uint64_t h = 0xcbf29ce484222325ULL;
  const auto feed = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  for (std::string_view field : {agent_id_hash, trace_id, thought_id, event_type}) {
    for (char c : field) feed(static_cast<unsigned char>(c));
    feed(0);
  }
  for (int i = 0; i < 4; ++i) feed(static_cast<unsigned char>(attempt_index >> (8 * i)));
  feed(0);
  return static_cast<int>(h % TRACE_DEDUP_SHARD_COUNT);
}

uint32_t stored_attempt_index(int64_t stored) {
  return stored >= 0 && stored <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(stored) : 0;
}

std::expected<int, std::string> backfill_trace_shard_batch(const BackendDispatch& backend) {
  TraceShardBackfill& state =
      backend.kind == BackendKind::postgres ? backend.postgres->trace_shards() : backend.sqlite->trace_shards();
  auto filled = backend.kind == BackendKind::postgres
                    ? backfill_trace_shard_batch(backend.postgres->pool())
                    : backend.sqlite->with_conn([](SqliteConn& c) { return backfill_trace_shard_batch(c); });
  if (filled && *filled == 0) state.set_pending(false);
  return filled;
}

}  // namespace rodad::store
