#include "service_token_revocation/revocations.h"

#include "service_token_revocation/store.h"

namespace rodad::service_token_revocation {
namespace {

std::unique_ptr<RevocationStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_revocation_store(*backend.postgres);
  return sqlite_revocation_store(*backend.sqlite);
}

}  // namespace

std::expected<void, RevocationError> record_revocation(const store::BackendDispatch& backend,
                                                       const RevokedServiceToken& token) {
  if (auto ok = validate_revocation(token); !ok) return ok;
  return store_of(backend)->record(token);
}

std::expected<std::optional<RevokedServiceToken>, RevocationError> check_revocation(
    const store::BackendDispatch& backend, std::string_view token_hash) {
  if (auto refusal = codec::agent::required_refusal({{"token_hash", token_hash}}))
    return std::unexpected(RevocationError(errors::record::InvalidArgument{std::move(*refusal)}));
  return store_of(backend)->check(token_hash);
}

std::expected<std::vector<RevokedServiceToken>, RevocationError> list_revocations(
    const store::BackendDispatch& backend) {
  return store_of(backend)->list();
}

}  // namespace rodad::service_token_revocation
