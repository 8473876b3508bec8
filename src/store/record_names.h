// The names the dialect files read with, declared once: each dialect's row, statement and
// parameter types and, for the agent-record stores, the record codec and the record error kinds
// besides. A dialect file takes its set with `using namespace store::pg_record_names;` (or
// sqlite_record_names, or pg_names / sqlite_names outside the record stores) inside its own
// unnamed namespace, and declares only what is its own.
//
// Thread-safety: names only.
#pragma once

#include "codec/record_rows.h"
#include "errors/record_error.h"
#include "store/migrations.h"
#include "store/pg_statement.h"
#include "store/sqlite_conn.h"

namespace rodad::store {

namespace pg_names {
namespace pg_type = store::pg_type;
using codec::PgRow;
using store::DbError;
using store::PgParams;
}  // namespace pg_names

namespace sqlite_names {
using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;
}  // namespace sqlite_names

namespace pg_record_names {
using namespace pg_names;
namespace agent = codec::agent;
namespace r = errors::record;
}  // namespace pg_record_names

namespace sqlite_record_names {
using namespace sqlite_names;
namespace agent = codec::agent;
namespace r = errors::record;
}  // namespace sqlite_record_names

}  // namespace rodad::store
