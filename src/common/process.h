// Ownership of process-bound resources across fork(). A forked child inherits the parent's
// sockets, files and memory but none of its threads: closing a database connection there would
// end the parent's PostgreSQL session or checkpoint and remove the parent's SQLite write-ahead
// log, and joining the runtime's workers would wait on threads that do not exist. Owners of such
// resources record the process that built them and, in any other process, let them go without
// tearing them down.
//
// A child also inherits every mutex in the state a parent thread left it in at the fork: one that
// was held then stays held for good, as nobody in the child will unlock it. Process-wide mutexes
// that a child may take are registered with recreate_in_forked_child and built anew there.
//
// Libraries keep locks of their own that no registration reaches (SQLite's allocator and
// connection list, OpenSSL's method store, the log sinks). The engine's own background work —
// start-up checks, sweeps, poll steps, which nobody calling fork() can see or wait for — runs
// inside a BackgroundStep: fork() waits until no step is running and holds new ones back until it
// has returned, so a child never inherits such a lock from one of those threads. A step must never
// wait on the interpreter lock, since the thread that forks may hold it.
//
// Thread-safety: ProcessOwner is immutable after construction; the registration may be called
// from any thread; BackgroundSteps may be opened from any thread.
#pragma once

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

namespace rodad {

// Re-creates `m` (unlocked) in every child forked after this call. For mutexes of static
// duration only: the registration is never undone.
void recreate_in_forked_child(std::mutex& m);
void recreate_in_forked_child(std::shared_mutex& m);

class BackgroundStep {
 public:
  BackgroundStep();
  ~BackgroundStep();
  BackgroundStep(const BackgroundStep&) = delete;
  BackgroundStep& operator=(const BackgroundStep&) = delete;
};

class ProcessOwner {
 public:
  bool owned_here() const { return ::getpid() == pid_; }

 private:
  pid_t pid_ = ::getpid();
};

}  // namespace rodad
