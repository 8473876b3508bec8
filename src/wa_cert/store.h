// The one interface behind which each back-end keeps its certificate SQL: sqlite.cpp implements
// it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The
// argument checks are made outside (wa_cert.cpp); the bodies here assume their arguments passed
// them. What both dialects share (the column list, the upsert's text, the lookups' labels, the
// reading of a stored vocabulary word) is written once here and in wa_cert.cpp.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation (the upsert for its whole
// transaction); the PostgreSQL bodies take one pool client with a single checkout and hold no
// other.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "codec/agent_record.h"
#include "store/backend.h"
#include "wa_cert/records.h"

namespace rodad::wa_cert {

// The 23 columns in table order; every statement that reads or writes whole certificates lists
// them so.
inline constexpr std::string_view WA_CERT_COLUMNS =
    "wa_id, name, role, pubkey, jwt_kid, password_hash, api_key_hash, oauth_provider, oauth_external_id, "
    "oauth_links, veilid_id, auto_minted, parent_wa_id, parent_signature, scopes, custom_permissions, adapter_id, "
    "adapter_name, adapter_metadata, token_type, created, last_login, active";

// The point reads: by id, by JSON Web Token key id, by OAuth identity (provider, external id).
enum class Lookup : std::uint8_t { wa_id, jwt_kid, oauth };

// The label a lookup's failures carry.
std::string_view lookup_label(Lookup lookup);
// The condition of a lookup in a dialect whose n-th parameter is `placeholder` followed by n
// ("?" or "$").
std::string lookup_condition(Lookup lookup, char placeholder);

// The insert of all 23 columns that overwrites every column but wa_id and created when the id is
// taken; `excluded` names the proposed row in the dialect ("excluded", "EXCLUDED").
std::string upsert_statement(std::string_view table, char placeholder, std::string_view excluded);

// Several certificates answered a lookup that may name only one: the OAuth identity is shared.
// Both back-ends refuse to pick one rather than log a user in as whichever row comes first.
inline std::string more_than_one_row(std::string_view label) {
  return fmt::format("{}: query returned more than one row", label);
}

// A stored role or token type: its word, else "decode {column}: unknown vocabulary `{}`" with
// the stored text. `rd` is a row reader of codec/record_rows.h.
template <class V, class Reader>
V stored_word(Reader& rd, std::string_view column, const std::string& text) {
  if (rd.failed()) return V{};
  if (auto v = codec::agent::parse_word<V>(text)) return *v;
  rd.fail(fmt::format("decode {}: unknown vocabulary `{}`", column, text));
  return V{};
}

class WaCertStore {
 public:
  virtual ~WaCertStore() = default;

  // Inserts the certificate, or overwrites every column of its row but wa_id and created.
  virtual std::expected<void, WaCertError> upsert(const WaCert& cert) = 0;
  // The one certificate the lookup matches, none when no row does; a second matching row fails.
  virtual std::expected<std::optional<WaCert>, WaCertError> find(Lookup lookup,
                                                                 std::span<const std::string_view> args) = 0;
  // The active certificates of the role, newest created first (ties by wa_id, descending).
  virtual std::expected<std::vector<WaCert>, WaCertError> list_by_role(WaCertRole role, std::int64_t limit) = 0;
  // Whether a row has the id; the row's `active` (or `last_login`) is set when it does.
  virtual std::expected<bool, WaCertError> set_active(std::string_view wa_id, bool active) = 0;
  virtual std::expected<bool, WaCertError> update_last_login(std::string_view wa_id, Instant login) = 0;
};

std::unique_ptr<WaCertStore> sqlite_wa_cert_store(store::SqliteBackend& backend);
std::unique_ptr<WaCertStore> postgres_wa_cert_store(store::PostgresBackend& backend);

}  // namespace rodad::wa_cert
