/*
 * Computes the dedup shard of a trace event and paces the background backfill of rows that lack
 * one. The dispatching backfill_trace_shard_batch takes its size from the back-end's shared
 * TraceShardBackfill, lets callers go first for a bounded time, fills rows, then reports rows,
 * time and contention to batch_done, which sets the next size and rest. On SQLite the batch runs
 * as steps inside one transaction, and step_done tunes their size from the time each took.
 */
#include "store/trace_shard.h"

#include <algorithm>
#include <thread>

#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::store {
namespace {

// While calls keep coming (one waited within the quiet time), the backfill rests this many times
// its last batch's time before the next, so the calls have the connection most of the time, and
// its batches do not grow back until the calls have stopped for that long.
constexpr int TRACE_SHARD_BACKFILL_REST_FACTOR = 8;
constexpr std::chrono::milliseconds TRACE_SHARD_BACKFILL_QUIET{1000};

}  // namespace

// Stored shards depend on the order and encoding of these fields: a change to either could give a
// resent event another shard than its stored copy, and the two would no longer collide.
int trace_dedup_shard_key(std::string_view agent_id_hash, std::string_view trace_id, std::string_view thought_id,
                          std::string_view event_type, uint32_t attempt_index) {
  uint64_t h = 0xcbf29ce484222325ULL;
  const auto feed = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  // The zero byte after each field marks where it ends, so "ab" followed by "c" does not feed the
  // same bytes as "a" followed by "bc".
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

// A contended batch of 5000 rows that took 50 ms gives 5000 * 5 / 50 = 500 rows next, after a rest
// of 8 * 50 = 400 ms. Once no call has waited for a second, the size doubles per batch, 1000,
// 2000, 4000, then 5000, and the rest is zero.
void TraceShardBackfill::batch_done(int rows, std::chrono::steady_clock::duration took, bool contended) {
  using namespace std::chrono;
  const std::int64_t now_ns = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  if (contended) last_contended_ns_.store(now_ns, std::memory_order_relaxed);
  const std::int64_t last = last_contended_ns_.load(std::memory_order_relaxed);
  // Zero means that no call has waited yet, so it must not be read as a time.
  const bool calls_recent = last != 0 && now_ns - last < duration_cast<nanoseconds>(TRACE_SHARD_BACKFILL_QUIET).count();
  const int now = rows_.load(std::memory_order_relaxed);
  int next = calls_recent ? now : std::min(TRACE_SHARD_BACKFILL_BATCH, now * 2);
  if (contended) {
    const auto ns = std::max<std::int64_t>(1, duration_cast<nanoseconds>(took).count());
    const auto aimed = duration_cast<nanoseconds>(TRACE_SHARD_BACKFILL_CONTENDED_BATCH_TIME);
    const std::int64_t paced = static_cast<std::int64_t>(std::max(rows, 1)) * aimed.count() / ns;
    // The current size is the upper bound, so a contended batch can shrink or hold the size but
    // not raise it, however fast it ran.
    next = static_cast<int>(
        std::clamp<std::int64_t>(paced, TRACE_SHARD_BACKFILL_MIN_BATCH, std::min(now, TRACE_SHARD_BACKFILL_BATCH)));
  }
  rows_.store(next, std::memory_order_relaxed);
  const std::int64_t rest = calls_recent ? duration_cast<microseconds>(took).count() * TRACE_SHARD_BACKFILL_REST_FACTOR : 0;
  rest_us_.store(rest, std::memory_order_relaxed);
}

// Unlike the batch size, the step size may rise at once: 100 rows in 1 ms give 100 * 2 / 1 = 200
// for the next step.
void TraceShardBackfill::step_done(int rows, std::chrono::steady_clock::duration took) {
  using namespace std::chrono;
  const auto ns = std::max<std::int64_t>(1, duration_cast<nanoseconds>(took).count());
  const std::int64_t paced =
      static_cast<std::int64_t>(std::max(rows, 1)) * duration_cast<nanoseconds>(TRACE_SHARD_BACKFILL_STEP_TIME).count() / ns;
  step_rows_.store(static_cast<int>(std::clamp<std::int64_t>(paced, TRACE_SHARD_BACKFILL_MIN_STEP, TRACE_SHARD_BACKFILL_MAX_STEP)),
                   std::memory_order_relaxed);
}

TraceShardBackfill& trace_shards_of(const BackendDispatch& backend) {
  return backend.kind == BackendKind::postgres ? backend.postgres->trace_shards() : backend.sqlite->trace_shards();
}

std::expected<int, std::string> backfill_trace_shard_batch(const BackendDispatch& backend) {
  using Clock = std::chrono::steady_clock;
  const bool postgres = backend.kind == BackendKind::postgres;
  TraceShardBackfill& state = trace_shards_of(backend);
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
    // The clock starts after the wait, so the time spent letting writers finish does not count
    // against the pace.
    const auto started = Clock::now();
    filled = backfill_trace_shard_batch(backend.postgres->pool(), rows);
    took = Clock::now() - started;
    contended = contended || state.writers() > 0;
  } else {
    SqliteBackend& db = *backend.sqlite;
    filled = db.with_conn_after_callers(TRACE_SHARD_BACKFILL_PATIENCE, [&](SqliteConn& c, bool waited) {
      const TableChangeCounter::Uncounted shard_only(db.trace_event_changes());
      const auto started = Clock::now();
      contended = waited;
      auto result = immediate_transaction(c, [](std::string e) { return e; }, [&]() -> std::expected<int, std::string> {
        int done = 0;
        while (done < rows) {
          const int step = std::min(state.step_rows(), rows - done);
          const auto step_started = Clock::now();
          auto step_filled = backfill_trace_shard_batch(c, step);
          if (!step_filled) return step_filled;
          done += *step_filled;
          if (*step_filled < step) break;  // none left
          state.step_done(step, Clock::now() - step_started);
          // Checked after a step, not before it, so a batch makes progress even when calls never
          // stop coming.
          if (db.callers_waiting() > 0) {
            contended = true;
            break;
          }
        }
        if (auto committed = c.exec("COMMIT"); !committed) return std::unexpected(committed.error());
        return done;
      });
      took = Clock::now() - started;
      return result;
    });
    // Catches calls that came after the last check, for instance during the commit.
    contended = contended || backend.sqlite->callers_waiting() > 0;
  }
  // A failed batch leaves the pending flag, the size and the rest as they were; only a successful
  // batch that found no row ends the backfill.
  if (filled && *filled == 0) state.set_pending(false);
  if (filled) state.batch_done(*filled, took, contended);
  return filled;
}

}  // namespace rodad::store
