// Change subscriptions: a small in-process change feed between the adapters that share the
// engine. A producer publishes an opaque event for a substrate family and every callback
// subscribed to that family is called with it. The callbacks belong to the host (Python
// callables): this layer keeps them as opaque shared references and never calls them; the binding
// takes a snapshot here and calls them itself.
//
// Thread-safety: one mutex per registry guards the next id and the map; it is held only for each
// operation's own short step, never while a callback runs, so a callback may subscribe,
// unsubscribe or publish again. Dropping a callback reference must be safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/services/service_error.h"

namespace rodad::engine::services {

inline constexpr size_t MAX_SUBSCRIPTIONS = 256;

// A host callable; the binding implements it.
class ChangeCallback {
 public:
  virtual ~ChangeCallback() = default;
};

struct Subscription {
  std::string substrate;
  std::shared_ptr<ChangeCallback> callback;
};

struct SubscriptionRegistry {
  std::mutex mutex;
  uint64_t next_id = 0;                       // never decreases: an id is handed out once
  std::map<uint64_t, Subscription> entries;   // ascending id

  size_t size() {
    std::lock_guard g(mutex);
    return entries.size();
  }
};

// The new subscription's id; refuses an unknown family or a full registry (without using an id).
std::expected<uint64_t, ServiceError> subscribe(SubscriptionRegistry& registry, const std::string& substrate,
                                                std::shared_ptr<ChangeCallback> callback);
// True when the subscription existed; its callback is released after the lock.
bool unsubscribe(SubscriptionRegistry& registry, uint64_t id);
// The callbacks subscribed to `substrate` now, in ascending id order; refuses an unknown family.
std::expected<std::vector<std::shared_ptr<ChangeCallback>>, ServiceError> subscribers_of(
    SubscriptionRegistry& registry, const std::string& substrate);
// {"id":"substrate",…} ordered by the decimal text of the ids ("10" before "2").
std::string list_subscriptions(SubscriptionRegistry& registry);

}  // namespace rodad::engine::services
