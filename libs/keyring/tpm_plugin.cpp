#include "keyring/tpm_plugin.h"
#include "logging/environment.h"
#include "keyring/key_files.h"
#include "keyring/log.h"
#include "crypto/encoding.h"
#include "crypto/random.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace rodad::keyring {
namespace {

namespace fs = std::filesystem;

KeyringError not_supported(std::string d) { return {KeyringErrorKind::NotSupported, std::move(d)}; }
KeyringError hardware_error(std::string d) { return {KeyringErrorKind::HardwareError, std::move(d)}; }

KeyringError no_signer_path() { return not_supported("nuvra-tpm-plugin has no signer path (ABI v1)"); }
KeyringError no_quote_path() { return not_supported("nuvra-tpm-plugin has no quote path (ABI < v3)"); }

std::string dl_error() {
  const char* e = ::dlerror();
  return e ? e : "unknown loader error";
}

// Why the plugin file itself, or a library it loads from beside it (`library`), could be changed by
// someone other than root or this user: its owner, or those the one write rule of the engine's files
// counts (a private group of this user's is this user).
// `loaded` says how the plugin loads a library ("from beside it"); empty for the plugin itself.
std::optional<std::string> untrusted_plugin_file(const fs::path& p, const fs::path& opened, const struct stat& st,
                                                 std::string_view loaded = {}) {
  const bool library = !loaded.empty();
  const uid_t me = ::geteuid();
  const auto writers = other_writers(opened, st);
  const std::string subject = library ? fmt::format("the library {}, which the plugin loads {},", p.string(), loaded)
                                      : fmt::format("the plugin {}", p.string());
  const std::string_view kind = library ? "library" : "plugin";
  if (st.st_uid != 0 && st.st_uid != me)
    return fmt::format(
        "{} is owned by uid {} with mode {:04o}, neither root nor this process's user (uid {}), so that "
        "user can put code of their choosing in it: if it is this deployment's {}, run `chown {} {}`{}; "
        "otherwise name a plugin of root's or this user's",
        subject, st.st_uid, st.st_mode & 07777, me, kind, me, p.string(),
        writers ? fmt::format(" and `chmod {} {}`", writers->chmod, p.string()) : "");
  if (writers)
    return fmt::format(
        "{} is owned by uid {} with mode {:04o}, which {} can write, so they can put code of their "
        "choosing in it: if it is this deployment's {}, run `chmod {} {}`; otherwise name a plugin of root's or "
        "this user's",
        subject, st.st_uid, st.st_mode & 07777, writers->who, kind, writers->chmod, p.string());
  return std::nullopt;
}

// Why a plugin path is not loaded: a plugin that is not there, or one the checks refuse.
struct PathFailure {
  std::string why;
  bool refused;  // the checks refused it (not a missing file): the operator is told at WARN
};

std::unexpected<PathFailure> refused(std::string why) { return std::unexpected(PathFailure{std::move(why), true}); }

// A plugin file opened, and checked through that descriptor: what the loader maps is this very file,
// whatever its name was made to lead to after the check.
struct CheckedPlugin {
  int fd = -1;
  int folder = -1;  // the folder it was opened in, by descriptor (O_PATH)
  fs::path folder_path;
  CheckedPlugin() = default;
  explicit CheckedPlugin(int f) : fd(f) {}
  CheckedPlugin(CheckedPlugin&& o) noexcept
      : fd(std::exchange(o.fd, -1)), folder(std::exchange(o.folder, -1)), folder_path(std::move(o.folder_path)) {}
  CheckedPlugin& operator=(CheckedPlugin&&) = delete;
  ~CheckedPlugin() {
    if (fd >= 0) ::close(fd);
    if (folder >= 0) ::close(folder);
  }
  std::string loader_path() const { return fmt::format("/proc/self/fd/{}", fd); }
};

// The libraries an ELF file of this process's class has the loader map (DT_NEEDED, and the filtees
// of a filter library, DT_AUXILIARY and DT_FILTER, which the loader maps with its dependencies and
// looks for as it looks for them) and the folders it has them looked for in first (DT_RUNPATH, else
// DT_RPATH), read from its descriptor; nullopt for anything else.
struct DynamicNeeds {
  std::vector<std::string> needed;  // DT_NEEDED, then DT_AUXILIARY and DT_FILTER: every name the loader maps
  std::vector<std::string_view> tags;  // what names each of them: "NEEDED", "AUXILIARY", "FILTER"
  std::string search;
  bool runpath = false;  // `search` is DT_RUNPATH's (else DT_RPATH's, or none)
};

std::optional<DynamicNeeds> dynamic_needs(int fd) {
  ElfW(Ehdr) eh{};
  if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) || eh.e_phentsize != sizeof(ElfW(Phdr)) ||
      eh.e_phnum == 0 || eh.e_phnum > 512)
    return std::nullopt;
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  const auto ph_bytes = static_cast<ssize_t>(ph.size() * sizeof(ElfW(Phdr)));
  if (::pread(fd, ph.data(), static_cast<std::size_t>(ph_bytes), static_cast<off_t>(eh.e_phoff)) != ph_bytes)
    return std::nullopt;
  const auto file_offset = [&](ElfW(Addr) vaddr) -> std::optional<off_t> {
    for (const auto& p : ph)
      if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr < p.p_vaddr + p.p_filesz)
        return static_cast<off_t>(vaddr - p.p_vaddr + p.p_offset);
    return std::nullopt;
  };
  for (const auto& p : ph) {
    if (p.p_type != PT_DYNAMIC || p.p_filesz > (1u << 20)) continue;
    std::vector<ElfW(Dyn)> dyn(p.p_filesz / sizeof(ElfW(Dyn)));
    const auto dyn_bytes = static_cast<ssize_t>(dyn.size() * sizeof(ElfW(Dyn)));
    if (::pread(fd, dyn.data(), static_cast<std::size_t>(dyn_bytes), static_cast<off_t>(p.p_offset)) != dyn_bytes)
      return std::nullopt;
    ElfW(Addr) strtab = 0;
    std::size_t strsz = 0;
    std::vector<std::pair<std::size_t, std::string_view>> needed, filtees;
    std::optional<std::size_t> runpath, rpath;
    for (const auto& d : dyn) {
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
      if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
      if (d.d_tag == DT_NEEDED) needed.emplace_back(d.d_un.d_val, "NEEDED");
      if (d.d_tag == DT_AUXILIARY) filtees.emplace_back(d.d_un.d_val, "AUXILIARY");
      if (d.d_tag == DT_FILTER) filtees.emplace_back(d.d_un.d_val, "FILTER");
      if (d.d_tag == DT_RUNPATH) runpath = d.d_un.d_val;
      if (d.d_tag == DT_RPATH) rpath = d.d_un.d_val;
    }
    const auto at = file_offset(strtab);
    if (!at || strsz == 0 || strsz > (1u << 20)) return std::nullopt;
    std::string strings(strsz, '\0');
    if (::pread(fd, strings.data(), strsz, *at) != static_cast<ssize_t>(strsz)) return std::nullopt;
    const auto string_at = [&](std::size_t off) {
      return off < strings.size() ? std::string(strings.c_str() + off) : std::string();
    };
    DynamicNeeds needs;
    needed.insert(needed.end(), filtees.begin(), filtees.end());
    for (const auto& [off, tag] : needed) {
      needs.needed.push_back(string_at(off));
      needs.tags.push_back(tag);
    }
    if (runpath) needs.search = string_at(*runpath);
    else if (rpath) needs.search = string_at(*rpath);
    needs.runpath = runpath.has_value();
    return needs;
  }
  return DynamicNeeds{};
}

// A library the plugin finds beside it through `$ORIGIN` (or a folder relative to it) cannot be left to
// the loader as it stands: loaded from its descriptor, the plugin's `$ORIGIN` would be /proc/self/fd, and
// a loader given the plugin's folder by name would look its names up again after the check. Nor can such a
// library be loaded first from its own descriptor: the loader matches the names a plugin asks for only
// against the SONAMEs and the names of the libraries already loaded, so one without a SONAME would not be
// found. Instead every such library is opened from the folder the plugin was opened in, by a walk from
// that folder's descriptor, and checked as the plugin is (its own such libraries likewise); then a folder
// of the engine's own is made for the load (0700, this user's, in a folder where no one else can rename
// it: see `load_folder`), holding, at the places the plugin's `$ORIGIN` entries name relative to it, links
// to /proc/self/fd/N of each descriptor checked. The plugin is loaded through its link there: its
// `$ORIGIN` is that folder, every library the loader finds there is a file that was checked, and a name
// it finds nowhere there goes to its own search, as it would have from the plugin's folder.
struct OriginLibrary {
  WalkedFile file;
  fs::path place;  // where the loader looks for it, relative to the plugin's origin (may climb above it)
};

std::size_t climb_of(const fs::path& rel) {
  std::size_t n = 0;
  for (const auto& part : rel) {
    if (part != "..") break;
    ++n;
  }
  return n;
}

// The folders one file names for the libraries it or, by an old-style RPATH, the libraries it loads look
// for: its entries, and where `$ORIGIN` in them is, as a descriptor of the folder it was opened in (for
// the walk) and as a place in the load folder. `mirrored`: the loader sees that origin in the load folder
// (the plugin, and libraries found through its `$ORIGIN` entries); otherwise it is the file's own folder,
// as for a library the loader finds by name in a folder the plugin names absolutely.
struct SearchScope {
  std::string_view search;
  int folder;
  const fs::path* folder_path;
  fs::path origin;
  bool mirrored;
  std::string whose;  // names the file in a refusal: "the plugin's", "the library /x/libq.so's"
  std::string_view tag;  // "RUNPATH" or "RPATH"
};

// What the loader puts for `$LIB`: the folder of the C library below the root, without a leading "usr/"
// (lib/x86_64-linux-gnu on Debian and Ubuntu, lib64 on Fedora, lib on Arch).
std::string loader_lib_token() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::getpid), &info) == 0 || info.dli_fname == nullptr) return "lib";
  std::string folder = fs::path(info.dli_fname).parent_path().relative_path().string();
  if (folder.starts_with("usr/")) folder.erase(0, 4);
  return folder.empty() ? "lib" : folder;
}

// `entry` with the loader's substitutions made: `$ORIGIN` becomes `origin`, `$LIB` and `$PLATFORM` what
// the loader puts for them; a `$` the loader knows no name for stays, as it does for the loader. With
// `origin_lead`, set when the entry starts with `$ORIGIN` followed by a slash or nothing, that origin is
// left out of the result, which is then the rest (relative to it, starting with a slash or empty).
std::string expand_entry(std::string_view entry, std::string_view origin, bool* origin_lead) {
  static const std::string lib = loader_lib_token();
  const char* platform_value = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
  const std::string platform = platform_value ? platform_value : "";
  std::string out;
  *origin_lead = false;
  for (std::size_t i = 0; i < entry.size();) {
    if (entry[i] != '$') {
      out += entry[i++];
      continue;
    }
    std::string_view name;
    std::size_t next = i + 1;
    if (next < entry.size() && entry[next] == '{') {
      const auto close = entry.find('}', next);
      if (close != std::string_view::npos) {
        name = entry.substr(next + 1, close - next - 1);
        next = close + 1;
      }
    } else {
      std::size_t end = next;
      while (end < entry.size() && (std::isalnum(static_cast<unsigned char>(entry[end])) || entry[end] == '_')) ++end;
      name = entry.substr(next, end - next);
      // The loader takes a bare name only where a slash or the end follows it.
      if (end < entry.size() && entry[end] != '/') name = {};
      next = end;
    }
    if (name == "ORIGIN") {
      if (i == 0 && (next == entry.size() || entry[next] == '/')) *origin_lead = true;
      else out += origin;
    } else if (name == "LIB") {
      out += lib;
    } else if (name == "PLATFORM") {
      out += platform;
    } else {
      out += entry[i++];
      continue;
    }
    i = next;
  }
  return out;
}

// The folders below a search folder `at` that the loader looks for a name in before `at` itself: those of
// glibc-hwcaps, and the older ones made of "tls" and the platform's name. The folder itself comes last.
std::vector<fs::path> searched_within(const fs::path& at) {
  std::vector<fs::path> within;
  std::error_code ec;
  for (fs::directory_iterator it(at / "glibc-hwcaps", ec), end; !ec && it != end; it.increment(ec))
    within.push_back(fs::path("glibc-hwcaps") / it->path().filename());
  const char* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
  if (platform != nullptr && *platform != '\0' && std::strchr(platform, '/') == nullptr) {
    const fs::path p(platform);
    for (const fs::path& sub : {fs::path("tls") / p / p, fs::path("tls") / p, fs::path("tls"), p / p, p})
      within.push_back(sub);
  } else {
    within.push_back("tls");
  }
  within.push_back(".");
  return within;
}

// The entries of a search path, as the loader splits it: at every colon, an empty one kept.
std::vector<std::string> search_entries(std::string_view all) {
  std::vector<std::string> entries;
  for (std::size_t pos = 0; pos <= all.size();) {
    const auto colon = all.find(':', pos);
    entries.emplace_back(all.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    pos = colon == std::string_view::npos ? all.size() + 1 : colon + 1;
  }
  return entries;
}

// Why the search path `all` of `scope` may not be searched: an empty entry, which the loader takes for
// the folder the engine is started in. `under` says under what name a library put there is found, and
// `mend` how to do without the entry.
std::string empty_entry_refusal(const SearchScope& scope, std::string_view all, std::string_view under,
                                std::string_view mend) {
  return fmt::format(
      "{} holds {}an empty entry, which the loader takes for whatever folder the engine is started in, so whoever "
      "can write there can put a library of their own in it{}: {}",
      all.empty() ? fmt::format("{} {}", scope.whose, scope.tag) : fmt::format("{} {} {}", scope.whose, scope.tag, all),
      all.empty() ? "only " : "", under, mend);
}

// Why a folder that `scope` has the loader look for libraries in, named absolutely (`folder`, expanded from
// `entry`), is not one the engine may let it search: another user's, one others can write (a sticky one
// too, where anyone may add a file under a name the plugin needs), or one in folders they can rename in.
// `what` is what is looked for: "a library" of the plugin's, or "the plugin" itself.
std::optional<std::string> search_folder_refusal(const SearchScope& scope, std::string_view entry,
                                                 const fs::path& given, std::string_view what = "a library") {
  // Judged where the loader's opens lead: through the links on the way, and a ".." after a link from
  // where that link goes, not from the name before it. A link that another user owns, or that sits
  // in a folder they can write, could lead it anywhere later.
  auto reached = resolve_through_trusted_links(given);
  if (!reached) {
    const UntrustedLink& link = reached.error();
    return fmt::format(
        "{} {} {} entry {} has the loader look for goes through the symbolic link {}{} in the folder {} (owned by uid "
        "{}, mode {:04o}){}, so another user could point it at a folder of their choosing: name the folder itself, "
        "kept where only this user (uid {}) or root can write",
        what, scope.whose, scope.tag, entry, link.link.string(),
        link.owner_untrusted ? fmt::format(" owned by uid {}", link.link_owner) : "", link.folder.string(),
        link.folder_owner, link.folder_mode, link.folder_untrusted ? ", which another user can write" : "",
        ::geteuid());
  }
  const fs::path folder = std::move(*reached);
  // Named as the entry names it where no link leads elsewhere.
  const auto plain = [](const fs::path& p) {
    const fs::path n = p.lexically_normal();
    return n.has_filename() || n == n.root_path() ? n : n.parent_path();
  };
  const std::string shown = plain(folder) == plain(given) ? given.lexically_normal().string() : folder.string();
  const std::string subject = entry == shown
                                  ? fmt::format("{} {} {} entry {} has the loader look for", what, scope.whose,
                                                scope.tag, entry)
                                  : fmt::format("{} {} {} entry {} has the loader look for in {}", what, scope.whose,
                                                scope.tag, entry, shown);
  const std::string otherwise =
      what == "the plugin"
          ? fmt::format("name the plugin by its absolute path in NUVRA_TPM_PLUGIN, kept in a folder that only this "
                        "user (uid {}) or root can write",
                        ::geteuid())
          : fmt::format("keep the plugin's libraries beside it (`$ORIGIN`) or in folders that only this user (uid {}) "
                        "or root can write",
                        ::geteuid());
  // One look at the folder and each one above it, which every judgment below takes: a folder made, or
  // swapped, between two looks is never judged by one look and trusted by the other.
  const auto seen = folders_up_from(folder);
  if (auto why = open_folders_refusal(seen, subject, "put a library of their own there", otherwise)) return why;
  if (!seen.front().st) {
    // A folder that is not there yet is whoever's can make it first: the loader looks for it at
    // every load, so one made after this check, in a folder others can write (a sticky /tmp too),
    // or in another user's, would be searched with its libraries.
    const auto nearest = std::find_if(seen.begin(), seen.end(), [](const FolderSeen& f) { return f.st.has_value(); });
    if (nearest == seen.end()) return std::nullopt;
    const struct stat& st = *nearest->st;
    const auto writers = other_writers(nearest->path, st);
    const bool owner_trusted = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (!writers && owner_trusted) return std::nullopt;
    return fmt::format(
        "{} does not exist, and the nearest folder above it that does, {}, owned by uid {} with mode {:04o}, is one "
        "{} can write, so they can make it and put a library of their own there: if it is to be searched, make it "
        "yourself (`mkdir -p {}`), or take that entry out; otherwise {}",
        subject, nearest->path.string(), st.st_uid, st.st_mode & 07777,
        writers ? writers->who : fmt::format("its owner (uid {})", st.st_uid), folder.string(), otherwise);
  }
  const struct stat& st = *seen.front().st;
  if ((st.st_mode & S_ISVTX) == 0) return std::nullopt;
  const auto writers = other_writers(folder, st);
  if (!writers) return std::nullopt;
  return fmt::format(
      "{} is in the folder {}, owned by uid {} with mode {:04o}, which {} can write, so they can put a library of "
      "their own there under {}: if that folder is this deployment's own, run `chmod {} {}`; otherwise {}",
      subject, folder.string(), st.st_uid, st.st_mode & 07777, writers->who,
      what == "the plugin" ? "the plugin's name" : "a name the plugin looks for", writers->chmod, folder.string(),
      otherwise);
}

// A folder of the system's own search, which the loader looks in last: /lib and /usr/lib, and
// the folder of the C library's class below the root and below /usr (lib/x86_64-linux-gnu, lib64).
bool system_folder(std::string_view folder) {
  static const std::string lib = loader_lib_token();
  return folder == "/lib" || folder == "/usr/lib" || folder == "/" + lib || folder == "/usr/" + lib;
}

// The folders this process's loader searches for a library not loaded yet, as the loader itself
// says (dlinfo), since what it holds is not what the environment shows: its library path is read
// once at start, from LD_LIBRARY_PATH or from `--library-path` when the program was started through
// it, with `$ORIGIN` and the other names put, and a process's title may be written over the
// environment's first copy since. `library_path` is the folders it searches before the system's
// (the program's own RPATH, where it has one, among them), an entry it takes for the folder it was
// started in left empty, as an empty entry names it; `system` the system's, last; `whose`, what
// gave `library_path`. `searched`: the loader has a library path at all, since one made only of the
// folder it was started in ("." or an empty entry) joins to an empty text.
struct LoaderSearch {
  std::string library_path;
  bool searched = false;
  std::string system;
  std::string whose = "the loader's";
  std::string_view tag = "library path";
};

const LoaderSearch& loader_search(const fs::path** program) {
  static const fs::path exe = [] {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
  }();
  static const LoaderSearch search = [] {
    LoaderSearch out;
    void* self = ::dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) return out;
    Dl_serinfo size{};
    std::vector<std::string> folders;
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
      std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
      auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
      *info = size;
      if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0)
        for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
    }
    // The program's own RUNPATH, which the loader searches for the program's libraries alone, comes
    // between the library path and the system's folders.
    std::vector<std::string> program_runpath;
    if (link_map* program = nullptr; ::dlinfo(self, RTLD_DI_LINKMAP, &program) == 0 && program != nullptr) {
      const char* strings = nullptr;
      std::optional<ElfW(Xword)> runpath;
      for (const ElfW(Dyn)* d = program->l_ld; d != nullptr && d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
        if (d->d_tag == DT_RUNPATH) runpath = d->d_un.d_val;
      }
      if (strings != nullptr && runpath) {
        const std::string all = strings + *runpath;
        for (std::size_t pos = 0; pos <= all.size();) {
          const auto colon = all.find(':', pos);
          bool lead = false;
          std::string entry = expand_entry(all.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos),
                                           exe.string(), &lead);
          if (lead) entry = exe.string() + entry;
          pos = colon == std::string::npos ? all.size() + 1 : colon + 1;
          while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
          program_runpath.push_back(entry);
        }
      }
    }
    ::dlclose(self);
    std::size_t own = folders.size();
    while (own > 0 && system_folder(folders[own - 1])) --own;
    const std::size_t system_from = own;
    while (own > 0 && std::find(program_runpath.begin(), program_runpath.end(), folders[own - 1]) != program_runpath.end())
      --own;
    const auto joined = [&](std::size_t from, std::size_t to) {
      std::string text;
      for (std::size_t i = from; i < to; ++i) {
        if (i > from) text += ':';
        if (folders[i] != "." && folders[i] != "./") text += folders[i];
      }
      return text;
    };
    out.library_path = joined(0, own);
    out.searched = own > 0;
    out.system = joined(system_from, folders.size());
    // Named as the environment's where it is what the environment holds.
    environment::Hold hold;
    if (const char* value = ::secure_getenv("LD_LIBRARY_PATH"); value != nullptr && out.searched) {
      std::string given(value);
      std::replace(given.begin(), given.end(), ';', ':');
      // Written as the loader's entries are above: the folder it was started in as an empty entry.
      std::string entries;
      for (std::size_t pos = 0, n = 0; pos <= given.size(); ++n) {
        const auto colon = given.find(':', pos);
        const std::string entry = given.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        pos = colon == std::string::npos ? given.size() + 1 : colon + 1;
        if (n > 0) entries += ':';
        if (entry != "." && entry != "./") entries += entry;
      }
      if (entries == out.library_path) {
        out.whose = "the environment's";
        out.tag = "LD_LIBRARY_PATH";
      }
    }
    return out;
  }();
  *program = &exe;
  return search;
}

// The names under which the loader takes a library to be loaded already in the process's own
// namespace, read from its link maps: each library's SONAME and the name it was mapped under. Asking
// the loader instead (a `dlopen` that loads nothing) would have it search its library path for the
// name, opening whatever another user put there (a FIFO that never answers, or a link to a library
// already loaded, which it then takes for the one asked for) before any folder on the way is checked.
// A name the loader also matches but the maps do not show (a library without a SONAME loaded by a
// bare name) is looked for as one not loaded: its folders are checked all the same.
std::vector<std::string> names_loaded() {
  std::vector<std::string> names;
  link_map* first = nullptr;
  if (void* self = ::dlopen(nullptr, RTLD_LAZY); self != nullptr) {
    if (::dlinfo(self, RTLD_DI_LINKMAP, &first) != 0) first = nullptr;
    ::dlclose(self);
  }
  if (first == nullptr) return names;
  struct Walk {
    link_map* first;
    std::vector<std::string>* names;
  } walk{first, &names};
  // Walked while dl_iterate_phdr holds the lock the loader takes to change the maps, so no library
  // loaded or unloaded meanwhile by another thread leaves the walk on a freed entry.
  ::dl_iterate_phdr(
      [](dl_phdr_info*, std::size_t, void* data) {
        auto* w = static_cast<Walk*>(data);
        for (const link_map* l = w->first; l != nullptr; l = l->l_next) {
          if (l->l_name != nullptr && l->l_name[0] != '\0') w->names->emplace_back(l->l_name);
          ElfW(Addr) strings = 0;
          std::optional<ElfW(Xword)> soname;
          for (const ElfW(Dyn)* d = l->l_ld; d != nullptr && d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_STRTAB) strings = d->d_un.d_ptr;
            if (d->d_tag == DT_SONAME) soname = d->d_un.d_val;
          }
          // The loader moves the addresses of a dynamic section it may write by the library's base, but
          // not those of one it may not (the kernel's vDSO's): those are still relative to the base.
          if (strings != 0 && strings < l->l_addr) strings += l->l_addr;
          if (strings != 0 && soname) w->names->emplace_back(reinterpret_cast<const char*>(strings) + *soname);
        }
        return 1;  // the whole namespace is walked at the first call
      },
      &walk);
  return names;
}

// The files the loader's cache (/etc/ld.so.cache, which ldconfig writes) gives for `name`: the loader
// takes a library not found along the search paths from there before the system's folders.
std::vector<fs::path> cached_libraries(const std::string& name) {
  static const std::string cache = [] {
    std::string all;
    const int fd = ::open("/etc/ld.so.cache", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && all.size() < (64u << 20);)
      all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return all;
  }();
  constexpr std::string_view kMagic = "glibc-ld.so.cache1.1";
  std::vector<fs::path> out;
  const auto base = cache.find(kMagic);
  constexpr std::size_t kHeader = 48, kEntry = 24;
  if (base == std::string::npos || cache.size() < base + kHeader) return out;
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, cache.data() + at, sizeof v);
    return v;
  };
  const std::uint32_t count = u32(base + 20);
  const auto text_at = [&](std::uint32_t off) -> std::string_view {
    if (base + off >= cache.size()) return {};
    const char* at = cache.data() + base + off;
    return std::string_view(at, ::strnlen(at, cache.size() - base - off));
  };
  for (std::uint32_t i = 0; i < count && base + kHeader + (i + 1) * kEntry <= cache.size(); ++i) {
    const std::size_t entry = base + kHeader + i * kEntry;
    if (text_at(u32(entry + 4)) != name) continue;
    const std::string_view value = text_at(u32(entry + 8));
    if (value.starts_with("/")) out.emplace_back(value);
  }
  return out;
}

// The libraries the file `fd` (in `folder`) has the loader find through its search entries, opened,
// checked and, where the loader sees its origin in the load folder, added to `out` with their places
// relative to `origin` there; `climb` grows to the most any entry climbs above the plugin's origin, so
// that the load folder can be deep enough for none of them to leave it. A file without a RUNPATH looks
// for its libraries, after its own RPATH, in the RPATHs of the files that led the loader to it
// (`inherited`, nearest first), each entry's `$ORIGIN` being the origin of the file naming it. Every
// entry is held to the folder rules, as the plugin's own folder is: `$ORIGIN` and folders below it by the
// walk, an absolute one by its folders; a relative one, which the loader takes from the folder the engine
// was started in, is refused, and so is a library named by a path, which the loader opens as it stands.
std::expected<void, std::string> collect_origin_libraries(int fd, int folder, const fs::path& folder_path,
                                                          const fs::path& origin, int depth,
                                                          const std::vector<SearchScope>& inherited,
                                                          std::vector<OriginLibrary>& out, std::size_t& climb,
                                                          bool mirrored = true, const std::string& whose = "the plugin's") {
  const auto needs = dynamic_needs(fd);
  if (!needs || depth > 8) return {};
  for (std::size_t i = 0; i < needs->needed.size(); ++i)
    if (const std::string& name = needs->needed[i]; name.find('/') != std::string::npos)
      return std::unexpected(fmt::format(
          "{} {} entry {} is a path, which the loader opens as it stands ({}), not a library it looks for in the "
          "plugin's checked folders: link the plugin against its libraries by name (their SONAME), found beside it "
          "through `$ORIGIN` or in a folder only this user (uid {}) or root can write",
          whose, needs->tags[i], name,
          name.front() == '/' ? "wherever it leads" : "from whatever folder the engine is started in", ::geteuid()));
  std::vector<SearchScope> scopes;
  if (!needs->search.empty())
    scopes.push_back({needs->search, folder, &folder_path, origin, mirrored, whose, needs->runpath ? "RUNPATH" : "RPATH"});
  // What the libraries it loads inherit: its own RPATH (a RUNPATH is not inherited) and what it inherited.
  std::vector<SearchScope> passed(scopes.begin(), needs->runpath ? scopes.begin() : scopes.end());
  passed.insert(passed.end(), inherited.begin(), inherited.end());
  if (!needs->runpath) scopes = passed;
  // A library not loaded yet is looked for in the loader's own library path too (before a RUNPATH,
  // after an RPATH), then in its cache and the system's folders. They are held to the same rules.
  const fs::path* program = nullptr;
  const LoaderSearch& loader = loader_search(&program);
  // The loader matches a name already loaded against what it loaded, and looks for it nowhere.
  const auto loaded = names_loaded();
  std::vector<bool> loaded_already(needs->needed.size(), false);
  for (std::size_t i = 0; i < needs->needed.size(); ++i)
    loaded_already[i] = std::find(loaded.begin(), loaded.end(), needs->needed[i]) != loaded.end();
  const bool any_unloaded = std::find(loaded_already.begin(), loaded_already.end(), false) != loaded_already.end();
  std::vector<bool> found(needs->needed.size(), false);
  if (loader.searched && any_unloaded) {
    const SearchScope library_path{loader.library_path, -1, program, fs::path(), false, loader.whose, loader.tag};
    if (needs->runpath) scopes.insert(scopes.begin(), library_path);
    else scopes.push_back(library_path);
  }
  // A library found and checked: its own entries next, then, where the loader sees it in the load folder,
  // its place there.
  const auto not_a_library = [](const fs::path& file, std::string_view loaded) {
    return std::unexpected(
        fmt::format("the library {}, which the plugin loads {}, is not a regular file", file.string(), loaded));
  };
  // A FIFO, socket or device at a library's name, in a folder that has passed the rules, is refused on
  // a look at it, before any open: an open may wait on it, or set off what the device does. A link there
  // is left to the walk, which follows it only where it is trusted; what it or a name changed after the
  // look leads to is opened without waiting, and refused through its descriptor.
  const auto special = [](int folder, const fs::path& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
           !S_ISLNK(st.st_mode);
  };
  const auto take = [&](WalkedFile lib, const fs::path* place, std::string_view loaded) -> std::expected<void, std::string> {
    struct stat st {};
    if (::fstat(lib.fd, &st) != 0) return std::unexpected(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return not_a_library(lib.resolved, loaded);
    if (auto why = untrusted_plugin_file(lib.resolved, fmt::format("/proc/self/fd/{}", lib.fd), st, loaded))
      return std::unexpected(std::move(*why));
    const fs::path lib_folder = lib.resolved.parent_path();
    const std::string lib_whose = fmt::format("the library {}'s", lib.resolved.string());
    const fs::path lib_origin = place ? place->parent_path() : fs::path();
    if (auto inner = collect_origin_libraries(lib.fd, lib.folder, lib_folder, lib_origin, depth + 1, passed, out, climb,
                                              place != nullptr, lib_whose);
        !inner)
      return inner;
    if (place) out.push_back(OriginLibrary{std::move(lib), *place});
    return {};
  };
  // The names not found yet, looked for in the absolute folder `at` that `entry` of `scope` names,
  // which is held to the folder rules first, with the folders below it the loader looks in.
  const auto look_in = [&](const SearchScope& scope, std::string_view entry,
                           const fs::path& at) -> std::expected<void, std::string> {
    if (auto why = search_folder_refusal(scope, entry, at)) return std::unexpected(std::move(*why));
    const std::string loaded = fmt::format("through {} {} entry {}", scope.whose, scope.tag, entry);
    const auto within = searched_within(at);
    // Those not there are held to the rules too: a link there that leads nowhere yet, or a folder
    // others may make, is searched by the loader as soon as it leads somewhere.
    if (auto why = search_folder_refusal(scope, entry, at / "glibc-hwcaps")) return std::unexpected(std::move(*why));
    for (const fs::path& sub : within) {
      if (sub == ".") continue;
      if (auto why = search_folder_refusal(scope, entry, at / sub)) return std::unexpected(std::move(*why));
    }
    for (std::size_t i = 0; i < needs->needed.size(); ++i) {
      const std::string& name = needs->needed[i];
      if (found[i] || name.empty()) continue;
      // Every place the loader may take the name from in this folder is checked, whichever it takes.
      for (const auto& sub : within) {
        if (const fs::path file = (at / sub / name).lexically_normal(); special(AT_FDCWD, file))
          return not_a_library(file, loaded);
        auto lib = open_walked(at / sub / name, O_RDONLY | O_NONBLOCK, 0, true);
        if (!lib) {
          if (lib.error().refusal) return std::unexpected(std::move(*lib.error().refusal));
          continue;
        }
        if (auto taken = take(std::move(*lib), nullptr, loaded); !taken) return taken;
        found[i] = true;
      }
    }
    return {};
  };
  for (const auto& scope : scopes) {
    const std::string_view all = scope.search;
    for (std::size_t pos = 0; pos <= all.size();) {
      const auto colon = all.find(':', pos);
      const std::string_view entry =
          all.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
      pos = colon == std::string_view::npos ? all.size() + 1 : colon + 1;
      // The loader takes an empty entry for the folder the engine is started in.
      if (entry.empty())
        return std::unexpected(empty_entry_refusal(
            scope, all, "",
            "name the plugin's library folders by `$ORIGIN` or by an absolute path, with no empty entry"));
      bool from_origin = false;
      const std::string expanded = expand_entry(entry, scope.folder_path->string(), &from_origin);
      if (from_origin && scope.mirrored) {
        // The loader reads "$ORIGIN//lib" as "$ORIGIN/lib": every slash after the origin is a separator.
        const std::size_t start = expanded.find_first_not_of('/');
        const fs::path within = fs::path(start == std::string::npos ? std::string(".") : expanded.substr(start));
        // The loader searches the entry whether or not a library is found there.
        climb = std::max(climb, climb_of((scope.origin / within / "x").lexically_normal()));
        for (std::size_t i = 0; i < needs->needed.size(); ++i) {
          const std::string& name = needs->needed[i];
          if (found[i] || name.empty()) continue;
          if (within.lexically_normal() == "." && special(scope.folder, name))
            return not_a_library(*scope.folder_path / name, "from beside it");
          auto lib = open_walked_at(scope.folder, *scope.folder_path, within / name, O_RDONLY | O_NONBLOCK, 0, true);
          if (!lib) {
            if (lib.error().refusal) return std::unexpected(std::move(*lib.error().refusal));
            continue;  // not there: the next folder, or the loader's own search
          }
          // Folded lexically, as the loader folds the path it builds; the ".." left at its head stay.
          const fs::path place = (scope.origin / within / name).lexically_normal();
          if (auto taken = take(std::move(*lib), &place, "from beside it"); !taken) return taken;
          found[i] = true;
        }
      } else {
        const std::string path = from_origin ? scope.folder_path->string() + expanded : expanded;
        if (path.empty() || path.front() != '/')
          return std::unexpected(fmt::format(
              "{} {} entry {} is a relative folder, which the loader looks for libraries in from whatever folder the "
              "engine is started in, so whoever can write there can put a library of their own in it: name the "
              "plugin's library folders by `$ORIGIN` or by an absolute path",
              scope.whose, scope.tag, entry));
        // As the loader is given it: a ".." after a link climbs from where the link leads.
        if (auto looked = look_in(scope, entry, fs::path(path)); !looked) return looked;
      }
    }
  }
  // Not found along the search paths: the loader's cache, then the system's folders, for a name it
  // has not loaded. A file the cache names is held to the rules as one found in a folder is.
  for (std::size_t i = 0; i < needs->needed.size(); ++i) {
    if (found[i] || loaded_already[i] || needs->needed[i].empty()) continue;
    for (const fs::path& file : cached_libraries(needs->needed[i])) {
      const SearchScope cache{"", -1, program, fs::path(), false, "the loader's", "cache"};
      const std::string entry = file.string();
      if (auto why = search_folder_refusal(cache, entry, file.parent_path())) return std::unexpected(std::move(*why));
      const std::string loaded = fmt::format("through the loader's cache entry {}", entry);
      if (special(AT_FDCWD, file)) return not_a_library(file, loaded);
      auto lib = open_walked(file, O_RDONLY | O_NONBLOCK, 0, true);
      if (!lib) {
        if (lib.error().refusal) return std::unexpected(std::move(*lib.error().refusal));
        continue;
      }
      if (auto taken = take(std::move(*lib), nullptr, loaded); !taken) return taken;
      found[i] = true;
    }
  }
  for (std::size_t i = 0; i < needs->needed.size(); ++i)
    if (loaded_already[i]) found[i] = true;
  // Held to the rules whether or not a name is left for them, as every other folder searched is.
  const SearchScope system{loader.system, -1, program, fs::path(), false, "the system's", "default folder"};
  for (std::size_t pos = 0; pos <= loader.system.size();) {
    const auto colon = loader.system.find(':', pos);
    const std::string entry = loader.system.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? loader.system.size() + 1 : colon + 1;
    if (auto looked = look_in(system, entry, fs::path(entry)); !looked) return looked;
  }
  return {};
}

// A folder made for one load and removed with what it holds when the load is done: the loader reads the
// links in it only while the plugin is loaded, and what it mapped stays mapped.
class LoadFolder {
 public:
  LoadFolder() = default;
  LoadFolder(const LoadFolder&) = delete;
  LoadFolder& operator=(const LoadFolder&) = delete;
  ~LoadFolder() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      ::unlinkat(fd_, it->first.c_str(), it->second ? AT_REMOVEDIR : 0);
    if (fd_ >= 0) ::close(fd_);
    if (parent_ >= 0) {
      ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
      ::close(parent_);
    }
  }

  // Made in the temporary folder ($TMPDIR when absolute, else /tmp), reached by a walk from descriptors and
  // taken only where no one but this user or root can rename what it holds (a sticky folder, as /tmp is),
  // and no one else can write in it (0700, without the entries of a default access list). The loader is
  // given it through its descriptor, never its name: a folder put at that name after it was made (by a
  // process holding a group the rules count as this user's own, say) leads the loader nowhere. Inside, the
  // links sit under a folder of the same random name, so that no path the loader is given repeats one of
  // an earlier load, which the loader would take for the library loaded then.
  std::expected<void, std::string> make() {
    const char* tmpdir = ::secure_getenv("TMPDIR");
    const fs::path base = tmpdir != nullptr && tmpdir[0] == '/' ? fs::path(tmpdir) : fs::path("/tmp");
    auto walked = open_walked(base, O_RDONLY | O_DIRECTORY, 0, true);
    if (!walked)
      return std::unexpected(fmt::format("no folder to load the plugin's own libraries from: {}: {}", base.string(),
                                         walked.error().refusal.value_or(walked.error().error.message())));
    parent_ = walked->release();
    struct stat st {};
    if (::fstat(parent_, &st) != 0 || others_can_rename_in(fmt::format("/proc/self/fd/{}", parent_), st))
      return std::unexpected(fmt::format(
          "no folder to load the plugin's own libraries from: someone other than this user (uid {}) or root can "
          "rename what {} holds: set TMPDIR to a folder that only this user or root can write, or a sticky one",
          ::geteuid(), base.string()));
    for (int attempt = 0; fd_ < 0; ++attempt) {
      std::array<std::uint8_t, 8> salt{};
      crypto::fill_random(salt);
      name_ = "rodad-tpm-plugin-" + crypto::hex_encode(salt);
      if (::mkdirat(parent_, name_.c_str(), 0700) == 0) break;
      if (errno != EEXIST || attempt > 8) return std::unexpected(fmt::format("make a folder in {}: {}", base.string(), std::strerror(errno)));
    }
    fd_ = ::openat(parent_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(fmt::format("open {}: {}", (base / name_).string(), std::strerror(errno)));
    if (!keep_mode_access_only(fd_, true))
      return std::unexpected(fmt::format("{}: {}", (base / name_).string(), std::strerror(errno)));
    shown_ = walked->resolved / name_;
    if (::mkdirat(fd_, name_.c_str(), 0700) != 0)
      return std::unexpected(fmt::format("{}: {}", (shown_ / name_).string(), std::strerror(errno)));
    made_.emplace_back(name_, true);
    path_ = fs::path(fmt::format("/proc/self/fd/{}", fd_)) / name_;
    return {};
  }

  // A link at `place` (relative to `path()`) to the descriptor `fd`, with the folders it needs.
  std::expected<void, std::string> link(const fs::path& place, int fd) {
    fs::path at = name_;
    for (auto it = place.begin(); it != place.end(); ++it) {
      if (std::next(it) == place.end()) break;
      at /= *it;
      if (::mkdirat(fd_, at.c_str(), 0700) == 0) made_.emplace_back(at, true);
      else if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", (shown_ / at).string(), std::strerror(errno)));
    }
    const fs::path within = fs::path(name_) / place;
    if (::symlinkat(fmt::format("/proc/self/fd/{}", fd).c_str(), fd_, within.c_str()) == 0) made_.emplace_back(within, false);
    else if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", (shown_ / within).string(), std::strerror(errno)));
    return {};
  }

  // The folder the links are in, through the made folder's descriptor.
  const fs::path& path() const { return path_; }

 private:
  int parent_ = -1, fd_ = -1;
  std::string name_;
  fs::path shown_;  // the made folder by name, for what a failure says
  fs::path path_;
  std::vector<std::pair<fs::path, bool>> made_;  // relative to the folder; true: a folder
};

// Where the loader would take a plugin named without a folder (the default name, or a bare one) from,
// found by the engine along the loader's own search for it: the library path the loader holds, its
// cache, then the system's folders. Left to the loader, a folder on the way that another user owns or
// can write, or an empty entry (the folder the engine is started in), would let them choose the code
// that is handed the vault's seed. Every folder searched up to the one holding it is held to the rules
// of a search folder; the file found is then checked and loaded as a plugin named by its path is.
// Not found anywhere: the loader's own words for it, and nothing refused.
std::expected<fs::path, PathFailure> plugin_along_the_search(const std::string& name) {
  const fs::path* program = nullptr;
  const LoaderSearch& loader = loader_search(&program);
  constexpr std::string_view kWhat = "the plugin";
  const auto look_in = [&](const SearchScope& scope, std::string_view entry,
                           const fs::path& at) -> std::expected<std::optional<fs::path>, PathFailure> {
    if (auto why = search_folder_refusal(scope, entry, at, kWhat)) return refused(std::move(*why));
    const auto within = searched_within(at);
    // Those not there are held to the rules too: a link there that leads nowhere yet, or a folder
    // others may make, is searched by the loader as soon as it leads somewhere.
    if (auto why = search_folder_refusal(scope, entry, at / "glibc-hwcaps", kWhat)) return refused(std::move(*why));
    for (const fs::path& sub : within) {
      if (sub == ".") continue;
      if (auto why = search_folder_refusal(scope, entry, at / sub, kWhat)) return refused(std::move(*why));
    }
    for (const fs::path& sub : within) {
      const fs::path candidate = sub == "." ? at / name : at / sub / name;
      struct stat st {};
      // As the loader's open: a link that leads nowhere is passed over for the next place.
      if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return std::nullopt;
  };
  if (loader.searched) {
    const SearchScope path{loader.library_path, -1, program, fs::path(), false, loader.whose, loader.tag};
    for (const std::string& entry : search_entries(loader.library_path)) {
      if (entry.empty())
        return refused(empty_entry_refusal(
            path, loader.library_path, " under the plugin's name",
            "name the plugin by its absolute path in NUVRA_TPM_PLUGIN, or leave no empty entry"));
      if (entry.front() != '/')
        return refused(fmt::format(
            "{} {} entry {} is a relative folder, which the loader looks for the plugin in from whatever folder the "
            "engine is started in, so whoever can write there can put a library of their own in it under the "
            "plugin's name: name the plugin by its absolute path in NUVRA_TPM_PLUGIN, or give that folder absolutely",
            path.whose, path.tag, entry));
      auto found = look_in(path, entry, fs::path(entry));
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) return std::move(**found);
    }
  }
  const SearchScope cache{"", -1, program, fs::path(), false, "the loader's", "cache"};
  for (const fs::path& file : cached_libraries(name)) {
    if (auto why = search_folder_refusal(cache, file.string(), file.parent_path(), kWhat)) return refused(std::move(*why));
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return file;
  }
  const SearchScope system{loader.system, -1, program, fs::path(), false, "the system's", "default folder"};
  for (const std::string& entry : search_entries(loader.system)) {
    if (entry.empty()) continue;
    auto found = look_in(system, entry, fs::path(entry));
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
  }
  return std::unexpected(PathFailure{fmt::format("{}: cannot open shared object file: No such file or directory", name),
                                     false});
}

// The plugin named by the environment, opened and checked, or why it is not loaded.
std::expected<CheckedPlugin, PathFailure> checked_plugin(const std::string& name) {
  if (name.front() != '/') return refused("refusing a relative plugin path (give an absolute path)");
  // Resolving the path checks only where it ends: a link on the way that another user owns, or that
  // sits in a folder they can write, would let them choose which of root's libraries runs here.
  // The file is named, where a check by name refuses it, as it is reached through trusted links only: never
  // as what another user's link, put on the way meanwhile, leads to.
  const auto link_refusal = [](const UntrustedLink& link) {
    return refused(fmt::format(
        "the path goes through the symbolic link {}{} in the folder {} (owned by uid {}, mode {:04o}){}, so another "
        "user could point it at a library of their choosing: name the library itself",
        link.link.string(), link.owner_untrusted ? fmt::format(" owned by uid {}", link.link_owner) : "",
        link.folder.string(), link.folder_owner, link.folder_mode,
        link.folder_untrusted ? ", which another user can write" : ""));
  };
  auto through_trusted = resolve_through_trusted_links(name);
  if (!through_trusted) return link_refusal(through_trusted.error());
  fs::path resolved = std::move(*through_trusted);
  // A device is never opened, for what its open might do; the descriptor is examined again below.
  struct stat named {};
  if (::stat(resolved.c_str(), &named) != 0) return std::unexpected(PathFailure{std::strerror(errno), false});
  if (!S_ISREG(named.st_mode)) return refused(fmt::format("{} is not a regular file", resolved.string()));
  // In a sticky folder nobody but an entry's owner and the folder's can rename or remove it.
  const auto folders_refusal = [&] {
    return open_folders_refusal(
        resolved.parent_path(), fmt::format("the plugin {}", resolved.string()), "put a library of their own in its place",
        fmt::format("keep the plugin in a folder that only this user (uid {}) or root can write", ::geteuid()));
  };
  // Opened by a walk from descriptors, through the folders the checks below take: what is loaded is
  // what they hold, whatever a name on the way was made to lead to after the path was resolved.
  // O_NONBLOCK: a FIFO put at the name must not hold the open up; it is refused below.
  auto walked = open_walked(name, O_RDONLY | O_NONBLOCK, 0, true);
  if (!walked) {
    if (walked.error().refusal) {
      // Named as the checks of the file and its folders name it, where they find it wrong by name too.
      if (const auto link = untrusted_link_on_path(name)) return link_refusal(*link);
      struct stat by_name {};
      if (::stat(resolved.c_str(), &by_name) == 0)
        if (auto why = untrusted_plugin_file(resolved, resolved, by_name)) return refused(std::move(*why));
      if (auto why = folders_refusal()) return refused(std::move(*why));
      return refused(std::move(*walked.error().refusal));
    }
    if (walked.error().error.value() == ELOOP)
      return refused(fmt::format("{} became a symbolic link after its path was resolved", resolved.string()));
    return std::unexpected(PathFailure{walked.error().error.message(), false});
  }
  CheckedPlugin plugin(walked->release());
  plugin.folder = std::exchange(walked->folder, -1);
  resolved = walked->resolved;
  plugin.folder_path = resolved.parent_path();
  struct stat st {};
  if (::fstat(plugin.fd, &st) != 0) return std::unexpected(PathFailure{std::strerror(errno), false});
  if (!S_ISREG(st.st_mode)) return refused(fmt::format("{} is not a regular file", resolved.string()));
  // The access list too is read through the descriptor.
  if (auto why = untrusted_plugin_file(resolved, plugin.loader_path(), st)) return refused(std::move(*why));
  if (auto why = folders_refusal()) return refused(std::move(*why));
  return plugin;
}

template <class Fn>
Fn symbol(void* handle, const char* name) {
  ::dlerror();
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

}  // namespace

TpmPlugin::TpmPlugin(TpmPlugin&& other) noexcept { *this = std::move(other); }

TpmPlugin& TpmPlugin::operator=(TpmPlugin&& other) noexcept {
  if (this == &other) return *this;
  if (handle_) ::dlclose(handle_);
  handle_ = std::exchange(other.handle_, nullptr);
  abi_version_ = other.abi_version_;
  available_ = other.available_;
  seal_ = other.seal_;
  unseal_ = other.unseal_;
  free_ = other.free_;
  signer_create_ = other.signer_create_;
  signer_public_ = other.signer_public_;
  signer_sign_ = other.signer_sign_;
  ak_create_ = other.ak_create_;
  quote_ = other.quote_;
  ek_certificate_ = other.ek_certificate_;
  return *this;
}

TpmPlugin::~TpmPlugin() {
  if (handle_) ::dlclose(handle_);
}

bool TpmPlugin::available() const { return available_() == 1; }

namespace {

// Calls an entry point with fresh out-parameters and takes its output.
template <class Call>
std::expected<crypto::Bytes, KeyringError> with_output(nuvra_tpm_free_fn free_fn, std::string_view name, Call call) {
  std::uint8_t* out = nullptr;
  std::size_t len = 0;
  const int status = call(&out, &len);
  return tpm_plugin_take_output(free_fn, status, out, len, name);
}

}  // namespace

std::expected<crypto::Bytes, KeyringError> TpmPlugin::seal(crypto::ByteView secret) const {
  return with_output(free_, "seal", [&](auto out, auto len) { return seal_(secret.data(), secret.size(), out, len); });
}

std::expected<crypto::Bytes, KeyringError> TpmPlugin::unseal(crypto::ByteView sealed) const {
  return with_output(free_, "unseal", [&](auto out, auto len) { return unseal_(sealed.data(), sealed.size(), out, len); });
}

std::expected<crypto::Bytes, KeyringError> TpmPlugin::signer_create() const {
  if (!has_signer()) return std::unexpected(no_signer_path());
  return with_output(free_, "signer_create", [&](auto out, auto len) { return signer_create_(out, len); });
}

std::expected<crypto::Bytes, KeyringError> TpmPlugin::signer_public(crypto::ByteView blob) const {
  if (!has_signer()) return std::unexpected(no_signer_path());
  return with_output(free_, "signer_public",
                     [&](auto out, auto len) { return signer_public_(blob.data(), blob.size(), out, len); });
}

std::expected<crypto::Bytes, KeyringError> TpmPlugin::signer_sign(crypto::ByteView blob, crypto::ByteView data) const {
  if (!has_signer()) return std::unexpected(no_signer_path());
  return with_output(free_, "signer_sign", [&](auto out, auto len) {
    return signer_sign_(blob.data(), blob.size(), data.data(), data.size(), out, len);
  });
}

std::expected<crypto::Bytes, KeyringError> TpmPlugin::ak_create() const {
  if (!has_attestation()) return std::unexpected(no_quote_path());
  return with_output(free_, "ak_create", [&](auto out, auto len) { return ak_create_(out, len); });
}

std::expected<crypto::Bytes, KeyringError> TpmPlugin::quote(crypto::ByteView ak_blob, crypto::ByteView nonce) const {
  if (!has_attestation()) return std::unexpected(no_quote_path());
  return with_output(free_, "quote", [&](auto out, auto len) {
    return quote_(ak_blob.data(), ak_blob.size(), nonce.data(), nonce.size(), out, len);
  });
}

std::expected<crypto::Bytes, KeyringError> TpmPlugin::ek_certificate() const {
  if (!has_attestation()) return std::unexpected(no_quote_path());
  return with_output(free_, "ek_certificate", [&](auto out, auto len) { return ek_certificate_(out, len); });
}

namespace {

// The last plugin that loaded without the interface every plugin exports, and why it was not used.
// Its name may be empty: NUVRA_TPM_PLUGIN set empty has the process's own symbols looked in.
struct InterfaceFailure {
  std::string name;
  std::string why;
};
std::mutex& interface_failure_mutex() {
  static std::mutex m;
  return m;
}
std::optional<InterfaceFailure>& interface_failure() {
  static std::optional<InterfaceFailure> failure;
  return failure;
}

// The plugin as a refusal names it: NUVRA_TPM_PLUGIN's value, or, set empty, what that has looked in.
std::string plugin_shown(const std::string& name) {
  return name.empty() ? std::string("NUVRA_TPM_PLUGIN= (set empty: the symbols already loaded in the process)") : name;
}

// The plugin the environment names, or the default. A set-user-id process must not let its caller
// choose code to run; it takes the default.
std::string configured_plugin_name() {
  environment::Hold hold;
  if (const char* value = ::secure_getenv("NUVRA_TPM_PLUGIN")) return value;
  return std::string(TPM_PLUGIN_DEFAULT_NAME);
}

}  // namespace

std::optional<std::string> tpm_plugin_refusal() {
  const std::string name = configured_plugin_name();
  {
    std::lock_guard hold(interface_failure_mutex());
    if (const auto& failed = interface_failure(); failed && failed->name == name)
      return fmt::format("the TPM plugin {} was refused: {}", plugin_shown(name), failed->why);
  }
  if (name.empty()) return std::nullopt;
  std::string file = name;
  if (name.find('/') == std::string::npos) {
    auto found = plugin_along_the_search(name);
    if (!found) {
      if (!found.error().refused) return std::nullopt;
      return fmt::format("the TPM plugin {} was refused: {}", name, found.error().why);
    }
    file = found->string();
  }
  auto path = checked_plugin(file);
  std::optional<std::string> why;
  if (!path && path.error().refused) {
    why = path.error().why;
  } else if (path) {
    // A library the plugin loads from beside it is refused as the plugin is, and said alike.
    std::vector<OriginLibrary> beside;
    std::size_t climb = 0;
    if (auto collected = collect_origin_libraries(path->fd, path->folder, path->folder_path, "o", 0, {}, beside, climb);
        !collected)
      why = collected.error();
  }
  if (!why) return std::nullopt;
  return fmt::format("the TPM plugin {} was refused: {}", name, *why);
}

std::expected<TpmPlugin, KeyringError> load_tpm_plugin() {
  const std::string name = configured_plugin_name();
  const auto unloadable = [&](const std::string& why) {
    return std::unexpected(not_supported(fmt::format("nuvra-tpm-plugin not loadable ({}): {}", name, why)));
  };

  void* handle = nullptr;
  if (name.empty()) {
    handle = ::dlopen(nullptr, RTLD_LAZY);  // a plugin linked into the host process
  } else {
    // A plugin the operator named and the engine will not run is theirs to mend; a caller that falls
    // back to software keys would otherwise leave it unsaid.
    const auto refuse = [&](const std::string& why) {
      log::event(log::Level::warn, log::TARGET_ROOT, "TPM plugin refused", {{"plugin", name}, {"reason", why}});
      return unloadable(why);
    };
    const auto failed = [&](const PathFailure& failure) {
      return failure.refused ? refuse(failure.why) : unloadable(failure.why);
    };
    // A name without a folder is looked for as the loader would look for it, and the file found there
    // is loaded as one named by its path is: through the descriptor that was checked.
    std::string file = name;
    if (name.find('/') == std::string::npos) {
      auto found = plugin_along_the_search(name);
      if (!found) return failed(found.error());
      file = found->string();
    }
    auto path = checked_plugin(file);
    if (!path) return failed(path.error());
    // Loaded through the descriptor that was checked: the check and the load are one file.
    std::vector<OriginLibrary> beside;
    std::size_t climb = 0;
    const fs::path origin = "o";
    auto collected = collect_origin_libraries(path->fd, path->folder, path->folder_path, origin, 0, {}, beside, climb);
    if (!collected) return refuse(collected.error());
    std::string loader_path = path->loader_path();
    LoadFolder load_folder;
    if (!beside.empty()) {
      // The plugin's origin sits deep enough in the load folder that no entry climbs out of it.
      fs::path deep;
      for (std::size_t i = 0; i < climb; ++i) deep /= "d";
      const auto made = [&]() -> std::expected<void, std::string> {
        if (auto ok = load_folder.make(); !ok) return ok;
        for (const auto& lib : beside)
          if (auto ok = load_folder.link((deep / lib.place).lexically_normal(), lib.file.fd); !ok) return ok;
        const fs::path plugin_place = deep / origin / fs::path(name).filename();
        if (auto ok = load_folder.link(plugin_place, path->fd); !ok) return ok;
        loader_path = (load_folder.path() / plugin_place).string();
        return {};
      }();
      if (!made) {
        log::event(log::Level::warn, log::TARGET_ROOT, "TPM plugin not loaded", {{"plugin", name}, {"reason", made.error()}});
        return unloadable(made.error());
      }
    }
    handle = ::dlopen(loader_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      const std::string why = dl_error();
      // A plugin the operator named that does not load is theirs to mend, said where they look.
      log::event(log::Level::warn, log::TARGET_ROOT, "TPM plugin not loaded", {{"plugin", name}, {"reason", why}});
      return unloadable(why);
    }
  }
  if (handle == nullptr) return unloadable(dl_error());
  TpmPlugin plugin(handle);  // closes the library on every failure below

  const auto version_fn = symbol<nuvra_tpm_plugin_abi_version_fn>(handle, "nuvra_tpm_plugin_abi_version");
  if (!version_fn) {
    const std::string error = dl_error();
    // A library the operator named that is no TPM plugin of this interface is theirs to mend, said
    // where they look, and named in the answer of a call that finds no TPM (tpm_plugin_refusal).
    const std::string why =
        "it has no nuvra_tpm_plugin_abi_version, which every TPM plugin of this engine's interface exports, so it is "
        "not used: name a TPM plugin built for this interface";
    log::event(log::Level::warn, log::TARGET_ROOT, "TPM plugin not loaded", {{"plugin", name}, {"reason", why}});
    {
      std::lock_guard hold(interface_failure_mutex());
      interface_failure() = InterfaceFailure{name, why};
    }
    return std::unexpected(hardware_error("plugin missing abi_version symbol: " + error));
  }
  plugin.abi_version_ = version_fn();
  if (plugin.abi_version_ < NUVRA_TPM_PLUGIN_ABI_MIN || plugin.abi_version_ > NUVRA_TPM_PLUGIN_ABI_MAX) {
    // A plugin of another interface version is as much the operator's to mend as one without the
    // interface, and named alike, in the loader's own words.
    const std::string why = fmt::format("nuvra-tpm-plugin ABI v{} unsupported (this build speaks v{}..=v{})",
                                        plugin.abi_version_, NUVRA_TPM_PLUGIN_ABI_MIN, NUVRA_TPM_PLUGIN_ABI_MAX);
    log::event(log::Level::warn, log::TARGET_ROOT, "TPM plugin not loaded", {{"plugin", name}, {"reason", why}});
    {
      std::lock_guard hold(interface_failure_mutex());
      interface_failure() = InterfaceFailure{name, why};
    }
    return std::unexpected(not_supported(why));
  }
  {
    std::lock_guard hold(interface_failure_mutex());
    if (interface_failure() && interface_failure()->name == name) interface_failure().reset();
  }

  const auto required = [&](auto& slot, const char* sym, const char* what) -> std::optional<KeyringError> {
    slot = symbol<std::remove_reference_t<decltype(slot)>>(handle, sym);
    if (slot) return std::nullopt;
    return hardware_error(fmt::format("plugin missing {} symbol: {}", what, dl_error()));
  };
  if (auto e = required(plugin.available_, "nuvra_tpm_available", "available")) return std::unexpected(*e);
  if (auto e = required(plugin.seal_, "nuvra_tpm_seal", "seal")) return std::unexpected(*e);
  if (auto e = required(plugin.unseal_, "nuvra_tpm_unseal", "unseal")) return std::unexpected(*e);
  if (auto e = required(plugin.free_, "nuvra_tpm_free", "free")) return std::unexpected(*e);

  if (plugin.abi_version_ >= 2) {
    auto create = symbol<nuvra_tpm_signer_create_fn>(handle, "nuvra_tpm_signer_create");
    auto pub = symbol<nuvra_tpm_signer_public_fn>(handle, "nuvra_tpm_signer_public");
    auto sign = symbol<nuvra_tpm_signer_sign_fn>(handle, "nuvra_tpm_signer_sign");
    if (create && pub && sign) {
      plugin.signer_create_ = create;
      plugin.signer_public_ = pub;
      plugin.signer_sign_ = sign;
    }
  }
  if (plugin.abi_version_ >= 3) {
    auto ak = symbol<nuvra_tpm_ak_create_fn>(handle, "nuvra_tpm_ak_create");
    auto quote = symbol<nuvra_tpm_quote_fn>(handle, "nuvra_tpm_quote");
    auto ek = symbol<nuvra_tpm_ek_certificate_fn>(handle, "nuvra_tpm_ek_certificate");
    if (ak && quote && ek) {
      plugin.ak_create_ = ak;
      plugin.quote_ = quote;
      plugin.ek_certificate_ = ek;
    }
  }
  return plugin;
}

std::expected<crypto::Bytes, KeyringError> tpm_plugin_take_output(nuvra_tpm_free_fn free_fn, int status,
                                                                  std::uint8_t* ptr, std::size_t len,
                                                                  std::string_view name) {
  if (status != 0) return std::unexpected(hardware_error(fmt::format("nuvra-tpm-plugin {} failed (code {})", name, status)));
  if (ptr == nullptr || len == 0) return crypto::Bytes{};
  crypto::Bytes out(ptr, ptr + len);
  free_fn(ptr, len);
  return out;
}

std::expected<crypto::Bytes, KeyringError> tpm_plugin_unseal(const TpmPlugin& plugin, crypto::ByteView sealed) {
  return plugin.unseal(sealed);
}

std::expected<TpmQuoteFields, KeyringError> parse_framed_quote(crypto::ByteView framed) {
  const auto malformed = [] {
    return std::unexpected(hardware_error("nuvra-tpm-plugin quote framing malformed (expected 4 fields)"));
  };
  if (framed.size() < 4) return malformed();
  std::vector<crypto::Bytes> fields;
  std::size_t at = 0;
  while (framed.size() - at >= 4) {
    const std::uint32_t len = std::uint32_t(framed[at]) | std::uint32_t(framed[at + 1]) << 8 |
                              std::uint32_t(framed[at + 2]) << 16 | std::uint32_t(framed[at + 3]) << 24;
    at += 4;
    if (len > framed.size() - at) return std::unexpected(hardware_error("nuvra-tpm-plugin quote framing truncated"));
    fields.emplace_back(framed.begin() + at, framed.begin() + at + len);
    at += len;
  }
  if (fields.size() != 4 || at != framed.size()) return malformed();
  return TpmQuoteFields{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])};
}

std::expected<TpmQuoteFields, KeyringError> tpm_plugin_quote(const TpmPlugin& plugin, crypto::ByteView ak_blob,
                                                             crypto::ByteView nonce) {
  auto framed = plugin.quote(ak_blob, nonce);
  if (!framed) return std::unexpected(framed.error());
  return parse_framed_quote(*framed);
}

}  // namespace rodad::keyring
