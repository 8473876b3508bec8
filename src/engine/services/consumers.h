// The consumer registry: the in-process adapters attached to the one engine announce themselves
// with the substrate families they own, so that `close` can refuse while any remains and a writer
// can ask who owns a substrate. Ownership is advisory; nothing is stored in the database.
//
// Thread-safety: one mutex per registry guards the map; every operation holds it only for its own
// short step and waits for no other lock meanwhile. Registration reads the engine's closed flag
// under that mutex, and `close` sets it under the same mutex, so the two exclude each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "engine/services/service_error.h"

namespace rodad::engine::services {

inline constexpr size_t MAX_CONSUMERS = 64;
inline constexpr size_t MAX_CONSUMER_NAME_BYTES = 256;

struct ConsumerRecord {
  std::vector<std::string> substrates;  // known families, sorted by bytes, no repeats
  time::Instant registered_at;
};

struct ConsumerRegistry {
  std::mutex mutex;
  std::map<std::string, ConsumerRecord> entries;  // std::map: names come out in byte order

  size_t size() {
    std::lock_guard g(mutex);
    return entries.size();
  }
};

// Registers or refreshes `name`; refuses on a closed engine, a full registry or a bad argument.
std::expected<void, ServiceError> register_consumer(ConsumerRegistry& registry, const std::atomic<bool>& closed,
                                                    const std::string& name, std::vector<std::string> substrates);
bool deregister_consumer(ConsumerRegistry& registry, const std::string& name);
// {"name":{"registered_at":"…+00:00","substrates":[…]},…} in byte order of the names.
std::string list_consumers(ConsumerRegistry& registry);
// The first name, in byte order, among the consumers that declared `substrate`.
std::optional<std::string> substrate_owner(ConsumerRegistry& registry, const std::string& substrate);

}  // namespace rodad::engine::services
