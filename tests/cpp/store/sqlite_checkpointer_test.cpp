// The write-ahead log's checkpoints taken off the commits: the worker folds the log into the file,
// and without it the committing connection still checkpoints at SQLite's own threshold.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "store/sqlite_checkpointer.h"
#include "store/sqlite_conn.h"

namespace rodad::store {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("ckpt-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

SqliteConn wal_file(const fs::path& file) {
  auto conn = SqliteConn::open(file.string());
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE t (x BLOB)"));
  return std::move(*conn);
}

// Small transactions of a few pages each, `frames` frames in all, give or take one transaction.
void write_frames(SqliteConn& conn, int frames) {
  for (int written = 0; written < frames; written += 3)
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (randomblob(8000))"));
}

// Frames in the log and frames already folded into the file, read by a PASSIVE checkpoint of a
// second connection (which folds in whatever it can reach first).
std::pair<int, int> log_state(const fs::path& file) {
  auto other = SqliteConn::open(file.string());
  EXPECT_TRUE(other);
  EXPECT_TRUE(other->exec("SELECT COUNT(*) FROM t"));  // reads the header, and with it the WAL mode
  int log = -1, folded = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(other->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &folded), SQLITE_OK);
  return {log, folded};
}

TEST(WalCheckpointer, CommittingConnectionCheckpointsAtSqlitesThresholdWhenTheWorkerCannot) {
  TempDir dir;
  const fs::path file = dir.path / "a.db";
  auto conn = wal_file(file);
  // The worker's file does not exist, so it never folds anything in.
  WalCheckpointer checkpointer((dir.path / "missing" / "b.db").string());
  checkpointer.install(conn.get());
  write_frames(conn, 3 * WalCheckpointer::kInlineFrames);
  // Each inline checkpoint lets the log start over: it never holds much more than the threshold.
  const auto [log, folded] = log_state(file);
  EXPECT_GT(log, 0);
  EXPECT_LE(log, WalCheckpointer::kInlineFrames + 3);
}

TEST(WalCheckpointer, WorkerFoldsTheLogInBeforeTheThreshold) {
  TempDir dir;
  const fs::path file = dir.path / "a.db";
  auto conn = wal_file(file);
  WalCheckpointer checkpointer(file.string());
  checkpointer.install(conn.get());
  write_frames(conn, WalCheckpointer::kBackgroundFrames + 30);
  // Nothing but the worker can have checkpointed these few hundred frames; wait for it by
  // watching the file grow past its first pages.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::file_size(file) < 100 * 4096u) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker never checkpointed";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace rodad::store
