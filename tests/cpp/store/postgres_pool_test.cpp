// The pool against the live test server (RODAD_TEST_PG_DSN, default the local "test" database).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "store/postgres_backend.h"
#include "store/postgres_pool.h"

namespace rodad::store {
namespace {

std::string test_dsn() {
  const char* v = std::getenv("RODAD_TEST_PG_DSN");
  return v && *v ? v : "postgresql://postgres@127.0.0.1:5432/test";
}

TEST(PostgresPool, ContentionNeitherDeadlocksNorLeaks) {
  auto pool = std::make_shared<PostgresPool>(test_dsn(), 2);
  constexpr int kThreads = 12, kRounds = 25;
  std::atomic<int> in_use{0}, peak{0}, failures{0};
  auto worker = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto client = pool->get();
      if (!client) {
        ++failures;
        continue;
      }
      const int now = ++in_use;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // Half of the rounds leave a transaction open: the pool must roll it back on return.
      if (i % 2) (void)(**client).exec("BEGIN");
      if (!(**client).exec("SELECT 1")) ++failures;
      --in_use;
    }
  };
  std::vector<std::future<void>> runs;
  for (int t = 0; t < kThreads; ++t) runs.push_back(std::async(std::launch::async, worker));
  for (auto& r : runs) ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(pool->open_connections(), 2u);
  EXPECT_EQ(pool->idle_connections(), pool->open_connections()) << "a connection was not returned";
  auto again = pool->get();
  ASSERT_TRUE(again);
  EXPECT_TRUE((**again).idle()) << "a returned connection kept its transaction";
}

TEST(PostgresPool, ReusesIdleConnectionsOldestFirst) {
  auto pool = std::make_shared<PostgresPool>(test_dsn(), 4);
  PGconn* first_conn;
  {
    auto a = pool->get();
    auto b = pool->get();
    ASSERT_TRUE(a && b);
    first_conn = (**a).get();
    *a = PooledClient{};  // a goes back first, then b
  }
  auto c = pool->get();
  ASSERT_TRUE(c);
  EXPECT_EQ((**c).get(), first_conn);
  EXPECT_EQ(pool->open_connections(), 2u);
}

TEST(PostgresPool, RetryingCheckoutGivesUpAfterFourAttempts) {
  PostgresPool pool("postgresql://postgres@127.0.0.1:1/x", 2);
  const auto started = std::chrono::steady_clock::now();
  auto client = postgres_pool_get(pool);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().starts_with(
      "pool get (after 4 attempts): Error occurred while creating a new object: connection to server at"))
      << client.error();
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));  // 50 + 100 + 150 between the attempts
  EXPECT_EQ(pool.open_connections(), 0u) << "failed connects must give their slot back";
}

TEST(PostgresPool, DeadIdleConnectionIsReplaced) {
  auto pool = std::make_shared<PostgresPool>(test_dsn(), 2);
  int victim_pid;
  {
    auto a = pool->get();
    ASSERT_TRUE(a);
    victim_pid = PQbackendPID((**a).get());
  }
  {
    PgConn admin = *PgConn::connect(test_dsn());
    ASSERT_TRUE(admin.query("SELECT pg_terminate_backend($1::int)", {std::to_string(victim_pid)}));
    // Wait until the server has really let the session go (bounded).
    for (int i = 0; i < 100; ++i) {
      auto r = admin.query("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {std::to_string(victim_pid)});
      if (r && std::string(PQgetvalue(r->get(), 0, 0)) == "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto b = pool->get();
  ASSERT_TRUE(b);
  EXPECT_NE(PQbackendPID((**b).get()), victim_pid);
  EXPECT_TRUE((**b).exec("SELECT 1"));
  EXPECT_EQ(pool->open_connections(), 1u);
}

// The engine's own threads open no session while one exists: libpq reads the environment as it
// connects, which a host's setenv on another thread may be rewriting (a worker's segfault in
// getenv, under a test that set variables while the engine's start-up passes ran).
TEST(PostgresPool, AnEngineThreadWaitsForASessionThatExistsAndGoesBehindCallers) {
  auto pool = std::make_shared<PostgresPool>(test_dsn(), 4);
  auto held = pool->get();
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread engine_thread([&] {
    mark_engine_thread();
    auto client = pool->get();
    ASSERT_TRUE(client);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load()) << "an engine thread opened a session of its own";
  EXPECT_EQ(pool->open_connections(), 1u);
  // A caller meanwhile still opens one at once, as before.
  {
    auto caller = pool->get();
    ASSERT_TRUE(caller);
    EXPECT_EQ(pool->open_connections(), 2u);
  }
  held = PooledClient();
  engine_thread.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pool->open_connections(), 2u) << "the engine thread opened a third session";
}

// With no session at all, an engine thread opens one as any caller does.
TEST(PostgresPool, AnEngineThreadOpensTheFirstSession) {
  auto pool = std::make_shared<PostgresPool>(test_dsn(), 2);
  std::thread([&] {
    mark_engine_thread();
    const auto started = std::chrono::steady_clock::now();
    auto client = pool->get();
    ASSERT_TRUE(client);
    EXPECT_LT(std::chrono::steady_clock::now() - started, PostgresPool::kEngineThreadPatience / 2);
  }).join();
  EXPECT_EQ(pool->open_connections(), 1u);
}

// The open keeps a spare for its callers: the engine's passes take the newest idle session, the
// callers the one that served longest, so a pass never makes a caller connect.
TEST(PostgresPool, KeepOpenLeavesSparesThatEngineThreadsTakeNewestFirst) {
  auto pool = std::make_shared<PostgresPool>(test_dsn(), 2);
  PGconn* oldest;
  {
    auto first = pool->get();
    ASSERT_TRUE(first);
    oldest = (**first).get();
  }
  pool->keep_open(5);  // bounded by the pool's size
  EXPECT_EQ(pool->open_connections(), 2u);
  EXPECT_EQ(pool->idle_connections(), 2u);
  pool->keep_open(2);  // nothing more to open
  EXPECT_EQ(pool->open_connections(), 2u);

  std::promise<PGconn*> taken;
  std::promise<void> release;
  std::thread engine_thread([&] {
    mark_engine_thread();
    auto client = pool->get();
    taken.set_value(client ? (**client).get() : nullptr);
    release.get_future().wait();
  });
  PGconn* pass_conn = taken.get_future().get();
  ASSERT_NE(pass_conn, nullptr);
  EXPECT_NE(pass_conn, oldest) << "the pass took the callers' session";
  {
    auto caller = pool->get();
    ASSERT_TRUE(caller);
    EXPECT_EQ((**caller).get(), oldest);
    EXPECT_EQ(pool->open_connections(), 2u) << "a caller connected while a spare was idle";
  }
  release.set_value();
  engine_thread.join();
}

TEST(PostgresPool, SizeFollowsTheProcessors) {
  EXPECT_GE(default_pool_size(), 2u);
  EXPECT_EQ(default_pool_size() % 2, 0u);
  EXPECT_EQ(MIGRATION_LOCK_ID, 7959398150080328562LL);  // "nuvrapsr", big-endian
}

}  // namespace
}  // namespace rodad::store
