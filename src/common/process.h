// Ownership of process-bound resources across fork(). A forked child inherits the parent's
// sockets, files and memory but none of its threads: closing a database connection there would
// end the parent's PostgreSQL session or checkpoint and remove the parent's SQLite write-ahead
// log, and joining the runtime's workers would wait on threads that do not exist. Owners of such
// resources record the process that built them and, in any other process, let them go without
// tearing them down.
//
// A child also inherits every mutex in the state a parent thread left it in at the fork: one that
// was held then stays held for good, as nobody in the child will unlock it. Process-wide mutexes
// that a child may take are registered with recreate_in_forked_child and built anew there; one that
// guards state a child goes on to use (a cache, a registry of the process's keys) is taken through a
// ForkExcludedLock instead, since a child that found it held would also find what it guards half
// changed.
//
// Libraries keep locks of their own that no registration reaches (SQLite's allocator, its
// connection list and its record of the file locks this process holds, OpenSSL's method store,
// the log sinks). Work that may hold one runs inside a ForkExclusion: everything a call does
// inside SQLite (the SQLite store opens one for each operation, for the open and for the close),
// and the engine's own background work — start-up checks, sweeps, poll steps, the backfill,
// checkpoints — which nobody calling fork() can see or wait for. fork() waits until no
// ForkExclusion is open and holds new ones back until it has returned, so a child never inherits
// such a lock, nor a transaction half done. A scope opened while a fork waits stands back for a
// short while only, then goes in: it may be what an open scope waits for. A scope must not wait
// on what may never come (a lock another process holds for good): fork() would wait with it.
//
// A scope must never wait on the interpreter lock, since the thread that forks holds it while it
// waits: a call back into the host (a scrubber, a matcher) runs inside a ForkExclusionPause.
//
// Thread-safety: ProcessOwner is immutable after construction; the registration may be called
// from any thread; a ForkExclusion may be opened from any thread, and again inside one the same
// thread has open (only the outermost counts); a pause belongs to the thread that made it.
#pragma once

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

namespace rodad {

// Re-creates `m` (unlocked) in every child forked after this call. For mutexes of static
// duration only: the registration is never undone.
void recreate_in_forked_child(std::mutex& m);
void recreate_in_forked_child(std::shared_mutex& m);

class ForkExclusion {
 public:
  ForkExclusion();
  ~ForkExclusion();
  ForkExclusion(const ForkExclusion&) = delete;
  ForkExclusion& operator=(const ForkExclusion&) = delete;
};

// The engine's own work off any caller's thread.
using BackgroundStep = ForkExclusion;

// Holds `m` inside a ForkExclusion, so a fork waits until it is let go. For a section that waits on
// nothing but `m` itself: fork() waits for it.
class ForkExcludedLock {
 public:
  explicit ForkExcludedLock(std::mutex& m) : lock_(m) {}
  ForkExcludedLock(const ForkExcludedLock&) = delete;
  ForkExcludedLock& operator=(const ForkExcludedLock&) = delete;

 private:
  ForkExclusion scope_;  // entered before the mutex is taken and left after it is let go
  std::lock_guard<std::mutex> lock_;
};

// Closes, for its lifetime, the scopes the calling thread has open, and opens them again after
// (waiting, if a fork is under way). Nothing held inside the library may stay held across it.
class ForkExclusionPause {
 public:
  ForkExclusionPause();
  ~ForkExclusionPause();
  ForkExclusionPause(const ForkExclusionPause&) = delete;
  ForkExclusionPause& operator=(const ForkExclusionPause&) = delete;

 private:
  unsigned depth_;
};

class ProcessOwner {
 public:
  bool owned_here() const { return ::getpid() == pid_; }

 private:
  pid_t pid_ = ::getpid();
};

}  // namespace rodad
