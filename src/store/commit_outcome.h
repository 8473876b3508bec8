// Whether a write's commit may have happened though its statement failed (errors/lost_commit.h
// says how such a failure reads).
//
// Every statement reaches the server through the store's own senders (PgConn::exec and query,
// pg_execute, pg_execute_prepared, the pipeline), and no code outside src/store calls libpq's: a
// sender that loses the server's answer to a statement that can commit (a COMMIT, or outside a
// transaction any statement but a read or a session control) marks its failure with
// pg_mark_unanswered_commit, so whatever step reads the failure's text says the write may be
// stored. A step that names the commit itself (the helpers below) says so in the step's words.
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

// Whether `sql` may commit when sent on a session that is (`in_transaction`) or is not inside a
// transaction: a COMMIT always; outside one, any statement that is not a read (SELECT, SHOW,
// VALUES, a WITH that modifies nothing) or a transaction or session control. A text of several
// statements (the simple protocol) is read in order, its BEGIN and ROLLBACK moving the state;
// `in_transaction` is left as the text leaves it.
bool pg_may_commit(std::string_view sql, bool& in_transaction);

// The failure `e` of a statement that may have committed (pg_may_commit), marked as the lost
// commit's ("commit: {detail}; the write may be stored") when the session ended without the
// server's answer; any other failure is left as it is.
void pg_mark_unanswered_commit(DbError& e, PGconn* conn);
// The same for the failure of `sql` sent on a session that was (`in_transaction`) or was not
// inside a transaction: marked only where `sql` may commit.
void pg_mark_unanswered_commit(DbError& e, std::string_view sql, bool in_transaction, PGconn* conn);
// Whether a session is inside a transaction (or its state is unknown) before a statement is sent.
inline bool pg_in_transaction(PGconn* conn) { return !conn || PQtransactionStatus(conn) != PQTRANS_IDLE; }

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
