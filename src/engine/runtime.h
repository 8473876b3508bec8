// The engine's asynchronous runtime: a pool of worker threads (one per logical processor) that
// runs background tasks and spawned work, with timers, and a pool of its own for blocking work
// (file and database calls from background tasks), grown on demand up to 512 threads; an idle
// blocking thread leaves after 10 s.
//
// A Python call does not hop threads: its operation runs to completion on the calling thread
// (with the interpreter lock released) through block_on(), which only refuses to run on one of
// the runtime's own workers, where blocking would starve the pool.
//
// Thread-safety: every member may be called from any thread. Destroying the runtime stops the
// workers and joins them, unless the last reference is dropped on a worker itself, in which case
// the workers are detached.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace rodad::engine {

class Runtime {
 public:
  static constexpr unsigned kMaxBlockingThreads = 512;
  static std::expected<std::shared_ptr<Runtime>, std::string> build(unsigned workers = 0,
                                                                     unsigned max_blocking = kMaxBlockingThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned worker_count() const;

  // Runs `task` on a worker thread, detached.
  void spawn(std::function<void()> task);
  // Runs `task` on a worker after `delay`, detached.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

  // Runs `task` on the blocking pool, detached; queued while all its threads are busy. Tasks
  // still queued when the runtime goes are dropped; running ones finish on their own.
  void spawn_blocking(std::function<void()> task);
  unsigned blocking_thread_count() const;

  // True on one of this runtime's workers.
  bool on_worker_thread() const;

  template <class F>
  decltype(auto) block_on(F&& f) {
    if (on_worker_thread())
      throw std::runtime_error("Cannot start a runtime from within a runtime");
    return std::forward<F>(f)();
  }

 private:
  struct Impl;
  Runtime();
  // Workers share the Impl, so a runtime dropped on one of its own workers stays valid until
  // the detached workers have left it.
  std::shared_ptr<Impl> impl_;
};

}  // namespace rodad::engine
