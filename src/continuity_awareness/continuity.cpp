/*
 * Validates arguments, then runs one operation on a store built for the back-end's kind. The entry
 * points share no state: each gets its own store from store_of, calls it once and drops it when
 * the statement ends. Argument failures come back as InvalidArgument before a store exists, and
 * the store's own errors pass through unchanged. A counter at its top arrives as a value, not an
 * error, and becomes InvalidArgument here.
 */
#include "continuity_awareness/continuity.h"

#include <fmt/format.h>

#include "continuity_awareness/store.h"

namespace rodad::continuity_awareness {
namespace {

namespace r = errors::record;

// The pointer matching the kind must be set: postgres for that kind, sqlite for every other. The
// store keeps a reference into the back-end, which must therefore outlive it.
std::unique_ptr<ContinuityStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_continuity_store(*backend.postgres);
  return sqlite_continuity_store(*backend.sqlite);
}

std::unexpected<ContinuityError> invalid(std::string detail) {
  return std::unexpected(ContinuityError(r::InvalidArgument{std::move(detail)}));
}

// The tests in the order they run; only emptiness is refused, and the node's existence is the
// foreign key's to judge.
std::expected<void, ContinuityError> check_record(const ContinuityAwareness& c) {
  // Holds pointers into c, so no field is copied. The first empty one decides the message: with
  // agent_id and initiated_by both empty, the answer is "agent_id required". final_thoughts is not
  // listed and may be empty.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"id", &c.id},
      {"agent_id", &c.agent_id},
      {"shutdown_reason", &c.shutdown_reason},
      {"initiated_by", &c.initiated_by},
      {"preservation_node_id", &c.preservation_node_id},
  };
  for (const auto& [name, value] : required)
    if (value->empty()) return invalid(std::string(name) + " required");
  if (c.reactivation_count < 0) return invalid("reactivation_count must be >= 0");
  return {};
}

std::expected<void, ContinuityError> require_agent(std::string_view agent_id) {
  if (agent_id.empty()) return invalid("agent_id required");
  return {};
}

}  // namespace

std::expected<std::pair<bool, ContinuityAwareness>, ContinuityError> record_shutdown(
    const store::BackendDispatch& backend, const ContinuityAwareness& record) {
  if (auto ok = check_record(record); !ok) return std::unexpected(std::move(ok.error()));
  return store_of(backend)->record(record);
}

std::expected<std::optional<ContinuityAwareness>, ContinuityError> get_latest_shutdown(
    const store::BackendDispatch& backend, std::string_view agent_id) {
  if (auto ok = require_agent(agent_id); !ok) return std::unexpected(std::move(ok.error()));
  return store_of(backend)->latest(agent_id);
}

std::expected<bool, ContinuityError> record_reactivation(const store::BackendDispatch& backend,
                                                         std::string_view agent_id) {
  if (auto ok = require_agent(agent_id); !ok) return std::unexpected(std::move(ok.error()));
  using Reactivation = ContinuityStore::Reactivation;
  auto done = store_of(backend)->reactivate(agent_id);
  if (!done) return std::unexpected(std::move(done.error()));
  // The caller's count can go no higher; retrying cannot help, so it is no back-end failure.
  if (*done == Reactivation::at_top)
    return invalid(fmt::format("record_reactivation: reactivation_count of the latest shutdown of agent {} is "
                               "2147483647, the largest its 32-bit field holds; it cannot be raised",
                               agent_id));
  // False means the agent has no non-terminal shutdown to count on; that is an ordinary answer,
  // not an error.
  return *done == Reactivation::raised;
}

}  // namespace rodad::continuity_awareness
