/*
 * Routes each row change SQLite reports on the connection to the counter passed as the hook's
 * context pointer, and pairs that count with data_version in one comparable token.
 */
#include "store/sqlite_change_counter.h"

#include "store/sqlite_stmt_cache.h"

#include <cstring>

namespace rodad::store {

void TableChangeCounter::install(sqlite3* db) { sqlite3_update_hook(db, &TableChangeCounter::on_update, this); }

void TableChangeCounter::on_update(void* self, int, const char* database, const char* table, sqlite3_int64) {
  auto* counter = static_cast<TableChangeCounter*>(self);
  // A table of the same name in the temp or an attached database is not counted.
  if (!counter->quiet_.load(std::memory_order_acquire) && std::strcmp(database, "main") == 0 &&
      counter->table_ == table)
    counter->count_.fetch_add(1, std::memory_order_acq_rel);
}

std::expected<ChangeToken, std::string> change_token(SqliteConn& conn, const TableChangeCounter& counter) {
  ChangeToken token{counter.count(), 0};
  auto st = cached_statement(conn, "PRAGMA data_version");
  if (!st) return std::unexpected(std::move(st.error()));
  // Failing here keeps a token with data_version still 0 from comparing equal to another such
  // token and hiding a commit.
  if ((*st)->step() != SQLITE_ROW) return std::unexpected(conn.errmsg());
  token.data_version = sqlite3_column_int64((*st)->get(), 0);
  return token;
}

}  // namespace rodad::store
