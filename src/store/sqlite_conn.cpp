#include "store/sqlite_conn.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "keyring/key_files.h"
#include "logging/quote.h"

#include "store/sqlite_stmt_cache.h"
#include "store/signer_identity.h"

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

// What the guarded open under way opens, as SQLite's flags for it said.
thread_local StoreFile t_kind = StoreFile::database;

struct Guard {
  bool was = t_guarded;
  StoreFile was_kind = t_kind;
  explicit Guard(StoreFile kind) {
    t_guarded = true;
    t_kind = kind;
  }
  ~Guard() {
    t_guarded = was;
    t_kind = was_kind;
  }
};

// The database's name for its side file `path` of kind `kind`.
std::string_view store_of(std::string_view path, StoreFile kind) {
  return path.substr(0, path.size() - std::min(path.size(), store_file_suffix(kind).size()));
}

std::string unopenable_side_file_refusal(std::string_view path, StoreFile kind, const struct stat& st);

using OpenCall = int (*)(const char*, int, int);
OpenCall real_open = nullptr;

// The files of the stores this process holds open, by the name SQLite gives the database: a store,
// its log and its shared memory are opened by name again after the first open (the checkpoint
// worker's connection, the walk's, a reader's), and a name in a folder the store's writers share
// can lead to another store by then. Each name is bound to the file its first open reached while
// a connection holds the store; the rollback journal, made and removed with each transaction
// outside write-ahead logging, is not.
struct HeldFile {
  dev_t dev;
  ino_t ino;
};
struct HeldStore {
  int connections = 0;
  std::optional<HeldFile> files[3];  // the database, its log, its shared memory
};
// This registry and the one of open files below are never destroyed: the checkpoint worker, a
// thread of its own, opens and closes its connection through them whenever a commit asks, also
// while a process that exits with an engine open runs its static destructors.
std::mutex g_held_mutex;
std::map<std::string, HeldStore, std::less<>>& g_held =
    *new std::map<std::string, HeldStore, std::less<>>();  // under g_held_mutex

// The process that set SQLite up for the engine; a process forked from it may hold SQLite's record of
// locks its parent took through connections that are not the engine's.
pid_t g_vfs_pid = 0;

// Every file of a store SQLite holds open through the engine's file system, with the process that
// opened it. fork() copies them into a child together with SQLite's bookkeeping of the locks their
// process holds on each file, which the child does not hold: a connection the child opens to the
// same file would find that bookkeeping, take no lock of its own, and the parent, finding no other
// holder, would checkpoint and remove the log under it. The child's first open therefore lets go of
// every file it inherited (without touching the files themselves) before SQLite looks a file up.
struct OpenStoreFile {
  sqlite3_file* file;
  const sqlite3_io_methods* real;
  pid_t pid;
};
std::mutex g_open_files_mutex;
std::vector<OpenStoreFile>& g_open_files = *new std::vector<OpenStoreFile>();  // under g_open_files_mutex

// A forked child holds none of its parent's files: the connections it inherited are the parent's,
// never used or closed there, and a store the parent lets go after the fork (its log removed and
// made anew) is the child's to open afresh.
void forget_held_files_in_forked_child() {
  static const bool registered = [] {
    recreate_in_forked_child(g_held_mutex);
    recreate_in_forked_child(g_open_files_mutex);
    ::pthread_atfork(nullptr, nullptr, [] { g_held.clear(); });
    return true;
  }();
  (void)registered;
}

// The database file this thread's last guarded open of one reached.
thread_local std::optional<HeldFile> t_opened_db;


// What an inherited file answers once it was let go: the connection it belongs to is the parent's
// and is never used in the child, but nothing it could still do reaches a file.
int retired_close(sqlite3_file*) { return SQLITE_OK; }
int retired_read(sqlite3_file*, void*, int, sqlite3_int64) { return SQLITE_IOERR_READ; }
int retired_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_IOERR_WRITE; }
int retired_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_IOERR_TRUNCATE; }
int retired_sync(sqlite3_file*, int) { return SQLITE_IOERR_FSYNC; }
int retired_size(sqlite3_file*, sqlite3_int64*) { return SQLITE_IOERR_FSTAT; }
int retired_lock(sqlite3_file*, int) { return SQLITE_IOERR_LOCK; }
int retired_unlock(sqlite3_file*, int) { return SQLITE_OK; }
int retired_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int retired_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int retired_sector(sqlite3_file*) { return 4096; }
int retired_device(sqlite3_file*) { return 0; }
int retired_shm_map(sqlite3_file*, int, int, int, void volatile** out) {
  *out = nullptr;
  return SQLITE_IOERR_SHMMAP;
}
int retired_shm_lock(sqlite3_file*, int, int, int) { return SQLITE_IOERR_SHMLOCK; }
void retired_shm_barrier(sqlite3_file*) {}
int retired_shm_unmap(sqlite3_file*, int) { return SQLITE_OK; }
int retired_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int retired_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }
const sqlite3_io_methods kRetired = {
    3,           retired_close,    retired_read,     retired_write,      retired_truncate,   retired_sync,
    retired_size, retired_lock,    retired_unlock,   retired_reserved,   retired_control,    retired_sector,
    retired_device, retired_shm_map, retired_shm_lock, retired_shm_barrier, retired_shm_unmap, retired_fetch,
    retired_unfetch};

void track_open_file(sqlite3_file* file, const sqlite3_io_methods* real) {
  std::lock_guard lock(g_open_files_mutex);
  g_open_files.push_back({file, real, ::getpid()});
}

void untrack_open_file(sqlite3_file* file) {
  std::lock_guard lock(g_open_files_mutex);
  std::erase_if(g_open_files, [&](const OpenStoreFile& f) { return f.file == file; });
}

// Closes, in a forked child, what SQLite holds of the files it inherited: their shared memory is
// unmapped and their descriptors closed without a checkpoint or a removal, which ends SQLite's
// record of them in this process. The locks they stand for are the parent's, which a child's
// close does not release (a process's record locks are its own).
void let_inherited_files_go() {
  const pid_t me = ::getpid();
  std::vector<OpenStoreFile> inherited;
  {
    std::lock_guard lock(g_open_files_mutex);
    for (auto it = g_open_files.begin(); it != g_open_files.end();) {
      if (it->pid == me) {
        ++it;
        continue;
      }
      inherited.push_back(*it);
      it = g_open_files.erase(it);
    }
  }
  for (const auto& f : inherited) {
    if (f.real->iVersion >= 2 && f.real->xShmUnmap != nullptr) f.real->xShmUnmap(f.file, 0);
    f.real->xClose(f.file);
    f.file->pMethods = &kRetired;
  }
}

// A connection to the store `name` opened, having reached `db`: the first binds the name to it.
void hold_store(const std::string& name, const std::optional<HeldFile>& db) {
  std::lock_guard lock(g_held_mutex);
  auto& held = g_held[name];
  ++held.connections;
  if (!held.files[0]) held.files[0] = db;
}

void let_store_go(const std::string& name) {
  std::lock_guard lock(g_held_mutex);
  const auto found = g_held.find(name);
  if (found == g_held.end()) return;
  if (--found->second.connections <= 0) g_held.erase(found);
}

// The last connection to have a store's log open removes it, and its shared memory, as it closes,
// under the database's exclusive lock, before any other connection can open them again: a connection
// still held that had not read yet holds no lock on them, and its first read makes them anew.
void forget_log(std::string_view store) {
  std::lock_guard lock(g_held_mutex);
  const auto found = g_held.find(store);
  if (found == g_held.end()) return;
  found->second.files[1].reset();
  found->second.files[2].reset();
}

// Why `st`, what an open of `path` reached, is not the file a connection of this process holds
// under that name; records it where none is held yet.
std::optional<std::string> held_file_refusal(std::string_view path, StoreFile kind, const struct stat& st) {
  const std::string_view role = store_file_role(kind);
  const int slot = kind == StoreFile::database ? 0 : kind == StoreFile::log ? 1 : kind == StoreFile::shared_memory ? 2 : -1;
  if (slot < 0) return std::nullopt;
  const std::string_view store = store_of(path, kind);
  std::lock_guard lock(g_held_mutex);
  const auto found = g_held.find(store);
  if (found == g_held.end()) return std::nullopt;
  auto& held = found->second.files[slot];
  if (!held) {
    held = HeldFile{st.st_dev, st.st_ino};
    return std::nullopt;
  }
  if (held->dev == st.st_dev && held->ino == st.st_ino) return std::nullopt;
  return fmt::format(
      "{} {} is not the file the engine holds open under that name (device {}, inode {}), so a name in the "
      "store's folder changed while the engine ran: nothing is written through it",
      role.empty() ? std::string_view("the store file") : fmt::format("the {}", role), rodad::quoted(path),
      held->dev, held->ino);
}

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace

bool is_group_store(const struct stat& folder, const struct stat& store) {
  return S_ISREG(store.st_mode) && store.st_uid == ::geteuid() && (store.st_mode & S_IWGRP) != 0 &&
         store.st_gid == folder.st_gid && (folder.st_mode & S_ISGID) != 0;
}

bool others_can_rename_in_store_folder(const std::string& path, const struct stat& folder,
                                       const struct stat* store) {
  if (!trusted_owner(folder.st_uid)) return true;
  if ((folder.st_mode & S_ISVTX) != 0 || !keyring::others_can_write(path, folder)) return false;
  // The group of a store shared with a group is its writers; another user or group an access list
  // names, or others, are not.
  return (folder.st_mode & S_IWOTH) != 0 || store == nullptr || !is_group_store(folder, *store) ||
         keyring::access_list_names_others(path);
}

namespace {

std::string on_the_way_refusal(std::string_view folder, const struct stat& st) {
  return fmt::format(
      "the folder {} on the store's path was owned by uid {} with mode {:04o} when the store was opened, so a name "
      "on the way changed after the path was checked, and someone other than this user can rename what it holds: "
      "keep the store inside folders that only this user (uid {}) or root can write",
      rodad::quoted(folder), st.st_uid, st.st_mode & 07777, ::geteuid());
}

// Opens `path` as the kernel would resolve it, but one folder at a time from the descriptor of the
// one above, without following a link, and only through folders no one but this user, root and
// the store's writers can rename in, each examined through its descriptor: what is opened is what
// those folders hold, whatever a name on the way was made to lead to meanwhile. A missing folder
// fails the open (ENOENT), so nothing is made in a folder that appears later. A file it makes is
// 0600, a side file with the group bits of the store's mode as well (`mode`, which SQLite passes
// for it: 0660 beside a store its group may write) and never any for others, whatever the umask.
// Sets `made` when it made the file.
int open_through_checked_folders(const char* path, int flags, int mode, StoreFile kind, bool& made,
                                 struct stat& made_in) {
  made = false;
  const std::string_view whole(path);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at < whole.size();) {
    const auto slash = whole.find('/', at);
    const auto end = slash == std::string_view::npos ? whole.size() : slash;
    if (end > at) parts.push_back(whole.substr(at, end - at));
    at = end + 1;
  }
  if (parts.empty()) {
    errno = EISDIR;
    return -1;
  }
  int dir = ::open(whole.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const auto fail = [&](int err) {
    ::close(dir);
    errno = err;
    return -1;
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string part(parts[i]);
    const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string shown(whole.substr(0, static_cast<std::size_t>(parts[i].data() + parts[i].size() - path)));
    if (next < 0) {
      const int err = errno;
      struct stat link{};
      if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dir, part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        t_refusal = fmt::format(
            "the path went through the symbolic link {} (owned by uid {}) when the store was opened, so a name on "
            "the way changed after the path was checked: keep the store inside folders that only this user (uid {}) "
            "or root can write",
            rodad::quoted(shown), link.st_uid, ::geteuid());
        return fail(EACCES);
      }
      return fail(err);
    }
    ::close(dir);
    dir = next;
    struct stat st{};
    if (::fstat(dir, &st) != 0) return fail(errno);
    // The access list is read through the descriptor, not by a name that may lead elsewhere now.
    const std::string by_descriptor = fmt::format("/proc/self/fd/{}", dir);
    bool open_to_others;
    if (i + 2 < parts.size()) {
      open_to_others = keyring::others_can_rename_in(by_descriptor, st);
    } else {
      const std::string store(store_of(parts.back(), kind));
      struct stat file{};
      const bool there = ::fstatat(dir, store.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0;
      open_to_others = others_can_rename_in_store_folder(by_descriptor, st, there ? &file : nullptr);
    }
    if (open_to_others) {
      t_refusal = on_the_way_refusal(shown, st);
      return fail(EACCES);
    }
  }
  const std::string name(parts.back());
  const int base = (flags & ~(O_CREAT | O_EXCL)) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, name.c_str(), base);
  if (fd < 0 && errno == ENOENT && (flags & O_CREAT) != 0) {
    // A side file's group may do what the store's may; others nothing, whatever the store allows them.
    const mode_t made_mode = kind == StoreFile::database ? 0600 : 0600 | (static_cast<mode_t>(mode) & 0060);
    fd = ::openat(dir, name.c_str(), base | O_CREAT | O_EXCL, made_mode);
    if (fd >= 0) {
      made = ::fstat(dir, &made_in) == 0;
      // A folder's default access list would give the file its named entries, and a side file's
      // group bits would then let them read and write it: the file keeps its mode's access alone.
      if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) {
        const int err = errno;
        struct stat mine{}, named{};
        // Removed only while its name still holds the file this open made.
        if (::fstat(fd, &mine) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
          ::unlinkat(dir, name.c_str(), 0);
        ::close(fd);
        made = false;
        ::close(dir);
        errno = err;
        return -1;
      }
      ::fchmod(fd, made_mode);
    } else if (errno == EEXIST) {
      fd = ::openat(dir, name.c_str(), base);  // made by someone else meanwhile: examined as any other
    }
  }
  const int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

int guarded_open(const char* path, int flags, int mode) {
  if (!t_guarded || path == nullptr) return real_open(path, flags, mode);
  // SQLite opens the database by the name it resolved first, links and all, and derives the side
  // files' names from it: none of these names is a link unless someone put one there since, so
  // none is followed (that link could lead to another of this user's files). A FIFO at any of
  // the names must not hold the open up.
  bool made = false;
  struct stat made_in{};
  const StoreFile kind = t_kind;
  const int fd = open_through_checked_folders(path, flags, mode, kind, made, made_in);
  if (fd < 0) {
    const int err = errno;
    struct stat link{};
    if (err == ELOOP && ::lstat(path, &link) == 0) {
      if (auto why = store_file_refusal(path, link, kind)) t_refusal = std::move(*why);
      errno = EACCES;
      return -1;
    }
    // SQLite meets a side file the engine may not open as "unable to open database file", naming none.
    if ((err == EACCES || err == EPERM) && t_refusal.empty() && kind != StoreFile::database &&
        ::lstat(path, &link) == 0)
      t_refusal = unopenable_side_file_refusal(path, kind, link);
    errno = err;
    return fd;
  }
  struct stat st{};
  std::optional<std::string> why;
  if (::fstat(fd, &st) != 0) why = fmt::format("{} cannot be examined: {}", rodad::quoted(path), std::strerror(errno));
  else if (!(why = store_file_refusal(path, st, kind))) why = held_file_refusal(path, kind, st);
  if (why) {
    ::close(fd);
    t_refusal = std::move(*why);
    errno = EACCES;
    return -1;
  }
  if (kind == StoreFile::database) {
    t_opened_db = HeldFile{st.st_dev, st.st_ino};
    if (made) t_created = CreatedFile{st.st_dev, st.st_ino, made_in.st_dev, made_in.st_ino};
  }
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// SQLite gives a side file it opens empty the database's mode; the open above gave it its own.
using FchmodCall = int (*)(int, mode_t);
FchmodCall real_fchmod = nullptr;

int guarded_fchmod(int fd, mode_t mode) {
  if (t_guarded) return 0;
  return real_fchmod(fd, mode);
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
  Guard guard(StoreFile::shared_memory);
  return real_methods_of(file)->xShmMap(file, region, size, extend, out);
}

int tracked_close(sqlite3_file* file) {
  const sqlite3_io_methods* real = real_methods_of(file);
  untrack_open_file(file);
  return real->xClose(file);
}

// The methods of a store's file: its close is tracked, and a database file's mapping of its shared
// memory is guarded.
const sqlite3_io_methods* wrapped(const sqlite3_io_methods* real) {
  if (real == nullptr) return real;
  std::lock_guard lock(g_methods_mutex);
  const std::size_t used = g_methods_used.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < used; ++i)
    if (g_methods[i].real == real) return &g_methods[i].copy;
  if (used == g_methods.size()) return real;
  auto& slot = g_methods[used];
  slot.real = real;
  slot.copy = *real;
  slot.copy.xClose = tracked_close;
  if (real->iVersion >= 2 && real->xShmMap != nullptr) slot.copy.xShmMap = guarded_shm_map;
  g_methods_used.store(used + 1, std::memory_order_release);
  return &slot.copy;
}

// The default file system of SQLite with the checks above, and one change: a database file it
// creates is readable and writable by its owner alone (0600, as the key files are), and so are its
// journal, write-ahead log and shared-memory files, or by the group too (0660) beside a store its
// group may write; an existing file keeps the mode its owner gave it.
sqlite3_vfs* owner_only_vfs() {
  static sqlite3_vfs* vfs = [] () -> sqlite3_vfs* {
    forget_held_files_in_forked_child();
    g_vfs_pid = ::getpid();
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base) return nullptr;
    if (base->iVersion < 3 || !base->xGetSystemCall || !base->xSetSystemCall) return nullptr;
    real_open = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
    real_fchmod = reinterpret_cast<FchmodCall>(base->xGetSystemCall(base, "fchmod"));
    if (!real_open || !real_fchmod ||
        base->xSetSystemCall(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(guarded_open)) != SQLITE_OK ||
        base->xSetSystemCall(base, "fchmod", reinterpret_cast<sqlite3_syscall_ptr>(guarded_fchmod)) != SQLITE_OK)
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
      const StoreFile kind = (flags & SQLITE_OPEN_MAIN_DB) ? StoreFile::database
                             : (flags & SQLITE_OPEN_WAL)   ? StoreFile::log
                                                           : StoreFile::journal;
      let_inherited_files_go();  // before SQLite looks the file up among those its process holds
      int rc;
      {
        Guard guard(kind);
        rc = real->xOpen(real, name, file, flags, out_flags);
      }
      if (rc == SQLITE_OK && file->pMethods != nullptr) {
        const sqlite3_io_methods* methods = file->pMethods;
        file->pMethods = wrapped(methods);
        if (file->pMethods != methods) track_open_file(file, methods);
      }
      return rc;
    };
    // SQLite removes a log or journal it finds beside an empty database, by name. Another user's file,
    // a FIFO or a link planted there right after the store was made is refused as an open of it would
    // be, and left where it is: its removal is not the engine's to try.
    // SQLite removes nothing but a store's side files, so what it removes is one by the end SQLite
    // gave its name.
    shim.xDelete = [](sqlite3_vfs*, const char* name, int sync_dir) {
      const std::string_view named = name != nullptr ? name : "";
      const StoreFile kind = named.ends_with(store_file_suffix(StoreFile::log)) ? StoreFile::log : StoreFile::journal;
      struct stat st{};
      if (name != nullptr && ::lstat(name, &st) == 0)
        if (auto why = store_file_refusal(name, st, kind)) {
          t_refusal = std::move(*why);
          return SQLITE_IOERR_DELETE;
        }
      const int rc = real->xDelete(real, name, sync_dir);
      if (rc == SQLITE_OK && kind == StoreFile::log) forget_log(store_of(named, kind));
      return rc;
    };
    if (sqlite3_vfs_register(&shim, 0) != SQLITE_OK) return nullptr;
    return &shim;
  }();
  return vfs;
}

// Whether this process holds a record lock (as SQLite takes them) on the file `file`; nullopt where
// the kernel cannot be asked. A descriptor's own list names the locks this process took through it
// (not its parent's, though the parent's descriptor is the same), read in one piece.
std::optional<bool> holds_record_lock(const struct stat& file) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return std::nullopt;
  bool asked = false, held = false;
  while (!held) {
    const dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    struct stat st{};
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds) || ::fstat(static_cast<int>(fd), &st) != 0 ||
        st.st_dev != file.st_dev || st.st_ino != file.st_ino)
      continue;
    std::FILE* info = std::fopen(fmt::format("/proc/self/fdinfo/{}", fd).c_str(), "re");
    if (info == nullptr) continue;
    asked = true;
    std::array<char, 256> line{};
    while (!held && std::fgets(line.data(), static_cast<int>(line.size()), info) != nullptr)
      held = std::strncmp(line.data(), "lock:", 5) == 0 && std::strstr(line.data(), " POSIX ") != nullptr;
    std::fclose(info);
  }
  ::closedir(fds);
  if (!asked) return std::nullopt;
  return held;
}

// A connection copied into this process by fork() that is not the engine's (a plain client's, opened
// in the parent) leaves SQLite's record that this process holds the parent's locks on the file: a new
// connection then takes none of its own, and what it commits goes where the parent's last close
// removes it. Such an open is refused before it writes anything: it reads under a lock and asks the
// kernel whether that lock is this process's.
std::optional<std::string> inherited_lock_refusal(sqlite3* db, const char* file) {
  struct stat st{};
  if (::getpid() == g_vfs_pid || ::stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  constexpr int kReadWaitMs = 5000;
  sqlite3_busy_timeout(db, kReadWaitMs);
  std::optional<bool> held;
  if (sqlite3_exec(db, "BEGIN; PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK)
    held = holds_record_lock(st);
  if (!sqlite3_get_autocommit(db)) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db, 0);
  if (!held || *held) return std::nullopt;
  return fmt::format(
      "the store {} is also open through a connection this process inherited from its parent across fork(), which "
      "is not the engine's, so SQLite counts the parent's locks on it as this process's: this open would take none "
      "of its own, and what it commits could be lost when the parent lets the store go: open the store after the "
      "fork, with no connection to it open in the parent when it forks, or start the child another way (a new "
      "program, or multiprocessing's \"spawn\" or \"forkserver\" start method)",
      rodad::quoted(file));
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

std::string_view store_file_role(StoreFile kind) {
  switch (kind) {
    case StoreFile::log: return "write-ahead log";
    case StoreFile::shared_memory: return "shared-memory file";
    case StoreFile::journal: return "rollback journal";
    case StoreFile::database: break;
  }
  return {};
}

std::string_view store_file_suffix(StoreFile kind) {
  switch (kind) {
    case StoreFile::log: return "-wal";
    case StoreFile::shared_memory: return "-shm";
    case StoreFile::journal: return "-journal";
    case StoreFile::database: break;
  }
  return {};
}

namespace {

// `path` and the store's other side files (`store` with "-wal", "-shm", "-journal") that `owner` owns,
// with the group `gid` where one is given, space-separated: a remedy names every file it applies to,
// or the next start refuses the one it left out. Whether there are several.
std::pair<std::string, bool> side_files_like(std::string_view path, std::string_view store, uid_t owner,
                                             std::optional<gid_t> gid) {
  std::string named(path);
  bool several = false;
  for (const StoreFile kind : {StoreFile::log, StoreFile::shared_memory, StoreFile::journal}) {
    const std::string side = fmt::format("{}{}", store, store_file_suffix(kind));
    struct stat st{};
    if (side == path || ::lstat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
        (gid && st.st_gid != *gid))
      continue;
    named += " " + side;
    several = true;
  }
  return {named, several};
}

// A store its owner shares with a group that may write it has that group's members among its
// writers: a member's reader leaves the side files SQLite made for it, owned by the member, and
// they are the store's own as much as the store is. That holds for a regular file of one link
// that neither others nor another group's members can reach, owned by a member of the store's
// group, beside a store of the engine's user that its group may write, in a folder of that group. An empty text where `st` is
// such a file; a refusal that says how to recover where a member's file sits beside a store its
// group may not write; nullopt where the owner is no member, for the caller's own refusal.
std::optional<std::string> group_side_file_refusal(std::string_view path, StoreFile kind, const struct stat& st) {
  const std::string_view role = store_file_role(kind);
  const std::string side(path);
  const std::string store_path(store_of(path, kind));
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
  // Its access list reaches further than its mode says where it took the entries of its folder's default list.
  const bool listed_reach = (store.st_mode & S_IWGRP) != 0 && (st.st_mode & S_IRWXO) == 0 && !other_group_reaches &&
                            keyring::access_list_lets_others_in(side);
  if ((store.st_mode & S_IWGRP) != 0 && (st.st_mode & S_IRWXO) == 0 && !other_group_reaches && !listed_reach)
    return std::string();
  if (listed_reach)
    return fmt::format(
        "the {} {} belongs to uid {} with mode {:04o}, a member of the store's group (gid {}), but its access list lets "
        "other users or groups reach it (the entries of its folder's default list, say), so they can read or edit "
        "what the engine would store in it: have uid {} run `setfacl -b {}`, which keeps what it holds, and run "
        "`setfacl -k {}` so that the files made in the folder take no entries from it",
        role, rodad::quoted(path), st.st_uid, st.st_mode & 07777, store.st_gid, st.st_uid, side,
        folder_path.empty() ? std::string(".") : folder_path);
  // The member wrote it while the store was its group's to write, so it may hold the member's commits:
  // the remedies keep it, and the store takes what it holds.
  if ((store.st_mode & S_IWGRP) == 0)
    return fmt::format(
        "the {} {} belongs to uid {} with mode {:04o}, a member of the store's group (gid {}), but the store "
        "(mode {:04o}) is not writable by its group, so its members are no writers of it: the file may hold "
        "transactions that member committed, so keep it and give the store its group write back with `chmod g+w {}`, "
        "which makes the file the store's own again; to take the group's write away for good, first have uid {} open "
        "the store and close it while the store and its folder have their group write, so that its own connection "
        "checkpoints its log into the store and removes it, then run `chmod g-w {}`",
        role, rodad::quoted(path), st.st_uid, st.st_mode & 07777, store.st_gid, store.st_mode & 07777, store_path,
        st.st_uid, store_path);
  // A member's log may hold transactions it committed: the remedies keep the file, its owner mends it.
  if ((st.st_mode & S_IRWXO) == 0) {
    const auto [regroup, several] = side_files_like(path, store_path, st.st_uid, st.st_gid);
    return fmt::format(
        "the {} {} belongs to uid {} with mode {:04o}, a member of the store's group (gid {}), but its own group "
        "(gid {}) is neither the store's group nor that member's alone, so its members can read or edit what the "
        "engine would store in it: have uid {} run `chgrp {} {}`, which keeps what {}",
        role, rodad::quoted(path), st.st_uid, st.st_mode & 07777, store.st_gid, st.st_gid, st.st_uid, store.st_gid,
        regroup, several ? "they hold" : "it holds");
  }
  return fmt::format(
      "the {} {} belongs to uid {} with mode {:04o}, a member of the store's group (gid {}), but others can reach it, "
      "so they can read or edit what the engine would store in it: have uid {} run `chmod o-rwx {}`, which keeps what "
      "it holds, and run `chmod o-rwx` on the store so that its readers' files keep others out",
      role, rodad::quoted(path), st.st_uid, st.st_mode & 07777, store.st_gid, st.st_uid, side);
}

// Whether the log or journal `st` (at `path`) may hold transactions: it begins as SQLite begins a
// log with frames or a journal to roll back, or it cannot be read and is not empty. An empty file or
// one of other bytes holds none.
bool may_hold_transactions(std::string_view path, StoreFile kind, const struct stat& st) {
  if ((kind != StoreFile::log && kind != StoreFile::journal) || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM;
  // Only the file examined is read: whatever was put at its name since says nothing of it.
  struct stat now{};
  std::array<unsigned char, 8> head{};
  const bool same = ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
  const ssize_t got = same ? ::pread(fd, head.data(), head.size(), 0) : -1;
  ::close(fd);
  if (got != static_cast<ssize_t>(head.size())) return false;
  if (kind == StoreFile::log)
    return head[0] == 0x37 && head[1] == 0x7f && head[2] == 0x06 && (head[3] == 0x82 || head[3] == 0x83);
  constexpr std::array<unsigned char, 8> journal{0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  return head == journal;
}

// A side file the engine's user may neither read nor write. The usual cause: a member of the
// store's group whose reader made it in a folder without the set-group-id bit, where it took that
// member's own group rather than the folder's, and the engine's user is no member of that one.
std::string unopenable_side_file_refusal(std::string_view path, StoreFile kind, const struct stat& st) {
  if (auto refused = store_file_refusal(path, st, kind)) return std::move(*refused);
  const std::string side(path);
  const std::string store(store_of(path, kind));
  const std::string folder_path = std::filesystem::path(side).parent_path().string();
  const std::string folder_shown = folder_path.empty() ? std::string(".") : folder_path;
  const std::string what = fmt::format("the {} {} belongs to uid {} and group {} with mode {:04o}, so the engine's "
                                       "user (uid {}) cannot open it",
                                       store_file_role(kind), rodad::quoted(path), st.st_uid, st.st_gid,
                                       st.st_mode & 07777, ::geteuid());
  // The member's log may hold transactions it committed: its owner gives it a group the engine's
  // user is in, and nothing it holds is lost.
  struct stat folder{};
  if (::stat(folder_shown.c_str(), &folder) == 0 && st.st_gid != folder.st_gid) {
    // Every file of the member's in that group beside the store, and no other: a name not there, or a file
    // of another's, would fail the command the member runs.
    const auto [named, several] = side_files_like(path, store, st.st_uid, st.st_gid);
    const std::string regroup = fmt::format("have uid {} run `chgrp {} {}`, which keeps what {}", st.st_uid,
                                            folder.st_gid, named, several ? "they hold" : "it holds");
    if ((folder.st_mode & S_ISGID) == 0)
      return fmt::format(
          "{}: it was made in the folder {} (group {}, mode {:04o}), which has no set-group-id bit, so it took its "
          "maker's group instead of the folder's: run `chmod g+s {}`, so that the files its members make next take "
          "the folder's group, and {}",
          what, rodad::quoted(folder_shown), folder.st_gid, folder.st_mode & 07777, folder_shown, regroup);
    return fmt::format("{}: it is not in the group of the folder {} (group {}, mode {:04o}): {}", what,
                       rodad::quoted(folder_shown), folder.st_gid, folder.st_mode & 07777, regroup);
  }
  return fmt::format("{}: have uid {} run `chmod g+rw {}`, which keeps what it holds", what, st.st_uid, side);
}

}  // namespace

std::optional<std::string> store_file_refusal(std::string_view path, const struct stat& st, StoreFile kind) {
  const uid_t me = ::geteuid();
  const std::string_view role = store_file_role(kind);
  const std::string what = role.empty() ? std::string("the file") : fmt::format("the {} {}", role, rodad::quoted(path));
  if (!S_ISREG(st.st_mode))
    return fmt::format("{} is {}, owned by uid {} with mode {:04o}, so it cannot hold the engine's pages: {}", what,
                       kind_of(st.st_mode), st.st_uid, st.st_mode & 07777,
                       keyring::removal(std::string(path), st, "move it aside"));
  if (st.st_uid != me) {
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!role.empty()) {
      if (auto shared = group_side_file_refusal(path, kind, st)) {
        if (shared->empty()) return std::nullopt;  // a writer of the store's group left it: the store's own
        return std::move(*shared);
      }
      const std::string aside = fmt::format("{}, and the engine makes its own (owned by uid {}, mode 0600)",
                                            keyring::removal(std::string(path), st, "move it aside"), me);
      // A store its group or others may write may have been written by a process holding the group
      // without a listing: its log or journal may hold commits, and only the operator knows whose.
      struct stat store{};
      const std::string store_path(store_of(path, kind));
      if ((kind == StoreFile::log || kind == StoreFile::journal) && ::stat(store_path.c_str(), &store) == 0 &&
          (store.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format(
            "{} belongs to uid {} with mode {:04o}, which is no listed member of the store's group (gid {}), so {} can "
            "read and edit what the engine would store in it; the store (mode {:04o}) is writable by more than its "
            "owner, so the file may hold transactions uid {} committed: if uid {} is meant to write the store, list it "
            "among the members of group {} in /etc/group, which keeps what the file holds; only if uid {} can never "
            "have written the store, {}",
            what, st.st_uid, st.st_mode & 07777, store.st_gid, others_write ? "others" : "its owner",
            store.st_mode & 07777, st.st_uid, st.st_uid, store.st_gid, st.st_uid, aside);
      // A store given to this user with `chown` keeps its log's or journal's owner, and what they hold.
      if (::stat(store_path.c_str(), &store) == 0 && may_hold_transactions(path, kind, st)) {
        const auto [owned, several] = side_files_like(path, store_path, st.st_uid, std::nullopt);
        return fmt::format(
            "{} belongs to uid {} with mode {:04o}, so {} can read and edit what the engine would store in it; it may "
            "hold transactions uid {} committed while the store was theirs (a store given to this user with `chown` "
            "keeps its {}'s owner): if it is this store's, run `chown {} {}`, which keeps what {}; only if uid "
            "{} can never have written the store, {}",
            what, st.st_uid, st.st_mode & 07777, others_write ? "others" : "its owner", st.st_uid, role, me, owned,
            several ? "they hold" : "it holds", st.st_uid, aside);
      }
      return fmt::format("{} belongs to uid {} with mode {:04o}, so {} can read and edit what the engine would store "
                         "in it: {}",
                         what, st.st_uid, st.st_mode & 07777, others_write ? "others" : "its owner", aside);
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
        what, st.st_nlink, st.st_uid, st.st_mode & 07777,
        // A log or journal may hold the store's transactions: only its other names go, never the file.
        kind == StoreFile::log || kind == StoreFile::journal ? ", which keeps what it holds" : "");
  return std::nullopt;
}

std::optional<CreatedFile> take_created_store_file() { return std::exchange(t_created, std::nullopt); }

namespace {

// A store file that holds nothing yet: no page, or only the first page of a database in which no
// table was ever made (the switch to write-ahead logging writes it), and no log of the store's
// beside it with a frame in it (a commit into a new store's log leaves the file itself as it was
// until a checkpoint). A file planted at the log's name is no log of the store's.
bool holds_nothing(int folder, const std::string& name, const std::string& path, const struct stat& st) {
  if (st.st_size != 0) {
    std::array<unsigned char, 100> header{};
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read = ::pread(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
    ::close(fd);
    const auto be = [&](std::size_t at, std::size_t n) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < n; ++i) v = (v << 8) | header[at + i];
      return v;
    };
    const std::uint32_t page = be(16, 2) == 1 ? 65536 : be(16, 2);
    const bool schema_untouched = be(40, 4) == 0;  // the schema cookie: no table, index or view was ever made
    if (!read || std::memcmp(header.data(), "SQLite format 3", 16) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != page || !schema_untouched)
      return false;
  }
  const std::string log = path + "-wal";
  struct stat wal{};
  return ::fstatat(folder, (name + "-wal").c_str(), &wal, AT_SYMLINK_NOFOLLOW) != 0 || wal.st_size == 0 ||
         store_file_refusal(log, wal, StoreFile::log).has_value();
}


// The side files beside a store this open made and is removing, while it holds the store's exclusive
// lock: the shared memory always (it holds no transaction), a log or journal where `only_empty` says
// its content was not read as empty. One the engine would refuse to open (another user's, a link, a
// FIFO) is not this open's and stays.
void discard_side_files(int folder, const std::string& name, const std::string& path, bool only_empty) {
  for (const StoreFile kind : {StoreFile::log, StoreFile::shared_memory, StoreFile::journal}) {
    const std::string suffix(store_file_suffix(kind));
    const std::string side = path + suffix, side_name = name + suffix;
    struct stat st{};
    if (::fstatat(folder, side_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || store_file_refusal(side, st, kind))
      continue;
    const bool holds_transactions = kind == StoreFile::journal || (kind == StoreFile::log && only_empty);
    if (holds_transactions && st.st_size != 0) continue;
    ::unlinkat(folder, side_name.c_str(), 0);
  }
}

// A lock on every byte SQLite locks in a database file, on a descriptor of its own: granted only while
// no connection, in any process, holds a lock on the file, and held until the descriptor closes. Its
// open file description's lock conflicts with this process's own connections' locks as with any
// other process's. -1 when it is not granted, or the name no longer holds `made`.
int lock_out_every_connection(int folder, const std::string& name, const CreatedFile& made) {
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0x40000000;  // SQLite's pending byte, then its reserved byte and its shared range
  lock.l_len = 2 + 510;
  if (::fstat(fd, &st) != 0 || st.st_dev != made.dev || st.st_ino != made.ino || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> discard_created_store_file_in(SqliteConn* conn, int folder, const std::string& name,
                                                         const std::string& path, const CreatedFile& made) {
  const auto still_made = [&](struct stat& st) {
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == made.dev && st.st_ino == made.ino;
  };
  struct stat st{};
  if (!still_made(st)) return std::nullopt;  // the name holds another file now: not this open's to remove
  // Another connection that has the store open, in any process, holds a lock on it that the
  // exclusive one below cannot pass; one that came and went left what it committed in the file. Only
  // with the lock held and nothing committed in the file is it this open's alone to remove: a
  // client's commit may come at any moment after the file appeared, before this open read it first.
  if (conn != nullptr && conn->get() != nullptr) {
    sqlite3_busy_timeout(conn->get(), 0);
    if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
    const bool locked = conn->exec("PRAGMA locking_mode = EXCLUSIVE") && conn->exec("BEGIN EXCLUSIVE");
    const int failed = locked ? SQLITE_OK : conn->errcode() & 0xFF;
    if (failed == SQLITE_BUSY || failed == SQLITE_LOCKED) return std::string("another connection has it open");
    if (locked) {
      // What was committed into the store, its log included, as the locked connection reads it: no
      // table was ever made (the schema's version counts every change to it), no header value set.
      bool read = true;
      for (const char* pragma : {"PRAGMA schema_version", "PRAGMA user_version", "PRAGMA application_id"}) {
        auto value = SqliteStmt::prepare(*conn, pragma);
        if (!value || value->step() != SQLITE_ROW) {
          read = false;
          break;
        }
        if (value->int64(0) != 0)
          return std::string("it is no longer empty: it holds what was committed into it, by this open's migrations "
                             "or by another connection");
      }
      // The lock is held until the caller closes the connection, after the name is gone.
      if (!still_made(st)) return std::nullopt;
      if (!read && !holds_nothing(folder, name, path, st))
        return std::string("it is no longer empty: it holds pages another connection may have written");
      ::unlinkat(folder, name.c_str(), 0);
      // The locked read saw nothing committed, the log's frames included: what the log holds is this
      // open's own failed work, and it goes with the store.
      discard_side_files(folder, name, path, false);
      return std::nullopt;
    }
    // SQLite could not lock it itself: this open's own connection lets go of the file first, so that
    // the locks its failed statements left are not taken for another connection's.
    *conn = SqliteConn();
  }
  // SQLite could not lock it itself (a side file was refused, say): the file's locks are taken
  // directly, and its bytes are what tells whether anything was written into it.
  const int lock = lock_out_every_connection(folder, name, made);
  if (lock < 0) return std::string("another connection has it open");
  std::optional<std::string> left;
  if (!still_made(st)) left = std::nullopt;
  else if (!holds_nothing(folder, name, path, st))
    left = std::string("it is no longer empty: it holds pages another connection may have written");
  else {
    ::unlinkat(folder, name.c_str(), 0);
    discard_side_files(folder, name, path, true);
  }
  ::close(lock);
  return left;
}

}  // namespace

std::optional<std::string> discard_created_store_file(SqliteConn* conn, const std::string& path,
                                                      const CreatedFile& made) {
  // Everything below goes through the folder the file was made in, held by descriptor and known by
  // its identity: a folder on the path swapped for a link meanwhile would otherwise lead the
  // removal to another store.
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::nullopt;  // the name leads elsewhere now: not this open's to remove
  struct stat held{};
  if (::fstat(folder, &held) != 0 || held.st_dev != made.folder_dev || held.st_ino != made.folder_ino) {
    ::close(folder);
    return std::nullopt;
  }
  auto answer = discard_created_store_file_in(conn, folder, name, path, made);
  ::close(folder);
  return answer;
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
  if (owner_.owned_here()) close_store_connection(db_);
}

void close_store_connection(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  const std::string name = file ? file : "";
  sqlite3_close_v2(db);
  if (!name.empty()) let_store_go(name);
}

std::expected<sqlite3*, std::string> open_store_connection(const std::string& path, int flags,
                                                           const std::string& resolved) {
  sqlite3_vfs* vfs = owner_only_vfs();
  if (!vfs) return std::unexpected(std::string("the engine's file checks could not be installed in SQLite"));
  t_refusal.clear();
  t_created.reset();
  t_opened_db.reset();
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
  const char* file = sqlite3_db_filename(db, "main");
  if (file && *file) {
    if (auto refused = inherited_lock_refusal(db, file)) {
      // Its close must not checkpoint or remove anything: the locks it counts on are not held.
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_close_v2(db);
      t_refusal = *refused;
      return std::unexpected(std::move(*refused));
    }
    hold_store(file, t_opened_db);
  }
  return db;
}

std::expected<SqliteConn, std::string> SqliteConn::open(const std::string& path, const std::string& resolved) {
  auto db = open_store_connection(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, resolved);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite3_extended_result_codes(*db, 1);
  SqliteConn conn(*db);
  // The triggers that record an attestation's signer call it on every write of the row.
  if (auto registered = register_signer_function(*db); !registered) return std::unexpected(registered.error());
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
