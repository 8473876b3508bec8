// The dedup shard of a trace event, and the backfill that gives rows stored before the shard
// column existed their shard. Trace ingest computes the same function for new rows, so a
// backfilled row and a later duplicate of it collide in the sharded unique index.
//
// The open fills one batch and the engine the rest, a batch at a time, in the background: a
// table of millions of such rows would otherwise hold the open for minutes. Until a batch finds
// no row left, ingest first gives the stored rows of the traces it writes their shard, in its own
// transaction, so that a resent event still meets its stored copy in the unique index.
//
// A background batch lets the calls that wait for what it needs (SQLite: the connection; on
// PostgreSQL: ingest, which takes the same lock) go first, and once they have waited it shrinks to
// what its pace fills in a few milliseconds and rests a few times that long between batches,
// growing back only once nobody has waited for a while: calls that keep coming have the
// connection most of the time. On SQLite, where a call waits for the connection itself, a batch
// is a run of steps of a few milliseconds each in one transaction, which commits and lets the
// connection go after the first step a call has waited behind: a call that arrives in a batch
// waits for one step and the commit, not for the whole batch. A batch that fails or is cut off by
// a crash is rolled back whole; the rows still without a shard are where the next batch (or the
// next open) goes on. On SQLite its writes
// (the shard column alone) do not count as changes of the trace rows for the readers that keep
// figures derived from them.
//
// Thread-safety: trace_dedup_shard_key is a pure function. The SQLite functions run on the
// connection the caller has locked; the PostgreSQL batch takes one pool client, the ingest step
// runs on the caller's client inside its transaction. Both PostgreSQL writers take one
// transaction-level advisory lock first, so a batch and an ingest never wait for each other's
// row locks in opposite orders. TraceShardBackfill may be read and set from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend.h"

namespace rodad::store {

class SqliteConn;
class PostgresPool;
class PgConn;

inline constexpr int TRACE_DEDUP_SHARD_COUNT = 64;
// Rows read, written and committed together by one pass of the backfill, while no call waits
// behind it; the least and the time it aims at once calls have.
inline constexpr int TRACE_SHARD_BACKFILL_BATCH = 5000;
inline constexpr int TRACE_SHARD_BACKFILL_MIN_BATCH = 100;
inline constexpr std::chrono::milliseconds TRACE_SHARD_BACKFILL_CONTENDED_BATCH_TIME{5};
// How long a background batch lets waiting calls go first before it runs all the same.
inline constexpr std::chrono::milliseconds TRACE_SHARD_BACKFILL_PATIENCE{250};
// On SQLite a background batch is one transaction of steps, each one statement, that commits
// after the first step a call waits behind: the time a step aims at, and its bounds in rows.
inline constexpr std::chrono::milliseconds TRACE_SHARD_BACKFILL_STEP_TIME{2};
inline constexpr int TRACE_SHARD_BACKFILL_MIN_STEP = 16;
inline constexpr int TRACE_SHARD_BACKFILL_MAX_STEP = 1000;

// The low six bits of FNV-1a 64 over agent_id_hash, trace_id, thought_id, event_type and
// attempt_index (four little-endian bytes), each followed by a zero byte.
int trace_dedup_shard_key(std::string_view agent_id_hash, std::string_view trace_id, std::string_view thought_id,
                          std::string_view event_type, uint32_t attempt_index);

// The attempt index a stored row is sharded under: a value outside the unsigned 32-bit range, which
// ingest never stores, counts as 0.
uint32_t stored_attempt_index(int64_t stored);

// Whether rows without a shard may remain. Set by the open when its batch filled any, cleared
// when a later batch finds none; a database is never given such rows again once they are gone.
class TraceShardBackfill {
 public:
  bool pending() const { return pending_.load(std::memory_order_acquire); }
  void set_pending(bool pending) { pending_.store(pending, std::memory_order_release); }

  // The size of the next background batch, and how long to rest before it.
  int batch_rows() const { return rows_.load(std::memory_order_relaxed); }
  std::chrono::microseconds rest() const { return std::chrono::microseconds(rest_us_.load(std::memory_order_relaxed)); }
  // After a batch of `rows` that took `took`: `contended` when calls waited before or behind it.
  void batch_done(int rows, std::chrono::steady_clock::duration took, bool contended);

  // The size of the next step of a SQLite batch, and its pace after a step of `rows` that took `took`.
  int step_rows() const { return step_rows_.load(std::memory_order_relaxed); }
  void step_done(int rows, std::chrono::steady_clock::duration took);

  // PostgreSQL ingest transactions under way that shard stored rows (they take the batches' lock).
  class Writing {
   public:
    explicit Writing(TraceShardBackfill& b) : b_(b) { b_.writers_.fetch_add(1, std::memory_order_acq_rel); }
    ~Writing() { b_.writers_.fetch_sub(1, std::memory_order_acq_rel); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    TraceShardBackfill& b_;
  };
  int writers() const { return writers_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> pending_{false};
  std::atomic<int> rows_{TRACE_SHARD_BACKFILL_BATCH};
  std::atomic<int> step_rows_{TRACE_SHARD_BACKFILL_MIN_BATCH};
  std::atomic<std::int64_t> rest_us_{0};
  // When a call last waited for a batch (steady clock, nanoseconds); written by the one
  // background step at a time.
  std::atomic<std::int64_t> last_contended_ns_{0};
  std::atomic<int> writers_{0};
};

// The backfill state of whichever back-end `backend` is.
TraceShardBackfill& trace_shards_of(const BackendDispatch& backend);

// Makes trace_dedup_shard_key(agent_id_hash, trace_id, thought_id, event_type, attempt_index)
// callable from SQL on this connection; the open does it once for the backfill and for ingest.
std::expected<void, std::string> register_trace_shard_function(SqliteConn& conn);

// Fills shard_key of up to `rows` trace_events rows that lack one, in one statement and one
// transaction; returns how many it filled (0: none was left). A failure leaves the batch unwritten
// and returns the database's text.
std::expected<int, std::string> backfill_trace_shard_batch(SqliteConn& conn, int rows = TRACE_SHARD_BACKFILL_BATCH);
// The same through the pool; the error carries its step ("backfill select: …", "backfill update: …").
std::expected<int, std::string> backfill_trace_shard_batch(PostgresPool& pool, int rows = TRACE_SHARD_BACKFILL_BATCH);
// One background batch on whichever back-end `backend` is, after the calls waiting for it and
// sized as above; clears the pending flag once a batch finds nothing.
std::expected<int, std::string> backfill_trace_shard_batch(const BackendDispatch& backend);

// Gives the stored rows of these traces that still lack a shard their shard, inside the caller's
// transaction. Ingest runs it while the backfill is pending, before its insert.
std::expected<void, std::string> shard_stored_rows_of_traces(SqliteConn& conn, const std::vector<std::string>& trace_ids);
std::expected<void, std::string> shard_stored_rows_of_traces(PgConn& conn, const std::vector<std::string>& trace_ids);

}  // namespace rodad::store
