#include "store/postgres_pool.h"


#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/cpus.h"
#include "logging/log.h"

namespace rodad::store {
namespace {

constexpr std::string_view kLogTarget = "rodad_ovizara::store::postgres";
constexpr int kPoolGetAttempts = 4;

thread_local bool engine_thread = false;

}  // namespace

void mark_engine_thread() { engine_thread = true; }

size_t default_pool_size() {
  static const size_t size = 2 * common::available_processors();
  return size;
}

namespace {
// Made as the library loads: made by a process's first build instead, a child forked meanwhile
// finds its static's guard taken for good and its own build waits on it forever.
const bool sized_at_load = (default_pool_size(), true);
}  // namespace

PooledClient& PooledClient::operator=(PooledClient&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledClient::~PooledClient() { give_back(); }

void PooledClient::give_back() {
  if (!pool_) return;
  // A transaction the operation abandoned is rolled back before anyone else gets the connection.
  if (conn_ && !conn_.is_closed() && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) (void)conn_.exec("ROLLBACK");
  pool_->put_back(std::move(conn_));
  pool_.reset();
}

std::expected<PooledClient, std::string> PostgresPool::get() {
  std::unique_lock lock(mutex_);
  if (engine_thread) {
    // Behind every caller: an idle connection is taken only when no checkout is waiting.
    const auto idle_for_us = [&] { return !idle_.empty() && serving_ == next_ticket_; };
    slot_freed_.wait_for(lock, kEngineThreadPatience, [&] { return closed_ || open_ == 0 || idle_for_us(); });
    // The newest idle session: the callers keep the one that has served them longest.
    while (!closed_ && idle_for_us())
      if (auto conn = take_idle(/*newest=*/true)) return PooledClient(shared_from_this(), std::move(*conn));
  }
  const uint64_t ticket = next_ticket_++;
  // Served in arrival order: a checkout proceeds when it is first in line and either an idle
  // connection or a free slot exists.
  slot_freed_.wait(lock, [&] { return closed_ || (ticket == serving_ && (!idle_.empty() || open_ < max_size_)); });
  if (closed_) {
    if (ticket == serving_) ++serving_;
    lock.unlock();
    slot_freed_.notify_all();
    return std::unexpected(std::string("pool closed"));
  }
  while (!idle_.empty())
    if (auto conn = take_idle(/*newest=*/false)) {
      ++serving_;
      lock.unlock();
      slot_freed_.notify_all();
      return PooledClient(shared_from_this(), std::move(*conn));
    }
  ++open_;  // the slot is ours while we connect, outside the lock
  ++serving_;
  lock.unlock();
  slot_freed_.notify_all();
  auto conn = PgConn::connect(dsn_);
  if (!conn) {
    {
      std::lock_guard g(mutex_);
      --open_;
    }
    slot_freed_.notify_all();
    return std::unexpected(fmt::format("Error occurred while creating a new object: {}", conn.error()));
  }
  return PooledClient(shared_from_this(), std::move(*conn));
}

std::optional<PgConn> PostgresPool::take_idle(bool newest) {
  PgConn conn = std::move(newest ? idle_.back() : idle_.front());
  if (newest)
    idle_.pop_back();
  else
    idle_.pop_front();
  if (!conn.is_closed()) return conn;
  log::warn(kLogTarget, "Connection could not be recycled: Connection closed");
  --open_;
  return std::nullopt;
}

void PostgresPool::keep_open(size_t sessions) {
  sessions = std::min(sessions, max_size_);
  for (;;) {
    {
      std::lock_guard g(mutex_);
      if (closed_ || open_ >= sessions) return;
      ++open_;  // the slot is ours while we connect, outside the lock
    }
    auto conn = PgConn::connect(dsn_);
    if (!conn) {
      {
        std::lock_guard g(mutex_);
        --open_;
      }
      slot_freed_.notify_all();
      // Only a spare: the calls that need a session open their own as before.
      log::warn(kLogTarget, "nuvra-persist: a spare session could not be opened", {{"error", conn.error()}});
      return;
    }
    put_back(std::move(*conn));
  }
}

void PostgresPool::put_back(PgConn conn) {
  {
    std::lock_guard g(mutex_);
    if (!closed_ && conn && PQstatus(conn.get()) == CONNECTION_OK && conn.idle())
      idle_.push_back(std::move(conn));
    else
      --open_;
  }
  slot_freed_.notify_all();
}

void PostgresPool::close() {
  std::deque<PgConn> dropped;
  {
    std::lock_guard g(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    dropped.swap(idle_);
  }
  slot_freed_.notify_all();
  // The sessions end here, outside the lock.
}

size_t PostgresPool::open_connections() {
  std::lock_guard g(mutex_);
  return open_;
}

size_t PostgresPool::idle_connections() {
  std::lock_guard g(mutex_);
  return idle_.size();
}

std::expected<PooledClient, std::string> postgres_pool_get(PostgresPool& pool) {
  std::string last;
  for (int attempt = 1; attempt <= kPoolGetAttempts; ++attempt) {
    auto client = pool.get();
    if (client) return client;
    last = std::move(client.error());
    if (attempt < kPoolGetAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  return std::unexpected(fmt::format("pool get (after {} attempts): {}", kPoolGetAttempts, last));
}

}  // namespace rodad::store
