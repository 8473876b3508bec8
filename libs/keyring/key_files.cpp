#include "keyring/key_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gshadow.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>
#include <vector>
#include <cctype>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "keyring/log.h"

namespace rodad::keyring {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// rename() that refuses to replace an existing target (EEXIST). Falls back to link + unlink on
// file systems without RENAME_NOREPLACE; both are atomic with respect to the target name.
int rename_no_replace(const fs::path& from, const fs::path& to, int dir = AT_FDCWD) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return -1;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

// Makes a completed rename durable; a failure here leaves the data in place, so it is not
// reported.
void sync_parent_dir(const fs::path& path, int folder = AT_FDCWD) {
  if (folder != AT_FDCWD) {
    ::fsync(folder);
    return;
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool write_all(int fd, crypto::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The length of the well-formed UTF-8 sequence starting at `i` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one; `cp` receives the
// code point.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  const std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr std::uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::expected<void, KeyringError> validate_key_alias(std::string_view alias) {
  std::string reason;
  if (alias.empty())
    reason = "it is empty";
  else if (alias.find('\0') != std::string_view::npos)
    reason = "it contains a NUL byte";
  else if (alias.find_first_of("/\\") != std::string_view::npos)
    reason = "it contains a path separator";
  else if (alias.find("..") != std::string_view::npos)
    reason = "it contains \"..\"";
  else if (alias.size() > kMaxKeyAliasBytes)
    reason = fmt::format("it is longer than {} bytes", kMaxKeyAliasBytes);
  if (reason.empty()) return {};
  return std::unexpected(KeyringError{
      KeyringErrorKind::InvalidConfig,
      fmt::format("key alias {} cannot name a key file ({})", log::quoted(alias), reason)});
}

std::expected<void, std::error_code> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = create_private_dirs(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // A folder made in one whose default access list names others would take its entries, masked by
    // the mode today and opened by a later chmod: it keeps its mode's access alone, as the store's files do.
    // They are shed through a descriptor of what is at the name, never through a link put there since,
    // which would shed another folder's lists; what is there is examined again by the check that follows.
    const int made = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made < 0) return {};
    if (!keep_mode_access_only(made, true)) {
      const auto ec = last_error();
      ::close(made);
      return std::unexpected(ec);
    }
    ::close(made);
    return {};
  }
  if (errno == EEXIST && fs::is_directory(dir, ec)) return {};
  return std::unexpected(errno == EEXIST ? std::make_error_code(std::errc::not_a_directory)
                                         : last_error());
}

namespace {

// Reads `fd` to its end and closes it.
std::expected<crypto::Bytes, std::error_code> read_and_close(int fd) {
  crypto::Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto ec = last_error();
      ::close(fd);
      crypto::secure_zero(out);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  crypto::secure_zero(std::span<std::uint8_t>(buf, sizeof buf));
  ::close(fd);
  return out;
}

std::string path_text(const fs::path& path) { return path.empty() ? std::string(".") : path.string(); }

KeyringError untrusted(std::string text) { return {KeyringErrorKind::InvalidConfig, std::move(text)}; }

}  // namespace

fs::path name_in(const fs::path& path, int folder) { return folder == AT_FDCWD ? path : path.filename(); }

std::expected<crypto::Bytes, std::error_code> read_file(const fs::path& path, int folder) {
  const int fd = ::openat(folder, name_in(path, folder).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return read_and_close(fd);
}

bool keep_mode_access_only(int fd, bool folder) {
  for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::fremovexattr(fd, list) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
    if (!folder) break;
  }
  return true;
}

bool exists_in(const fs::path& path, int folder) {
  struct stat st{};
  return ::fstatat(folder, name_in(path, folder).c_str(), &st, 0) == 0;
}

std::expected<std::vector<std::string>, std::error_code> folder_entry_names(const fs::path& dir, int folder) {
  const int fd = folder == AT_FDCWD ? ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                    : ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  std::vector<std::string> names;
  // An entry that cannot be read ends what can be listed.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

namespace {

// One walker of the group and user lists at a time. A fork waits for the walk, so no child starts with
// this lock, or the C library's cursors, held.
pthread_mutex_t walking = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

void register_list_walk_fork_handler() {
  static const bool registered = [] {
    const auto unlock = [] { ::pthread_mutex_unlock(&walking); };
    return ::pthread_atfork([] { ::pthread_mutex_lock(&walking); }, unlock, unlock) == 0;
  }();
  (void)registered;
}

namespace {

const bool walks_before_forks = (register_list_walk_fork_handler(), true);

// The members of a group: the users whose primary group it is, and the names it lists.
struct GroupMembers {
  bool known = false;
  std::vector<uid_t> primary;
  std::vector<std::string> listed;
  // Who else `newgrp` and `sg` let take the group: the members and administrators the group's shadow
  // entry lists (an administrator may make itself a member), and anyone who knows a password it has.
  std::vector<std::string> shadow_listed;
  bool password = false;
  // The users the system's membership database gives the group, as a login asks it: those its entries
  // list, and those a source gives it that no group entry lists (a systemd-userdb membership record, a
  // directory service that answers per user).
  std::vector<uid_t> given;
};

// A password `sg` would take: not empty (then only members may), nor a locked one.
bool usable_group_password(const char* password) {
  return password != nullptr && password[0] != '\0' && password[0] != '!' && password[0] != '*' &&
         std::string_view(password) != "x";
}

// What the shadow entry of the group `name` lists, where this process may read it (root may); a user
// who may not read it cannot tell, and the group file alone speaks.
void add_shadow_listing(const char* name, GroupMembers& out) {
  std::vector<char> buf(16384);
  sgrp entry{};
  sgrp* found = nullptr;
  while (::getsgnam_r(name, &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  if (found == nullptr) return;
  out.password = out.password || usable_group_password(found->sg_passwd);
  for (char** list : {found->sg_mem, found->sg_adm})
    for (char** m = list; m != nullptr && *m != nullptr; ++m) out.shadow_listed.emplace_back(*m);
}

GroupMembers members_of(gid_t gid) {
  GroupMembers out;
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  while (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  if (found == nullptr) return out;
  out.known = true;
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) out.listed.emplace_back(*m);
  // The lists are walked with the C library's one cursor each: one walker at a time in this process.
  ::pthread_mutex_lock(&walking);
  struct Unlock {
    ~Unlock() { ::pthread_mutex_unlock(&walking); }
  } unlock_at_end;
  // A second entry may share the gid (`groupadd -o`); a user it lists is given the gid at login as
  // surely as one the first lists, and the lookup by gid finds only the first.
  // The first is listed again by the walk, which changes no answer.
  ::setgrent();
  std::vector<std::string> names;
  while (const group* entry = ::getgrent())
    if (entry->gr_gid == gid) {
      for (char** m = entry->gr_mem; m != nullptr && *m != nullptr; ++m) out.listed.emplace_back(*m);
      out.password = out.password || usable_group_password(entry->gr_passwd);
      names.emplace_back(entry->gr_name);
    }
  ::endgrent();
  if (names.empty()) names.emplace_back(gr.gr_name);
  out.password = out.password || usable_group_password(gr.gr_passwd);
  for (const auto& name : names) add_shadow_listing(name.c_str(), out);
  struct User {
    std::string name;
    uid_t uid;
    gid_t primary;
  };
  std::vector<User> users;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    if (pw->pw_gid == gid) out.primary.push_back(pw->pw_uid);
    users.push_back({pw->pw_name, pw->pw_uid, pw->pw_gid});
  }
  ::endpwent();
  std::vector<gid_t> groups(64);
  for (const auto& user : users) {
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(user.name.c_str(), user.primary, groups.data(), &count) < 0 && groups.size() < (1u << 16)) {
      groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));  // `count` says how many it has
      count = static_cast<int>(groups.size());
    }
    const auto end = groups.begin() + std::clamp(count, 0, static_cast<int>(groups.size()));
    if (std::find(groups.begin(), end, gid) != end) out.given.push_back(user.uid);
  }
  return out;
}

std::optional<std::string> user_name(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

// Others than the engine's user can write what `st` (of `path`) describes by its group bits: a group
// that has other members than the engine's user, or the users and groups an access list names.
bool others_write_by_group_bits(const fs::path& path, const struct stat& st) {
  return (st.st_mode & S_IWGRP) != 0 && (!group_is_engine_users_own(st.st_gid) || access_list_names_others(path));
}

}  // namespace

namespace {

// Whether the access list of `path` has a named entry, of another user or of a group not the engine's
// user's own, that may do any of `perms` (rwx bits) where the mask lets it; an unreadable list counts.
bool access_list_lets_others(const fs::path& path, std::uint32_t perms, const char* list_name = "system.posix_acl_access") {
  // Read whole, however long: asked its size first, and again if it grew in between.
  std::vector<unsigned char> list;
  ssize_t size = -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t wanted = ::getxattr(path.c_str(), list_name, nullptr, 0);
    if (wanted < 0) return errno != ENODATA && errno != ENOTSUP;
    list.assign(static_cast<std::size_t>(wanted) + 64, 0);
    size = ::getxattr(path.c_str(), list_name, list.data(), list.size());
    if (size >= 0 || errno != ERANGE) break;
  }
  if (size < 0) return errno != ENODATA && errno != ENOTSUP;
  // A version word, then entries of a tag, a permission and an id, little-endian as the kernel keeps them.
  if (size < 4 || (size - 4) % 8 != 0) return true;
  const auto at = [&](std::size_t i, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t k = n; k-- > 0;) v = (v << 8) | list[i + k];
    return v;
  };
  constexpr std::uint32_t named_user = 0x02, named_group = 0x08, mask = 0x10;
  if (at(0, 4) != 2) return true;
  std::uint32_t allowed = 07;
  for (std::size_t i = 4; i + 8 <= static_cast<std::size_t>(size); i += 8)
    if (at(i, 2) == mask) allowed = at(i + 2, 2);
  const uid_t me = ::geteuid();
  for (std::size_t i = 4; i + 8 <= static_cast<std::size_t>(size); i += 8) {
    const std::uint32_t tag = at(i, 2), id = at(i + 4, 4);
    // An entry without the permissions asked does nothing of them; one naming this user is this user.
    if ((at(i + 2, 2) & allowed & perms) == 0) continue;
    if (tag == named_user && id != me) return true;
    if (tag == named_group && !group_is_engine_users_own(id)) return true;
  }
  return false;
}

}  // namespace

bool access_list_names_others(const fs::path& path) { return access_list_lets_others(path, 02); }

bool access_list_lets_others_in(const fs::path& path) { return access_list_lets_others(path, 07); }

bool default_access_list_lets_others_in(const fs::path& folder) {
  return access_list_lets_others(folder, 07, "system.posix_acl_default");
}

bool others_can_write(const fs::path& path, const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || others_write_by_group_bits(path, st);
}

std::optional<OtherWriters> other_writers(const fs::path& path, const struct stat& st) {
  const bool group = others_write_by_group_bits(path, st);
  const bool other = (st.st_mode & S_IWOTH) != 0;
  if (!group && !other) return std::nullopt;
  std::string who = other ? std::string("other users")
                    : group_is_engine_users_own(st.st_gid)
                        ? std::string("the users and groups its access list names")
                        : fmt::format("other members of its group (gid {})", st.st_gid);
  return OtherWriters{std::move(who), group && other ? "go-w" : other ? "o-w" : "g-w"};
}

bool group_is_engine_users_own(unsigned gid) { return group_is_users_own(gid, ::geteuid()); }

bool group_is_users_own(unsigned gid, unsigned me) {
  const auto members = members_of(gid);
  if (!members.known) return false;
  for (const auto* uids : {&members.primary, &members.given})
    for (const uid_t uid : *uids)
      if (uid != me) return false;
  // A group `sg` lets another user take, by a password or its shadow entry's listing, is theirs too.
  if (members.password) return false;
  if (!members.listed.empty() || !members.shadow_listed.empty()) {
    const auto name = user_name(me);
    if (!name) return false;
    for (const auto* list : {&members.listed, &members.shadow_listed})
      for (const auto& listed : *list)
        if (listed != *name) return false;
  }
  // A group no file lists a member of is not a group no one holds: a process may be given it
  // without a listing (a container runtime's or service manager's supplementary group, `sg` through
  // the group's password, a set-group-id program), so it is no more this user's than any other.
  return !members.primary.empty() || !members.listed.empty() || !members.given.empty();
}

bool user_in_group(unsigned uid, unsigned gid) {
  const auto members = members_of(gid);
  if (!members.known) return false;
  for (const auto* uids : {&members.primary, &members.given})
    for (const uid_t member : *uids)
      if (member == uid) return true;
  if (members.listed.empty()) return false;
  const auto name = user_name(uid);
  if (!name) return false;
  for (const auto& listed : members.listed)
    if (listed == *name) return true;
  return false;
}

std::expected<void, KeyringError> check_private_dir(const fs::path& dir, std::string_view role) {
  const std::string shown = path_text(dir);
  struct stat st{};
  if (::stat(shown.c_str(), &st) != 0)
    return std::unexpected(untrusted(fmt::format("{} {} cannot be examined: {}", role, shown, last_error().message())));
  const uid_t me = ::geteuid();
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(untrusted(fmt::format("{} {} is not a directory", role, shown)));
  if (st.st_uid == me && !others_can_write(dir, st)) return check_private_dir_path(dir, role);
  // Where the owner is right, a chown would mend nothing.
  const std::string remedy = st.st_uid == me ? fmt::format("`chmod 700 {}`", shown)
                                             : fmt::format("`chown {} {}` and `chmod 700 {}`", me, shown, shown);
  std::string refused = fmt::format(
      "{} {} is owned by uid {} with mode {:04o}; keys are kept only in a folder owned by the engine's user "
      "(uid {}) that group and others cannot write: if the folder is this deployment's own, run "
      "{}; otherwise set NUVRA_DATA_DIR to a folder of this user's own",
      role, shown, st.st_uid, st.st_mode & 07777, me, remedy);
  // The folders on its way are named now too, not one start at a time after each mend.
  if (auto path = check_private_dir_path(dir, role); !path) refused += "; and the " + path.error().detail;
  return std::unexpected(untrusted(std::move(refused)));
}

namespace {

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace

HeldFolder::~HeldFolder() {
  if (fd >= 0) ::close(fd);
}

std::expected<HeldFolder, KeyringError> hold_private_dir(const fs::path& dir, std::string_view role,
                                                         const HeldFolder* within) {
  if (auto ok = check_private_dir(dir, role); !ok) return std::unexpected(ok.error());
  const std::string shown = path_text(dir);
  // A link of the engine's own at the folder's name is followed, as the check followed it.
  auto walked = within != nullptr
                    ? open_walked_at(within->fd, within->path, dir.filename(), O_RDONLY | O_DIRECTORY, 0, true)
                    : open_walked(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY, 0, true);
  if (!walked) {
    if (walked.error().refusal)
      return std::unexpected(untrusted(fmt::format("{} {}: {}", role, shown, *walked.error().refusal)));
    return std::unexpected(
        untrusted(fmt::format("{} {} cannot be examined: {}", role, shown, walked.error().error.message())));
  }
  HeldFolder held;
  held.fd = walked->release();
  held.path = dir;
  struct stat st{};
  if (::fstat(held.fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      !others_can_write(fmt::format("/proc/self/fd/{}", held.fd), st))
    return held;
  // What the walk reached is not the folder the check passed: the name changed in between.
  if (auto now = check_private_dir(dir, role); !now) return std::unexpected(now.error());
  return std::unexpected(untrusted(fmt::format(
      "{} {} changed while it was examined: the folder reached is owned by uid {} with mode {:04o}; keep it inside "
      "folders that only this user (uid {}) or root can write",
      role, shown, st.st_uid, st.st_mode & 07777, ::geteuid())));
}

bool others_can_rename_in(const fs::path& path, const struct stat& st) {
  return !trusted_owner(st.st_uid) || (others_can_write(path, st) && (st.st_mode & S_ISVTX) == 0);
}

namespace {

// Follows `path` from `at` (a folder reached with its links resolved), checking each link on the
// way; `budget` bounds the links followed, as the kernel's own limit does.
std::expected<fs::path, UntrustedLink> walk_links(fs::path at, const fs::path& path, bool top, int& budget) {
  if (path.is_absolute()) at = path.root_path();
  std::vector<fs::path> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / part;
    struct stat link{};
    if (::lstat(next.c_str(), &link) != 0) {
      // The rest is named as the kernel and SQLite would resolve it once it exists.
      for (std::size_t k = i; k < parts.size(); ++k) {
        if (parts[k].empty() || parts[k] == ".") continue;
        at = parts[k] == ".." ? at.parent_path() : at / parts[k];
      }
      return at;
    }
    if (!S_ISLNK(link.st_mode)) {
      at = next;
      continue;
    }
    struct stat folder{};
    const bool folder_known = ::stat(at.c_str(), &folder) == 0;
    const bool owner_bad = !trusted_owner(link.st_uid);
    // In a sticky folder only the link's owner and the folder's can rename or remove the link, so
    // one of theirs there stays as they made it (a container's mounted secrets sit in such a folder).
    const bool others_write = folder_known && others_can_write(at, folder);
    const bool folder_bad =
        folder_known && ((others_write && (folder.st_mode & S_ISVTX) == 0) || !trusted_owner(folder.st_uid));
    if (owner_bad || folder_bad)
      return std::unexpected(UntrustedLink{next, link.st_uid, at, folder.st_uid, folder.st_mode & 07777u,
                                           top && i + 1 == parts.size(), owner_bad,
                                           folder_known && (others_write || !trusted_owner(folder.st_uid))});
    if (--budget < 0) return next;  // a loop: the open that follows fails on it as the kernel's would
    std::error_code ec;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return next;
    auto reached = walk_links(at, target, false, budget);
    if (!reached) return reached;
    at = *reached;
  }
  return at;
}

// `folder` (an existing folder, its links resolved) and the folders above it in which someone other
// than the engine's user or root can rename what they hold: those another user owns, or that others
// can write without the sticky bit. Anything below one of them can be swapped for something else,
// another of the engine's own folders included. Nearest first; empty when there is none.
std::vector<std::pair<fs::path, struct stat>> folders_others_can_rename_in(const std::vector<FolderSeen>& seen) {
  std::vector<std::pair<fs::path, struct stat>> open;
  for (const auto& [folder, st] : seen)
    if (st && others_can_rename_in(folder, *st)) open.emplace_back(folder, *st);
  return open;
}

}  // namespace

std::vector<FolderSeen> folders_up_from(fs::path folder) {
  std::vector<FolderSeen> seen;
  for (;;) {
    struct stat st{};
    seen.push_back({folder, ::stat(folder.c_str(), &st) == 0 ? std::optional<struct stat>(st) : std::nullopt});
    if (folder == folder.parent_path() || folder.empty()) return seen;
    folder = folder.parent_path();
  }
}

std::optional<RenamingFolder> folder_others_can_rename(const fs::path& folder) {
  const auto found = folders_others_can_rename_in(folders_up_from(folder));
  if (found.empty()) return std::nullopt;
  const auto& [at, st] = found.front();
  // A sticky folder's other writers rename nothing in it: then its owner alone is the cause.
  const auto writers = (st.st_mode & S_ISVTX) == 0 ? other_writers(at, st) : std::nullopt;
  return RenamingFolder{at, st.st_uid, st.st_mode & 07777u, trusted_owner(st.st_uid),
                        writers ? writers->who : std::string(),
                        writers ? std::string_view(writers->chmod) : std::string_view()};
}

std::expected<fs::path, UntrustedLink> resolve_through_trusted_links(const fs::path& path) {
  std::error_code ec;
  const fs::path from = path.is_absolute() ? fs::path("/") : fs::current_path(ec);
  if (ec) return path;
  int budget = 40;
  return walk_links(from, path, true, budget);
}

std::optional<UntrustedLink> untrusted_link_on_path(const fs::path& path) {
  auto walked = resolve_through_trusted_links(path);
  if (walked) return std::nullopt;
  return walked.error();
}

std::optional<std::string> open_folders_refusal(const fs::path& folder, std::string_view subject,
                                                std::string_view threat, std::string_view otherwise) {
  return open_folders_refusal(folders_up_from(folder), subject, threat, otherwise);
}

std::optional<std::string> open_folders_refusal(const std::vector<FolderSeen>& seen, std::string_view subject,
                                                std::string_view threat, std::string_view otherwise) {
  const auto open = folders_others_can_rename_in(seen);
  if (open.empty()) return std::nullopt;
  const uid_t me = ::geteuid();
  std::string causes, remedies;
  for (std::size_t i = 0; i < open.size(); ++i) {
    const auto& [path, st] = open[i];
    const auto writers = other_writers(path, st);
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    // A sticky folder's other writers cannot rename what is in it: only its owner is the cause.
    const bool writers_count = writers && !sticky;
    std::string cause = fmt::format("the folder {}, owned by uid {} with mode {:04o}, ", path.string(), st.st_uid,
                                    st.st_mode & 07777);
    std::string remedy;
    if (trusted_owner(st.st_uid)) {
      cause += fmt::format("which {} can write", writers->who);
      remedy = fmt::format("`chmod {} {}` (or `chmod +t {}`)", writers->chmod, path.string(), path.string());
    } else {
      // A chmod alone would leave the folder in its owner's hands.
      cause += writers_count ? fmt::format("another user's folder, which {} can write too", writers->who)
                             : std::string("another user's folder");
      remedy = fmt::format("`chown {} {}`", me, path.string());
      if (writers_count) remedy += fmt::format(" and `chmod {} {}`", writers->chmod, path.string());
    }
    const std::string_view joint = i == 0 ? "" : i + 1 == open.size() ? ", and in " : ", in ";
    causes += fmt::format("{}{}", joint, cause);
    remedies += fmt::format("{}{}", i == 0 ? "" : " and ", remedy);
  }
  return fmt::format("{} is in {}, so they can {}: if {} this deployment's own, run {}; otherwise {}", subject, causes,
                     threat, open.size() == 1 ? "that folder is" : "those folders are", remedies, otherwise);
}

std::expected<void, KeyringError> check_private_dir_path(const fs::path& dir, std::string_view role) {
  const std::string shown = path_text(dir);
  const uid_t me = ::geteuid();
  if (const auto link = untrusted_link_on_path(shown)) {
    return std::unexpected(untrusted(fmt::format(
        "{} {} is reached through the symbolic link {}{} in the folder {} (owned by uid {}, mode {:04o}){}, so "
        "another user could point it at a folder of their choosing: set NUVRA_DATA_DIR to the folder itself, or "
        "keep the link in a folder of the engine's user (uid {}) that group and others cannot write",
        role, shown, link->link.string(), link->owner_untrusted ? fmt::format(" owned by uid {}", link->link_owner) : "",
        link->folder.string(), link->folder_owner, link->folder_mode,
        link->folder_untrusted ? ", which another user can write" : "", me)));
  }
  // The folder it is in, or the nearest one that exists where it is still to be made.
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(fs::absolute(shown, ec), ec).parent_path();
  if (ec) return {};
  struct stat st{};
  while (::stat(parent.c_str(), &st) != 0) {
    if (parent == parent.parent_path()) return {};
    parent = parent.parent_path();
  }
  if (auto refused = open_folders_refusal(
          parent, fmt::format("{} {}", role, shown), "rename it away and put a folder of their own in its place",
          fmt::format("set NUVRA_DATA_DIR to a folder inside one that only this user (uid {}) or root can write", me)))
    return std::unexpected(untrusted(std::move(*refused)));
  return {};
}

std::expected<void, KeyringError> trusted_seed_path(const fs::path& path, const FileRule& rule) {
  const std::string shown = path.string();
  const uid_t me = ::geteuid();
  if (const auto link = untrusted_link_on_path(path)) {
    return std::unexpected(untrusted(fmt::format(
        "{} {} is reached through the symbolic link {}{} in the folder {} (owned by uid {}, mode {:04o}){}, so "
        "another user could point it at a {} of their choosing: name the {} itself, or keep the link in a "
        "folder of the engine's user (uid {}) or root that group and others cannot write",
        rule.role, shown, link->link.string(),
        link->owner_untrusted ? fmt::format(" owned by uid {}", link->link_owner) : "", link->folder.string(),
        link->folder_owner, link->folder_mode, link->folder_untrusted ? ", which another user can write" : "",
        rule.noun, rule.role, me)));
  }
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return {};  // the read names what is wrong
  struct stat st{};
  if (::stat(real.parent_path().c_str(), &st) != 0) return {};
  if (auto refused = open_folders_refusal(
          real.parent_path(), fmt::format("{} {}", rule.role, shown),
          fmt::format("put a {} of their own in its place", rule.noun),
          fmt::format("keep the {} in a folder that only this user (uid {}) or root can write", rule.noun, me)))
    return std::unexpected(untrusted(std::move(*refused)));
  return {};
}

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::string with_article(std::string_view role) {
  const bool vowel = !role.empty() && std::string_view("aeiou").find(role.front()) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", role);
}

}  // namespace

std::optional<std::string> trusted_file_refusal(const fs::path& path, const struct stat& st, const FileRule& rule) {
  const std::string shown = path.string();
  const uid_t me = ::geteuid();
  const bool regular = S_ISREG(st.st_mode);
  const bool owner_ok = st.st_uid == me || (rule.root_may_own && st.st_uid == 0);
  if (regular && owner_ok && st.st_nlink == 1 && (st.st_mode & rule.forbidden_mode) == 0) return std::nullopt;
  // The key file's own wording is what its callers and operators have always read.
  const bool secret = rule.forbidden_mode == 077;
  std::string refused;
  if (regular)
    refused = fmt::format("{} {} is owned by uid {} with mode {:04o} and {} link(s)", rule.role, shown, st.st_uid,
                          st.st_mode & 07777, st.st_nlink);
  else if (secret)
    refused = fmt::format("{} {} is not a regular file", rule.role, shown);
  else
    refused = fmt::format("{} {} is {}, owned by uid {} with mode {:04o}", rule.role, shown, kind_of(st.st_mode),
                          st.st_uid, st.st_mode & 07777);
  const std::string owners = rule.root_may_own ? fmt::format("the engine's user (uid {}) or root", me)
                                               : fmt::format("the engine's user (uid {})", me);
  const std::string access = rule.forbidden_mode == 077   ? " and no group or other access"
                             : rule.forbidden_mode == 022 ? " that group and others cannot write"
                                                          : "";
  // Only what is wrong with it: a chown to the uid that owns it already, say, would mend nothing.
  std::string steps;
  const auto step = [&](std::string text) { steps += (steps.empty() ? "" : " and ") + text; };
  if (regular) {
    // A copy under this one name has one link; its other names, wherever they are and whoever may
    // remove them, no longer reach it.
    if (st.st_nlink != 1) step(fmt::format("`cp {0} {0}.new && mv {0}.new {0}`", shown));
    if (!owner_ok) step(fmt::format("`chown {} {}`", me, shown));
    if ((st.st_mode & rule.forbidden_mode) != 0)
      step(fmt::format("`chmod {} {}`", rule.forbidden_mode == 077 ? "600" : "go-w", shown));
  }
  const std::string away = removal(path, st, "remove it");
  if (steps.empty())  // a FIFO, socket or device holds nothing of this deployment's
    return fmt::format("{}; {} is trusted only when it is a regular file owned by {} with one link{}: {}", refused,
                       with_article(rule.role), owners, access, away);
  return fmt::format("{}; {} is trusted only when it is a regular file owned by {} with one link{}: if it {}, run {}; "
                     "otherwise {}",
                     refused, with_article(rule.role), owners, access, rule.holds, steps, away);
}

std::string removal(const fs::path& path, const struct stat& st, std::string_view verb) {
  const uid_t me = ::geteuid();
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat dir{};
  if (me == 0 || st.st_uid == me || ::stat(folder.c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) == 0 ||
      dir.st_uid == me)
    return std::string(verb);
  std::string who;
  if (st.st_uid != 0) who = fmt::format("its owner (uid {}), ", st.st_uid);
  if (dir.st_uid != st.st_uid && dir.st_uid != 0) who += fmt::format("the folder's owner (uid {}), ", dir.st_uid);
  if (!who.empty()) who.replace(who.size() - 2, 2, " or ");
  return fmt::format("have {}root {} (in the sticky folder {} no one else can)", who, verb, folder.string());
}

WalkedFile::~WalkedFile() {
  if (fd >= 0) ::close(fd);
  if (folder >= 0) ::close(folder);
}

namespace {

std::optional<std::string> folder_on_the_way_refusal(int dir, const fs::path& shown) {
  struct stat st{};
  if (::fstat(dir, &st) != 0) return fmt::format("the folder {} cannot be examined: {}", shown.string(), std::strerror(errno));
  if (!others_can_rename_in(fmt::format("/proc/self/fd/{}", dir), st)) return std::nullopt;
  return fmt::format(
      "the folder {} on the way, owned by uid {} with mode {:04o}, lets someone other than this user (uid {}) or "
      "root rename what it holds, so a name on the way changed after the path was checked: keep the file inside "
      "folders that only this user or root can write",
      shown.string(), st.st_uid, st.st_mode & 07777, ::geteuid());
}

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") out.push_back(part.string());
  return out;
}

}  // namespace

std::expected<WalkedFile, WalkFailure> open_walked_at(int folder, const fs::path& folder_path, const fs::path& path,
                                                      int flags, mode_t mode, bool follow_last) {
  const auto failed = [](int err, std::optional<std::string> why = std::nullopt) {
    return std::unexpected(WalkFailure{{err, std::generic_category()}, std::move(why)});
  };
  int dir = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return failed(errno);
  fs::path at = folder_path;
  const auto move_to = [&](int next) {
    ::close(dir);
    dir = next;
  };
  // An absolute path, or a link's, starts again from the root.
  const auto to_root = [&] {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    move_to(root);
    at = "/";
    return true;
  };
  std::vector<std::string> rest = components(path);
  std::reverse(rest.begin(), rest.end());  // the next component last
  if (path.is_absolute() && !to_root()) {
    const int err = errno;
    ::close(dir);
    return failed(err);
  }
  int links = 40;  // as the kernel bounds the links of one path
  while (!rest.empty()) {
    const std::string part = rest.back();
    rest.pop_back();
    if (part == "..") {
      const int up = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) break;
      move_to(up);
      at = at.parent_path();
      if (auto why = folder_on_the_way_refusal(dir, at)) {
        ::close(dir);
        return failed(EACCES, std::move(why));
      }
      continue;
    }
    const bool last = rest.empty();
    const int next = last ? ::openat(dir, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                          : ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat link{};
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        if (!trusted_owner(link.st_uid) || (last && !follow_last)) {
          ::close(dir);
          if (last) return failed(ELOOP);
          return failed(EACCES, fmt::format("the path went through the symbolic link {} owned by uid {}, so a name on "
                                            "the way changed after the path was checked: keep the file inside folders "
                                            "that only this user (uid {}) or root can write",
                                            (at / part).string(), link.st_uid, ::geteuid()));
        }
        std::array<char, 4096> target{};
        const ssize_t n = ::readlinkat(dir, part.c_str(), target.data(), target.size() - 1);
        if (--links < 0 || n <= 0) {
          ::close(dir);
          return failed(ELOOP);
        }
        const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
        auto more = components(to);
        for (auto it = more.rbegin(); it != more.rend(); ++it) rest.push_back(*it);
        if (to.is_absolute() && !to_root()) {
          const int err = errno;
          ::close(dir);
          return failed(err);
        }
        continue;
      }
      ::close(dir);
      return failed(err);
    }
    if (last) {
      WalkedFile file;
      file.fd = next;
      file.folder = dir;
      file.resolved = at / part;
      return file;
    }
    move_to(next);
    at /= part;
    if (auto why = folder_on_the_way_refusal(dir, at)) {
      ::close(dir);
      return failed(EACCES, std::move(why));
    }
  }
  ::close(dir);
  return failed(EISDIR);
}

std::expected<WalkedFile, WalkFailure> open_walked(const fs::path& path, int flags, mode_t mode, bool follow_last) {
  std::error_code ec;
  const fs::path whole = fs::absolute(path, ec);
  if (ec) return std::unexpected(WalkFailure{ec, std::nullopt});
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(WalkFailure{last_error(), std::nullopt});
  auto walked = open_walked_at(root, "/", whole, flags, mode, follow_last);
  ::close(root);
  return walked;
}

std::expected<crypto::Bytes, KeyFileFailure> read_key_file(const fs::path& path, int folder, bool follow_trusted_links) {
  return read_trusted_file(path, KEY_FILE, folder, follow_trusted_links);
}

std::expected<crypto::Bytes, KeyFileFailure> read_trusted_file(const fs::path& path, const FileRule& rule, int folder,
                                                              bool follow_trusted_links) {
  const std::string shown = path.string();
  const uid_t me = ::geteuid();
  // O_NONBLOCK: a FIFO planted at the name must not hold the open up; it is refused below. The file
  // read is the one the folders that were checked hold, reached by descriptor.
  auto walked = folder == AT_FDCWD
                    ? open_walked(path, O_RDONLY | O_NONBLOCK, 0, follow_trusted_links)
                    : open_walked_at(folder, path.parent_path(), path.filename(), O_RDONLY | O_NONBLOCK, 0,
                                     follow_trusted_links);
  const int fd = walked ? walked->release() : -1;
  if (fd < 0) {
    const auto ec = walked.error().error;
    if (walked.error().refusal) return std::unexpected(KeyFileFailure{ec, untrusted(std::move(*walked.error().refusal))});
    struct stat link{};
    if (ec.value() == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return std::unexpected(KeyFileFailure{ec, untrusted(fmt::format(
          "{} {} is a symbolic link; {} is read only from a file of the engine's own, never through a "
          "link: remove the link, and if the {} it points at is this deployment's, move that file to {} "
          "(owned by uid {}, mode {:04o})",
          rule.role, shown, rule.forbidden_mode == 077 ? std::string("a key") : with_article(rule.role), rule.noun,
          shown, me, rule.forbidden_mode == 077 ? 0600 : 0644))});
    // Another user's file this user may not read is refused for whose it is, as one it could read is.
    if ((ec.value() == EACCES || ec.value() == EPERM) && ::lstat(path.c_str(), &link) == 0 && !S_ISDIR(link.st_mode))
      if (auto refused = trusted_file_refusal(path, link, rule))
        return std::unexpected(KeyFileFailure{ec, untrusted(std::move(*refused))});
    return std::unexpected(KeyFileFailure{ec, std::nullopt});
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(KeyFileFailure{ec, std::nullopt});
  }
  // A folder at the name fails as the read of one always has (EISDIR), which refuses it alike.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(KeyFileFailure{std::make_error_code(std::errc::is_a_directory), std::nullopt});
  }
  if (auto refused = trusted_file_refusal(path, st, rule)) {
    ::close(fd);
    return std::unexpected(
        KeyFileFailure{std::make_error_code(std::errc::permission_denied), untrusted(std::move(*refused))});
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto bytes = read_and_close(fd);
  if (!bytes) return std::unexpected(KeyFileFailure{bytes.error(), std::nullopt});
  return std::move(*bytes);
}

fs::path temp_path_for(const fs::path& path) {
  fs::path tmp = path;
  if (path.has_extension())
    tmp.replace_extension("tmp");
  else
    tmp += ".tmp";
  return tmp;
}

std::expected<void, WriteFailure> write_private_file(const fs::path& path, crypto::ByteView bytes,
                                                     WriteMode mode, int folder) {
  const fs::path name = name_in(path, folder);
  using Step = WriteFailure::Step;
  // Each writer fills a temporary file of its own: with one shared name, a second writer could
  // take the first one's half-written file for a crash leftover and delete it, or rename it
  // into place. A leftover of a crashed writer is never touched; its name tells what it was.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    std::array<std::uint8_t, 6> salt{};
    crypto::fill_random(salt);
    tmp = temp_path_for(name);
    tmp += "." + crypto::hex_encode(salt);
    fd = ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The key file keeps its mode's access alone, not the entries of its folder's default access list.
    if (fd >= 0 && !keep_mode_access_only(fd, false)) {
      const auto ec = last_error();
      ::close(fd);
      ::unlinkat(folder, tmp.c_str(), 0);
      return std::unexpected(WriteFailure{Step::write_temp, ec});
    }
    if (fd >= 0) break;
    if (errno == EEXIST && attempt < 8) continue;
    return std::unexpected(WriteFailure{Step::write_temp, last_error()});
  }
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    const auto ec = last_error();
    ::close(fd);
    ::unlinkat(folder, tmp.c_str(), 0);
    return std::unexpected(WriteFailure{Step::write_temp, ec});
  }
  if (::close(fd) != 0) {
    const auto ec = last_error();
    ::unlinkat(folder, tmp.c_str(), 0);
    return std::unexpected(WriteFailure{Step::write_temp, ec});
  }
  const int rc = mode == WriteMode::replace ? ::renameat(folder, tmp.c_str(), folder, name.c_str())
                                            : rename_no_replace(tmp, name, folder);
  if (rc != 0) {
    const auto ec = last_error();
    ::unlinkat(folder, tmp.c_str(), 0);
    return std::unexpected(WriteFailure{Step::rename, ec});
  }
  sync_parent_dir(path, folder);
  return {};
}

KeyringError atomic_write_error(const WriteFailure& failure) {
  const char* step = failure.step == WriteFailure::Step::write_temp ? "write temp" : "rename into place";
  return KeyringError::storage(fmt::format("{}: {}", step, failure.error.message()));
}

std::expected<void, KeyringError> write_file_atomically(const fs::path& path, crypto::ByteView bytes, int folder) {
  auto r = write_private_file(path, bytes, WriteMode::replace, folder);
  if (r) return {};
  return std::unexpected(atomic_write_error(r.error()));
}

std::expected<fs::path, std::error_code> set_damaged_file_aside(const fs::path& path, int folder) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // A long alias leaves no room for the time stamp in a name a folder can hold (255 bytes, the
  // counter's "-1000" included); the counter alone then keeps each file set aside apart.
  std::string suffix = std::string(".damaged-") + stamp;
  if (path.filename().native().size() + suffix.size() + std::string_view("-1000").size() > 255) suffix = ".damaged";
  const std::string base = path.string() + suffix;
  for (int n = 1; n <= 1000; ++n) {
    const fs::path target = n == 1 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    if (rename_no_replace(name_in(path, folder), name_in(target, folder), folder) == 0) {
      sync_parent_dir(path, folder);
      return target;
    }
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

fs::path software_blob_path(const fs::path& dir, std::string_view alias,
                            std::string_view blob_key) {
  std::string key(blob_key);
  for (char& c : key)
    if (std::string_view("/\\*:?\"<>|").find(c) != std::string_view::npos) c = '_';
  return dir / fmt::format("{}.{}.blob", alias, key);
}

fs::path tpm_blob_path(const fs::path& dir, std::string_view alias, std::string_view blob_key) {
  // Unicode letters and digits of any script count as alphanumeric; glibc's C.UTF-8 locale
  // carries those classes. Without it only ASCII ones are kept.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string key;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < blob_key.size();) {
    const std::size_t len = utf8_sequence(blob_key, i, cp);
    if (len == 0) {  // a stray byte is one character that is not alphanumeric
      key += '_';
      ++i;
      continue;
    }
    const bool keep = len == 1 ? (std::isalnum(static_cast<int>(cp)) || cp == '-')
                               : utf8 != static_cast<locale_t>(0) &&
                                     ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
    key += keep ? std::string(blob_key.substr(i, len)) : std::string("_");
    i += len;
  }
  return dir / fmt::format("{}.{}.tpmp_blob", alias, key);
}

std::vector<std::pair<fs::path, fs::path>> archive_superseded_key_files(std::string_view alias,
                                                                        const fs::path& dir,
                                                                        std::string_view backend, int folder) {
  static constexpr std::string_view SUFFIX = "superseded-pre-v8";
  std::vector<std::pair<fs::path, fs::path>> moved;
  const auto names = folder_entry_names(dir, folder);
  if (!names) return moved;
  const std::string prefix = std::string(alias) + ".";
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name) || ends_with(name, SUFFIX) || !name.starts_with(prefix)) continue;
    const bool candidate = name == prefix + "master.key" || name == prefix + "tpm_seal" ||
                           name == prefix + "tpm_softfallback" || ends_with(name, ".blob") ||
                           ends_with(name, ".tpm_blob");
    if (!candidate) continue;
    const fs::path legacy = dir / name;
    const fs::path archived = dir / fmt::format("{}.{}", name, SUFFIX);
    // An archive from an earlier run is never overwritten: the old key would be lost.
    if (rename_no_replace(name_in(legacy, folder), name_in(archived, folder), folder) != 0) {
      const std::string error = last_error().message();
      log::event(log::Level::warn, log::TARGET_STORAGE,
                 "Found a prior-install key but could not archive it (left in place).",
                 {{"alias", alias}, {"legacy", legacy.native()}, {"error", error}});
      continue;
    }
    log::event(
        log::Level::warn, log::TARGET_STORAGE,
        "KEY SUPERSEDED — a higher-tier backend minted a FRESH key for this alias; a prior-install "
        "key was found and ARCHIVED (not deleted, not silently orphaned). The fresh key is the "
        "active one. No federated/signed state references the old key (no FedIDs minted), so "
        "nothing needs re-signing; if that changes, rotation rides Vazariv supersede.",
        {{"alias", alias},
         {"backend", backend},
         {"legacy", legacy.native()},
         {"archived", archived.native()}});
    moved.emplace_back(legacy, archived);
  }
  return moved;
}

}  // namespace rodad::keyring
