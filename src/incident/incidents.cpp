/*
 * Validates incident requests ahead of the dialect-specific stores, so that both back-ends refuse
 * the same input with the same text. Each entry point runs its checks in a fixed order, stops at
 * the first failure, and then makes a store for that single call. Incident ids are parsed as UUIDs
 * here, and for PostgreSQL the transition and cursor ids are also rewritten from the parsed value.
 * The functions outside the anonymous namespace that take no back-end build or sort errors and
 * judge a state change from the stored state text.
 */
#include "incident/incidents.h"

#include <fmt/format.h>

#include "crypto/uuid.h"
#include "incident/store.h"

namespace rodad::incident {
namespace {

namespace agent = codec::agent;
namespace e = errors::incident;

// Returns the bare std::unexpected, which converts to std::expected of whatever value type, so
// helpers and entry points with different results can share it.
std::unexpected<IncidentError> invalid(std::string detail) {
  return std::unexpected(IncidentError(e::InvalidArgument{std::move(detail)}));
}

bool is_postgres(const store::BackendDispatch& backend) { return backend.kind == store::BackendKind::postgres; }

// Dereferences the pointer that `kind` selects, so that pointer must be set. The store lives until
// the end of the calling expression, which is why callers chain the operation directly onto it.
std::unique_ptr<IncidentStore> store_of(const store::BackendDispatch& backend) {
  if (is_postgres(backend)) return postgres_incident_store(*backend.postgres);
  return sqlite_incident_store(*backend.sqlite);
}

// "incident_id parse: {}" when the text is none of the UUID forms.
std::expected<crypto::Uuid, IncidentError> parse_id(std::string_view text) {
  auto id = crypto::uuid_parse(text);
  if (!id) return invalid(fmt::format("incident_id parse: {}", id.error()));
  return *id;
}

// The report's own rules, in their order; the id is tested elsewhere.
std::expected<void, IncidentError> check_report(const Incident& i) {
  if (i.tenant_id.empty()) return invalid("tenant_id required");
  if (i.category.empty()) return invalid("category required");
  if (i.title.empty()) return invalid("title required");
  // A new report may start in one of two states; one that arrives as resolved, for instance, is
  // refused here, before the store is reached.
  if (i.state != IncidentState::open && i.state != IncidentState::recurring)
    return invalid(fmt::format("record_incident: initial state must be Open or Recurring, got {}",
                               incident_state_debug_name(i.state)));
  // Exactly MAX_CORRELATION_KEYS keys still pass; one more is refused before the keys themselves
  // are looked at.
  if (i.correlation_keys.size() > MAX_CORRELATION_KEYS)
    return invalid(fmt::format("correlation_keys: {} exceeds MAX_CORRELATION_KEYS={}", i.correlation_keys.size(),
                               MAX_CORRELATION_KEYS));
  for (const std::string& key : i.correlation_keys) {
    if (key.empty()) return invalid("correlation_keys: empty strings not allowed");
    // The limit counts bytes, not characters: in UTF-8 a key of ten "é" measures 20.
    if (key.size() > MAX_CORRELATION_KEY_BYTES)
      return invalid(fmt::format("correlation_keys: one key is {} bytes, exceeds MAX_CORRELATION_KEY_BYTES={}",
                                 key.size(), MAX_CORRELATION_KEY_BYTES));
  }
  return {};
}

// Tests presence alone: for resolved and closed an absent value is refused, while an empty text
// that is set passes. Other target states pass with or without notes.
std::expected<void, IncidentError> check_notes(const IncidentTransition& t) {
  const bool needs_notes = t.new_state == IncidentState::resolved || t.new_state == IncidentState::closed;
  if (needs_notes && !t.resolution_notes)
    return invalid(fmt::format("resolution_notes required for transition to {}",
                               incident_state_debug_name(t.new_state)));
  return {};
}

// Turns the filter into conditions for the store to render in its dialect. Unset optional fields
// are handed over as nullopt, and state and severity travel as the text their helpers give.
store::KeysetQuery list_query(const IncidentFilter& f, const std::optional<IncidentCursor>& cursor,
                              std::int64_t limit) {
  store::KeysetQuery q;
  q.filter(ListCondition::tenant_id, std::optional(f.tenant_id));
  q.filter(ListCondition::state, f.state ? std::optional(std::string(state_text(*f.state))) : std::nullopt);
  q.filter(ListCondition::severity,
           f.severity ? std::optional(std::string(severity_text(*f.severity))) : std::nullopt);
  q.filter(ListCondition::category, f.category);
  // Each key becomes a condition of its own, so a filter with two keys adds two correlation_key
  // conditions.
  for (const std::string& key : f.has_correlation_keys) q.filter(ListCondition::correlation_key, std::optional(key));
  q.filter(ListCondition::first_seen_after, f.first_seen_after);
  q.filter(ListCondition::first_seen_before, f.first_seen_before);
  q.page(cursor, limit);
  return q;
}

}  // namespace

// The figure is 2^31 - 1: one more report would need 2147483648, which a signed 32-bit count
// cannot represent. It is reported as invalid input, not as a back-end failure.
IncidentError occurrences_at_top(std::string_view incident_id) {
  return e::InvalidArgument{fmt::format(
      "occurrences: incident {} already counts 2147483647 reports, the most its 32-bit field holds; the report is "
      "not stored",
      incident_id)};
}

// Whatever its kind, a record failure ends up as Backend here. A failure that already was one
// keeps its bare detail; another kind contributes its full message.
IncidentError row_error(errors::RecordError failure) {
  const auto* b = failure.get_if<errors::record::Backend>();
  return e::Backend{b ? std::move(b->detail) : failure.message()};
}

// Stored text that names no known state is a Backend error, because the fault lies in the row and
// not in the request. On success the answer is the state being left, not the target.
std::expected<IncidentState, IncidentError> check_transition(std::string_view stored, IncidentState target) {
  const auto current = parse_incident_state(stored);
  if (!current)
    return std::unexpected(IncidentError(e::Backend{fmt::format("unknown current state: {}", stored)}));
  if (!is_forward_transition(*current, target))
    return std::unexpected(IncidentError(e::InvalidTransition{
        fmt::format("{} → {} is not a legal forward transition", incident_state_debug_name(*current),
                    incident_state_debug_name(target))}));
  return *current;
}

std::expected<std::string, IncidentError> record_incident(const store::BackendDispatch& backend,
                                                          const Incident& incident) {
  // The id must read as a UUID before anything is looked up or stored, on both back-ends: a
  // report whose correlation keys match a stored incident would otherwise answer that incident's
  // id on one back-end and be refused on the other.
  if (auto id = parse_id(incident.incident_id); !id) return std::unexpected(std::move(id.error()));
  if (auto ok = check_report(incident); !ok) return std::unexpected(std::move(ok.error()));
  // The clock is read once, after the checks, and handed to the store as the time of this report.
  return store_of(backend)->record(incident, time::now());
}

// Checks just what the request itself can show. Whether the move is legal depends on the stored
// state, which check_transition needs as its input.
std::expected<void, IncidentError> transition_state(const store::BackendDispatch& backend,
                                                    const IncidentTransition& transition) {
  // The id first, then the notes, on both back-ends.
  auto id = parse_id(transition.incident_id);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto ok = check_notes(transition); !ok) return ok;
  // PostgreSQL gets the id rewritten from its parsed value, so different spellings of one UUID
  // arrive as the same text. SQLite gets the caller's spelling untouched, although it had to
  // parse.
  if (is_postgres(backend))
    return store_of(backend)->transition(crypto::uuid_to_string(*id), transition.new_state,
                                         transition.resolution_notes);
  return store_of(backend)->transition(transition.incident_id, transition.new_state, transition.resolution_notes);
}

std::expected<std::vector<IncidentRef>, IncidentError> correlate(const store::BackendDispatch& backend,
                                                                 std::string_view tenant_id, std::string_view key) {
  if (tenant_id.empty()) return invalid("tenant_id required");
  if (key.empty()) return invalid("key must be non-empty");
  return store_of(backend)->correlate(tenant_id, key);
}

std::expected<IncidentListPage, IncidentError> list_incidents(const store::BackendDispatch& backend,
                                                              const IncidentFilter& filter,
                                                              const std::optional<IncidentCursor>& cursor,
                                                              std::int64_t limit) {
  if (filter.tenant_id.empty()) return invalid("tenant_id required (no cross-tenant reads)");
  // Limit and cursor are judged together before the cursor's id is parsed, so a refusal here takes
  // precedence over a malformed id.
  if (auto refusal = agent::listing_refusal(limit, cursor, "IncidentCursor")) return invalid(std::move(*refusal));
  // Works on a copy, since the caller's cursor is const and its id may be rewritten below.
  std::optional<IncidentCursor> after = cursor;
  if (after) {
    auto id = parse_id(after->last_id);
    if (!id) return std::unexpected(std::move(id.error()));
    // PostgreSQL compares UUID values; SQLite compares the text the cursor carries.
    if (is_postgres(backend)) after->last_id = crypto::uuid_to_string(*id);
  }
  auto rows = store_of(backend)->list(list_query(filter, after, limit));
  if (!rows) return std::unexpected(std::move(rows.error()));
  IncidentListPage page{std::move(*rows), std::nullopt};
  // Runs after the rows have moved into the page, because it reads them from there. A position
  // pairs first_seen_at with the id, so incidents first seen at the same instant stay
  // distinguishable; that id comes back as last_id and is parsed again on the next call.
  page.next_cursor = agent::next_cursor(page.items, limit, [](const Incident& i) {
    return std::pair(i.first_seen_at, i.incident_id);
  });
  return page;
}

}  // namespace rodad::incident
