// The SQLite helpers the stores bind and classify failures with.
#include <gtest/gtest.h>

#include "store/sqlite_conn.h"
#include "store/sqlite_stmt_cache.h"

namespace rodad::store {
namespace {

TEST(SqliteStmt, BindsAbsentOptionalsAsNull) {
  auto conn = SqliteConn::open(":memory:");
  ASSERT_TRUE(conn);
  auto s = SqliteStmt::prepare(*conn, "SELECT ?1, ?2, ?3, ?4");
  ASSERT_TRUE(s);
  // Parameters count from 1 and result columns from 0, so the value bound at 2 is read back as
  // column 1.
  s->bind(1, std::optional<int64_t>(9));
  s->bind(2, std::optional<int64_t>());
  s->bind(3, std::optional<std::string>("x"));
  s->bind(4, std::optional<std::string>());
  ASSERT_EQ(s->step(), SQLITE_ROW);
  EXPECT_EQ(s->int64(0), 9);
  EXPECT_TRUE(s->is_null(1));
  EXPECT_EQ(s->text(2), "x");
  EXPECT_TRUE(s->is_null(3));
}

TEST(SqliteConn, ReportsTheExtendedCodeOfAFailureAndTheRowsChanged) {
  auto conn = SqliteConn::open(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (k TEXT PRIMARY KEY CHECK (k <> 'bad'))"));
  ASSERT_FALSE(conn->exec("INSERT INTO t VALUES ('bad')"));
  EXPECT_EQ(conn->errcode(), SQLITE_CONSTRAINT_CHECK);
  ASSERT_FALSE(conn->exec("INSERT INTO nowhere VALUES (1)"));
  // The low byte of an extended code is its primary code, so the mask leaves SQLITE_ERROR whatever
  // extension is set; SQLITE_CONSTRAINT_CHECK, 275, would give 19.
  EXPECT_EQ(conn->errcode() & 0xff, SQLITE_ERROR);
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES ('a'), ('b')"));
  EXPECT_EQ(conn->changes(), 2);
}

TEST(CachedStatement, LentToOneBorrowerAtATimeAndGivenBackReset) {
  auto conn = SqliteConn::open(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (k INTEGER); INSERT INTO t VALUES (1), (2)"));
  // Selecting ?1 as a column shows later whether a binding outlived its borrower.
  constexpr std::string_view kSql = "SELECT k, ?1 FROM t ORDER BY k";
  sqlite3_stmt* cached = nullptr;
  {
    auto a = cached_statement(*conn, kSql);
    ASSERT_TRUE(a);
    // Only the address is kept, to recognise the same compiled statement when it is lent again.
    cached = (*a)->get();
    (*a)->bind(1, int64_t{7});
    ASSERT_EQ((*a)->step(), SQLITE_ROW);
    // A nested borrower of the same text gets a statement of its own, not the one mid-step.
    auto b = cached_statement(*conn, kSql);
    ASSERT_TRUE(b);
    EXPECT_NE((*b)->get(), cached);
    ASSERT_EQ((*b)->step(), SQLITE_ROW);
    EXPECT_EQ((*b)->int64(0), 1);
    // a goes on from its own first row to k = 2 although b has been stepped in between.
    ASSERT_EQ((*a)->step(), SQLITE_ROW);
    EXPECT_EQ((*a)->int64(0), 2);
  }
  auto again = cached_statement(*conn, kSql);
  ASSERT_TRUE(again);
  // b is destroyed before a, and a's statement is still the one lent next.
  EXPECT_EQ((*again)->get(), cached);
  // Back from the start, its binding cleared.
  ASSERT_EQ((*again)->step(), SQLITE_ROW);
  EXPECT_EQ((*again)->int64(0), 1);
  EXPECT_TRUE((*again)->is_null(1));
}

TEST(CachedStatement, GoesWithItsConnection) {
  // A statement left compiled would keep its closed connection alive, and all its memory.
  const auto before = sqlite3_memory_used();
  {
    auto conn = SqliteConn::open(":memory:");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE t (k INTEGER); INSERT INTO t VALUES (1)"));
    auto s = cached_statement(*conn, "SELECT k FROM t");
    ASSERT_TRUE(s);
    // The statement is still on a row when the block ends; s, declared after conn, is destroyed
    // before it.
    ASSERT_EQ((*s)->step(), SQLITE_ROW);
  }
  // SQLite's counter covers the whole process, so equality needs each allocation made in the block
  // to be freed.
  EXPECT_EQ(sqlite3_memory_used(), before);
}

}  // namespace
}  // namespace rodad::store
