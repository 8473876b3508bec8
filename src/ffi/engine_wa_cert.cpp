// Method rows of the authority-certificate directory. The entries decode what the caller sent
// (the certificate, the role word, the login time) and encode the results; everything else is the
// certificate domain's.
#include <fmt/format.h>

#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "wa_cert/wa_cert.h"

namespace rodad::ffi {
namespace {

using wa_cert::WaCertError;
using WaCertFailure = std::variant<WaCertError, ValueErrorText>;
using OptionalCert = std::expected<std::optional<wa_cert::WaCert>, WaCertError>;

// Folds three outcomes into what the lookups return: an error stays an error, no match becomes a
// successful empty optional, and a match becomes its JSON. The outer test must come first, since
// dereferencing an expected that holds an error is undefined.
std::expected<std::optional<std::string>, WaCertError> cert_text(OptionalCert cert) {
  if (!cert) return std::unexpected(std::move(cert.error()));
  // This tests the inner optional. Returning nullopt builds a success value, so a missing
  // certificate does not raise.
  if (!*cert) return std::nullopt;
  return wa_cert::wa_cert_json(**cert);
}

// The two failure types keep the causes apart: text that does not decode becomes a ValueErrorText
// before the backend is touched, while a refusal from the store stays a WaCertError.
std::expected<void, WaCertFailure> wa_cert_upsert_body(const engine::Handle& h, std::string cert_json) {
  auto cert = wa_cert::wa_cert_from_json(cert_json);
  if (!cert) return std::unexpected(ValueErrorText{"WaCert decode: " + cert.error().to_string()});
  // The error is moved into the variant explicitly because upsert_wa_cert fails with a plain
  // WaCertError, not with WaCertFailure.
  if (auto stored = wa_cert::upsert_wa_cert(h.backend, *cert); !stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// An unknown wa_id is a normal empty result; only a failed lookup takes the error path.
std::expected<std::optional<std::string>, WaCertError> wa_cert_get_body(const engine::Handle& h, std::string wa_id) {
  return cert_text(wa_cert::get_wa_cert(h.backend, wa_id));
}

// Does not filter on the active flag, so a hit says that the key is known, not that it is still in
// force.
std::expected<std::optional<std::string>, WaCertError> wa_cert_get_by_kid_body(const engine::Handle& h,
                                                                               std::string jwt_kid) {
  return cert_text(wa_cert::get_by_kid(h.backend, jwt_kid));
}

// Both arguments are plain strings, so swapping provider and external id would compile and merely
// look up the wrong pair. An ambiguous identity comes back as an error, which cert_text passes on
// unchanged.
std::expected<std::optional<std::string>, WaCertError> wa_cert_get_by_oauth_body(const engine::Handle& h,
                                                                                 std::string oauth_provider,
                                                                                 std::string oauth_external_id) {
  return cert_text(wa_cert::get_by_oauth(h.backend, oauth_provider, oauth_external_id));
}

// The role is resolved before the backend is asked, so a bad word costs no query. For the role
// admin the message reads: unknown role `admin` (expected root | authority | observer). The words
// in that message are written by hand and must be kept in step with parse_wa_cert_role.
std::expected<std::string, WaCertFailure> wa_cert_list_by_role_body(const engine::Handle& h, std::string role,
                                                                    int64_t limit) {
  const auto parsed = wa_cert::parse_wa_cert_role(role);
  if (!parsed)
    return std::unexpected(ValueErrorText{fmt::format("unknown role `{}` (expected root | authority | observer)", role)});
  // The limit is handed on as received, with no clamping in this body. An empty list is not an
  // error and is encoded like any other.
  auto certs = wa_cert::list_by_role(h.backend, *parsed, limit);
  if (!certs) return std::unexpected(std::move(certs.error()));
  return wa_cert::wa_certs_json(*certs);
}

// The bool in the result tells whether the id was found, not whether anything changed: setting the
// same value twice gives true both times.
std::expected<bool, WaCertError> wa_cert_set_active_body(const engine::Handle& h, std::string wa_id, Flag active) {
  return wa_cert::set_active(h.backend, wa_id, active.value);
}

// The time is parsed first, so malformed text leaves the stored value alone. The message quotes
// both the text received and the parser's reason. A login at 12:00:00+02:00 is recorded as
// 10:00:00 UTC.
std::expected<bool, WaCertFailure> wa_cert_update_last_login_body(const engine::Handle& h, std::string wa_id,
                                                                  std::string login_time_iso) {
  auto login = wa_cert::parse_login_time(login_time_iso);
  if (!login)
    return std::unexpected(
        ValueErrorText{fmt::format("login_time_iso must be RFC 3339, got `{}`: {}", login_time_iso, login.error())});
  auto updated = wa_cert::update_last_login(h.backend, wa_id, *login);
  // This tests for failure, not for the bool inside: an unknown id is a success holding false and
  // leaves through the last return. Testing the inner value here would read an error that does not
  // exist.
  if (!updated) return std::unexpected(std::move(updated.error()));
  return *updated;
}

}  // namespace

// Unlike the verification methods, these bodies build no Python objects: they return std::expected
// values over plain C++ types, and turning those into results or exceptions is left to the method
// wrapper. A new body should keep that shape and list its failure types in its return type.
std::vector<PyMethodDef> engine_wa_cert_methods() {
  return {
      RODAD_METHOD(Engine, wa_cert_upsert, "$self, cert_json",
                   "Store an authority certificate, overwriting every member of a stored one of the same wa_id "
                   "except its first `created`. jwt_kid must be free and parent_wa_id must name a stored "
                   "certificate (Conflict otherwise). Returns None."
                   "\n\ncert_json: a WaCert object — required: wa_id, name, role, pubkey, jwt_kid, scopes, "
                   "created; optional: password_hash, api_key_hash, oauth_provider, oauth_external_id, "
                   "oauth_links, veilid_id, auto_minted, parent_wa_id, parent_signature, custom_permissions, "
                   "adapter_id, adapter_name, adapter_metadata, token_type, last_login, active.",
                   wa_cert_upsert_body, checked),
      RODAD_METHOD(Engine, wa_cert_get, "$self, wa_id",
                   "The certificate's JSON, or None when no certificate has the id. Inactive certificates are "
                   "returned with active false.",
                   wa_cert_get_body, checked),
      RODAD_METHOD(Engine, wa_cert_get_by_kid, "$self, jwt_kid",
                   "The certificate whose jwt_kid matches exactly, or None. Inactive certificates are returned "
                   "too: the caller must check `active` before trusting a token signed under the key.",
                   wa_cert_get_by_kid_body, checked),
      RODAD_METHOD(Engine, wa_cert_get_by_oauth, "$self, oauth_provider, oauth_external_id",
                   "The certificate linked to the OAuth identity, or None; inactive ones included (check "
                   "`active`). An identity that several certificates carry raises Transient rather than "
                   "answering with one of them.",
                   wa_cert_get_by_oauth_body, checked),
      RODAD_METHOD(Engine, wa_cert_list_by_role, "$self, role, limit",
                   "The active certificates of the role (root, authority or observer), newest created first (ties "
                   "by wa_id, descending), at most `limit` (1 to 10000), as a JSON array.",
                   wa_cert_list_by_role_body, checked),
      RODAD_METHOD(Engine, wa_cert_set_active, "$self, wa_id, active",
                   "Set whether the certificate is active (`active` must be a bool). True when a certificate has "
                   "the id, even if it already had the value; False when none does.",
                   wa_cert_set_active_body, checked),
      RODAD_METHOD(Engine, wa_cert_update_last_login, "$self, wa_id, login_time_iso",
                   "Record a login time (strict RFC 3339 with an offset; kept to the microsecond in UTC) as the "
                   "certificate's last_login, whatever was stored before. True when a certificate has the id, False "
                   "when none has.",
                   wa_cert_update_last_login_body, checked),
  };
}

}  // namespace rodad::ffi
