// The correlation operations as the engine's methods reach them: write-once recording, lookup by
// id, the status update and the keyset-paged query, each on the engine's back-end. Failures are
// record errors of the `correlations` domain.
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "correlations/records.h"
#include "errors/record_error.h"
#include "store/backend.h"

namespace rodad::correlations {

using CorrelationError = errors::RecordErrorOf<errors::RecordDomain::correlations>;

std::expected<void, CorrelationError> record_correlation(const store::BackendDispatch& backend, const Correlation& c);
std::expected<std::optional<Correlation>, CorrelationError> get_correlation(const store::BackendDispatch& backend,
                                                                            std::string_view correlation_id);
std::expected<bool, CorrelationError> update_correlation_status(const store::BackendDispatch& backend,
                                                                std::string_view correlation_id,
                                                                CorrelationStatus status,
                                                                const std::optional<json::Value>& response);
std::expected<CorrelationListPage, CorrelationError> query_correlations(const store::BackendDispatch& backend,
                                                                        const CorrelationFilter& filter,
                                                                        const std::optional<CorrelationCursor>& cursor,
                                                                        std::int64_t limit);

}  // namespace rodad::correlations
