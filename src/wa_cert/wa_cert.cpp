/*
 * Checks the arguments of each certificate operation, then hands it to a store made for that one
 * call on the SQLite or PostgreSQL back-end. The point reads share one path: a getter names its
 * lookup and arguments, `find` refuses an empty one, and the store receives the bare values in
 * placeholder order. The SQL text both dialects share is also built here, so the parameter numbers
 * start here and the stores must bind to match. Parsing a login time stands apart and needs no
 * store.
 */
#include "wa_cert/wa_cert.h"

#include <array>

#include "common/rfc3339_error.h"
#include "common/time.h"
#include "wa_cert/store.h"

namespace rodad::wa_cert {
namespace {

namespace agent = codec::agent;
namespace r = errors::record;

// The pointer that belongs to `kind` must be set, as it is dereferenced unchecked. Any kind other
// than postgres is taken as SQLite.
std::unique_ptr<WaCertStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_wa_cert_store(*backend.postgres);
  return sqlite_wa_cert_store(*backend.sqlite);
}

using Texts = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The first empty argument, by its refusal ("wa_id required").
std::expected<void, WaCertError> require(Texts args) {
  if (auto refusal = agent::required_refusal(args))
    return std::unexpected(WaCertError(r::InvalidArgument{std::move(*refusal)}));
  return {};
}

std::expected<std::optional<WaCert>, WaCertError> find(const store::BackendDispatch& backend, Lookup lookup,
                                                       Texts args) {
  if (auto ok = require(args); !ok) return std::unexpected(ok.error());
  std::vector<std::string_view> values;
  // Only the views are copied, not the texts, which the caller keeps alive during the call. Their
  // order decides the parameter numbers, so the names in each pair serve the refusal alone.
  for (const auto& arg : args) values.push_back(arg.second);
  return store_of(backend)->find(lookup, values);
}

}  // namespace

std::string_view lookup_label(Lookup lookup) {
  constexpr std::array<std::string_view, 3> labels = {"get_wa_cert", "get_by_kid", "get_by_oauth"};
  // Indexed by the enumerator's value, so the labels must stay in the order of Lookup, and a new
  // lookup needs its label at the same place.
  return labels[static_cast<size_t>(lookup)];
}

std::string lookup_condition(Lookup lookup, char p) {
  switch (lookup) {
    case Lookup::wa_id: return fmt::format("wa_id = {}1", p);
    case Lookup::jwt_kid: return fmt::format("jwt_kid = {}1", p);
    case Lookup::oauth: return fmt::format("oauth_provider = {0}1 AND oauth_external_id = {0}2", p);
  }
  // Reached only by a value outside the enumeration.
  return {};
}

// Walks the column list once and builds the placeholders and the assignments side by side, so both
// follow the list when a column is added.
std::string upsert_statement(std::string_view table, char p, std::string_view excluded) {
  std::string values;
  std::string assignments;
  size_t n = 0;
  size_t start = 0;
  while (start <= WA_CERT_COLUMNS.size()) {
    size_t end = WA_CERT_COLUMNS.find(", ", start);
    if (end == std::string_view::npos) end = WA_CERT_COLUMNS.size();
    const std::string_view column = WA_CERT_COLUMNS.substr(start, end - start);
    // The formatter takes `n` by reference and reads it after the increment, so the first pass
    // adds `?1` and the second `, ?2`.
    values += fmt::format("{}{}{}", n++ == 0 ? "" : ", ", p, n);
    // The id is the conflict's key, and the first creation time survives every overwrite.
    if (column != "wa_id" && column != "created")
      assignments += fmt::format("{}{} = {}.{}", assignments.empty() ? "" : ", ", column, excluded, column);
    // Steps over the two characters of the separator. After the last column `end` is the list's
    // size, so `start` passes it and the loop stops.
    start = end + 2;
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT (wa_id) DO UPDATE SET {}", table, WA_CERT_COLUMNS,
                     values, assignments);
}

std::expected<void, WaCertError> upsert_wa_cert(const store::BackendDispatch& backend, const WaCert& cert) {
  if (auto ok = validate_wa_cert(cert); !ok) return ok;
  return store_of(backend)->upsert(cert);
}

std::expected<std::optional<WaCert>, WaCertError> get_wa_cert(const store::BackendDispatch& backend,
                                                              std::string_view wa_id) {
  return find(backend, Lookup::wa_id, {{"wa_id", wa_id}});
}

std::expected<std::optional<WaCert>, WaCertError> get_by_kid(const store::BackendDispatch& backend,
                                                             std::string_view jwt_kid) {
  return find(backend, Lookup::jwt_kid, {{"jwt_kid", jwt_kid}});
}

std::expected<std::optional<WaCert>, WaCertError> get_by_oauth(const store::BackendDispatch& backend,
                                                               std::string_view oauth_provider,
                                                               std::string_view oauth_external_id) {
  return find(backend, Lookup::oauth, {{"oauth_provider", oauth_provider}, {"oauth_external_id", oauth_external_id}});
}

std::expected<std::vector<WaCert>, WaCertError> list_by_role(const store::BackendDispatch& backend, WaCertRole role,
                                                             std::int64_t limit) {
  // The stores bind the limit as it stands, so this is where its range is enforced.
  if (auto refusal = agent::page_limit_refusal(limit)) return std::unexpected(WaCertError(r::InvalidArgument{*refusal}));
  return store_of(backend)->list_by_role(role, limit);
}

std::expected<bool, WaCertError> set_active(const store::BackendDispatch& backend, std::string_view wa_id,
                                            bool active) {
  if (auto ok = require({{"wa_id", wa_id}}); !ok) return std::unexpected(ok.error());
  return store_of(backend)->set_active(wa_id, active);
}

std::expected<bool, WaCertError> update_last_login(const store::BackendDispatch& backend, std::string_view wa_id,
                                                   Instant login) {
  if (auto ok = require({{"wa_id", wa_id}}); !ok) return std::unexpected(ok.error());
  return store_of(backend)->update_last_login(wa_id, login);
}

std::expected<Instant, std::string> parse_login_time(std::string_view text) {
  // The strict grammar knows only the ASCII minus; U+2212 in the offset's place means the same.
  constexpr std::string_view kUnicodeMinus = "\xE2\x88\x92";
  // The date and time down to the seconds, as in `2024-05-01T12:00:00`, take 19 bytes, so an
  // offset's sign cannot come earlier. The sign is three bytes in UTF-8: with it and `02:00` the
  // text has 27 bytes, the normalised one 25, and the time becomes 14:00:00 UTC.
  const size_t at = text.size() > 19 ? text.find(kUnicodeMinus, 19) : std::string_view::npos;
  const std::string normalised = at == std::string_view::npos
                                     ? std::string(text)
                                     : fmt::format("{}-{}", text.substr(0, at), text.substr(at + kUnicodeMinus.size()));
  if (auto t = time::parse_rfc3339(normalised, time::Rfc3339Grammar::strict)) return *t;
  // The reason is worked out from the normalised text, the same one the parser refused.
  return std::unexpected(time::rfc3339_error_text(normalised, time::Rfc3339Grammar::strict));
}

}  // namespace rodad::wa_cert
