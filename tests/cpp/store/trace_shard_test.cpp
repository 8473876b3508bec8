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

// A call that needs the connection while the background backfill runs waits for the batch in
// progress at most, never for the batches after it.
TEST(TraceShardBackfill, ACallWaitsBehindOneBatchAtMost) {
  const auto path = std::filesystem::temp_directory_path() / ("backfill-" + std::to_string(::getpid()) + ".db");
  auto opened = open_sqlite_backend("sqlite:///" + path.string(), false);
  ASSERT_TRUE(opened) << opened.error();
  SqliteBackend& db = *opened->sqlite;
  ASSERT_TRUE(db.with_conn([](SqliteConn& c) {
    return c.exec(
        "WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < 60000) "
        "INSERT INTO trace_events (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts, trace_level, "
        "payload) SELECT 'agent', 'old' || i, 'th', 'LLM_CALL', 0, '2026-01-01T00:00:00Z', 'generic', '{}' FROM g");
  }));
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
  const int left = db.with_conn([](SqliteConn& c) {
    auto n = SqliteStmt::prepare(c, "SELECT count(*) FROM trace_events WHERE shard_key IS NULL");
    return n && n->step() == SQLITE_ROW ? static_cast<int>(n->int64(0)) : -1;
  });
  EXPECT_EQ(left, 0);
  opened = std::unexpected(std::string());  // closes the store before its files go
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
}

}  // namespace
}  // namespace rodad::store
