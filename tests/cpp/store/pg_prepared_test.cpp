// Prepared statements kept per session, against the live test server: each test has a database of
// its own (beside $RODAD_TEST_PG_ADMIN_DSN, default the local "test" database), so a schema change
// made there reaches no one else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "store/pg_pipeline.h"
#include "store/pg_statement.h"
#include "store/postgres_pool.h"
#include "support/pg_database.h"

namespace rodad::store {
namespace {

std::string admin_dsn() {
  const char* v = std::getenv("RODAD_TEST_PG_ADMIN_DSN");
  return v && *v ? v : "postgresql://postgres@127.0.0.1:5432/test";
}

constexpr const char* kRead = "SELECT v FROM kv WHERE k = $1";

class PgPreparedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.run("CREATE TABLE kv (k text PRIMARY KEY, v integer NOT NULL)"), "");
    ASSERT_EQ(db.run("INSERT INTO kv VALUES ('a', 1), ('b', 2)"), "");
    conn = open();
  }
  PgConn open() {
    auto c = PgConn::connect(db.dsn());
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : PgConn();
  }
  // The statements the server holds prepared for this session.
  int held(PgConn& c) {
    auto r = pg_execute(c, "SELECT count(*) FROM pg_prepared_statements");
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::atoi(PQgetvalue(r->get(), 0, 0)) : -1;
  }
  // The first result of a batch.
  static std::expected<PgResult, DbError> first_of(std::expected<std::vector<PgResult>, DbError> batch) {
    if (!batch) return std::unexpected(std::move(batch.error()));
    return std::move(batch->front());
  }
  static std::string cell(const std::expected<PgResult, DbError>& r) {
    if (!r) return "error " + r.error().sqlstate + ": " + r.error().message;
    if (PQntuples(r->get()) != 1) return "rows: " + std::to_string(PQntuples(r->get()));
    return PQgetvalue(r->get(), 0, 0);
  }
  test_support::PgDatabase db{admin_dsn(), "prepared"};
  PgConn conn;
};

TEST_F(PgPreparedTest, PreparesOncePerSessionTextAndParameterTypes) {
  EXPECT_EQ(cell(pg_execute_prepared(conn, kRead, PgParams().text("a", pg_type::text))), "1");
  EXPECT_EQ(cell(pg_execute_prepared(conn, kRead, PgParams().text("b", pg_type::text))), "2");
  EXPECT_EQ(held(conn), 1) << "the second run reused the statement";
  // The same text read with the parameter's type left to the server is a statement of its own.
  EXPECT_EQ(cell(pg_execute_prepared(conn, kRead, PgParams().text("b"))), "2");
  EXPECT_EQ(held(conn), 2);
  EXPECT_EQ(conn.prepared().by_key.size(), 2u);

  // A refusal sends nothing and prepares nothing.
  auto nul = pg_execute_prepared(conn, "SELECT $1::text", PgParams().text(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "parameter $1 holds a NUL byte, which PostgreSQL text cannot carry");
  // A text the server refuses to prepare is not kept: the next try prepares it again.
  for (int i = 0; i < 2; ++i) {
    auto bad = pg_execute_prepared(conn, "SELECT v FROM nowhere WHERE k = $1", PgParams().text("a"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().sqlstate, "42P01");
  }
  EXPECT_EQ(conn.prepared().by_key.size(), 2u);
  EXPECT_EQ(held(conn), 2);
}

TEST_F(PgPreparedTest, ANewSessionStartsWithoutStatements) {
  ASSERT_EQ(cell(pg_execute_prepared(conn, kRead, PgParams().text("a", pg_type::text))), "1");
  PgConn moved = std::move(conn);
  EXPECT_EQ(moved.prepared().by_key.size(), 1u) << "the statements go with their session";
  EXPECT_EQ(conn.prepared().by_key.size(), 0u);
  moved = open();
  EXPECT_EQ(moved.prepared().by_key.size(), 0u) << "a replaced connection forgets the old session's";
  EXPECT_EQ(cell(pg_execute_prepared(moved, kRead, PgParams().text("b", pg_type::text))), "2");
  EXPECT_EQ(held(moved), 1);
}

TEST_F(PgPreparedTest, APooledConnectionKeepsItsStatementsUntilItsSessionEnds) {
  auto pool = std::make_shared<PostgresPool>(db.dsn(), 1);
  int pid = 0;
  {
    auto client = pool->get();
    ASSERT_TRUE(client) << client.error();
    ASSERT_EQ(cell(pg_execute_prepared(**client, kRead, PgParams().text("a", pg_type::text))), "1");
    pid = PQbackendPID((*client)->get());
  }
  {
    auto client = pool->get();
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)->prepared().by_key.size(), 1u) << "handed out again with its session";
    ASSERT_EQ(cell(pg_execute_prepared(**client, kRead, PgParams().text("b", pg_type::text))), "2");
  }
  ASSERT_EQ(cell(pg_execute(conn, "SELECT pg_terminate_backend($1)", PgParams().integer(pid, pg_type::int4))), "t");
  // The pool notices the goodbye once it has arrived.
  for (int i = 0; i < 100 && pool->idle_connections() > 0; ++i) {
    auto client = pool->get();
    ASSERT_TRUE(client) << client.error();
    if (PQbackendPID((*client)->get()) != pid) {
      EXPECT_EQ((*client)->prepared().by_key.size(), 0u) << "the new session prepares afresh";
      EXPECT_EQ(cell(pg_execute_prepared(**client, kRead, PgParams().text("a", pg_type::text))), "1");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the pool kept handing out the terminated session";
}

// What a migration on another connection, or a session reset, does to a statement already
// prepared: outside a transaction the next run answers as an unprepared one would; inside one
// it fails once and the run after it answers.
TEST_F(PgPreparedTest, SurvivesSchemaChangesAndSessionResets) {
  struct Case {
    const char* name;
    const char* change;  // on the test's session when `own_session`, else on another connection
    bool own_session;
    const char* answer;  // of the next run of kRead for 'a'
  };
  const Case cases[] = {
      {"column type changed", "ALTER TABLE kv ALTER COLUMN v TYPE text USING 'v' || v::text", false, "v1"},
      {"table replaced", "DROP TABLE kv; CREATE TABLE kv (k text PRIMARY KEY, v bigint); INSERT INTO kv VALUES ('a', 7)",
       false, "7"},
      {"column added", "ALTER TABLE kv ADD COLUMN w integer", false, "1"},
      {"statements deallocated", "DEALLOCATE ALL", true, "1"},
      {"session discarded", "DISCARD ALL", true, "1"},
  };
  for (const bool in_transaction : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_transaction ? ", in a transaction" : ""));
      ASSERT_EQ(db.run("DROP TABLE IF EXISTS kv; CREATE TABLE kv (k text PRIMARY KEY, v integer NOT NULL); "
                       "INSERT INTO kv VALUES ('a', 1)"),
                "");
      PgParams a;
      a.text("a", pg_type::text);
      ASSERT_EQ(cell(pg_execute_prepared(conn, kRead, a)), "1");
      if (c.own_session) ASSERT_TRUE(conn.exec(c.change));
      else ASSERT_EQ(db.run(c.change), "");
      if (!in_transaction) {
        EXPECT_EQ(cell(pg_execute_prepared(conn, kRead, a)), c.answer);
        EXPECT_TRUE(conn.idle());
        continue;
      }
      ASSERT_TRUE(conn.exec("BEGIN"));
      auto first = pg_execute_prepared(conn, kRead, a);
      if (!first) {
        EXPECT_TRUE(pg_prepared_lost(first.error())) << first.error().message;
        ASSERT_TRUE(conn.exec("ROLLBACK"));
        ASSERT_TRUE(conn.exec("BEGIN"));
        first = pg_execute_prepared(conn, kRead, a);
      }
      EXPECT_EQ(cell(first), c.answer);
      ASSERT_TRUE(conn.exec("COMMIT"));
    }
  }
}

// Schema changes in quick succession may also stale the plan prepared afresh after the first
// one: outside a transaction a read still answers, however many land meanwhile.
TEST_F(PgPreparedTest, ReadsAnswerWhileTheSchemaChangesOverAndOver) {
  PgConn changer = open();
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread alter([&] {
    for (int i = 0; !done.load(); ++i) {
      const char* to = i % 2 ? "ALTER TABLE kv ALTER COLUMN v TYPE integer USING v::integer"
                             : "ALTER TABLE kv ALTER COLUMN v TYPE text USING v::text";
      if (changer.exec(to)) ++changes;
    }
  });
  PgParams a;
  a.text("a", pg_type::text);
  int failed = 0;
  std::string first_failure;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    const std::string answer = cell(pg_execute_prepared(conn, kRead, a));
    if (answer != "1" && failed++ == 0) first_failure = answer;
    const PgStatement read[] = {{kRead, &a, true}};
    const std::string batch = cell(first_of(pg_pipeline(conn, read)));
    if (batch != "1" && failed++ == 0) first_failure = batch;
  }
  done = true;
  alter.join();
  EXPECT_GT(changes.load(), 20) << "the schema hardly changed";
  EXPECT_EQ(failed, 0) << first_failure;
}

TEST_F(PgPreparedTest, APipelinePreparesInItsOwnBatchAndForgetsWhatTheServerSkipped) {
  PgParams a, b;
  a.text("a", pg_type::text);
  b.text("b", pg_type::text);
  const PgStatement both[] = {{"BEGIN"}, {kRead, &a, true}, {kRead, &b, true}, {"COMMIT"}};
  auto r = pg_pipeline(conn, both);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::string(PQgetvalue((*r)[1].get(), 0, 0)), "1");
  EXPECT_EQ(std::string(PQgetvalue((*r)[2].get(), 0, 0)), "2");
  EXPECT_EQ(held(conn), 1) << "one preparation served both runs of the batch";
  EXPECT_TRUE(conn.idle());

  // A statement the server skipped after an earlier failure was never prepared: it is not kept,
  // and the next batch prepares it.
  constexpr const char* kOther = "SELECT v + 1 FROM kv WHERE k = $1";
  const PgStatement failing[] = {{"SELECT 1/0"}, {kOther, &a, true}};
  auto failed = pg_pipeline(conn, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sqlstate, "22012");
  EXPECT_EQ(conn.prepared().by_key.size(), 1u);
  const PgStatement again[] = {{kOther, &a, true}};
  EXPECT_EQ(cell(first_of(pg_pipeline(conn, again))), "2");
  EXPECT_EQ(held(conn), 2);

  // A text the server refuses to prepare is the batch's error, and is not kept.
  const PgStatement refused[] = {{"SELECT v FROM nowhere WHERE k = $1", &a, true}, {kRead, &b, true}};
  auto none = pg_pipeline(conn, refused);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().sqlstate, "42P01");
  EXPECT_EQ(conn.prepared().by_key.size(), 2u);

  // A lost one in a batch begun outside a transaction is prepared afresh and the batch runs again;
  // inside an open transaction it fails there, and the next batch prepares it.
  ASSERT_TRUE(conn.exec("DEALLOCATE ALL"));
  const PgStatement lost[] = {{"BEGIN"}, {kRead, &a, true}, {"COMMIT"}};
  auto rerun = pg_pipeline(conn, lost);
  ASSERT_TRUE(rerun) << rerun.error().message;
  EXPECT_EQ(std::string(PQgetvalue((*rerun)[1].get(), 0, 0)), "1");
  EXPECT_TRUE(conn.idle());
  ASSERT_TRUE(conn.exec("DEALLOCATE ALL"));
  ASSERT_TRUE(conn.exec("BEGIN"));
  const PgStatement inside[] = {{kRead, &a, true}};
  auto gone = pg_pipeline(conn, inside);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pg_prepared_lost(gone.error())) << gone.error().message;
  ASSERT_TRUE(conn.exec("ROLLBACK"));
  ASSERT_TRUE(conn.exec("BEGIN"));
  EXPECT_EQ(cell(first_of(pg_pipeline(conn, inside))), "1");
  ASSERT_TRUE(conn.exec("COMMIT"));

  // Nor is a batch run again once a statement of it has committed: that part would run twice.
  ASSERT_TRUE(conn.exec("CREATE TABLE counted (n int)"));
  ASSERT_TRUE(conn.exec("DEALLOCATE ALL"));
  const PgStatement committed[] = {
      {"BEGIN"}, {"INSERT INTO counted VALUES (1)"}, {"COMMIT"}, {kRead, &a, true}};
  auto once = pg_pipeline(conn, committed);
  ASSERT_FALSE(once);
  EXPECT_TRUE(pg_prepared_lost(once.error())) << once.error().message;
  EXPECT_EQ(cell(pg_execute(conn, "SELECT count(*) FROM counted")), "1");
}

}  // namespace
}  // namespace rodad::store
