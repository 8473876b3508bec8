#include "engine/services/consumers.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/services/substrates.h"
#include "json/writer.h"

namespace rodad::engine::services {

std::expected<void, ServiceError> register_consumer(ConsumerRegistry& registry, const std::atomic<bool>& closed,
                                                    const std::string& name, std::vector<std::string> substrates) {
  if (name.empty()) return std::unexpected(ServiceError::value("consumer name must be non-empty"));
  if (name.size() > MAX_CONSUMER_NAME_BYTES)
    return std::unexpected(ServiceError::value(
        fmt::format("consumer name too long ({} bytes, max {})", name.size(), MAX_CONSUMER_NAME_BYTES)));
  for (const auto& substrate : substrates)
    if (auto known = check_substrate(substrate); !known) return std::unexpected(std::move(known.error()));
  std::ranges::sort(substrates);
  substrates.erase(std::unique(substrates.begin(), substrates.end()), substrates.end());

  std::lock_guard g(registry.mutex);
  if (closed.load(std::memory_order_acquire))
    return std::unexpected(ServiceError::closed("register_consumer on a closed engine"));
  auto it = registry.entries.find(name);
  if (it == registry.entries.end()) {
    if (registry.entries.size() >= MAX_CONSUMERS)
      return std::unexpected(ServiceError::runtime(fmt::format(
          "consumer registry full ({}) — a consumer is likely leaking registrations without deregister_consumer()",
          MAX_CONSUMERS)));
    it = registry.entries.emplace(name, ConsumerRecord{}).first;
  }
  it->second = ConsumerRecord{std::move(substrates), time::now()};
  return {};
}

bool deregister_consumer(ConsumerRegistry& registry, const std::string& name) {
  std::lock_guard g(registry.mutex);
  return registry.entries.erase(name) > 0;
}

std::string list_consumers(ConsumerRegistry& registry) {
  std::lock_guard g(registry.mutex);
  json::Writer w;
  w.begin_object();
  for (const auto& [name, record] : registry.entries) {
    w.key(name).begin_object();
    w.key("registered_at")
        .string(time::format_rfc3339(record.registered_at, time::Suffix::plus_zero, time::Fraction::grouped));
    w.key("substrates").begin_array();
    for (const auto& substrate : record.substrates) w.string(substrate);
    w.end_array().end_object();
  }
  w.end_object();
  return w.take();
}

std::optional<std::string> substrate_owner(ConsumerRegistry& registry, const std::string& substrate) {
  std::lock_guard g(registry.mutex);
  for (const auto& [name, record] : registry.entries)  // byte order: the first match wins
    if (std::ranges::find(record.substrates, substrate) != record.substrates.end()) return name;
  return std::nullopt;
}

}  // namespace rodad::engine::services
