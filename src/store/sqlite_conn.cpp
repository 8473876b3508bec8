#include "store/sqlite_conn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "keyring/key_files.h"
#include "logging/quote.h"

#include "store/sqlite_stmt_cache.h"

namespace rodad::store {
namespace {

// Whatever SQLite opens as a file of one of the engine's stores (the database, its write-ahead
// log and rollback journal, and the shared-memory file beside the log) is examined through the
// descriptor the open returned, before SQLite reads or writes a byte of it: another local user
// who planted a file under one of those names, or swapped the database's name between the
// engine's look at the path and the open, would otherwise read every page the engine writes and
// feed it pages of their own. The check sits in the file system's `open` call, which SQLite lets
// a program replace, and acts only while this thread is inside an open made for the engine's own
// connections (`t_guarded`): other users of SQLite in the process are left alone.
thread_local bool t_guarded = false;
thread_local std::string t_refusal;  // why the last guarded open was refused
// The name the caller's check resolved the database's path to, while this thread opens it: a name
// on the way that changed since (a link put at a new store's name, say) makes SQLite resolve the
// path to another file, which may well be another of this user's own.
thread_local const std::string* t_resolved = nullptr;
// The database file this thread's last open made, if it made one.
thread_local std::optional<CreatedFile> t_created;

struct Guard {
  bool was = t_guarded;
  Guard() { t_guarded = true; }
  ~Guard() { t_guarded = was; }
};

std::string unopenable_side_file_refusal(std::string_view path, const struct stat& st);

using OpenCall = int (*)(const char*, int, int);
OpenCall real_open = nullptr;

int guarded_open(const char* path, int flags, int mode) {
  if (!t_guarded || path == nullptr) return real_open(path, flags, mode);
  // SQLite opens the database by the name it resolved first, links and all, and derives the side
  // files' names from it: none of these names is a link unless someone put one there since, so
  // none is followed (that link could lead to another of this user's files). A FIFO at any of
  // the names must not hold the open up.
  const int fd = real_open(path, flags | O_NONBLOCK | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int err = errno;
    struct stat link{};
    if (err == ELOOP && ::lstat(path, &link) == 0) {
      if (auto why = store_file_refusal(path, link)) t_refusal = std::move(*why);
      errno = EACCES;
      return -1;
    }
    // SQLite meets a side file the engine may not open as "unable to open database file", naming none.
    if ((err == EACCES || err == EPERM) && !side_file_role(path).empty() && ::lstat(path, &link) == 0)
      t_refusal = unopenable_side_file_refusal(path, link);
    errno = err;
    return fd;
  }
  struct stat st{};
  std::optional<std::string> why;
  if (::fstat(fd, &st) != 0) why = fmt::format("{} cannot be examined: {}", rodad::quoted(path), std::strerror(errno));
  else why = store_file_refusal(path, st);
  if (why) {
    ::close(fd);
    t_refusal = std::move(*why);
    errno = EACCES;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The shared-memory file is opened by the database file's own methods, at their first mapping of
// it, not by the file system's open: those methods are replaced by a copy whose mapping runs
// guarded. One copy per set of methods the file system hands out (one, in practice).
struct WrappedMethods {
  const sqlite3_io_methods* real;
  sqlite3_io_methods copy;
};
std::mutex g_methods_mutex;
std::array<WrappedMethods, 4> g_methods{};
std::atomic<std::size_t> g_methods_used{0};  // slots below it are filled and never change again

const sqlite3_io_methods* real_methods_of(sqlite3_file* file) {
  const std::size_t used = g_methods_used.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i)
    if (&g_methods[i].copy == file->pMethods) return g_methods[i].real;
  return file->pMethods;
}

int guarded_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  Guard guard;
  return real_methods_of(file)->xShmMap(file, region, size, extend, out);
}

const sqlite3_io_methods* wrapped(const sqlite3_io_methods* real) {
  if (real == nullptr || real->iVersion < 2 || real->xShmMap == nullptr) return real;
  std::lock_guard lock(g_methods_mutex);
  const std::size_t used = g_methods_used.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < used; ++i)
    if (g_methods[i].real == real) return &g_methods[i].copy;
  if (used == g_methods.size()) return real;
  auto& slot = g_methods[used];
  slot.real = real;
  slot.copy = *real;
  slot.copy.xShmMap = guarded_shm_map;
  g_methods_used.store(used + 1, std::memory_order_release);
  return &slot.copy;
}

// The default file system of SQLite with the checks above, and one change: a database file it
// creates is readable and writable by its owner alone (0600, as the key files are). SQLite gives
// its journal, write-ahead log and shared-memory files the mode of the database file, so they
// follow; an existing file keeps the mode its owner gave it.
sqlite3_vfs* owner_only_vfs() {
  static sqlite3_vfs* vfs = [] () -> sqlite3_vfs* {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base) return nullptr;
    if (base->iVersion < 3 || !base->xGetSystemCall || !base->xSetSystemCall) return nullptr;
    real_open = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
    if (!real_open ||
        base->xSetSystemCall(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(guarded_open)) != SQLITE_OK)
      return nullptr;
    static sqlite3_vfs shim = *base;
    static sqlite3_vfs* real = base;
    shim.zName = "rodad-owner-only";
    shim.pNext = nullptr;
    shim.xOpen = [](sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
      constexpr int kStoreFiles = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL;
      if (name == nullptr || (flags & kStoreFiles) == 0) return real->xOpen(real, name, file, flags, out_flags);
      if ((flags & SQLITE_OPEN_MAIN_DB) && t_resolved != nullptr && *t_resolved != name) {
        t_refusal = fmt::format(
            "the path led to {} when SQLite opened it, not to {} as when it was checked, so a name on the way "
            "changed in between: keep the database in a folder only this user can write",
            rodad::quoted(name), rodad::quoted(*t_resolved));
        return SQLITE_CANTOPEN;
      }
      if ((flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_CREATE)) {
        // O_EXCL: the file is made here or not at all, never a mode changed on someone's file.
        // A name that is taken is examined again by the guarded open below, not trusted.
        const int fd = real_open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
          struct stat made{};
          if (::fstat(fd, &made) == 0) t_created = CreatedFile{made.st_dev, made.st_ino};
          ::close(fd);
        }
      }
      int rc;
      {
        Guard guard;
        rc = real->xOpen(real, name, file, flags, out_flags);
      }
      if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB)) file->pMethods = wrapped(file->pMethods);
      return rc;
    };
    // SQLite removes a log or journal it finds beside an empty database, by name. Another user's file,
    // a FIFO or a link planted there right after the store was made is refused as an open of it would
    // be, and left where it is: its removal is not the engine's to try.
    shim.xDelete = [](sqlite3_vfs*, const char* name, int sync_dir) {
      struct stat st{};
      if (name != nullptr && ::lstat(name, &st) == 0)
        if (auto why = store_file_refusal(name, st)) {
          t_refusal = std::move(*why);
          return SQLITE_IOERR_DELETE;
        }
      return real->xDelete(real, name, sync_dir);
    };
    if (sqlite3_vfs_register(&shim, 0) != SQLITE_OK) return nullptr;
    return &shim;
  }();
  return vfs;
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

std::string_view side_file_role(std::string_view path) {
  if (path.ends_with("-wal")) return "write-ahead log";
  if (path.ends_with("-shm")) return "shared-memory file";
  if (path.ends_with("-journal")) return "rollback journal";
  return {};
}

namespace {

// A store its owner shares with a group that may write it has that group's members among its
// writers: a member's reader leaves the side files SQLite made for it, owned by the member, and
// they are the store's own as much as the store is. That holds for a regular file of one link
// that neither others nor another group's members can reach, owned by a member of the store's
// group, beside a store of the engine's user that its group may write, in a folder of that group. An empty text where `st` is
// such a file; a refusal that says how to recover where a member's file sits beside a store its
// group may not write; nullopt where the owner is no member, for the caller's own refusal.
std::optional<std::string> group_side_file_refusal(std::string_view path, std::string_view role,
                                                   const struct stat& st) {
  const std::string side(path);
  const std::string store_path = side.substr(0, side.rfind('-'));
  const std::string folder_path = std::filesystem::path(side).parent_path().string();
  struct stat store{}, folder{};
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || ::stat(store_path.c_str(), &store) != 0 || !S_ISREG(store.st_mode) ||
      store.st_uid != ::geteuid() || ::stat(folder_path.empty() ? "." : folder_path.c_str(), &folder) != 0 ||
      folder.st_gid != store.st_gid || !keyring::user_in_group(st.st_uid, store.st_gid))
    return std::nullopt;
  // The file's own group reaches it too: where that is not the store's group, nor the member's
  // own private group, its other members are no writers of the store.
  const bool other_group_reaches = (st.st_mode & S_IRWXG) != 0 && st.st_gid != store.st_gid &&
                                   !keyring::group_is_users_own(st.st_gid, st.st_uid);
  if ((store.st_mode & S_IWGRP) != 0 && (st.st_mode & S_IRWXO) == 0 && !other_group_reaches) return std::string();
  if ((store.st_mode & S_IWGRP) == 0)
    return fmt::format(
        "the {} {} belongs to uid {} with mode {:04o}, a member of the store's group (gid {}), but the store "
        "(mode {:04o}) is not writable by its group, so its members are no writers of it: when no one has the store "
        "open, {} and the engine makes its own; if the group's members are meant to write the store, "
        "run `chmod g+w` on it",
        role, rodad::quoted(path), st.st_uid, st.st_mode & 07777, store.st_gid, store.st_mode & 07777,
        keyring::removal(side, st, "move the file aside"));
  if ((st.st_mode & S_IRWXO) == 0)
    return fmt::format(
        "the {} {} belongs to uid {} with mode {:04o}, a member of the store's group (gid {}), but its own group "
        "(gid {}) is neither the store's group nor that member's alone, so its members can read or edit what the "
        "engine would store in it: when no one has the "
        "store open, {} and the engine makes its own; run `chmod g+s` on the store's folder so that its "
        "readers' files take the store's group",
        role, rodad::quoted(path), st.st_uid, st.st_mode & 07777, store.st_gid, st.st_gid,
        keyring::removal(side, st, "move it aside"));
  return fmt::format(
      "the {} {} belongs to uid {} with mode {:04o}, a member of the store's group (gid {}), but others can reach it, "
      "so they can read or edit what the engine would store in it: when no one has the store open, {} and "
      "the engine makes its own; run `chmod o-rwx` on the store so that its readers' files keep others out",
      role, rodad::quoted(path), st.st_uid, st.st_mode & 07777, store.st_gid,
      keyring::removal(side, st, "move it aside"));
}

// A side file the engine's user may neither read nor write. The usual cause: a member of the
// store's group whose reader made it in a folder without the set-group-id bit, where it took that
// member's own group rather than the folder's, and the engine's user is no member of that one.
std::string unopenable_side_file_refusal(std::string_view path, const struct stat& st) {
  if (auto refused = store_file_refusal(path, st)) return std::move(*refused);
  const std::string side(path);
  const std::string store = side.substr(0, side.rfind('-'));
  const std::string folder_path = std::filesystem::path(side).parent_path().string();
  const std::string folder_shown = folder_path.empty() ? std::string(".") : folder_path;
  const std::string what = fmt::format("the {} {} belongs to uid {} and group {} with mode {:04o}, so the engine's "
                                       "user (uid {}) cannot open it",
                                       side_file_role(path), rodad::quoted(path), st.st_uid, st.st_gid,
                                       st.st_mode & 07777, ::geteuid());
  struct stat folder{};
  if (::stat(folder_shown.c_str(), &folder) == 0 && (folder.st_mode & S_ISGID) == 0 && st.st_gid != folder.st_gid)
    return fmt::format(
        "{}: it was made in the folder {} (group {}, mode {:04o}), which has no set-group-id bit, so it took its "
        "maker's group instead of the folder's: run `chmod g+s {}`, then, when no one has the store open, remove {} "
        "and {}, and the next open makes them in the folder's group",
        what, rodad::quoted(folder_shown), folder.st_gid, folder.st_mode & 07777, folder_shown,
        rodad::quoted(store + "-wal"), rodad::quoted(store + "-shm"));
  return fmt::format("{}: give the engine's user read and write on it, or, when no one has the store open, remove it",
                     what);
}

}  // namespace

std::optional<std::string> store_file_refusal(std::string_view path, const struct stat& st) {
  const uid_t me = ::geteuid();
  const std::string_view role = side_file_role(path);
  const std::string what = role.empty() ? std::string("the file") : fmt::format("the {} {}", role, rodad::quoted(path));
  if (!S_ISREG(st.st_mode))
    return fmt::format("{} is {}, owned by uid {} with mode {:04o}, so it cannot hold the engine's pages: {}", what,
                       kind_of(st.st_mode), st.st_uid, st.st_mode & 07777,
                       keyring::removal(std::string(path), st, "move it aside"));
  if (st.st_uid != me) {
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!role.empty()) {
      if (auto shared = group_side_file_refusal(path, role, st)) {
        if (shared->empty()) return std::nullopt;  // a writer of the store's group left it: the store's own
        return std::move(*shared);
      }
      return fmt::format(
          "{} belongs to uid {} with mode {:04o}, so {} can read and edit what the engine would store in it: {}, and "
          "the engine makes its own (owned by uid {}, mode 0600)",
          what, st.st_uid, st.st_mode & 07777, others_write ? "others" : "its owner",
          keyring::removal(std::string(path), st, "move it aside"), me);
    }
    return fmt::format(
        "the file belongs to uid {} with mode {:04o}, so {} can read and edit what the engine would store in it: if it "
        "is this deployment's database, run `chown {}`{} on it; otherwise {}",
        st.st_uid, st.st_mode & 07777, others_write ? "others" : "its owner", me, others_write ? " and `chmod go-w`" : "",
        keyring::removal(std::string(path), st, "move it aside"));
  }
  if (st.st_nlink != 1)
    return fmt::format(
        "{} has {} links (owned by uid {} with mode {:04o}), so whoever holds another of its names can read and edit "
        "it: remove its other names{}",
        what, st.st_nlink, st.st_uid, st.st_mode & 07777, role.empty() ? "" : ", or move it aside");
  return std::nullopt;
}

std::optional<CreatedFile> take_created_store_file() { return std::exchange(t_created, std::nullopt); }

void discard_created_store_file(const std::string& path, const CreatedFile& made) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != made.dev || st.st_ino != made.ino) return;
  ::unlink(path.c_str());
}

std::optional<std::string> take_store_file_refusal() {
  if (t_refusal.empty()) return std::nullopt;
  return std::exchange(t_refusal, std::string());
}

std::string sqlite_full_pathname(const std::string& path) {
  sqlite3_vfs* vfs = owner_only_vfs();
  if (!vfs) vfs = sqlite3_vfs_find(nullptr);
  if (!vfs) return path;
  std::string out(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
  if (vfs->xFullPathname(vfs, path.c_str(), static_cast<int>(out.size()), out.data()) != SQLITE_OK) return path;
  out.resize(std::strlen(out.c_str()));
  return out;
}

void initialise_sqlite() {
  sqlite3_initialize();  // a failure shows again at the first open
  (void)owner_only_vfs();  // the file system's open is replaced before any other thread opens a file
}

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

std::expected<sqlite3*, std::string> open_store_connection(const std::string& path, int flags,
                                                           const std::string& resolved) {
  sqlite3_vfs* vfs = owner_only_vfs();
  if (!vfs) return std::unexpected(std::string("the engine's file checks could not be installed in SQLite"));
  t_refusal.clear();
  t_created.reset();
  sqlite3* db = nullptr;
  int rc;
  {
    const std::string* was = std::exchange(t_resolved, resolved.empty() ? nullptr : &resolved);
    rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs->zName);
    t_resolved = was;
  }
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(msg));
  }
  return db;
}

std::expected<SqliteConn, std::string> SqliteConn::open(const std::string& path, const std::string& resolved) {
  auto db = open_store_connection(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, resolved);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite3_extended_result_codes(*db, 1);
  return SqliteConn(*db);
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
