/*
 * Follows a migration from its embedded name and text, through parse_entry and its checksum, to a
 * MigrationRunner that compares a catalogue with a database's history and applies what is pending.
 * The runner tests use FakeConnection, which logs what it is told to execute and lets inserted
 * history rows count only after COMMIT, so they can check transactions without a database. A test
 * sets up an already migrated store by filling the fake's history before the run. The last tests
 * cover SQLite paths and the catalogues built into the engine.
 */
#include <gtest/gtest.h>

#include <map>

#include "store/migrations.h"
#include "store/sqlite_backend.h"

namespace rodad::store {
namespace {

// Pins the algorithm to a number. Checksums are stored in the history and compared on later runs,
// so a change in how they are computed would make migrations that are already applied look
// different and be refused.
TEST(MigrationChecksum, KnownValue) {
  EXPECT_EQ(migration_checksum("abc", 1, "abc"), 1033195595279406474ULL);
}

// The first three comparisons change one input each, down to a single trailing space. In the last
// pair name and text join to the same "abcabc", so only the separator tells the two apart.
TEST(MigrationChecksum, EveryByteOfNameVersionAndSqlCounts) {
  const auto base = migration_checksum("abc", 1, "abc");
  EXPECT_NE(base, migration_checksum("abd", 1, "abc"));
  EXPECT_NE(base, migration_checksum("abc", 2, "abc"));
  EXPECT_NE(base, migration_checksum("abc", 1, "abc "));
  // The separator keeps the boundary between name and text from sliding.
  EXPECT_NE(migration_checksum("ab", 1, "cabc"), migration_checksum("abc", 1, "abc"));
}

TEST(MigrationEntry, ParsesNamesAndRefusesMalformedOnes) {
  // Leading zeros belong to the file name only: V005 becomes version 5 and is displayed as V5.
  auto m = parse_entry({"V005__readonly_role", "SELECT 1;"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 5);
  EXPECT_EQ(m->name, "readonly_role");
  EXPECT_EQ(m->display(), "V5__readonly_role");

  // In order: a lower-case prefix, no digits, a single underscore, an empty name, a letter in the
  // number, a hyphen in the name, and a wrong prefix.
  const char* const bad_names[] = {"v001__x", "V__x", "V001_x", "V001__", "V0a1__x", "V001__x-y", "X001__x"};
  for (const char* name : bad_names) {
    auto r = parse_entry({name, ""});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "migration name must be in the format V{number}__{name}") << name;
  }
  // The form is right but the number is out of range, so the error is a different one from that
  // for a malformed name.
  auto big = parse_entry({"V99999999999__x", ""});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "migration version must be a valid integer");
}

// An in-memory stand-in for a database connection: a history table and a log of statements.
class FakeConnection final : public MigrationConnection {
 public:
  // Committed rows only, keyed by version.
  std::map<int64_t, HistoryRow> history;
  // Holds each executed text in order, including one that then fails, since it is logged before
  // the failure is decided.
  std::vector<std::string> statements;
  std::string fail_on;  // a statement containing this text fails

  std::expected<void, DbError> execute(std::string_view sql) override {
    statements.emplace_back(sql);
    // The check for an empty fail_on is needed because an empty text is found in every statement,
    // and then all of them would fail.
    if (!fail_on.empty() && sql.find(fail_on) != std::string_view::npos)
      return std::unexpected(DbError{"boom", "42601"});
    if (sql.starts_with("INSERT INTO")) {
      // INSERT INTO t (version, name, applied_on, checksum) VALUES (v, 'n', 'a', 'c')
      const auto values = std::string(sql.substr(sql.find("VALUES (") + 8));
      HistoryRow row;
      row.version = std::stoll(values);
      std::vector<std::string> quoted;
      // Takes the text between each pair of quotes. Moving p to the closing quote lets the next
      // search start behind it. This relies on values that contain no quote themselves.
      for (size_t p = values.find('\''); p != std::string::npos; p = values.find('\'', p + 1)) {
        const auto end = values.find('\'', p + 1);
        quoted.push_back(values.substr(p + 1, end - p - 1));
        p = end;
      }
      row.name = quoted.at(0);
      row.applied_on = quoted.at(1);
      row.checksum = quoted.at(2);
      pending.push_back(row);
    }
    // Only here do rows become visible to read_history, so a history row written without a COMMIT
    // would be missing from the next run.
    if (sql == "COMMIT") {
      for (auto& r : pending) history[r.version] = r;
      pending.clear();
    }
    if (sql == "ROLLBACK") pending.clear();
    return {};
  }

  // Ignores the query it is given and leaves no entry in statements. The map returns the rows in
  // ascending version order, and pending ones are not among them.
  std::expected<std::vector<HistoryRow>, DbError> read_history(std::string_view) override {
    std::vector<HistoryRow> rows;
    for (auto& [_, r] : history) rows.push_back(r);
    return rows;
  }

 private:
  std::vector<HistoryRow> pending;
};

// Keeps the order it is given, so a test can hand the runner an unsorted catalogue. All entries
// share one text; their checksums differ through name and version.
std::vector<EmbeddedMigration> catalogue(std::initializer_list<int> versions) {
  std::vector<EmbeddedMigration> out;
  for (int v : versions) {
    auto m = parse_entry({("V" + std::to_string(v) + "__m" + std::to_string(v)).c_str(), "CREATE x;"});
    out.push_back(*m);
  }
  return out;
}

TEST(MigrationRunner, AppliesPendingInVersionOrderThenNothing) {
  // Given out of order on purpose. The expected "1,3,10" also shows that versions sort as numbers,
  // since as text 10 would come before 3.
  MigrationRunner runner(Dialect::sqlite, catalogue({3, 1, 10}), "schema_history");
  FakeConnection conn;
  auto first = runner.run(conn);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(applied_versions_text(*first), "1,3,10");
  EXPECT_EQ(conn.history.size(), 3u);
  EXPECT_EQ(conn.history.at(3).name, "m3");

  // Drops the first run's log, so that the loop below sees the second run alone.
  conn.statements.clear();
  auto second = runner.run(conn);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  // An up-to-date database costs the create and the read, nothing more.
  for (const auto& s : conn.statements)
    EXPECT_TRUE(s.starts_with("CREATE TABLE IF NOT EXISTS") || s.starts_with("SELECT") || s == "BEGIN DEFERRED" ||
                s == "COMMIT")
        << s;
}

TEST(MigrationRunner, MigrationAndItsHistoryRowCommitTogether) {
  MigrationRunner runner(Dialect::sqlite, catalogue({1, 2}), "schema_history");
  FakeConnection conn;
  conn.fail_on = "VALUES (2,";  // the history row of the second migration cannot be written
  auto r = runner.run(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "`error applying update`, `boom`");
  // The first migration had its own transaction and stays applied; only the second is undone.
  EXPECT_EQ(conn.history.size(), 1u);
  // The failed migration's text ran inside the transaction that was rolled back.
  const auto& s = conn.statements;
  const auto rollback = std::find(s.begin(), s.end(), "ROLLBACK");
  ASSERT_NE(rollback, s.end());
  // The statement just before ROLLBACK is the history INSERT that failed, and the one before that
  // is the migration's own text.
  EXPECT_EQ(*(rollback - 2), "CREATE x;");
}

TEST(MigrationRunner, PostgresNamesTheFailingMigration) {
  MigrationRunner runner(Dialect::postgres, catalogue({7}), "rodad_ovizara_schema_history");
  FakeConnection conn;
  conn.fail_on = "CREATE x;";
  auto r = runner.run(conn);
  ASSERT_FALSE(r);
  // With the postgres dialect the message names the migration, which the sqlite one above does
  // not.
  EXPECT_EQ(r.error().message, "`error applying migration V7__m7`, `boom`");
  EXPECT_EQ(r.error().sqlstate, "42601");  // kept beside the text for the caller's SQLSTATE form
  EXPECT_EQ(conn.statements.front(), "START TRANSACTION");
}

TEST(MigrationRunner, RefusesHistoryThatDisagrees) {
  struct Case {
    const char* what;
    std::vector<HistoryRow> rows;
    std::string message;
  };
  // Builds the row this build would have written itself: the checksum comes from the same
  // parse_entry and text as the catalogue's and is stored in decimal.
  const auto good = [](int v) {
    auto m = parse_entry({("V" + std::to_string(v) + "__m" + std::to_string(v)).c_str(), "CREATE x;"});
    return HistoryRow{v, m->name, "2026-01-01T00:00:00Z", std::to_string(m->checksum)};
  };
  auto tampered = good(3);
  tampered.checksum = "12345";
  auto renamed = good(3);
  renamed.name = "other";
  auto bad_checksum = good(1);
  bad_checksum.checksum = "-1";
  // Each refusal names the store's newest migration beside this build's, and the build to open it with.
  const auto remedy = [](const std::string& store_last) {
    return "this store's last migration is " + store_last +
           ", and this build's is V10__m10; open it with a build at least as new as the one that wrote it (a "
           "store's migrations go one way: no older build opens it again)";
  };
  // The store's last migration is named as its history has it, so the renamed case reads
  // V3__other, not V3__m3.
  const auto another_build = [&](const std::string& store_last) {
    return ": migration 3 of this store was applied by another build of the engine, whose text of it this build "
           "does not have; " +
           remedy(store_last) + ", or restore a copy of the store made before that build opened it";
  };
  // All cases run against versions 1, 3 and 10. A version the build lacks (103) is refused, and so
  // is a gap: with 1 and 10 applied, 3 is not applied late.
  const Case cases[] = {
      {"tampered checksum", {good(1), tampered},
       "applied migration V3__m3 is different than filesystem one V3__m3" + another_build("V3__m3")},
      {"renamed", {good(1), renamed},
       "applied migration V3__other is different than filesystem one V3__m3" + another_build("V3__other")},
      {"newer build's row", {good(1), good(3), HistoryRow{103, "future", "2026-01-01T00:00:00Z", "1"}},
       "migration V103__future is missing from the filesystem: " + remedy("V103__future")},
      {"skipped migration", {good(1), good(10)},
       "migration V3__m3 is missing from the filesystem: another build of the engine migrated this store past it "
       "without it; " + remedy("V10__m10")},
      {"unparsable checksum", {bad_checksum}, "checksum must be a valid u64"},
  };
  for (const auto& c : cases) {
    MigrationRunner runner(Dialect::sqlite, catalogue({1, 3, 10}), "schema_history");
    FakeConnection conn;
    for (const auto& row : c.rows) conn.history[row.version] = row;
    auto r = runner.run(conn);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    // In the tampered and renamed cases version 10 is still pending, so an unchanged row count
    // shows that the history is checked before anything is applied.
    EXPECT_EQ(conn.history.size(), c.rows.size()) << c.what << ": nothing may be applied";
  }
}

TEST(SqliteOpen, PathFromDsn) {
  EXPECT_EQ(sqlite_path_from_dsn("sqlite:///x.db"), "x.db");
  EXPECT_EQ(sqlite_path_from_dsn("sqlite://x.db"), "x.db");
  EXPECT_EQ(sqlite_path_from_dsn("sqlite:////tmp/x.db"), "/tmp/x.db");
  EXPECT_EQ(sqlite_path_from_dsn("sqlite:///"), "");
}

// Shows only that both built-in catalogues load without an error; neither is run here.
TEST(SqliteOpen, EmbeddedCatalogueParses) {
  auto sqlite = sqlite_migrations();
  auto postgres = postgres_migrations();
  ASSERT_TRUE(sqlite);
  ASSERT_TRUE(postgres);
}

}  // namespace
}  // namespace rodad::store
