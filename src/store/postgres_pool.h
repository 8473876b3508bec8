// The PostgreSQL connection pool: at most 2 × the processors available to the process,
// connections opened lazily from the DSN, idle ones reused oldest first without a test query,
// waiting checkouts served in arrival order, no time-outs.
//
// Thread-safety: the pool may be used from any thread. A PooledClient belongs to one operation
// and returns its connection when it is destroyed (rolling back a transaction left open).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/pg_conn.h"

namespace rodad::store {

class PostgresPool;

class PooledClient {
 public:
  PooledClient() = default;
  PooledClient(std::shared_ptr<PostgresPool> pool, PgConn conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledClient(PooledClient&&) noexcept = default;
  PooledClient& operator=(PooledClient&&) noexcept;
  ~PooledClient();

  PgConn& operator*() { return conn_; }
  PgConn* operator->() { return &conn_; }

 private:
  void give_back();
  std::shared_ptr<PostgresPool> pool_;
  PgConn conn_;
};

class PostgresPool : public std::enable_shared_from_this<PostgresPool> {
 public:
  PostgresPool(std::string dsn, size_t max_size) : dsn_(std::move(dsn)), max_size_(max_size) {}

  size_t max_size() const { return max_size_; }
  // One checkout: waits for a slot, reuses the longest-idle open connection or opens one.
  // The error is the pool's text. On an engine thread (mark_engine_thread) it first waits, for
  // at most `kEngineThreadPatience`, for a connection that exists to be idle with no caller
  // waiting (the newest idle one, so that callers keep the longest-serving), and opens one only
  // when none exists or none came back in time.
  std::expected<PooledClient, std::string> get();

  static constexpr std::chrono::milliseconds kEngineThreadPatience{5000};

  // Opens sessions on the calling thread, each left idle, until `sessions` exist (at most the
  // pool's size). A session that cannot be opened is logged and left to the calls that need it.
  void keep_open(size_t sessions);

  // Closes the idle connections and every lent one as it comes back; a checkout afterwards fails
  // with "pool closed". For the engine's close, so that a closed engine holds no session.
  void close();

  // Counts for tests and diagnostics.
  size_t open_connections();
  size_t idle_connections();

 private:
  friend class PooledClient;
  void put_back(PgConn conn);
  // Under the lock, with an idle connection: takes the oldest or the newest; one found closed is
  // dropped (its slot freed) and nothing is returned.
  std::optional<PgConn> take_idle(bool newest);

  const std::string dsn_;
  const size_t max_size_;
  std::mutex mutex_;
  std::condition_variable slot_freed_;
  std::deque<PgConn> idle_;
  size_t open_ = 0;            // connections that exist, idle or lent
  uint64_t next_ticket_ = 0;   // arrival order of waiting checkouts
  uint64_t serving_ = 0;
  bool closed_ = false;
};

// Marks the calling thread as one of the engine's own (its runtime's workers and blocking
// threads), which take connections that already exist before they open one of their own (get()).
void mark_engine_thread();

// Twice the processors the process may use (affinity mask, or a cgroup CPU quota), at least 2.
size_t default_pool_size();

// The retrying checkout: four attempts, sleeping 50, 100 and 150 ms after the first three
// failures; the error is "pool get (after 4 attempts): {last failure}".
std::expected<PooledClient, std::string> postgres_pool_get(PostgresPool& pool);

}  // namespace rodad::store
