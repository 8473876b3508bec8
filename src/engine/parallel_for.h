// Spreads independent pieces of one call's CPU work (signature checks, signing) over the
// runtime's workers, the calling thread taking pieces with them until none is left, or
// (overlapped) while it works on each piece's result as soon as that piece is done.
//
// Thread-safety: call from any thread that is not one of the runtime's workers (a Python call's
// own thread); on a worker the pieces run in turn on it, since waiting there would starve the
// pool. `body` must be safe to run for different indexes at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/runtime.h"

namespace rodad::engine {

// Pieces are taken one at a time, by the workers and by the calling thread alike, rather than
// dealt out beforehand: on a busy machine a worker that is not scheduled for a while would
// otherwise hold back every piece it had been dealt.
inline void parallel_for(Runtime& runtime, std::size_t n, const std::function<void(std::size_t)>& body) {
  const std::size_t workers = std::min<std::size_t>(n, runtime.worker_count());
  if (workers <= 1 || runtime.on_worker_thread()) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::mutex mutex;
  std::condition_variable done;
  std::size_t remaining = workers;
  std::atomic<std::size_t> next{0};
  auto take_pieces = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) body(i);
  };
  for (std::size_t w = 0; w < workers; ++w) {
    runtime.spawn([&] {
      take_pieces();
      std::lock_guard lock(mutex);
      if (--remaining == 0) done.notify_one();
    });
  }
  auto all_finished = [&] {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return remaining == 0; });
  };
  try {
    take_pieces();
  } catch (...) {
    next.store(n);  // no piece starts after this one failed
    all_finished();  // the workers still use this frame
    throw;
  }
  all_finished();
}

// Waits, on the calling thread, until one piece of a parallel_for_overlapped has finished.
using ReadyFn = std::function<void(std::size_t)>;

// Runs body(0) .. body(n - 1) on the workers, lowest index first, while the calling thread runs
// consume(ready), where ready(i) returns once body(i) has finished: the caller's serial work on the
// first results overlaps the workers' work on the rest. Returns once consume has returned and
// every body has finished (the bodies may refer to the caller's frame). On a worker thread, or
// with a single worker, each body runs on the calling thread when ready first asks for it.
inline void parallel_for_overlapped(Runtime& runtime, std::size_t n, const std::function<void(std::size_t)>& body,
                                    const std::function<void(const ReadyFn&)>& consume) {
  const std::size_t workers = std::min<std::size_t>(n, runtime.worker_count());
  if (workers <= 1 || runtime.on_worker_thread()) {
    std::size_t ran = 0;
    consume([&](std::size_t i) {
      while (ran <= i && ran < n) body(ran++);
    });
    while (ran < n) body(ran++);
    return;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<char> done(n, 0);
  std::size_t running = workers;
  std::atomic<std::size_t> next{0};
  for (std::size_t w = 0; w < workers; ++w) {
    runtime.spawn([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        body(i);
        std::lock_guard lock(mutex);
        done[i] = 1;
        changed.notify_all();
      }
      std::lock_guard lock(mutex);
      if (--running == 0) changed.notify_all();
    });
  }
  auto all_finished = [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == 0; });
  };
  try {
    consume([&](std::size_t i) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return done[i] != 0; });
    });
  } catch (...) {
    all_finished();  // the workers still use this frame
    throw;
  }
  all_finished();
}

}  // namespace rodad::engine
