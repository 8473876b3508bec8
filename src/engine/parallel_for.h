// Spreads independent pieces of one call's CPU work (signature checks, signing) over the
// runtime's workers while the calling thread waits for them all.
//
// Thread-safety: call from any thread that is not one of the runtime's workers (a Python call's
// own thread); on a worker the pieces run in turn on it, since waiting there would starve the
// pool. `body` must be safe to run for different indexes at once.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "engine/runtime.h"

namespace rodad::engine {

inline void parallel_for(Runtime& runtime, std::size_t n, const std::function<void(std::size_t)>& body) {
  const std::size_t chunks = std::min<std::size_t>(n, runtime.worker_count());
  if (chunks <= 1 || runtime.on_worker_thread()) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::mutex mutex;
  std::condition_variable done;
  std::size_t remaining = chunks;
  for (std::size_t c = 0; c < chunks; ++c) {
    runtime.spawn([&, c] {
      for (std::size_t i = c; i < n; i += chunks) body(i);
      std::lock_guard lock(mutex);
      if (--remaining == 0) done.notify_one();
    });
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return remaining == 0; });
}

}  // namespace rodad::engine
