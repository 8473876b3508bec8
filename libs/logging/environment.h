// Reading the process environment while the host may write it. glibc's getenv walks the
// environment array, which a setenv on another thread may move and free under it; a host that
// writes the environment under a lock of its own (Python writes os.environ holding its
// interpreter lock) installs that lock here, and every read of the environment in this process's
// code holds it: `environment::read` for one variable, an `environment::Hold` around a library
// call that reads the environment itself (libpq and the Kerberos library as a session opens).
// Beside the log because every other library links this one.
//
// Thread-safety: any thread. Without an installed lock (the C++ tests) a hold does nothing. The
// lock's `take` must not be called where waiting for it could block its holder (the host's part).
#pragma once

#include <optional>
#include <string>

namespace rodad::environment {

struct HostLock {
  // Takes the host's lock (waiting for it) and answers what `give_back` needs; answers nullptr
  // where the lock cannot be taken any more (the host is exiting), and the read then goes ahead.
  void* (*take)();
  void (*give_back)(void* token);
};

// Installed once, by the host's binding as it loads.
void install_host_lock(HostLock lock);

class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  void (*give_back_)(void*) = nullptr;
  void* token_ = nullptr;
};

// The variable's value, copied under the host's lock; nullopt when it is unset.
std::optional<std::string> read(const char* name);

}  // namespace rodad::environment
