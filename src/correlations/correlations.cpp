/*
 * Checks the arguments of each correlation operation and passes it to the store of the configured
 * back-end. Refusals happen before a store is made, so an invalid call never reaches the database.
 * A query is first put into a form that names no SQL, which each store renders in its own dialect,
 * and the rows that come back yield the cursor for the next page.
 */
#include "correlations/correlations.h"

#include "correlations/store.h"

namespace rodad::correlations {
namespace {

namespace agent = codec::agent;
namespace r = errors::record;

// Every kind other than postgres is served by SQLite. The pointer that belongs to the kind is
// dereferenced unchecked, so it must be set. The callers below make a store for one call and drop
// it at the end of the statement.
std::unique_ptr<CorrelationStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_correlation_store(*backend.postgres);
  return sqlite_correlation_store(*backend.sqlite);
}

// Returns the bare std::unexpected, which converts to the result type of whichever operation
// refuses.
std::unexpected<CorrelationError> invalid(std::string detail) {
  return std::unexpected(CorrelationError(r::InvalidArgument{std::move(detail)}));
}

// Only emptiness is refused: an id of blanks is an id.
std::expected<void, CorrelationError> check_record(const Correlation& c) {
  if (c.correlation_id.empty()) return invalid("correlation_id required");
  if (c.service_type.empty()) return invalid("service_type required");
  if (c.handler_name.empty()) return invalid("handler_name required");
  if (c.action_type.empty()) return invalid("action_type required");
  if (c.agent_occurrence_id.empty()) return invalid("agent_occurrence_id required");
  return {};
}

// Turns an optional enum into its optional stored word, so enum filters go through the same path
// as text filters. An unset filter stays unset.
template <class E>
std::optional<std::string> word(const std::optional<E>& v) {
  if (!v) return std::nullopt;
  return std::string(codec::token(*v));
}

// Collects the conditions first and the cursor and limit last. A new filter needs a condition here
// and its SQL text in each dialect's table.
store::KeysetQuery query_of(const CorrelationFilter& f, const std::optional<CorrelationCursor>& cursor,
                            std::int64_t limit) {
  store::KeysetQuery q;
  q.filter(QueryCondition::service_type, f.service_type);
  q.filter(QueryCondition::correlation_type, word(f.correlation_type));
  q.filter(QueryCondition::trace_id, f.trace_id);
  q.filter(QueryCondition::metric_name, f.metric_name);
  q.filter(QueryCondition::agent_occurrence_id, f.agent_occurrence_id);
  q.filter(QueryCondition::retention_policy, word(f.retention_policy));
  q.filter(QueryCondition::timestamp_after, f.timestamp_after);
  q.filter(QueryCondition::timestamp_before, f.timestamp_before);
  q.filter(QueryCondition::updated_after, f.updated_after);
  q.filter(QueryCondition::updated_before, f.updated_before);
  q.page(cursor, limit);
  return q;
}

}  // namespace

// The check's result already has this function's type, so a refusal is returned as it is.
std::expected<void, CorrelationError> record_correlation(const store::BackendDispatch& backend, const Correlation& c) {
  if (auto ok = check_record(c); !ok) return ok;
  return store_of(backend)->record(c);
}

std::expected<std::optional<Correlation>, CorrelationError> get_correlation(const store::BackendDispatch& backend,
                                                                            std::string_view correlation_id) {
  if (correlation_id.empty()) return invalid("correlation_id required");
  return store_of(backend)->get(correlation_id);
}

std::expected<bool, CorrelationError> update_correlation_status(const store::BackendDispatch& backend,
                                                                std::string_view correlation_id,
                                                                CorrelationStatus status,
                                                                const std::optional<json::Value>& response) {
  if (correlation_id.empty()) return invalid("correlation_id required");
  // The update time is taken here, from this process's clock, and becomes the row's updated_at;
  // that also moves the row in the listing order.
  return store_of(backend)->update_status(correlation_id, status, time::now(), response);
}

std::expected<CorrelationListPage, CorrelationError> query_correlations(const store::BackendDispatch& backend,
                                                                        const CorrelationFilter& filter,
                                                                        const std::optional<CorrelationCursor>& cursor,
                                                                        std::int64_t limit) {
  // Tests the limit and the cursor together before any SQL is built.
  if (auto refusal = agent::listing_refusal(limit, cursor, "CorrelationCursor")) return invalid(std::move(*refusal));
  auto rows = store_of(backend)->query(query_of(filter, cursor, limit));
  if (!rows) return std::unexpected(std::move(rows.error()));
  CorrelationListPage page{std::move(*rows), std::nullopt};
  // Reads page.items because rows was moved from above. The pair must hold the columns the listing
  // sorts by, in that order, or the next page would start in the wrong place.
  page.next_cursor = agent::next_cursor(page.items, limit, [](const Correlation& c) {
    return std::pair(c.updated_at, c.correlation_id);
  });
  return page;
}

}  // namespace rodad::correlations
