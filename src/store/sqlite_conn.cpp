#include "store/sqlite_conn.h"

#include <fcntl.h>
#include <unistd.h>

#include "store/sqlite_stmt_cache.h"

namespace rodad::store {
namespace {

// The default file system of SQLite with one change: a database file that does not exist yet is
// created readable and writable by its owner alone (0600, as the key files are), before SQLite
// opens it. SQLite gives its journal, write-ahead log and shared-memory files the mode of the
// database file, so they follow; an existing file keeps the mode its owner gave it.
sqlite3_vfs* owner_only_vfs() {
  static sqlite3_vfs* vfs = [] () -> sqlite3_vfs* {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base) return nullptr;
    static sqlite3_vfs shim = *base;
    static sqlite3_vfs* real = base;
    shim.zName = "rodad-owner-only";
    shim.pNext = nullptr;
    shim.xOpen = [](sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
      if (name && (flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_CREATE)) {
        // O_EXCL: the file is made here or not at all, never a mode changed on someone's file.
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
      return real->xOpen(real, name, file, flags, out_flags);
    };
    if (sqlite3_vfs_register(&shim, 0) != SQLITE_OK) return nullptr;
    return &shim;
  }();
  return vfs;
}

}  // namespace

void initialise_sqlite() { sqlite3_initialize(); }  // a failure shows again at the first open

SqliteConn& SqliteConn::operator=(SqliteConn&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    owner_ = o.owner_;
    o.db_ = nullptr;
  }
  return *this;
}

SqliteConn::~SqliteConn() { close(); }

void SqliteConn::close() {
  if (!db_) return;
  // Closing runs inside SQLite as much as any statement does: a fork must not cut it in half.
  ForkExclusion closing;
  drop_cached_statements(db_, owner_.owned_here());
  if (owner_.owned_here()) sqlite3_close_v2(db_);
}

std::expected<SqliteConn, std::string> SqliteConn::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3_vfs* vfs = owner_only_vfs();
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs ? vfs->zName : nullptr);
  SqliteConn conn(db);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return std::unexpected(std::move(msg));
  }
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

std::expected<void, std::string> SqliteConn::exec(std::string_view sql) {
  count_statement();
  // sqlite3_exec needs a terminated string; migration texts are small enough to copy.
  const std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : errmsg();
    sqlite3_free(err);
    return std::unexpected(std::move(msg));
  }
  return {};
}

std::expected<SqliteStmt, std::string> SqliteStmt::prepare(SqliteConn& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(conn.errmsg());
  return SqliteStmt(stmt, conn);
}

SqliteStmt::~SqliteStmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

std::string SqliteStmt::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
           : std::string();
}

}  // namespace rodad::store
