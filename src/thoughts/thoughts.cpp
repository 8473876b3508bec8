#include "thoughts/thoughts.h"

#include <fmt/format.h>

#include "thoughts/store.h"

namespace rodad::thoughts {
namespace {

namespace agent = codec::agent;
namespace r = errors::record;

std::unique_ptr<ThoughtStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_thought_store(*backend.postgres);
  return sqlite_thought_store(*backend.sqlite);
}

std::expected<void, ThoughtError> require_thought_id(std::string_view thought_id) {
  if (thought_id.empty()) return std::unexpected(ThoughtError(r::InvalidArgument{"thought_id required"}));
  return {};
}

store::KeysetQuery list_query(const ThoughtFilter& f, const std::optional<ThoughtCursor>& cursor,
                              std::int64_t limit) {
  store::KeysetQuery q;
  q.filter(ListCondition::source_task_id, f.source_task_id);
  q.filter(ListCondition::status, f.status ? std::optional(std::string(status_text(*f.status))) : std::nullopt);
  q.filter(ListCondition::agent_occurrence_id, f.agent_occurrence_id);
  q.filter(ListCondition::parent_thought_id, f.parent_thought_id);
  q.time_window_and_page<ListCondition>(f, cursor, limit);
  return q;
}

}  // namespace

std::string thought_columns(std::string_view prefix) {
  std::string out;
  for (const auto name : THOUGHT_COLUMN_NAMES) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += name;
  }
  return out;
}

std::expected<void, ThoughtError> upsert_thought(const store::BackendDispatch& backend, const Thought& thought) {
  if (auto ok = validate_thought(thought); !ok) return ok;
  auto store = store_of(backend);
  auto written = store->upsert(thought);
  // A conflict of this write is a reference to a record that is not stored (its task or its
  // parent); both back-ends name which, instead of their drivers' own words.
  if (written || !written.error().get_if<r::Conflict>()) return written;
  auto task = store->task_stored(thought.source_task_id);
  if (task && !*task)
    return std::unexpected(
        ThoughtError(r::Conflict{fmt::format("upsert_thought: task {} is not stored", thought.source_task_id)}));
  if (!thought.parent_thought_id) return written;
  auto parent = store->get(*thought.parent_thought_id);
  if (parent && !*parent)
    return std::unexpected(ThoughtError(
        r::Conflict{fmt::format("upsert_thought: parent thought {} is not stored", *thought.parent_thought_id)}));
  return written;
}

std::expected<bool, ThoughtError> update_thought_status(const store::BackendDispatch& backend,
                                                        std::string_view thought_id, ThoughtStatus status,
                                                        const std::optional<json::Value>& final_action) {
  if (auto ok = require_thought_id(thought_id); !ok) return std::unexpected(ok.error());
  return store_of(backend)->update_status(thought_id, status, time::now(), final_action);
}

std::expected<std::optional<Thought>, ThoughtError> get_thought(const store::BackendDispatch& backend,
                                                                std::string_view thought_id) {
  if (auto ok = require_thought_id(thought_id); !ok) return std::unexpected(ok.error());
  return store_of(backend)->get(thought_id);
}

std::expected<ThoughtPage, ThoughtError> list_thoughts(const store::BackendDispatch& backend,
                                                       const ThoughtFilter& filter,
                                                       const std::optional<ThoughtCursor>& cursor, std::int64_t limit) {
  if (auto refusal = agent::listing_refusal(limit, cursor, "ThoughtCursor"))
    return std::unexpected(ThoughtError(r::InvalidArgument{*refusal}));
  auto rows = store_of(backend)->list(list_query(filter, cursor, limit));
  if (!rows) return std::unexpected(std::move(rows.error()));
  ThoughtPage page{std::move(*rows), std::nullopt};
  page.next_cursor = agent::next_cursor(page.items, limit, [](const Thought& t) {
    return std::pair(t.updated_at, t.thought_id);
  });
  return page;
}

std::expected<bool, ThoughtError> delete_thought(const store::BackendDispatch& backend, std::string_view thought_id) {
  if (auto ok = require_thought_id(thought_id); !ok) return std::unexpected(ok.error());
  return store_of(backend)->remove(thought_id);
}

std::expected<std::vector<Thought>, ThoughtError> get_descendants(const store::BackendDispatch& backend,
                                                                  std::string_view thought_id) {
  if (auto ok = require_thought_id(thought_id); !ok) return std::unexpected(ok.error());
  return store_of(backend)->descendants(thought_id);
}

}  // namespace rodad::thoughts
