// Whether anything of one table may have changed since an earlier look, without reading the
// table: the rows the engine's own connection inserts, updates or deletes there are counted by
// SQLite's update hook, and what other connections (other processes) commit shows in the
// connection's `PRAGMA data_version`. A reader that keeps a figure derived from the table (the
// scoring cache's ingest watermark) reuses it while both are unchanged.
//
// The hook does not see a DELETE without WHERE (SQLite's truncate optimisation): the engine issues
// none on the counted table. Any change to the connection's counted table moves the count, a
// rolled-back one too, so a change is never missed, at worst one more read is made.
//
// Thread-safety: install() and the hook run under the connection's lock; count() may be read from
// any thread (an atomic).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "store/sqlite_conn.h"

namespace rodad::store {

class TableChangeCounter {
 public:
  explicit TableChangeCounter(std::string table) : table_(std::move(table)) {}
  TableChangeCounter(const TableChangeCounter&) = delete;
  TableChangeCounter& operator=(const TableChangeCounter&) = delete;

  // Takes the connection's update hook (one per connection); the counter must outlive its use.
  void install(sqlite3* db);
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

  // While one lives, the connection's changes are not counted: for a write that changes nothing a
  // derived figure reads (the shard backfill fills a column only the dedup index uses), so that
  // it does not make every reader start again. Made and dropped under the connection's lock.
  class Uncounted {
   public:
    explicit Uncounted(TableChangeCounter& c) : c_(c) { c_.quiet_.store(true, std::memory_order_release); }
    ~Uncounted() { c_.quiet_.store(false, std::memory_order_release); }
    Uncounted(const Uncounted&) = delete;
    Uncounted& operator=(const Uncounted&) = delete;

   private:
    TableChangeCounter& c_;
  };

 private:
  static void on_update(void* self, int op, const char* database, const char* table, sqlite3_int64 rowid);
  std::string table_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> quiet_{false};
};

// What a cache compares: the connection's own changes to the table and the commits of others.
struct ChangeToken {
  std::uint64_t own_changes = 0;
  std::int64_t data_version = 0;
  bool operator==(const ChangeToken&) const = default;
};

// The token now; run on the connection, under its lock. The error is SQLite's text.
std::expected<ChangeToken, std::string> change_token(SqliteConn& conn, const TableChangeCounter& counter);

}  // namespace rodad::store
