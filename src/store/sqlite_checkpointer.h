// Checkpoints of the SQLite write-ahead log on a thread of their own, so that a commit does not
// wait for the copy into the database file and its two syncs. The writer connection's WAL hook
// asks for a checkpoint; a worker with its own connection to the file runs it PASSIVE, which never
// blocks a reader or a writer. The log is synced at least as often as under SQLite's automatic
// checkpoint: once 1000 frames (SQLite's default) have been written since the start of the last
// checkpoint the worker finished, the committing connection checkpoints itself as before; it does
// so too when the log file reaches kMaxWalFrames, which keeps the file bounded while writers never
// leave the log idle long enough for it to start over.
//
// Thread-safety: install() and the hook run on the writer connection's thread, under its lock;
// the worker touches only its own connection, and shares counters with the hook through an
// atomic and a mutex. Destroying the checkpointer stops the worker and waits for it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/process.h"

namespace rodad::store {

class WalCheckpointer {
 public:
  // SQLite's own automatic checkpoint threshold, in frames written since the last checkpoint.
  static constexpr int kInlineFrames = 1000;
  // Frames written since the last checkpoint after which the worker is asked for one.
  static constexpr int kBackgroundFrames = 200;
  // The log file's bound, in frames.
  static constexpr int kMaxWalFrames = 4000;

  // Starts the worker for the database file at `path`.
  explicit WalCheckpointer(std::string path);
  // Waits for the worker to close its connection, so that the writer's own close, the last one,
  // still checkpoints the log and removes it. In a forked child, where the worker does not run,
  // lets it go.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Replaces the writer connection's automatic checkpoint with this one's hook.
  void install(sqlite3* writer);

 private:
  struct Shared;
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);

  sqlite3* writer_ = nullptr;
  // Frames written to the log in all, across its restarts, as the hook sees them.
  std::uint64_t written_ = 0;
  int last_frames_ = 0;
  ProcessOwner owner_;
  // Also held by the worker, which outlives this object in a forked child.
  std::shared_ptr<Shared> shared_;
};

}  // namespace rodad::store
