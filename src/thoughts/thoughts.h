// The thought store as the engine's methods reach it: idempotent upsert, status update, get,
// keyset-paged listing, deletion and the descendants walk, each on the engine's back-end.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. Failures are thought errors ("thoughts_" codes).
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "store/backend.h"
#include "thoughts/records.h"

namespace rodad::thoughts {

std::expected<void, ThoughtError> upsert_thought(const store::BackendDispatch& backend, const Thought& thought);
// Sets the status and updated_at (the engine's clock) and, when given, replaces the final
// action; false when no thought has the id.
std::expected<bool, ThoughtError> update_thought_status(const store::BackendDispatch& backend,
                                                        std::string_view thought_id, ThoughtStatus status,
                                                        const std::optional<json::Value>& final_action);
std::expected<std::optional<Thought>, ThoughtError> get_thought(const store::BackendDispatch& backend,
                                                                std::string_view thought_id);
std::expected<ThoughtPage, ThoughtError> list_thoughts(const store::BackendDispatch& backend,
                                                       const ThoughtFilter& filter,
                                                       const std::optional<ThoughtCursor>& cursor, std::int64_t limit);
std::expected<bool, ThoughtError> delete_thought(const store::BackendDispatch& backend, std::string_view thought_id);
// An empty list when the root is not stored.
std::expected<std::vector<Thought>, ThoughtError> get_descendants(const store::BackendDispatch& backend,
                                                                  std::string_view thought_id);

}  // namespace rodad::thoughts
