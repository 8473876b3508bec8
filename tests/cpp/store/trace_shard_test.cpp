// The dedup shard of a trace event: FNV-1a 64 over the five dedup fields, low six bits.
#include <gtest/gtest.h>

#include "store/trace_shard.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "store/sqlite_backend.h"

namespace rodad::store {
namespace {

TEST(TraceShard, KnownRows) {
  const struct {
    const char* agent;
    const char* event_type;
    uint32_t attempt;
    int shard;
  } cases[] = {
      {"abc", "THOUGHT_START", 0, 3},   // FNV-1a 0x3397350f775faf83
      {"abc", "THOUGHT_START", 1, 32},  // 0x26e851e4fa104520
      {"abc", "LLM_CALL", 0, 15},       // 0x791d4436fbe6278f
      {"", "complete_trace", 0, 4},     // a row without an agent hash
  };
  for (const auto& c : cases)
    EXPECT_EQ(trace_dedup_shard_key(c.agent, "t1", "th1", c.event_type, c.attempt), c.shard) << c.event_type;
}

TEST(TraceShard, FieldBoundariesCount) {
  // The zero byte after each field keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(trace_dedup_shard_key("", "t1", "th1", "complete_trace", 0),
            trace_dedup_shard_key("t", "1", "th1", "complete_trace", 0));
  for (uint32_t attempt : {0u, 7u, 0xffffffffu}) {
    const int shard = trace_dedup_shard_key("x", "t", "th", "LLM_CALL", attempt);
    EXPECT_GE(shard, 0);
    EXPECT_LT(shard, TRACE_DEDUP_SHARD_COUNT);
  }
}

// A SQLite store in a file of its own, for the tests that need the file's own connections; its
// files go when the test ends, after the store has closed them.
class TempFileStore {
 public:
  explicit TempFileStore(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".db")),
        opened_(open_sqlite_backend("sqlite:///" + path_.string(), false)) {}
  ~TempFileStore() {
    opened_ = std::unexpected(std::string());  // closes the store before its files go
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }
  const std::expected<BackendDispatch, std::string>& opened() const { return opened_; }
  SqliteBackend& db() { return *opened_->sqlite; }

 private:
  std::filesystem::path path_;
  std::expected<BackendDispatch, std::string> opened_;
};

// `n` stored trace rows without a shard, as a store written before shards has them.
std::string unsharded_rows(int n) {
  return "WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < " + std::to_string(n) +
         ") INSERT INTO trace_events (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts, "
         "trace_level, payload) SELECT 'agent', 'old' || i, 'th', 'LLM_CALL', 0, '2026-01-01T00:00:00Z', 'generic', "
         "'{}' FROM g";
}

int rows_left_unsharded(SqliteBackend& db) {
  return db.with_conn([](SqliteConn& c) {
    auto n = SqliteStmt::prepare(c, "SELECT count(*) FROM trace_events WHERE shard_key IS NULL");
    return n && n->step() == SQLITE_ROW ? static_cast<int>(n->int64(0)) : -1;
  });
}

// A call that needs the connection while the background backfill runs waits for the batch in
// progress at most, never for the batches after it.
TEST(TraceShardBackfill, ACallWaitsBehindOneBatchAtMost) {
  TempFileStore store("backfill");
  const auto& opened = store.opened();
  ASSERT_TRUE(opened) << opened.error();
  SqliteBackend& db = store.db();
  ASSERT_TRUE(db.with_conn([](SqliteConn& c) { return c.exec(unsharded_rows(60000)); }));
  db.trace_shards().set_pending(true);
  std::atomic<int> batches{0};
  std::atomic<bool> failed{false};
  std::thread backfill([&] {
    for (;;) {
      auto filled = backfill_trace_shard_batch(*opened);
      if (!filled) failed = true;
      if (!filled || *filled == 0) return;
      ++batches;
    }
  });
  int calls = 0, most_behind = 0;
  while (db.trace_shards().pending()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const int before = batches.load();
    const int after = db.with_conn([&](SqliteConn&) { return batches.load(); });
    most_behind = std::max(most_behind, after - before);
    ++calls;
  }
  backfill.join();
  EXPECT_FALSE(failed.load());
  EXPECT_GT(calls, 5) << "the calls came after the backfill";
  // A batch may also finish between the count's read and the call's asking for the connection,
  // which the call never waited for: one batch of slack on top of the one it may wait behind.
  EXPECT_LE(most_behind, 2) << "batches that ran while a call waited";
  EXPECT_EQ(rows_left_unsharded(db), 0);
}

// Rows the background backfill shards while a call waits for the connection: at most the step in
// progress when the call asked, and one that may have begun just before, never the rest of a
// whole batch. Counted by a trigger on the engine's connection, so the bound holds however slow
// the machine.
std::atomic<int> rows_sharded{0};
void count_sharded_row(sqlite3_context* ctx, int, sqlite3_value**) {
  ++rows_sharded;
  sqlite3_result_null(ctx);
}

TEST(TraceShardBackfill, ACallWaitsBehindOneStepNotAWholeBatch) {
  TempFileStore store("backfill-steps");
  const auto& opened = store.opened();
  ASSERT_TRUE(opened) << opened.error();
  SqliteBackend& db = store.db();
  ASSERT_TRUE(db.with_conn([](SqliteConn& c) -> std::expected<void, std::string> {
    if (sqlite3_create_function_v2(c.get(), "count_sharded_row", 0, SQLITE_UTF8, nullptr, count_sharded_row, nullptr,
                                   nullptr, nullptr) != SQLITE_OK)
      return std::unexpected(c.errmsg());
    return c.exec(
        "CREATE TEMP TRIGGER count_sharded AFTER UPDATE OF shard_key ON main.trace_events "
        "BEGIN SELECT count_sharded_row(); END;" +
        unsharded_rows(40000));
  }));
  db.trace_shards().set_pending(true);
  std::atomic<bool> failed{false};
  std::thread backfill([&] {
    for (;;) {
      auto filled = backfill_trace_shard_batch(*opened);
      if (!filled) failed = true;
      if (!filled || *filled == 0) return;
    }
  });
  int calls = 0, most_behind = 0;
  for (int seen = 0; db.trace_shards().pending();) {
    // Each call asks while a batch is under way (its trigger has fired since the last call), the
    // first of them during the first batch, which nobody has waited behind yet.
    while (rows_sharded.load() == seen && db.trace_shards().pending())
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const int before = rows_sharded.load();
    seen = db.with_conn([&](SqliteConn&) { return rows_sharded.load(); });
    most_behind = std::max(most_behind, seen - before);
    ++calls;
  }
  backfill.join();
  EXPECT_FALSE(failed.load());
  EXPECT_GT(calls, 5) << "the calls came after the backfill";
  EXPECT_LE(most_behind, 2 * TRACE_SHARD_BACKFILL_MAX_STEP) << "rows sharded while a call waited";
  EXPECT_EQ(rows_sharded.load(), 40000);
}

// A background batch whose step fails part-way is rolled back whole, its earlier steps with it:
// the rows still without a shard are where the next batch begins, as after a crash.
std::atomic<int> rows_tried{0};
void count_tried_row(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int(ctx, ++rows_tried);
}

TEST(TraceShardBackfill, AFailingBatchIsRolledBackWhole) {
  TempFileStore store("backfill-fail");
  const auto& opened = store.opened();
  ASSERT_TRUE(opened) << opened.error();
  SqliteBackend& db = store.db();
  ASSERT_TRUE(db.with_conn([](SqliteConn& c) -> std::expected<void, std::string> {
    if (sqlite3_create_function_v2(c.get(), "count_tried_row", 0, SQLITE_UTF8, nullptr, count_tried_row, nullptr,
                                   nullptr, nullptr) != SQLITE_OK)
      return std::unexpected(c.errmsg());
    // The 3,000th row refused: many steps into the first batch of 5,000.
    return c.exec(
        "CREATE TEMP TRIGGER refuse_one BEFORE UPDATE OF shard_key ON main.trace_events "
        "WHEN count_tried_row() = 3000 BEGIN SELECT RAISE(ABORT, 'refused'); END;" +
        unsharded_rows(8000));
  }));
  db.trace_shards().set_pending(true);
  auto failed = backfill_trace_shard_batch(*opened);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("refused"), std::string::npos) << failed.error();
  EXPECT_GE(rows_tried.load(), 3000);
  EXPECT_EQ(rows_left_unsharded(db), 8000);
  EXPECT_TRUE(db.trace_shards().pending());
  for (;;) {
    auto filled = backfill_trace_shard_batch(*opened);
    ASSERT_TRUE(filled) << filled.error();
    if (*filled == 0) break;
  }
  EXPECT_EQ(rows_left_unsharded(db), 0);
}

// A page of a walk reads on a connection of its own: it neither waits for an operation that holds
// the engine's connection nor keeps the file open once the store has let it go.
TEST(SqliteWalk, APageNeitherWaitsForTheEnginesConnectionNorOutlivesTheRelease) {
  TempFileStore store("walk");
  ASSERT_TRUE(store.opened()) << store.opened().error();
  SqliteBackend& db = store.db();
  const auto count = [](SqliteConn& c) -> std::expected<int, std::string> {
    auto n = SqliteStmt::prepare(c, "SELECT count(*) FROM trace_events");
    if (!n) return std::unexpected(n.error());
    if (n->step() != SQLITE_ROW) return std::unexpected(n->error());
    return static_cast<int>(n->int64(0));
  };
  ASSERT_TRUE(db.with_conn([](SqliteConn& c) {
    return c.exec("INSERT INTO trace_events (trace_id, thought_id, event_type, attempt_index, ts, trace_level, payload) "
                  "VALUES ('t', 'th', 'LLM_CALL', 0, '2026-01-01T00:00:00Z', 'generic', '{}')");
  }));
  std::atomic<bool> holding{false}, let_go{false};
  std::thread holder([&] {
    db.with_conn([&](SqliteConn&) {
      holding = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!let_go && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto page = db.with_walk_conn(std::chrono::milliseconds(250), count);
  const bool while_held = !let_go;
  let_go = true;
  holder.join();
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, 1);
  EXPECT_TRUE(while_held) << "the page waited for the engine's connection";
  db.release();
  auto after = db.with_walk_conn(std::chrono::milliseconds(250), count);
  EXPECT_FALSE(after) << "a page after the release read the file";
}

}  // namespace
}  // namespace rodad::store
