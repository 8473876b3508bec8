/*
 * Adds, removes, snapshots and lists the registry's callbacks, with its mutex held for each step
 * on the map. A family name is checked before the lock is taken, so a refused name leaves the
 * registry untouched. Publishing works on a copied list of shared references, which stays usable
 * after the lock is released.
 */
#include "engine/services/subscriptions.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/services/substrates.h"
#include "json/writer.h"

namespace rodad::engine::services {

std::expected<uint64_t, ServiceError> subscribe(SubscriptionRegistry& registry, const std::string& substrate,
                                                std::shared_ptr<ChangeCallback> callback) {
  if (auto known = check_substrate(substrate); !known) return std::unexpected(std::move(known.error()));
  std::lock_guard g(registry.mutex);
  // Counts live entries, not ids handed out, so each unsubscribe frees a slot.
  if (registry.entries.size() >= MAX_SUBSCRIPTIONS)
    return std::unexpected(ServiceError::runtime(fmt::format(
        "subscription registry full ({}) — a consumer is likely leaking subscriptions without unsubscribe()",
        MAX_SUBSCRIPTIONS)));
  // Ids start at 0, so 0 is a valid id and cannot stand for "no subscription".
  const uint64_t id = registry.next_id++;
  registry.entries.emplace(id, Subscription{substrate, std::move(callback)});
  return id;
}

bool unsubscribe(SubscriptionRegistry& registry, uint64_t id) {
  // Locals are destroyed in reverse order, so declaring this before the guard unlocks the mutex
  // first. A callback whose destruction re-enters the registry would otherwise deadlock.
  std::shared_ptr<ChangeCallback> removed;  // released after the lock
  std::lock_guard g(registry.mutex);
  const auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return false;
  removed = std::move(it->second.callback);
  registry.entries.erase(it);
  return true;
}

std::expected<std::vector<std::shared_ptr<ChangeCallback>>, ServiceError> subscribers_of(
    SubscriptionRegistry& registry, const std::string& substrate) {
  if (auto known = check_substrate(substrate); !known) return std::unexpected(std::move(known.error()));
  std::vector<std::shared_ptr<ChangeCallback>> out;
  std::lock_guard g(registry.mutex);
  // The copied references keep a callback alive for the snapshot's holder even if it is
  // unsubscribed meanwhile.
  for (const auto& [id, subscription] : registry.entries)
    if (subscription.substrate == substrate) out.push_back(subscription.callback);
  return out;
}

std::string list_subscriptions(SubscriptionRegistry& registry) {
  std::lock_guard g(registry.mutex);
  // The pointers refer to strings inside the map entries, so the lock must be held until the
  // writer has copied them.
  std::vector<std::pair<std::string, const std::string*>> members;
  members.reserve(registry.entries.size());
  for (const auto& [id, subscription] : registry.entries) members.emplace_back(std::to_string(id), &subscription.substrate);
  std::ranges::sort(members, {}, &decltype(members)::value_type::first);
  json::Writer w;
  w.begin_object();
  for (const auto& [id, substrate] : members) w.key(id).string(*substrate);
  w.end_object();
  return w.take();
}

}  // namespace rodad::engine::services
