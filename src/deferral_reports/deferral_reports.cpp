/*
 * Checks the arguments of the deferral-report operations, then passes each call to a store made
 * for the back-end kind. A refused argument returns an InvalidArgument error before a store is
 * created. The store is a temporary that lives until its one call has returned, so nothing is kept
 * between operations. The listing also translates the filter into a keyset query, and
 * `active_where` supplies the condition that restricts it to unresolved reports.
 */
#include "deferral_reports/deferral_reports.h"

#include "deferral_reports/store.h"

namespace rodad::deferral_reports {
namespace {

namespace agent = codec::agent;
namespace r = errors::record;

// Any kind other than postgres gets the SQLite store, and the pointer belonging to the chosen kind
// must be set, because it is dereferenced unchecked.
std::unique_ptr<DeferralStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_deferral_store(*backend.postgres);
  return sqlite_deferral_store(*backend.sqlite);
}

std::unexpected<DeferralReportsError> refuse(std::string detail) {
  return std::unexpected(DeferralReportsError(r::InvalidArgument{std::move(detail)}));
}

}  // namespace

// With filters, `task_id = $1` becomes `resolved_at IS NULL AND task_id = $1`. Without them
// `where.where` is not used at all, so a dialect may leave it empty.
std::string active_where(const store::KeysetWhere& where, bool has_filters) {
  return has_filters ? "resolved_at IS NULL AND " + where.where : std::string("resolved_at IS NULL");
}

std::expected<std::pair<bool, DeferralReport>, DeferralReportsError> record_deferral(
    const store::BackendDispatch& backend, const DeferralReport& report) {
  // The first empty id decides the message: a report lacking all three is refused for message_id.
  if (report.message_id.empty()) return refuse("message_id required");
  if (report.task_id.empty()) return refuse("task_id required");
  if (report.thought_id.empty()) return refuse("thought_id required");
  return store_of(backend)->record(report);
}

std::expected<std::optional<DeferralReport>, DeferralReportsError> get_deferral(const store::BackendDispatch& backend,
                                                                                std::string_view message_id) {
  if (message_id.empty()) return refuse("message_id required");
  return store_of(backend)->get(message_id);
}

std::expected<std::vector<DeferralReport>, DeferralReportsError> list_active_deferrals(
    const store::BackendDispatch& backend, const DeferralFilter& f, std::int64_t limit) {
  if (auto refusal = agent::page_limit_refusal(limit)) return refuse(*refusal);
  store::KeysetQuery q;
  q.filter(ListCondition::task_id, f.task_id);
  q.filter(ListCondition::thought_id, f.thought_id);
  q.filter(ListCondition::created_after, f.created_after);
  q.filter(ListCondition::created_before, f.created_before);
  q.limit = limit;
  return store_of(backend)->list_active(q);
}

std::expected<bool, DeferralReportsError> resolve_deferral(const store::BackendDispatch& backend,
                                                           std::string_view message_id, Instant resolved_at,
                                                           const std::optional<std::string>& notes) {
  if (message_id.empty()) return refuse("message_id required");
  return store_of(backend)->resolve(message_id, resolved_at, notes);
}

}  // namespace rodad::deferral_reports
