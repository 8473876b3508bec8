#include "common/process.h"

#include <pthread.h>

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

// Shared by running steps, taken whole by a fork in progress; built anew in the child, where no
// step runs.
std::shared_mutex& step_gate() {
  static std::shared_mutex* gate = [] {
    auto* made = new std::shared_mutex;  // never destroyed, as the registry
    ::pthread_atfork([] { step_gate().lock(); }, [] { step_gate().unlock(); },
                     [] { new (&step_gate()) std::shared_mutex; });
    return made;
  }();
  return *gate;
}

}  // namespace

BackgroundStep::BackgroundStep() { step_gate().lock_shared(); }
BackgroundStep::~BackgroundStep() { step_gate().unlock_shared(); }

void recreate_in_forked_child(std::mutex& m) { add(&m); }
void recreate_in_forked_child(std::shared_mutex& m) { add(&m); }

}  // namespace rodad
