// Fixtures of the keyring tests: a private temporary directory, environment variables set for
// one test, and a capture of the keyring's log lines.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "keyring/log.h"

namespace rodad::keyring {
namespace fs = std::filesystem;
}

namespace rodad::keyring::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "keyring-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or with nullopt unsets) one environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Collects every keyring log line ("target: message key=value ...") while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("[%l] %v");
    auto& l = log::logger();
    old_level_ = l.level();
    l.set_level(spdlog::level::trace);
    l.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& l = log::logger();
    auto& sinks = l.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    l.set_level(old_level_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Whether some line contains `fragment`.
  bool contains(const std::string& fragment) const {
    for (const auto& line : lines())
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline void write_bytes(const fs::path& p, const crypto::Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A key file as the engine writes one, its owner's alone: the keyring refuses any other.
// Another uid (4242) that holds gid 0 as a supplementary group, as some container runtimes give it,
// exchanging the folder `shared`/`name` with a link of its own, `shared`/link, to `target` until it is
// killed. Returns its pid (-1 when it could not be started).
inline pid_t start_folder_swapper(const fs::path& shared, const fs::path& target, const char* name = "keys") {
  const pid_t swapper = ::fork();
  if (swapper != 0) return swapper;
  const gid_t root_group = 0;
  if (::setgroups(1, &root_group) != 0 || ::setgid(65534) != 0 || ::setuid(4242) != 0) ::_exit(2);
  const fs::path link = shared / "link", keys = shared / name;
  if (::symlink(target.c_str(), link.c_str()) != 0) ::_exit(3);
  for (;;) ::syscall(SYS_renameat2, AT_FDCWD, keys.c_str(), AT_FDCWD, link.c_str(), 2 /* RENAME_EXCHANGE */);
}

// The layout the swap tests start from, under `root` (made searchable by all): `root`/shared, 0770
// root:root, so that a uid holding gid 0 may rename what it holds, with the folder `name` in it, and
// another of root's folders, `root`/other/`name`; both folders 0700, made by root.
struct SwapLayout {
  fs::path shared, here, other;
};
inline SwapLayout swap_layout(const fs::path& root, const char* name = "keys") {
  const fs::perms searchable = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(root, searchable);
  SwapLayout l{root / "shared", root / "shared" / name, root / "other" / name};
  fs::create_directories(l.here);
  fs::create_directories(l.other);
  fs::permissions(l.here, fs::perms::owner_all);
  fs::permissions(l.other, fs::perms::owner_all);
  if (::chown(l.shared.c_str(), 0, 0) != 0) ADD_FAILURE() << "chown " << l.shared;
  fs::permissions(l.shared, fs::perms::owner_all | fs::perms::group_all);
  fs::permissions(l.other.parent_path(), searchable);
  return l;
}

// Ends a swapper start_folder_swapper started.
inline void stop_swapper(pid_t swapper) {
  ::kill(swapper, SIGKILL);
  int status = 0;
  ::waitpid(swapper, &status, 0);
}

inline void write_key_file(const fs::path& p, const crypto::Bytes& bytes) {
  write_bytes(p, bytes);
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

inline crypto::Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return crypto::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every file under `dir` (recursively, links not followed) with its bytes, for a test that a folder
// was left as it was.
inline std::map<std::string, crypto::Bytes> tree_content(const fs::path& dir) {
  std::map<std::string, crypto::Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() && !e.is_symlink() ? read_bytes(e.path()) : crypto::Bytes{'/'};
  }
  return out;
}

}  // namespace rodad::keyring::test
