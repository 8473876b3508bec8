// The revocations of service tokens as the engine's methods reach them: recording a revocation
// once per token digest, checking one digest, and listing them all, each on the engine's
// back-end. Rows are only ever inserted.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. Failures are revocation errors
// ("service_token_revocation_" codes).
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "service_token_revocation/records.h"
#include "store/backend.h"

namespace rodad::service_token_revocation {

// A digest recorded before keeps its first revocation; recording it again changes nothing.
std::expected<void, RevocationError> record_revocation(const store::BackendDispatch& backend,
                                                       const RevokedServiceToken& token);
std::expected<std::optional<RevokedServiceToken>, RevocationError> check_revocation(
    const store::BackendDispatch& backend, std::string_view token_hash);
std::expected<std::vector<RevokedServiceToken>, RevocationError> list_revocations(
    const store::BackendDispatch& backend);

}  // namespace rodad::service_token_revocation
