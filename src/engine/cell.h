// The one engine of a process: the EngineCell that ENGINE_SINGLETON holds, and the Handle that
// every Python `Engine` object carries — a fixed record of shared references copied out of the
// cell, so that a call reaches the runtime, the store and the registries without the slot.
//
// Thread-safety: the slot is a mutex around an optional cell; it is only ever waited for with the
// Python interpreter lock released (the constructor holds it while it builds the engine). The
// closed flag is atomic. The registries carry their own locks. A Handle is immutable once built.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/runtime.h"
#include "store/backend.h"

namespace rodad::engine {

// Content scrubbing used by trace ingest; the Python binding adapts the host's `scrubber`
// callable, and an engine built without one uses the pass-through scrubber.
class Scrubber {
 public:
  virtual ~Scrubber() = default;
};

// Consumers that attached to the engine (in-process adapters); close() refuses while any remain.
struct ConsumerRegistry {
  std::mutex mutex;
  std::map<std::string, std::string> entries;  // name → registration record (filled by its service)

  size_t size() {
    std::lock_guard g(mutex);
    return entries.size();
  }
};

// Change subscriptions; ids start at 0 and are never reused.
struct SubscriptionRegistry {
  std::mutex mutex;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<void>> entries;

  size_t size() {
    std::lock_guard g(mutex);
    return entries.size();
  }
};

using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

struct Handle {
  store::BackendDispatch backend;
  std::string signing_key_id;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Scrubber> scrubber;
  ClosedFlag closed;
  std::shared_ptr<ConsumerRegistry> consumers;
  std::shared_ptr<SubscriptionRegistry> subscriptions;
  uint32_t pid = 0;

  bool is_closed() const { return closed->load(std::memory_order_acquire); }
};

struct EngineCell {
  store::BackendDispatch backend;
  std::string signing_key_id;
  std::string config_fingerprint;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Scrubber> scrubber;
  std::shared_ptr<ConsumerRegistry> consumers;
  std::shared_ptr<SubscriptionRegistry> subscriptions;
  ClosedFlag closed;
  uint32_t pid = 0;
};

Handle handle_from_cell(const EngineCell& cell);

struct EngineSlot {
  std::mutex mutex;
  std::shared_ptr<EngineCell> cell;
};
EngineSlot& engine_singleton();

}  // namespace rodad::engine
