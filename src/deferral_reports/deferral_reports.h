// The deferral-report store as the engine's methods reach it: write-once recording under the
// message id, the point lookup, the authority's queue of unresolved reports and the resolution,
// each on the engine's back-end.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. Failures are deferral-report errors
// ("deferral_reports_" codes).
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deferral_reports/records.h"
#include "store/backend.h"

namespace rodad::deferral_reports {

// (inserted, the row as stored).
std::expected<std::pair<bool, DeferralReport>, DeferralReportsError> record_deferral(
    const store::BackendDispatch& backend, const DeferralReport& report);
std::expected<std::optional<DeferralReport>, DeferralReportsError> get_deferral(const store::BackendDispatch& backend,
                                                                                std::string_view message_id);
std::expected<std::vector<DeferralReport>, DeferralReportsError> list_active_deferrals(
    const store::BackendDispatch& backend, const DeferralFilter& filter, std::int64_t limit);
std::expected<bool, DeferralReportsError> resolve_deferral(const store::BackendDispatch& backend,
                                                           std::string_view message_id, Instant resolved_at,
                                                           const std::optional<std::string>& notes);

}  // namespace rodad::deferral_reports
