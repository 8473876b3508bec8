#include "common/process.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>
#include <variant>
#include <vector>

namespace rodad {
namespace {

using Registered = std::variant<std::mutex*, std::shared_mutex*>;

struct Registry {
  std::mutex mutex;
  std::vector<Registered> entries;
};

Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry;  // never destroyed: a fork may come during static destruction
    ::pthread_atfork(nullptr, nullptr, [] {
      Registry& reg = registry();
      new (&reg.mutex) std::mutex;
      // The child has a single thread: nothing else touches these now.
      for (const Registered& entry : reg.entries)
        std::visit([](auto* m) { new (m) std::remove_pointer_t<decltype(m)>; }, entry);
    });
    return made;
  }();
  return *r;
}

void add(Registered entry) {
  Registry& reg = registry();
  std::lock_guard guard(reg.mutex);
  reg.entries.push_back(entry);
}

// The fork gate is one word, waited on with the kernel's futex directly: a thread that waits
// leaves no trace in it, so a child inherits nothing but the number of scopes open, which it sets
// itself (a library lock would keep, in the child, the waiters of threads that no longer exist).
constexpr std::uint32_t kForkHolds = 1u << 31;    // every scope has left; fork() is under way
constexpr std::uint32_t kForkWaiting = 1u << 30;  // a fork waits for the open scopes to leave
constexpr std::uint32_t kOpenScopes = kForkWaiting - 1;

// How long a new scope stands back for a fork that waits for the open ones. Beyond it the scope
// goes in all the same: a scope may be what an open one waits for (a runtime worker, a lock its
// opener holds), and the fork then waits longer instead of never.
constexpr std::chrono::milliseconds kStandBack{100};

struct Gate {
  std::atomic<std::uint32_t> state{0};
  std::mutex forking;  // one fork at a time, from its prepare handler to its parent or child one
};

thread_local unsigned depth = 0;  // scopes this thread has open; only its outermost counts

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* timeout) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}
void futex_wake_all(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The forking thread's own open scope, when it forks from inside one.
std::uint32_t own_scopes() { return depth > 0 ? 1 : 0; }

Gate& gate() {
  static Gate* g = [] {
    auto* made = new Gate;  // never destroyed, as the registry
    ::pthread_atfork(
        [] {
          Gate& gt = gate();
          gt.forking.lock();
          gt.state.fetch_or(kForkWaiting, std::memory_order_acq_rel);
          for (;;) {
            std::uint32_t s = gt.state.load(std::memory_order_acquire);
            if ((s & kOpenScopes) == own_scopes()) {
              if (gt.state.compare_exchange_weak(s, (s & ~kForkWaiting) | kForkHolds, std::memory_order_acq_rel))
                return;
              continue;
            }
            futex_wait(gt.state, s, nullptr);
          }
        },
        [] {
          Gate& gt = gate();
          gt.state.fetch_and(~kForkHolds, std::memory_order_acq_rel);
          futex_wake_all(gt.state);
          gt.forking.unlock();
        },
        [] {
          // The forking thread is the child's only one and holds `forking`: it may unlock it.
          Gate& gt = gate();
          gt.state.store(own_scopes(), std::memory_order_release);
          gt.forking.unlock();
        });
    return made;
  }();
  return *g;
}

void enter() {
  if (depth++ > 0) return;
  Gate& g = gate();
  const auto stand_back_until = std::chrono::steady_clock::now() + kStandBack;
  for (;;) {
    std::uint32_t s = g.state.load(std::memory_order_acquire);
    if (s & kForkHolds) {
      futex_wait(g.state, s, nullptr);
      continue;
    }
    if (s & kForkWaiting) {
      const auto left = stand_back_until - std::chrono::steady_clock::now();
      if (left > std::chrono::nanoseconds::zero()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        futex_wait(g.state, s, &timeout);
        continue;
      }
    }
    if (g.state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) return;
  }
}

void leave() {
  if (--depth > 0) return;
  Gate& g = gate();
  if (g.state.fetch_sub(1, std::memory_order_acq_rel) & kForkWaiting) futex_wake_all(g.state);
}

// Made as the library loads. Made by the first scope instead, a fork that another thread begins
// meanwhile may run its prepare handlers before the gate's are registered: it then waits for no
// scope, and the child inherits what the first open holds at that instant (the lock of the migrated
// image, a static half made) held for good.
const bool made_at_load = (registry(), gate(), true);

}  // namespace

ForkExclusion::ForkExclusion() { enter(); }
ForkExclusion::~ForkExclusion() { leave(); }

ForkExclusionPause::ForkExclusionPause() : depth_(depth) {
  if (depth_ == 0) return;
  depth = 1;
  leave();
}
ForkExclusionPause::~ForkExclusionPause() {
  if (depth_ == 0) return;
  enter();
  depth = depth_;
}

void recreate_in_forked_child(std::mutex& m) { add(&m); }
void recreate_in_forked_child(std::shared_mutex& m) { add(&m); }

}  // namespace rodad
