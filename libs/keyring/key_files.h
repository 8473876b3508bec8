// File-level helpers shared by the keyring's signers and secure blob storages: which aliases
// may name key files, private directories and files, atomic replacement, keeping damaged key
// files aside, the blob file names, and archiving the key files of an earlier installation.
//
// Key material is never written with wider permissions than the owner's, not even for a
// moment: files are created 0600 under a temporary name of the writer's own (O_CREAT | O_EXCL,
// so nothing that already sits there, a planted link included, is written through), synced, and
// renamed into place; directories the keyring creates are 0700.
//
// Thread-safety: the functions keep no state. Writers in several threads or processes may write
// the same file at once: each has its own temporary file, a replacing write's last rename wins,
// and of two creating writes exactly one succeeds while the other sees EEXIST.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "crypto/bytes.h"
#include "keyring/keyring_error.h"

namespace rodad::keyring {

namespace fs = std::filesystem;

// An alias becomes part of file names in the data directory ("{alias}.p256.key", ...), so it
// must name a file there and nothing else: it must not be empty, hold a path separator ('/' or
// '\'), the sequence "..", or a NUL byte, nor be so long that a name the keyring makes from it
// passes the 255 bytes a file name may hold (the longest: the temporary file a key is written
// through, "{alias}.p256.tmp." and 12 hex digits). Refused with `InvalidConfig`; the engine
// reports it as a bad argument (ValueError), not as a keyring failure that a retry could mend.
inline constexpr std::size_t kMaxKeyAliasBytes = 255 - std::string_view(".p256.tmp.0123456789ab").size();
std::expected<void, KeyringError> validate_key_alias(std::string_view alias);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Creates `dir` and its missing ancestors with mode 0700 (before the umask); an existing
// directory is left as it is.
std::expected<void, std::error_code> create_private_dirs(const fs::path& dir);

// The whole content of a file. With `folder` (a held folder's descriptor), the file that folder holds
// under `path`'s last name.
std::expected<crypto::Bytes, std::error_code> read_file(const fs::path& path, int folder = AT_FDCWD);

// Sheds the access lists of what `fd` holds (its default list too, for a folder), so that its mode
// alone says who may reach it and what it holds; false with errno set where a list stays. A file
// system without access lists has nothing to shed.
bool keep_mode_access_only(int fd, bool folder);

// The name a file of `path` has where `folder` is held: its last component relative to the folder's
// descriptor, or `path` itself by name (AT_FDCWD).
fs::path name_in(const fs::path& path, int folder);

// Whether something stands at `path` (following a link), in the held `folder` where one is given.
bool exists_in(const fs::path& path, int folder);

// The names of the entries of the folder `dir`, or of the held `folder` where one is given, in
// listing order ("." and ".." left out).
std::expected<std::vector<std::string>, std::error_code> folder_entry_names(const fs::path& dir,
                                                                            int folder = AT_FDCWD);

// Another local user who can write the folder keys live in can swap, link or plant a key there
// and have the engine sign or seal as they choose. A folder is trusted only when it is a
// directory owned by the engine's user (its effective uid) that group and others cannot write.
// `role` names it in the refusal ("data folder", "keyring folder"); an empty path is the working
// folder. Refused with `InvalidConfig` naming the folder, its owner and mode, and how to mend it;
// nothing is changed, least of all the mode of a folder someone else owns. The path to it is
// held to `check_private_dir_path` as well.
std::expected<void, KeyringError> check_private_dir(const fs::path& dir, std::string_view role);

// A folder that passed check_private_dir, held by the descriptor of a walk that reached it as
// open_walked reaches a file, and examined again through that descriptor: what the engine then reads
// and writes in it by `fd` is in the folder that was checked, whatever its name, or a folder on the
// way, was made to lead to since. Refused as check_private_dir refuses, and where the walk met a link
// or folder another user controls, or the held folder is not the one examined.
struct HeldFolder {
  int fd = -1;
  fs::path path;  // as it was given, for what the engine shows
  HeldFolder() = default;
  HeldFolder(HeldFolder&& o) noexcept : fd(std::exchange(o.fd, -1)), path(std::move(o.path)) {}
  HeldFolder& operator=(HeldFolder&&) = delete;
  ~HeldFolder();
  int release() { return std::exchange(fd, -1); }
};
// With `within`, `dir` is a folder inside that held folder (`within->path` / its name), and the walk
// starts from `within`'s descriptor: the folder held is in the one held before.
std::expected<HeldFolder, KeyringError> hold_private_dir(const fs::path& dir, std::string_view role,
                                                         const HeldFolder* within = nullptr);

// A symbolic link on a path leads wherever its owner, or whoever can write the folder it sits in,
// chooses. A link is trusted only when it belongs to the engine's user or root and sits in a
// folder that they own and that group and others cannot write, or can only with the sticky bit
// (where no one else can rename or remove the link). The first link
// on `path` (relative to the working folder) that is not, the links its targets pass through
// included; none when every link is trusted. The walk ends at the first component that does
// not exist yet.
struct UntrustedLink {
  fs::path link;
  unsigned link_owner;
  fs::path folder;  // the folder the link sits in, its own links resolved
  unsigned folder_owner;
  unsigned folder_mode;
  bool last;         // the link is the last component of `path` itself
  bool owner_untrusted;   // the link belongs to another user
  bool folder_untrusted;  // the folder is another user's or others can write it
};
std::optional<UntrustedLink> untrusted_link_on_path(const fs::path& path);

// The same walk, giving where `path` leads when every link on it is trusted: absolute, its links
// resolved, "." and ".." folded, as SQLite names the file it opens for it (`path` itself when the
// working folder cannot be read).
std::expected<fs::path, UntrustedLink> resolve_through_trusted_links(const fs::path& path);

// A data or keyring folder at `dir` that need not exist yet: refused, with `InvalidConfig`
// naming what and how to mend, when `dir` is reached through an untrusted link, or when the
// folder it is (or would be made) in, or any folder above that one, can be written by others
// without the sticky bit, or belongs to another user than the engine's or root: they could rename
// it (or a folder on its way) away and put their own, or another of the engine's, in its place.
std::expected<void, KeyringError> check_private_dir_path(const fs::path& dir, std::string_view role);

// The first of `folder` (absolute, its links resolved) and the folders above it, taken by name, in
// which someone other than the engine's user or root can rename what it holds, by the data
// folder's rule: one another user owns, or that others can write without the sticky bit. A folder
// not there is passed over. For a refusal: who else writes it and the `chmod` that takes their
// write away, where its owner is right. nullopt when there is none.
struct RenamingFolder {
  fs::path folder;
  unsigned owner;
  unsigned mode;
  bool owner_trusted;     // the engine's user or root: only the write of others is wrong
  std::string others;     // who else can write it ("other users", "other members of its group (gid …)"); empty
                          // where only its owner is the cause
  std::string_view drop;  // "g-w", "o-w" or "go-w"; empty with `others`
};
std::optional<RenamingFolder> folder_others_can_rename(const fs::path& folder);

// A group whose only member is the engine's user (its private group, as Debian and Ubuntu give
// every user, with a umask of 002) is no other user: a folder that group may write is as much the
// user's own as one only the user may write. The group's members are the users whose primary group
// it is, those the group lists, and those the system's membership database gives it (each user's
// groups as a login gets them: a systemd-userdb membership record, a directory service); none may be
// another than the engine's user (by its effective uid), and there must be one: a group no file lists
// a member of may still be held by a process (a supplementary group a service manager gives, `sg`, a
// set-group-id program).
bool group_is_engine_users_own(unsigned gid);

// A fork waits for a walk of the group and user lists in progress (the walks above), so that no child
// starts with the walkers' lock held. Registered once, as the library loads, before the engine's own
// fork gate is first used: a fork's prepare handlers run in the reverse order of their registration,
// so this wait comes after the gate has let every operation inside SQLite (which may walk the lists)
// finish. A fork handler of this library whose holder may walk the lists while holding its own lock
// registers after calling this, so that a fork takes its lock before the walkers'.
void register_list_walk_fork_handler();

// The same for any user: `uid` is the one member of group `gid`.
bool group_is_users_own(unsigned gid, unsigned uid);

// Whether `uid` is a member of group `gid`: it is that user's primary group, the group lists them, or the
// system's membership database gives it to them.
bool user_in_group(unsigned uid, unsigned gid);

// Whether someone other than the engine's user can write what `st` (of `path`) describes: others by
// its mode, or the members of its group by the group bits where that group is not the engine's
// user's own, or the users and groups its access list names. The one rule for every folder and file
// the engine trusts.
bool others_can_write(const fs::path& path, const struct stat& st);

// Whether someone other than the engine's user or root can rename what the folder `st` (of `path`)
// holds: another user owns it, or others can write it (others_can_write) without the sticky bit.
bool others_can_rename_in(const fs::path& path, const struct stat& st);

// Whether the access list of `path` lets users or groups other than the engine's user write it: a
// named entry that may write, where the mask lets it, naming another user or a group that is not the
// user's own (an entry that may only read or search writes nothing, and one naming this user is this
// user). The mode's group bits are then the list's mask, the most any named entry may do, not what
// its group may do. An access list that cannot be read is taken to name others.
bool access_list_names_others(const fs::path& path);

// The same for any access at all: whether a named entry of another user, or of a group not the engine's
// user's own, may read, write or run `path` (a file made in a folder whose default list names them).
bool access_list_lets_others_in(const fs::path& path);

// The same for the default access list of the folder `folder`: whether a file made in it takes an entry
// that lets another user, or a group not the engine's user's own, reach it.
bool default_access_list_lets_others_in(const fs::path& folder);

// Who those others are, for a refusal ("other users", "other members of its group (gid 5)", "the users
// and groups its access list names"), and the chmod that takes their write away ("o-w", "g-w",
// "go-w"); nullopt when no one else can write it.
struct OtherWriters {
  std::string who;
  std::string_view chmod;
};
std::optional<OtherWriters> other_writers(const fs::path& path, const struct stat& st);

// Why `subject` ("data folder /x", "seed file /x/s") in `folder` (an existing folder, its links
// resolved) is not where it is safe: every folder from `folder` up to the root that another user
// owns, or that others can write without the sticky bit, named with its owner and mode, who can
// write it, and how each is mended; `threat` says what they could do ("put a seed of their own in its
// place") and `otherwise` the way out when the folders are not the deployment's. nullopt when there
// is none.
std::optional<std::string> open_folders_refusal(const fs::path& folder, std::string_view subject,
                                                std::string_view threat, std::string_view otherwise);

// `folder` and every folder above it up to the root, nearest first, each with what one `stat` of it
// gave then (nothing where it is not there): a caller that judges several of them judges what one
// look saw, not a second look at another moment.
struct FolderSeen {
  fs::path path;
  std::optional<struct stat> st;
};
std::vector<FolderSeen> folders_up_from(fs::path folder);
// `open_folders_refusal` over folders already looked at.
std::optional<std::string> open_folders_refusal(const std::vector<FolderSeen>& seen, std::string_view subject,
                                                std::string_view threat, std::string_view otherwise);

// How to take away a file the engine refuses at `path` (`st` describes the file itself): `verb`
// ("remove it", "move it aside") where the engine's user can, else who can, since in a sticky folder
// only the file's owner, the folder's owner and root may rename or remove it.
std::string removal(const fs::path& path, const struct stat& st, std::string_view verb);

// What a file the engine trusts by a path from its configuration must be, and how a refusal names
// it. Every such file is a regular file of one link, reached without a symbolic link; the rule
// adds who may own it and which mode bits it must not have.
struct FileRule {
  std::string_view role;        // names the file in a refusal: "key file", "accord genesis file"
  std::string_view noun;        // what another user would put in its place: "seed", "genesis"
  std::string_view holds;       // what it is when it is this deployment's: "holds this deployment's key"
  bool root_may_own = false;    // a file of root's is as trusted as the engine's user's own
  unsigned forbidden_mode = 0;  // mode bits it must not have: 077 for a secret, 022 for a public file
};
inline constexpr FileRule KEY_FILE{"key file", "key", "holds this deployment's key", false, 077};
inline constexpr FileRule SEED_FILE{"seed file", "seed", "holds this deployment's seed", false, 077};

// A seed file a caller names (`local_key_path`, `local_pqc_key_path`) decides identity as the data
// folder's keys do, so its path is held to the data folder's rule: no link on the way that another
// user owns or that sits in a folder others can write, and folders to hold it, up to the root,
// that only the engine's user or root can write (or that have the sticky bit). The engine's own links are
// followed, as a container's mounted secrets are laid out. `InvalidConfig` naming the link or folder
// where the path breaks the rule. This examines the path by name, for a refusal that names every
// fault at once; the file itself is then opened by `path`, with `read_key_file` following trusted
// links, whose walk holds every step to the same rule through descriptors, so a name changed after
// this look leads nowhere else. Every other file the engine reads or writes by a path from its
// environment (a genesis file, a log) is held to the same rule, named by its own `rule`.
std::expected<void, KeyringError> trusted_seed_path(const fs::path& path, const FileRule& rule = SEED_FILE);

// Why `st`, what an open of `path` without following a link got, is not a file the engine may
// trust under `rule`, naming the file, its owner, mode and links and how to mend it; nullopt when
// it may. A FIFO, socket or device is refused whatever its owner.
std::optional<std::string> trusted_file_refusal(const fs::path& path, const struct stat& st, const FileRule& rule);

// A file opened as the kernel would resolve `path` (made absolute), but one component at a time from
// the descriptor of the folder above: a link is followed only where it is the engine's user's or
// root's (in a folder the walk has already taken), and every folder on the way must be one in which
// no one but that user or root can rename what it holds (others_can_rename_in), examined through its
// descriptor as it is reached. What is opened is what those folders hold then, whatever a name on the
// way was made to lead to after an earlier look at it. The file is opened with `flags` (and
// O_NOFOLLOW, O_CLOEXEC) and `mode`; a link at its own name is followed only with `follow_last` (and
// only where it is trusted), and fails otherwise with ELOOP and no refusal, for the caller's own text.
struct WalkedFile {
  int fd = -1;        // the file
  int folder = -1;    // the folder that holds it (O_PATH)
  fs::path resolved;  // where the walk led
  WalkedFile() = default;
  WalkedFile(WalkedFile&& o) noexcept
      : fd(std::exchange(o.fd, -1)), folder(std::exchange(o.folder, -1)), resolved(std::move(o.resolved)) {}
  WalkedFile& operator=(WalkedFile&&) = delete;
  ~WalkedFile();
  int release() { return std::exchange(fd, -1); }
};
struct WalkFailure {
  std::error_code error;
  std::optional<std::string> refusal;  // a link or folder on the way the walk refused, named
};
std::expected<WalkedFile, WalkFailure> open_walked(const fs::path& path, int flags, mode_t mode = 0,
                                                   bool follow_last = false);
// The same for `path` relative to the folder `folder` (a descriptor; shown as `folder_path`).
std::expected<WalkedFile, WalkFailure> open_walked_at(int folder, const fs::path& folder_path, const fs::path& path,
                                                      int flags, mode_t mode = 0, bool follow_last = false);

struct KeyFileFailure {
  std::error_code io;                   // the read failed (no_such_file_or_directory: no file)
  std::optional<KeyringError> refusal;  // the file is there but not one the engine may trust
};

// The whole content of a file that holds a key or decides identity. It is opened without
// following a link (O_NOFOLLOW) and read only when it is a regular file owned by the engine's
// user, with one link and no group or other access, as every file the engine writes is.
// Otherwise the `InvalidConfig` refusal names the file, its owner, mode and links, and how to mend;
// a directory at the name fails as a read (is_a_directory), as it always did.
// With `folder` (a descriptor of a held folder, `path.parent_path()` as it was examined) the file is
// the one that folder holds under `path`'s last name, whatever that name leads to now. With
// `follow_trusted_links` (a path from the configuration, checked with `trusted_seed_path`), a link
// at the last name is followed where `open_walked` trusts it, and the refusal names `path` as given.
std::expected<crypto::Bytes, KeyFileFailure> read_key_file(const fs::path& path, int folder = AT_FDCWD,
                                                           bool follow_trusted_links = false);

// The same read under another rule: a file that holds no secret (a genesis file) may be readable by
// all and, where the rule says so, root's.
std::expected<crypto::Bytes, KeyFileFailure> read_trusted_file(const fs::path& path, const FileRule& rule,
                                                              int folder = AT_FDCWD, bool follow_trusted_links = false);

// `path` with its extension replaced by "tmp", or ".tmp" appended when it has none: the stem
// of every temporary file of `path` (a writer adds a random suffix of its own).
fs::path temp_path_for(const fs::path& path);

enum class WriteMode {
  replace,      // the new content replaces whatever is at the path
  create_only,  // fails with EEXIST (step rename) when a file appeared at the path meanwhile
};

struct WriteFailure {
  enum class Step { write_temp, rename } step;
  std::error_code error;
};

// Writes `bytes` to a temporary file of this call's own beside `path` (created 0600), syncs it,
// renames it onto `path` and syncs the directory. On failure the temporary file is removed. With
// `folder` (a held folder's descriptor) every step is taken in that folder, under `path`'s last name.
std::expected<void, WriteFailure> write_private_file(const fs::path& path, crypto::ByteView bytes,
                                                     WriteMode mode, int folder = AT_FDCWD);

// A failed write as the keyring reports it: `StorageError` "write temp: {}" or "rename into
// place: {}" with the system error text.
KeyringError atomic_write_error(const WriteFailure& failure);

// The atomic replacement used for every file of the TPM path and the secrets master-key store,
// in the held `folder` where given: `StorageError` "write temp: {}" or "rename into place: {}"
// with the system error text.
std::expected<void, KeyringError> write_file_atomically(const fs::path& path, crypto::ByteView bytes,
                                                        int folder = AT_FDCWD);

// Moves a key file that cannot be used out of the way, so that a new key can take its name
// without destroying the old bytes: renamed to "{name}.damaged-{UTC time}" (with "-{n}" added
// if that exists). Returns the new path. With `folder`, the rename is made in that held folder.
std::expected<fs::path, std::error_code> set_damaged_file_aside(const fs::path& path, int folder = AT_FDCWD);

// Blob file names: "{alias}.{key}.blob" with / \ * : ? " < > | in the key replaced by '_';
// "{alias}.{key}.tpmp_blob" keeping only alphanumeric characters (any script) and '-', every
// other character becoming '_'.
fs::path software_blob_path(const fs::path& dir, std::string_view alias, std::string_view blob_key);
fs::path tpm_blob_path(const fs::path& dir, std::string_view alias, std::string_view blob_key);

// Moves the key files an earlier installation left for `alias` ("{alias}.master.key",
// ".tpm_seal", ".tpm_softfallback", and "{alias}.*.blob" / ".tpm_blob") to
// "{name}.superseded-pre-v8" after a stronger back-end minted a fresh key. Logs each move at
// WARN; never fails. Returns the (earlier, archived) pairs in directory-listing order.
// With `folder` (`dir` held by its descriptor), the files are listed and moved in that folder.
std::vector<std::pair<fs::path, fs::path>> archive_superseded_key_files(std::string_view alias,
                                                                        const fs::path& dir,
                                                                        std::string_view backend,
                                                                        int folder = AT_FDCWD);

}  // namespace rodad::keyring
