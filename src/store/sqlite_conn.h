// A thin owner of one sqlite3 connection with the few helpers the store needs. It adds no
// locking: the SQLite store opens its connection without SQLite's own mutex and guards it with
// its lock, so a SqliteConn is used by one thread at a time. Every file its connections open for
// a store (the database and its side files) is examined through the descriptor the open got,
// on the opening thread, after the folders of its path were walked from descriptors; a side file
// SQLite removes by name is examined before; the verdict of a refused one is kept per thread. The
// files the process's open connections to a store first reached are kept in a table of the
// process, under its own lock, which any thread's open of the same names is held to; a forked child
// starts with that table empty, holding none of its parent's files.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/process.h"
#include "store/statement_count.h"

namespace rodad::store {

// SQLite reads the environment as it initialises, at its first use wherever that is; called
// where the environment cannot change under it (the binding's import, holding the host's lock),
// that read happens there instead of on an engine thread. Later calls change nothing.
void initialise_sqlite();

// What a file SQLite opens for a store is, as the flags of its open say (never its name: a store
// may well be called "app-journal"): the database itself, or one of the files SQLite keeps beside it.
enum class StoreFile { database, log, shared_memory, journal };

// The role of a store's file in a refusal ("write-ahead log", "shared-memory file", "rollback
// journal"); empty for the database file itself.
std::string_view store_file_role(StoreFile kind);

// What SQLite adds to the database's name for the file `kind` ("-wal", "-shm", "-journal"; empty
// for the database).
std::string_view store_file_suffix(StoreFile kind);

// Why the engine may not take `st`, what stands at `path`, as its database file or one of that
// file's side files (`kind`): it must be a regular file of the engine's user (its effective uid) with
// one link. The mode is the owner's business (a store shared with a group opens). nullopt when it may.
std::optional<std::string> store_file_refusal(std::string_view path, const struct stat& st, StoreFile kind);

// The database file this thread's last SqliteConn::open (or open_store_connection) created, once;
// nullopt when the file was there already.
struct CreatedFile {
  dev_t dev;
  ino_t ino;
  // The folder it was made in, as the open's walk held it.
  dev_t folder_dev;
  ino_t folder_ino;
};
std::optional<CreatedFile> take_created_store_file();

// Removes the database file an open made at `path` (SQLite's full name for it), where that name
// still holds that very file, only while `conn`, the open's connection (closed by the caller
// afterwards), holds a lock that shuts every other connection out and the file, its log included,
// holds nothing committed: a commit of another client's, made at any moment since the file appeared,
// is never removed. Where SQLite cannot lock it (a side file was refused), the file's locks are taken
// directly and its bytes are read. Otherwise the file is left, and the answer says why ("another
// connection has it open"); nullopt when it went.
class SqliteConn;
std::optional<std::string> discard_created_store_file(SqliteConn* conn, const std::string& path,
                                                      const CreatedFile& made);

// Why this thread's last open of a store file was refused by the check on its descriptor, once;
// nullopt when none was. SqliteConn::open starts afresh.
std::optional<std::string> take_store_file_refusal();

// The name SQLite opens for `path` (absolute, links resolved), to which it adds "-wal", "-shm"
// and "-journal" for the side files.
std::string sqlite_full_pathname(const std::string& path);

// Opens a connection to a store file with `flags` through the file checks above, as SqliteConn::open
// does, for a connection that is not a SqliteConn (the checkpoint worker's). While it is open, every
// other open of the store's file, its log or its shared memory by the same name, in this process,
// must reach the file this one's first open reached (device and inode) and is refused otherwise.
// The caller closes it with close_store_connection.
std::expected<sqlite3*, std::string> open_store_connection(const std::string& path, int flags,
                                                           const std::string& resolved);
void close_store_connection(sqlite3* db);

// Whether the store `store` (a regular file) in `folder` is shared with the folder's group: the
// engine's user's file, writable by its group, which is the folder's, in a folder with the
// set-group-id bit (so that its members' side files take that group too). Its members are then the
// store's writers.
bool is_group_store(const struct stat& folder, const struct stat& store);

// Whether someone other than the store's writers can rename what the store's folder `folder` (of
// `path`, whose access list is read there) holds: the folder's rule is that of the folders above
// it (keyring::others_can_rename_in), except that the group of a group store (`store`, the store
// file where there is one) may write it.
bool others_can_rename_in_store_folder(const std::string& path, const struct stat& folder,
                                       const struct stat* store);

class SqliteConn {
 public:
  SqliteConn() = default;
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  SqliteConn(SqliteConn&& o) noexcept : db_(o.db_), owner_(o.owner_) { o.db_ = nullptr; }
  SqliteConn& operator=(SqliteConn&& o) noexcept;
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;
  ~SqliteConn();

  // Opens with READWRITE | CREATE | URI | NOMUTEX; a database file it creates is 0600. The
  // error is SQLite's own text. `resolved`, when given, is what the caller's check found the path
  // to lead to: a database SQLite finds under another name is refused (take_store_file_refusal).
  static std::expected<SqliteConn, std::string> open(const std::string& path, const std::string& resolved = {});

  sqlite3* get() const { return db_; }
  // Runs a text of one or more statements; the error is SQLite's message.
  std::expected<void, std::string> exec(std::string_view sql);
  bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }
  // The extended result code of the last failure; its low byte is the primary code
  // (SQLITE_CONSTRAINT for every kind of constraint).
  int errcode() const { return db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM; }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const { return sqlite3_changes64(db_); }

 private:
  void close();

  sqlite3* db_ = nullptr;
  ProcessOwner owner_;  // a forked child leaves the parent's connection alone
};

// One prepared statement of a SqliteConn; finalised when it goes. Column readers follow SQLite's
// own conversions; text() of a NULL is empty, is_null() tells the two apart.
class SqliteStmt {
 public:
  static std::expected<SqliteStmt, std::string> prepare(SqliteConn& conn, std::string_view sql);
  SqliteStmt(SqliteStmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), conn_(o.conn_) {}
  SqliteStmt& operator=(SqliteStmt&&) = delete;
  SqliteStmt(const SqliteStmt&) = delete;
  ~SqliteStmt();

  void bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
  void bind(int index, std::string_view value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void bind_null(int index) { sqlite3_bind_null(stmt_, index); }
  // A BLOB, also when empty (a null pointer alone would bind NULL).
  void bind_blob(int index, std::span<const std::uint8_t> value) {
    if (value.empty()) sqlite3_bind_zeroblob(stmt_, index, 0);
    else sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  // NULL when absent.
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) bind(index, *value);
    else bind_null(index);
  }
  // SQLITE_ROW: a row is ready; SQLITE_DONE: finished. Anything else is an error, whose text
  // error() gives.
  int step() {
    if (!sqlite3_stmt_busy(stmt_)) count_statement();
    return sqlite3_step(stmt_);
  }
  // Ready to run again with new bindings.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string error() const { return conn_->errmsg(); }

  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const;
  // For the typed row readers of codec/sqlite_row.h.
  sqlite3_stmt* get() const { return stmt_; }

 private:
  SqliteStmt(sqlite3_stmt* stmt, SqliteConn& conn) : stmt_(stmt), conn_(&conn) {}
  sqlite3_stmt* stmt_ = nullptr;
  SqliteConn* conn_ = nullptr;
};

}  // namespace rodad::store
