// Whether a write's commit may have happened though its statement failed (errors/lost_commit.h
// says how such a failure reads).
//
// Thread-safety: pure functions over values.
#pragma once

#include <string>
#include <string_view>

#include "errors/lost_commit.h"
#include "store/migrations.h"
#include "store/pg_conn.h"

namespace rodad::store {

using errors::after_commit_text;
using errors::lost_commit_text;

// Whether the failure of a statement that carried a commit leaves the commit's outcome unknown:
// the session ended without the server's answer. A refusal the server answered (a deferred key,
// a serialization failure) rolled the transaction back.
inline bool pg_commit_unanswered(const DbError& e, PGconn* conn) { return pg_connection_lost(e, conn); }

// The text of a failed COMMIT of `step`: the lost commit's when the server never answered, else
// "commit: {detail}" (the server refused it and rolled the transaction back).
inline std::string pg_commit_failure_text(std::string_view step, const DbError& e, PGconn* conn) {
  if (pg_commit_unanswered(e, conn)) return lost_commit_text(step, e.text());
  return "commit: " + e.text();
}

// The text of a failed statement of `step` that carried a commit (a COMMIT, or a write that commits
// by itself): the lost commit's when the server never answered, else "{step}: {detail}" as any
// other failed statement reads (the server refused it, nothing was stored).
inline std::string pg_commit_statement_text(std::string_view step, const DbError& e, PGconn* conn) {
  if (pg_commit_unanswered(e, conn)) return lost_commit_text(step, e.text());
  std::string text(step);
  return text.append(": ").append(e.text());
}

}  // namespace rodad::store
