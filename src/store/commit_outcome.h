// Whether a write's commit may have happened though its statement failed (errors/lost_commit.h
// says how such a failure reads).
//
// Thread-safety: pure functions over values.
#pragma once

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

}  // namespace rodad::store
