// The SQLite helpers the stores bind and classify failures with.
#include <gtest/gtest.h>

#include "store/sqlite_conn.h"

namespace rodad::store {
namespace {

TEST(SqliteStmt, BindsAbsentOptionalsAsNull) {
  auto conn = SqliteConn::open(":memory:");
  ASSERT_TRUE(conn);
  auto s = SqliteStmt::prepare(*conn, "SELECT ?1, ?2, ?3, ?4");
  ASSERT_TRUE(s);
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
  EXPECT_EQ(conn->errcode() & 0xff, SQLITE_ERROR);
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES ('a'), ('b')"));
  EXPECT_EQ(conn->changes(), 2);
}

}  // namespace
}  // namespace rodad::store
