#include "store/trace_shard.h"

#include <algorithm>
#include <thread>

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

void TraceShardBackfill::batch_done(int rows, std::chrono::steady_clock::duration took, bool contended) {
  const int now = rows_.load(std::memory_order_relaxed);
  int next = std::min(TRACE_SHARD_BACKFILL_BATCH, now * 2);
  if (contended) {
    const auto ns = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    const auto aimed = std::chrono::duration_cast<std::chrono::nanoseconds>(TRACE_SHARD_BACKFILL_CONTENDED_BATCH_TIME);
    const std::int64_t paced = static_cast<std::int64_t>(std::max(rows, 1)) * aimed.count() / ns;
    next = static_cast<int>(std::clamp<std::int64_t>(paced, TRACE_SHARD_BACKFILL_MIN_BATCH, std::min(now, TRACE_SHARD_BACKFILL_BATCH)));
  }
  rows_.store(next, std::memory_order_relaxed);
}

std::expected<int, std::string> backfill_trace_shard_batch(const BackendDispatch& backend) {
  using Clock = std::chrono::steady_clock;
  const bool postgres = backend.kind == BackendKind::postgres;
  TraceShardBackfill& state = postgres ? backend.postgres->trace_shards() : backend.sqlite->trace_shards();
  const int rows = state.batch_rows();
  bool contended = false;
  Clock::duration took{};
  std::expected<int, std::string> filled;
  if (postgres) {
    // Ingest waits on the batch's lock from inside its own transaction: let those under way finish.
    const auto until = Clock::now() + TRACE_SHARD_BACKFILL_PATIENCE;
    while (state.writers() > 0 && Clock::now() < until) {
      contended = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto started = Clock::now();
    filled = backfill_trace_shard_batch(backend.postgres->pool(), rows);
    took = Clock::now() - started;
    contended = contended || state.writers() > 0;
  } else {
    filled = backend.sqlite->with_conn_after_callers(TRACE_SHARD_BACKFILL_PATIENCE, [&](SqliteConn& c, bool waited) {
      const auto started = Clock::now();
      auto done = backfill_trace_shard_batch(c, rows);
      took = Clock::now() - started;
      contended = waited;
      return done;
    });
    contended = contended || backend.sqlite->callers_waiting() > 0;
  }
  if (filled && *filled == 0) state.set_pending(false);
  if (filled) state.batch_done(rows, took, contended);
  return filled;
}

}  // namespace rodad::store
