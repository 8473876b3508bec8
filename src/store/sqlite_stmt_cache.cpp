/*
 * Lends compiled statements, kept per connection and SQL text, to one lease at a time.
 * cached_statement compiles a text on first use and marks its entry lent; while it is lent, a
 * further request gets a freshly compiled statement that its lease owns. A borrowing lease points
 * into the entry and clears the flag when it ends, so it must end before drop_cached_statements
 * erases that entry.
 */
#include "store/sqlite_stmt_cache.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/process.h"

namespace rodad::store {
namespace {

struct Entry {
  std::unique_ptr<SqliteStmt> stmt;
  bool lent = false;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Statements = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;

struct Registry {
  Registry() { recreate_in_forked_child(mutex); }
  std::mutex mutex;
  std::unordered_map<sqlite3*, Statements> by_conn;  // nodes stay put, so leases may point into them
};

// Never destroyed: the engine's background work (the boot check's pages, the backfill) may still
// borrow statements on a worker thread while the process's exit runs the static destructors.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

StmtLease::StmtLease(SqliteStmt own) : own_(std::move(own)) { stmt_ = &*own_; }

StmtLease::StmtLease(StmtLease&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), lent_(std::exchange(o.lent_, nullptr)), own_(std::move(o.own_)) {
  // An owned statement lives inside the optional, so moving it changes its address and the pointer
  // taken over from the other lease would be stale.
  if (own_) stmt_ = &*own_;
  o.own_.reset();
}

StmtLease::~StmtLease() {
  if (!lent_) return;
  // The reset comes before the flag is cleared, because from then on another lease may take the
  // statement.
  stmt_->reset();
  std::lock_guard g(registry().mutex);
  *lent_ = false;
}

std::expected<StmtLease, std::string> cached_statement(SqliteConn& conn, std::string_view sql) {
  auto& r = registry();
  std::unique_lock g(r.mutex);
  auto& statements = r.by_conn[conn.get()];
  auto it = statements.find(sql);
  if (it == statements.end()) {
    g.unlock();
    auto stmt = SqliteStmt::prepare(conn, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    g.lock();
    // The lock was released while compiling, so the maps are looked up afresh; if another thread
    // stored the same text meanwhile, emplace returns that entry.
    it = r.by_conn[conn.get()].emplace(std::string(sql), Entry{std::make_unique<SqliteStmt>(std::move(*stmt))}).first;
  }
  if (it->second.lent) {
    g.unlock();
    auto stmt = SqliteStmt::prepare(conn, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return StmtLease(std::move(*stmt));
  }
  it->second.lent = true;
  return StmtLease(it->second.stmt.get(), &it->second.lent);
}

void drop_cached_statements(sqlite3* db, bool finalize) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  auto it = r.by_conn.find(db);
  if (it == r.by_conn.end()) return;
  // release() gives up the pointer without running the destructor, so the erase below does not
  // finalize the statements.
  if (!finalize)
    for (auto& [sql, entry] : it->second) (void)entry.stmt.release();
  r.by_conn.erase(it);
}

}  // namespace rodad::store
