#include "store/sqlite_checkpointer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/sqlite_conn.h"

namespace rodad::store {

struct WalCheckpointer::Shared {
  std::string path;
  // Frames written before the start of the newest checkpoint that has finished.
  std::atomic<std::uint64_t> covered{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t requested = 0;  // guarded by mutex
  bool stop = false;            // guarded by mutex
  bool done = false;            // guarded by mutex

  void cover(std::uint64_t upto) {
    std::uint64_t seen = covered.load();
    while (seen < upto && !covered.compare_exchange_weak(seen, upto)) {
    }
  }

  void run() {
    sqlite3* db = nullptr;
    std::uint64_t served = 0;
    for (;;) {
      std::uint64_t target;
      {
        std::unique_lock g(mutex);
        wake.wait(g, [&] { return stop || requested > served; });
        if (stop) break;
        target = requested;
      }
      served = target;
      BackgroundStep step;
      if (!db) db = open_connection();
      // A failure (another checkpoint running, say) leaves the frames counted as pending, so the
      // writer's own checkpoint still comes at SQLite's threshold.
      if (db && sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK)
        cover(target);
    }
    if (db) {
      BackgroundStep step;
      close_store_connection(db);
    }
    std::lock_guard g(mutex);
    done = true;
    wake.notify_all();
  }

  // The checkpoint syncs as the writer's connection would: the same synchronous level.
  sqlite3* open_connection() const {
    // Through the engine's file checks, as the writer's own connection: the log and the
    // shared-memory file this connection opens are the store's pages as much as the writer's are.
    auto opened = open_store_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, path);
    if (!opened) return nullptr;
    sqlite3* db = *opened;
    if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      close_store_connection(db);
      return nullptr;
    }
    return db;
  }
};

WalCheckpointer::WalCheckpointer(std::string path) : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  std::thread([shared = shared_] { shared->run(); }).detach();
}

WalCheckpointer::~WalCheckpointer() {
  if (!owner_.owned_here()) return;
  if (writer_) sqlite3_wal_hook(writer_, nullptr, nullptr);
  std::unique_lock g(shared_->mutex);
  shared_->stop = true;
  shared_->wake.notify_all();
  shared_->wake.wait(g, [&] { return shared_->done; });
}

void WalCheckpointer::install(sqlite3* writer) {
  writer_ = writer;
  sqlite3_wal_hook(writer, &WalCheckpointer::on_commit, this);
}

int WalCheckpointer::on_commit(void* self_ptr, sqlite3* db, const char* schema, int frames) {
  auto& self = *static_cast<WalCheckpointer*>(self_ptr);
  // A log that holds fewer frames than at the last commit has started over from its beginning.
  self.written_ += static_cast<std::uint64_t>(frames >= self.last_frames_ ? frames - self.last_frames_ : frames);
  self.last_frames_ = frames;
  Shared& shared = *self.shared_;
  const std::uint64_t pending = self.written_ - std::min(self.written_, shared.covered.load());
  if (pending >= static_cast<std::uint64_t>(kInlineFrames) || frames >= kMaxWalFrames) {
    // What SQLite's own hook does at its threshold.
    if (sqlite3_wal_checkpoint(db, schema) == SQLITE_OK) shared.cover(self.written_);
    return SQLITE_OK;
  }
  if (pending >= static_cast<std::uint64_t>(kBackgroundFrames)) {
    std::lock_guard g(shared.mutex);
    if (shared.requested < self.written_) {
      shared.requested = self.written_;
      shared.wake.notify_one();
    }
  }
  return SQLITE_OK;
}

}  // namespace rodad::store
