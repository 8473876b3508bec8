/*
 * Decides from a statement's text and the session's transaction state whether a commit may have
 * happened, and marks a failure's texts when the server never answered. The text is cut into
 * statements, each judged by its first word, with the transaction state carried from one to the
 * next. The scan is a light one over words and quotes, not an SQL parse, and a first word it does
 * not know counts as one that commits.
 */
#include "store/commit_outcome.h"

#include <array>
#include <cctype>

namespace rodad::store {
namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Only `a` is folded to upper case, so `b` must already be upper case: "Select" matches "SELECT",
// but nothing matches "select".
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// The statements of a text, split at the semicolons outside quotes.
template <class Each>
void each_statement(std::string_view sql, Each each) {
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      // A doubled quote inside a literal closes and reopens it at once, so 'it''s; x' stays one
      // piece.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';') {
      each(sql.substr(start, i - start));
      start = i + 1;
    }
  }
  // What follows the last semicolon may be empty, as in "COMMIT;"; its first word is then empty
  // and pg_may_commit skips it.
  each(sql.substr(start));
}

// The statement's first word, past blanks, comments and opening brackets.
std::string_view first_word(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '(') {
      ++i;
    } else if (s.substr(i).starts_with("--")) {
      const size_t end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (s.substr(i).starts_with("/*")) {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  size_t end = i;
  while (end < s.size() && word_char(s[end])) ++end;
  return s.substr(i, end - i);
}

// Whether a WITH statement holds a data-modifying part.
bool modifies(std::string_view s) {
  constexpr std::array<std::string_view, 4> writes = {"INSERT", "UPDATE", "DELETE", "MERGE"};
  size_t i = 0;
  while (i < s.size()) {
    if (!word_char(s[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && word_char(s[end])) ++end;
    // Whole words are compared, so a column named updated_at does not count as UPDATE.
    const std::string_view word = s.substr(i, end - i);
    for (auto w : writes)
      if (same_word(word, w)) return true;
    i = end;
  }
  return false;
}

// Statements that change nothing a commit would keep: reads, and the transaction's and session's
// own controls.
constexpr std::array<std::string_view, 23> kNoCommit = {
    "SELECT",  "SHOW",       "VALUES",  "TABLE",  "EXPLAIN",  "BEGIN",     "START",   "ROLLBACK",
    "ABORT",   "SET",        "RESET",   "DISCARD", "DEALLOCATE", "PREPARE", "LISTEN",  "UNLISTEN",
    "SAVEPOINT", "RELEASE",  "FETCH",   "CLOSE",  "DECLARE",  "VACUUM",    "ANALYZE"};

}  // namespace

// "BEGIN; INSERT ...; ROLLBACK" gives false, with COMMIT in place of ROLLBACK true; both leave
// `in_transaction` false. Once set, `commits` stays set, since a later ROLLBACK cannot undo an
// earlier commit.
bool pg_may_commit(std::string_view sql, bool& in_transaction) {
  bool commits = false;
  each_statement(sql, [&](std::string_view statement) {
    const std::string_view word = first_word(statement);
    if (word.empty()) return;
    if (same_word(word, "COMMIT") || same_word(word, "END")) {
      commits = true;
      in_transaction = false;
      return;
    }
    if (same_word(word, "BEGIN") || same_word(word, "START")) {
      in_transaction = true;
      return;
    }
    if (same_word(word, "ROLLBACK") || same_word(word, "ABORT")) {
      in_transaction = false;
      return;
    }
    // Must come after the COMMIT test, which counts inside a transaction too.
    if (in_transaction) return;
    if (same_word(word, "WITH")) {
      commits = commits || modifies(statement);
      return;
    }
    for (auto w : kNoCommit)
      if (same_word(word, w)) return;
    commits = true;
  });
  return commits;
}

void pg_mark_unanswered_commit(DbError& e, PGconn* conn) {
  if (!pg_connection_lost(e, conn)) return;
  const auto mark = [](std::string& text) {
    // Text that already names a lost commit is left alone, so marking twice adds nothing.
    if (text.empty() || errors::names_lost_commit(text)) return;
    text.insert(0, errors::LOST_COMMIT_PREFIX);
    text.append(errors::LOST_COMMIT_SUFFIX);
  };
  mark(e.message);
  mark(e.primary);
}

// `in_transaction` is taken by value here, so reading `sql` does not move the caller's state.
void pg_mark_unanswered_commit(DbError& e, std::string_view sql, bool in_transaction, PGconn* conn) {
  if (pg_connection_lost(e, conn) && pg_may_commit(sql, in_transaction)) pg_mark_unanswered_commit(e, conn);
}

}  // namespace rodad::store
