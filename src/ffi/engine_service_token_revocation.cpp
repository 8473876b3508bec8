// Method rows of the service-token revocations. The entries decode the revocation the caller sent
// and encode the results; everything else is the revocation domain's.
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "service_token_revocation/revocations.h"

namespace rodad::ffi {
namespace {

namespace stk = service_token_revocation;
using stk::RevocationError;
using RevocationFailure = std::variant<RevocationError, ValueErrorText>;

// The variant keeps two failures apart: a revocation that does not decode is the caller's
// ValueError, while a RevocationError comes from the domain call. Decoding comes first, so
// malformed JSON records nothing.
std::expected<void, RevocationFailure> service_token_revocation_record_body(const engine::Handle& h,
                                                                            std::string revocation_json) {
  auto token = stk::revoked_service_token_from_json(revocation_json);
  if (!token) return std::unexpected(ValueErrorText{"RevokedServiceToken decode: " + token.error().to_string()});
  // Recording a digest that is already stored also takes the success path; the earlier revocation
  // stays as it was.
  if (auto recorded = stk::record_revocation(h.backend, *token); !recorded)
    return std::unexpected(std::move(recorded.error()));
  return {};
}

// None means the digest is not revoked, while a failed lookup raises. A caller must not treat the
// exception as the None case.
std::expected<std::optional<std::string>, RevocationError> service_token_revocation_check_body(
    const engine::Handle& h, std::string token_hash) {
  // The result is an optional inside an expected: the first test looks for an error, the second
  // for a row, and only then may both layers be dereferenced.
  auto token = stk::check_revocation(h.backend, token_hash);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token) return std::nullopt;
  return stk::revoked_service_token_json(**token);
}

// An empty store is a success too and encodes as an empty array.
std::expected<std::string, RevocationError> service_token_revocation_list_body(const engine::Handle& h) {
  auto tokens = stk::list_revocations(h.backend);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return stk::revoked_service_tokens_json(*tokens);
}

}  // namespace

// As with the other method lists, the rows carry no terminating null entry.
std::vector<PyMethodDef> engine_service_token_revocation_methods() {
  return {
      RODAD_METHOD(Engine, service_token_revocation_record, "$self, revocation_json",
                   "Record the revocation of a service token by its digest. The first record of a digest wins: "
                   "recording it again changes nothing and is not an error. Returns None."
                   "\n\nrevocation_json: a RevokedServiceToken object — required: token_hash, revoked_at, "
                   "revoked_by, reason.",
                   service_token_revocation_record_body, checked),
      RODAD_METHOD(Engine, service_token_revocation_check, "$self, token_hash",
                   "The revocation stored for the digest (exact match), or None when the token is not revoked.",
                   service_token_revocation_check_body, checked),
      RODAD_METHOD(Engine, service_token_revocation_list, "$self",
                   "Every stored revocation as a JSON array, in no particular order.",
                   service_token_revocation_list_body, checked),
  };
}

}  // namespace rodad::ffi
