// The SQLite store: the engine's one SQLite connection behind one lock, and its open.
//
// Thread-safety: the connection is opened without SQLite's own serialisation, so every use of
// it, from any thread, goes through with_conn(), which holds the lock for the whole operation
// (its whole transaction) and holds fork() back meanwhile. The lock is not re-entrant: an
// operation never calls with_conn() again while it holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/backend.h"
#include "store/perceptual_hash.h"
#include "store/release_gate.h"
#include "store/shared_slot.h"
#include "store/sqlite_change_counter.h"
#include "store/sqlite_checkpointer.h"
#include "store/sqlite_conn.h"
#include "store/trace_shard.h"

namespace rodad::verify {
struct AdmissionGate;
}  // namespace rodad::verify
namespace rodad::scoring {
struct AnalyticCaches;
}  // namespace rodad::scoring

namespace rodad::store {

// Runs `body` inside BEGIN IMMEDIATE, which takes the write lock before the body's first read, so
// no writer, in this process or another, can fall between what the body reads and what it writes.
// A failed BEGIN is `refuse(SQLite's message)`. Whatever the body leaves open is rolled back, and
// the body's own result stands.
template <class Refuse, class Body>
auto immediate_transaction(SqliteConn& conn, Refuse refuse, Body body) -> decltype(body()) {
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(refuse(begun.error()));
  auto result = body();
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return result;
}

class SqliteBackend {
 public:
  explicit SqliteBackend(SqliteConn conn) : conn_(std::move(conn)) { trace_event_changes_.install(conn_.get()); }

  // A fork from another thread waits while an operation runs (common/process.h): a child must
  // not inherit SQLite's own locks, nor the record of a transaction half done.
  template <class F>
  decltype(auto) with_conn(F&& f) {
    ForkExclusion inside_sqlite;
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock guard(mutex_);
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    HandBack hand_back{*this, guard};
    return std::forward<F>(f)(conn_);
  }

  // For background work that calls should not wait behind: every call that waits for the
  // connection goes first (for at most `patience`), then `f(conn, whether any did)` runs as
  // with_conn's body would.
  template <class F>
  decltype(auto) with_conn_after_callers(std::chrono::milliseconds patience, F&& f) {
    ForkExclusion inside_sqlite;
    std::unique_lock guard(mutex_);
    const auto until = std::chrono::steady_clock::now() + patience;
    bool waited = false;
    deferring_.store(true, std::memory_order_release);
    while (waiting_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until) {
      waited = true;
      turn_.wait_for(guard, std::chrono::milliseconds(1));
    }
    deferring_.store(false, std::memory_order_release);
    ReleaseWhenAsked after{*this, guard};
    return std::forward<F>(f)(conn_, waited);
  }

  // Calls waiting for the connection now.
  int callers_waiting() const { return waiting_.load(std::memory_order_acquire); }

  // For the pages of a long read-only walk (the audit self-check): `f(conn)` on a connection of
  // the walk's own to the file, opened on first use, so that no call waits for the engine's
  // connection behind a page; it sees what is committed. An in-memory store, or one already let
  // go, has no second connection: the page then runs as with_conn_after_callers would.
  template <class F>
  decltype(auto) with_walk_conn(std::chrono::milliseconds patience, F&& f) {
    {
      ForkExclusion inside_sqlite;
      std::unique_lock guard(walk_mutex_);
      if (SqliteConn* walk = walk_conn_locked()) return std::forward<F>(f)(*walk);
    }
    return with_conn_after_callers(patience, [&](SqliteConn& c, bool) { return std::forward<F>(f)(c); });
  }

  // The matcher the blob store consults; shared by every handle of the engine.
  void set_perceptual_hash_matcher(std::shared_ptr<const PerceptualHashMatcher> matcher) {
    matcher_.set(std::move(matcher));
  }
  std::shared_ptr<const PerceptualHashMatcher> perceptual_hash_matcher() const { return matcher_.get(); }

  // The trust admission gate the federation writes consult; none until a native host installs one.
  void set_admission_gate(std::shared_ptr<const verify::AdmissionGate> gate) { admission_gate_.set(std::move(gate)); }
  std::shared_ptr<const verify::AdmissionGate> admission_gate() const { return admission_gate_.get(); }

  // The analytic result caches of the scoring reads, made on their first use.
  SharedSlot<scoring::AnalyticCaches>& analytic_caches() { return analytic_caches_; }

  // Moves the log's checkpoints off the commits, to a worker with its own connection to `path`
  // (see sqlite_checkpointer.h): the name the writer holds the file under. Called once, before the store
  // is shared.
  void checkpoint_in_background(std::string path) {
    walk_path_ = path;
    checkpointer_ = std::make_unique<WalCheckpointer>(std::move(path));
    checkpointer_->install(conn_.get());
  }

  // Lets the database file go for good, when the engine closes: stops the checkpoint worker and
  // closes the connection, so that no descriptor of the file stays open while Python handles of
  // the closed engine live on. It does not wait for an operation in progress: that operation lets
  // the file go as it hands the connection back. Anything that still reaches the store afterwards
  // (a background step finishing) meets an empty in-memory database, whose statements fail, and
  // never touches the file again. A forked child leaves the parent's connection alone.
  void release();

  // The same, waiting for an operation in progress (an engine's own background step) to hand the
  // connection back first, so that the file is let go when it returns. For the thread that closes
  // the engine, which holds no connection of the store; never in a forked child.
  void release_now();

  // When the engine's close lets the file go (release_gate.h).
  ReleaseGate& release_gate() { return release_gate_; }

  // The connection's changes to trace_events (see sqlite_change_counter.h).
  const TableChangeCounter& trace_event_changes() const { return trace_event_changes_; }
  TableChangeCounter& trace_event_changes() { return trace_event_changes_; }

  // Whether trace rows without a shard may remain (see trace_shard.h).
  TraceShardBackfill& trace_shards() { return trace_shards_; }

 private:
  TraceShardBackfill trace_shards_;
  SharedSlot<scoring::AnalyticCaches> analytic_caches_;
  PerceptualHashMatcherSlot matcher_;
  SharedSlot<const verify::AdmissionGate> admission_gate_;
  // Lets the connection go as soon as an operation is done, and wakes background work that lets
  // waiting calls go first.
  struct HandBack {
    SqliteBackend& backend;
    std::unique_lock<std::mutex>& guard;
    ~HandBack() {
      guard.unlock();
      if (backend.deferring_.load(std::memory_order_acquire)) backend.turn_.notify_all();
      backend.release_if_asked();
    }
  };
  struct ReleaseWhenAsked {
    SqliteBackend& backend;
    std::unique_lock<std::mutex>& guard;
    ~ReleaseWhenAsked() {
      guard.unlock();
      backend.release_if_asked();
    }
  };
  // The releaser sets the request and then tries the lock; a holder lets the lock go and then
  // reads the request: one of the two always finds both, so the file is let go either way.
  void release_if_asked();
  void release_locked();
  std::atomic<bool> release_asked_{false};

  TableChangeCounter trace_event_changes_{"trace_events"};
  std::mutex mutex_;
  std::condition_variable turn_;         // signalled when an operation lets the connection go
  std::atomic<int> waiting_{0};          // calls between asking for the connection and having it
  std::atomic<bool> deferring_{false};   // background work waits on turn_
  bool released_ = false;                // under mutex_: the file was let go (release())
  SqliteConn conn_;
  // The walk's connection (with_walk_conn), under walk_mutex_; none once the file is let go.
  SqliteConn* walk_conn_locked();
  std::mutex walk_mutex_;
  std::string walk_path_;                // set before the store is shared; empty in memory
  bool walk_released_ = false;           // under walk_mutex_
  std::optional<SqliteConn> walk_conn_;  // under walk_mutex_
  // Destroyed before the connection, so that the connection's close is the file's last one.
  std::unique_ptr<WalCheckpointer> checkpointer_;
  ReleaseGate release_gate_;
};

// Derives the database from the DSN, opens it, applies the connection settings and brings the
// schema up to date. The error is the whole layered message the constructor raises.
// What is wrong with the form of a file DSN (a NUL, no path, a query or a fragment), before anything
// is opened; nullopt when the form is one the open reads.
std::optional<std::string> sqlite_dsn_refusal(std::string_view dsn);
std::expected<BackendDispatch, std::string> open_sqlite_backend(std::string_view dsn, bool in_memory);

// "sqlite:///x" → "x", "sqlite://x" → "x".
std::string sqlite_path_from_dsn(std::string_view dsn);

}  // namespace rodad::store
