// Which statements may commit, how a lost answer to one is marked, and that nothing outside the
// store's senders reaches the server: the senders are what marks every lost commit, so a
// statement sent any other way could answer "nothing stored" after the server ran it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "errors/lost_commit.h"
#include "store/commit_outcome.h"

namespace rodad::store {
namespace {

// One statement text with the session's state before it, the expected answer, and the state it
// must leave behind.
struct MayCommitCase {
  const char* sql;
  bool in_transaction;
  bool commits;
  bool in_transaction_after;
};

// Outside a transaction a write commits by itself; inside one it waits for COMMIT. Comments are
// skipped, and words inside a string literal do not count. A WITH is judged by what it contains,
// so a DELETE in one of its parts makes it a write even though it ends in a SELECT. A text of
// several statements is followed one by one: in "BEGIN; INSERT ...; COMMIT" the INSERT is inside
// the transaction, the COMMIT gives the answer true, and the state ends as false.
TEST(PgMayCommit, ReadsTheStatementsThatCanCommit) {
  const MayCommitCase cases[] = {
      {"COMMIT", true, true, false},
      {"commit", false, true, false},
      {"END", true, true, false},
      {"INSERT INTO t VALUES ($1)", false, true, false},
      {"INSERT INTO t VALUES ($1)", true, false, true},
      {"  update t SET a = 1", false, true, false},
      {"DELETE FROM t WHERE a = $1", false, true, false},
      {"-- why\nDELETE FROM t", false, true, false},
      {"/* why */ DELETE FROM t", false, true, false},
      {"(SELECT 1) UNION (SELECT 2)", false, false, false},
      {"SELECT a FROM t WHERE a = 'COMMIT; DELETE'", false, false, false},
      {"SELECT pg_advisory_xact_lock(1)", false, false, false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false, false, false},
      {"WITH picked AS (SELECT id FROM q) UPDATE q SET s = 1 FROM picked", false, true, false},
      {"WITH gone AS (DELETE FROM q RETURNING id) SELECT COUNT(*) FROM gone", false, true, false},
      {"SHOW server_version", false, false, false},
      {"SET statement_timeout = 0", false, false, false},
      {"VACUUM ANALYZE", false, false, false},
      {"BEGIN", false, false, true},
      {"ROLLBACK", true, false, false},
      {"BEGIN; INSERT INTO t VALUES (1)", false, false, true},
      {"BEGIN; INSERT INTO t VALUES (1); COMMIT", false, true, false},
      {"CREATE TABLE t (a int)", false, true, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    // pg_may_commit updates the flag it is given, so each case works on a copy of its own.
    bool in_transaction = c.in_transaction;
    EXPECT_EQ(pg_may_commit(c.sql, in_transaction), c.commits) << c.sql;
    // The flag carries over to the next statement of a session. If it were wrong after BEGIN, the
    // INSERT that follows would be judged as committing by itself.
    EXPECT_EQ(in_transaction, c.in_transaction_after) << c.sql;
  }
}

TEST(PgMarkUnansweredCommit, MarksOnlyAnAnswerTheSessionLost) {
  // The empty SQLSTATE stands for an error that no server reply carried: the connection went away
  // before the answer came.
  DbError lost{"server closed the connection unexpectedly", ""};
  pg_mark_unanswered_commit(lost, "INSERT INTO t VALUES (1)", false, nullptr);
  EXPECT_EQ(lost.text(), "commit: server closed the connection unexpectedly; the write may be stored");
  // A step that names the commit itself says it once.
  EXPECT_EQ(errors::lost_commit_text("record_metric", lost.text()),
            "commit: record_metric: server closed the connection unexpectedly; the write may be stored");

  // This error does carry a SQLSTATE, but 57P01 says that the session was ended, not that the
  // COMMIT was refused, so its outcome is as unknown as after a broken connection.
  DbError shutdown{"FATAL: terminating connection due to administrator command", "57P01",
                   "terminating connection due to administrator command"};
  pg_mark_unanswered_commit(shutdown, "COMMIT", true, nullptr);
  EXPECT_EQ(shutdown.text(), "commit: terminating connection due to administrator command; the write may be stored");
  pg_mark_unanswered_commit(shutdown, "COMMIT", true, nullptr);  // marked once
  EXPECT_EQ(shutdown.text(), "commit: terminating connection due to administrator command; the write may be stored");

  // With 23505 the server did answer and turned the statement down. Nothing was stored, so the
  // text must not suggest that something was.
  DbError refused{"ERROR: duplicate key", "23505", "duplicate key"};
  pg_mark_unanswered_commit(refused, "INSERT INTO t VALUES (1)", false, nullptr);
  EXPECT_EQ(refused.text(), "duplicate key");

  // A read has nothing to commit, so losing its answer leaves no write in doubt.
  DbError read{"server closed the connection unexpectedly", ""};
  pg_mark_unanswered_commit(read, "SELECT a FROM t", false, nullptr);
  EXPECT_EQ(read.text(), "server closed the connection unexpectedly");
  // An INSERT inside an open transaction is rolled back by the server when the session ends, so
  // here the loss is certain and needs no mark.
  DbError inside{"server closed the connection unexpectedly", ""};
  pg_mark_unanswered_commit(inside, "INSERT INTO t VALUES (1)", true, nullptr);
  EXPECT_EQ(inside.text(), "server closed the connection unexpectedly");
}

TEST(KeepFirstLostCommit, KeepsThePassesFirstLostCommitUnderItsItem) {
  struct Failure {
    const char* step;
    const char* message;
    const char* kept_after;  // nullptr: nothing kept yet
  };
  // The first failure is no lost commit and leaves nothing kept. For the second, everything before
  // its "commit:" is dropped and the item's name is put right after that word. The third is a lost
  // commit too, but must not replace the one already kept.
  const Failure failures[] = {
      {"item 1", "backend: pool: timed out", nullptr},
      {"item 2", "backend: withdraws put_attestation: backend: commit: insert attestation: gone; the write may be stored",
       "commit: item 2: insert attestation: gone; the write may be stored"},
      {"item 3", "backend: commit: upsert_node: gone; the write may be stored",
       "commit: item 2: insert attestation: gone; the write may be stored"},
  };
  // Shared by all the steps on purpose: each call sees what the earlier ones kept.
  std::optional<std::string> kept;
  for (const auto& f : failures) {
    errors::keep_first_lost_commit(kept, f.step, f.message);
    if (f.kept_after == nullptr) EXPECT_FALSE(kept) << f.step;
    else EXPECT_EQ(kept.value_or(""), f.kept_after) << f.step;
  }
}

// The files whose senders mark a lost commit; libpq's calls that send a statement appear nowhere
// else in the engine.
const std::set<std::string> kSenders = {"src/store/pg_conn.cpp", "src/store/pg_statement.cpp",
                                        "src/store/pg_pipeline.cpp"};

TEST(LostCommitRule, OnlyTheStoresSendersReachTheServer) {
  // Matches a name only when an opening parenthesis follows it, so naming one of these calls in
  // prose is no hit. The word boundary and the full list of names keep longer identifiers that
  // merely begin alike from matching.
  const std::regex send(
      R"(\bPQ(exec|execParams|execPrepared|prepare|sendQuery|sendQueryParams|sendQueryPrepared|sendPrepare|)"
      R"(putCopyData|putCopyEnd|pipelineSync|sendFlushRequest|sendDescribePrepared|sendDescribePortal)\s*\()");
  std::set<std::string> sending;
  size_t files = 0;
  // The path is relative, so the test depends on the working directory, and the paths it yields
  // begin with "src/" as the entries of kSenders do.
  for (const auto& entry : std::filesystem::recursive_directory_iterator("src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".inc")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    // The generic form uses forward slashes on every platform, which the comparison with kSenders
    // needs.
    const std::string path = entry.path().generic_string();
    if (std::regex_search(source, send)) {
      sending.insert(path);
      EXPECT_TRUE(kSenders.contains(path)) << path << " sends statements past the store's senders";
    }
    // Sending from a listed file is not enough: its text must also contain a call of
    // pg_mark_unanswered_commit. This looks at the text alone and does not show that each send is
    // followed by that call.
    if (kSenders.contains(path))
      EXPECT_NE(source.find("pg_mark_unanswered_commit("), std::string::npos) << path << " marks no lost commit";
  }
  // Guards against a scan of the wrong tree, where finding no stray sender would prove nothing.
  EXPECT_GT(files, 100u) << "run from the repository root";
  // Equality works in both directions: it also fails when a listed file no longer sends anything,
  // so the list cannot go stale.
  EXPECT_EQ(sending, kSenders);
}

}  // namespace
}  // namespace rodad::store
