// The authority certificate and its forms: the `WaCert` record with its JSON reader and writer,
// the role and token-type vocabularies (the words the certificate table's CHECK constraints
// admit), and the rules a certificate passes before it is written. Nothing here touches the
// store. Credential members (hashes, keys, signatures, OAuth links) are carried unchanged: the
// engine never interprets them.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/agent_record.h"
#include "errors/record_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/writer.h"

namespace rodad::wa_cert {

using Instant = codec::Instant;
using WaCertError = errors::RecordErrorOf<errors::RecordDomain::wa_cert>;

enum class WaCertRole : std::uint8_t { root, authority, observer };
enum class WaCertTokenType : std::uint8_t { standard, session, api_key, oauth, service };

}  // namespace rodad::wa_cert

namespace rodad::codec {
RODAD_WORDS(wa_cert::WaCertRole, "root", "authority", "observer");
RODAD_WORDS(wa_cert::WaCertTokenType, "standard", "session", "api_key", "oauth", "service");
}  // namespace rodad::codec

namespace rodad::wa_cert {

// The word, or the word as the only key of an object holding null; any other kind of value is
// refused expecting "variant identifier".
std::expected<WaCertRole, json::DecodeError> read_wa_cert_role(const json::Value& v, json::Origin origin);
std::string_view role_text(WaCertRole role);
void write_wa_cert_role(json::Writer& w, WaCertRole role);
std::string_view token_type_text(WaCertTokenType type);
// Exact, case-sensitive: no trimming, no other spellings.
std::optional<WaCertRole> parse_wa_cert_role(std::string_view text);

// Members in table-column order.
struct WaCert {
  std::string wa_id;
  std::string name;
  WaCertRole role = WaCertRole::root;
  std::string pubkey;
  std::string jwt_kid;
  std::optional<std::string> password_hash;
  std::optional<std::string> api_key_hash;
  std::optional<std::string> oauth_provider;
  std::optional<std::string> oauth_external_id;
  std::optional<json::Value> oauth_links;
  std::optional<std::string> veilid_id;
  bool auto_minted = false;
  std::optional<std::string> parent_wa_id;
  std::optional<std::string> parent_signature;
  json::Value scopes;
  std::optional<json::Value> custom_permissions;
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_name;
  std::optional<json::Value> adapter_metadata;
  WaCertTokenType token_type = WaCertTokenType::standard;
  Instant created{};
  std::optional<Instant> last_login;
  bool active = true;
};

// The error is the reader's message with its position, for "WaCert decode: {}".
std::expected<WaCert, json::DecodeError> wa_cert_from_json(std::string_view text);
// Compact, member order, absent optional members left out, JSON members with sorted keys.
void write_wa_cert(json::Writer& w, const WaCert& cert);
std::string wa_cert_json(const WaCert& cert);
std::string wa_certs_json(const std::vector<WaCert>& certs);

// The write-side rules, in this order: non-empty wa_id, name, pubkey and jwt_kid.
std::expected<void, WaCertError> validate_wa_cert(const WaCert& cert);

}  // namespace rodad::wa_cert
