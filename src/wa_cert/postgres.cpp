// The certificate bodies on PostgreSQL. Each takes one client from the pool with a single
// checkout (a failure is reported at once, never retried) and runs one statement that commits by
// itself, so the deferred parent reference is checked at the end of the upsert that broke it.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "wa_cert/store.h"

namespace rodad::wa_cert {
namespace {

using namespace store::pg_record_names;

// Fixes the error type of the shared mapping, so that this one function can be passed as the
// callback to the write, select and update helpers below.
WaCertError pg_error(std::string_view label, const DbError& e) { return store::record_pg_error<WaCertError>(label, e); }

// EXCLUDED is PostgreSQL's name for the row an insert proposed, from which a conflicting row takes
// its new values. The text is built once and lives as long as the program, so passing its c_str()
// is sound.
const std::string kUpsert = upsert_statement("reruzuver.wa_cert", '$', "EXCLUDED");
// Ordering by wa_id as well settles ties between certificates created at the same instant, so
// LIMIT cuts at a repeatable place. Inactive certificates are not listed.
const std::string kListByRole = fmt::format(
    "SELECT {} FROM reruzuver.wa_cert WHERE role = $1 AND active = TRUE ORDER BY created DESC, wa_id DESC LIMIT $2",
    WA_CERT_COLUMNS);
// In both updates the new value is $1 and the id is $2; callers must add their parameters in that
// order.
constexpr const char* kSetActive = "UPDATE reruzuver.wa_cert SET active = $1 WHERE wa_id = $2";
constexpr const char* kSetLastLogin = "UPDATE reruzuver.wa_cert SET last_login = $1 WHERE wa_id = $2";

// Columns are read by name, so the order of these reads need not follow the order of the select
// list.
std::expected<WaCert, WaCertError> cert_from_row(const PgRow& row) {
  codec::PgRecordRow<WaCertError> rd(row);
  WaCert c;
  c.role = stored_word<WaCertRole>(rd, "role", rd.get<std::string>("role"));
  c.token_type = stored_word<WaCertTokenType>(rd, "token_type", rd.get<std::string>("token_type"));
  c.wa_id = rd.get<std::string>("wa_id");
  c.name = rd.get<std::string>("name");
  c.pubkey = rd.get<std::string>("pubkey");
  c.jwt_kid = rd.get<std::string>("jwt_kid");
  c.password_hash = rd.get<std::optional<std::string>>("password_hash");
  c.api_key_hash = rd.get<std::optional<std::string>>("api_key_hash");
  c.oauth_provider = rd.get<std::optional<std::string>>("oauth_provider");
  c.oauth_external_id = rd.get<std::optional<std::string>>("oauth_external_id");
  c.oauth_links = rd.get<std::optional<json::Value>>("oauth_links");
  c.veilid_id = rd.get<std::optional<std::string>>("veilid_id");
  c.auto_minted = rd.get<bool>("auto_minted");
  c.parent_wa_id = rd.get<std::optional<std::string>>("parent_wa_id");
  c.parent_signature = rd.get<std::optional<std::string>>("parent_signature");
  c.scopes = rd.get<json::Value>("scopes");
  c.custom_permissions = rd.get<std::optional<json::Value>>("custom_permissions");
  c.adapter_id = rd.get<std::optional<std::string>>("adapter_id");
  c.adapter_name = rd.get<std::optional<std::string>>("adapter_name");
  c.adapter_metadata = rd.get<std::optional<json::Value>>("adapter_metadata");
  c.created = rd.get<Instant>("created");
  c.last_login = rd.get<std::optional<Instant>>("last_login");
  c.active = rd.get<bool>("active");
  // The reads above are not checked one by one. This is the only point where a failed one is
  // noticed, so a new column must be read before it.
  if (rd.failed()) return std::unexpected(rd.take());
  return c;
}

// Parameter n for column n.
PgParams cert_params(const WaCert& c) {
  // The order here is binding, unlike in cert_from_row: token_type, for example, is parameter 20
  // and active is 23. An absent optional must still take up its place, or all later values would
  // move to the wrong column.
  PgParams p;
  p.text(c.wa_id).text(c.name).text(role_text(c.role)).text(c.pubkey).text(c.jwt_kid);
  store::pg_optional_text(p, c.password_hash);
  store::pg_optional_text(p, c.api_key_hash);
  store::pg_optional_text(p, c.oauth_provider);
  store::pg_optional_text(p, c.oauth_external_id);
  store::pg_optional_json(p, agent::encode_json_column(c.oauth_links));
  store::pg_optional_text(p, c.veilid_id);
  p.boolean(c.auto_minted);
  store::pg_optional_text(p, c.parent_wa_id);
  store::pg_optional_text(p, c.parent_signature);
  store::pg_optional_json(p, agent::encode_json_column(c.scopes));
  store::pg_optional_json(p, agent::encode_json_column(c.custom_permissions));
  store::pg_optional_text(p, c.adapter_id);
  store::pg_optional_text(p, c.adapter_name);
  store::pg_optional_json(p, agent::encode_json_column(c.adapter_metadata));
  p.text(token_type_text(c.token_type));
  // Times travel as text, with the type given so that the server reads the parameter as
  // timestamptz.
  p.text(store::pg_time_text(c.created), pg_type::timestamptz);
  store::pg_optional_time(p, c.last_login);
  p.boolean(c.active);
  return p;
}

// Runs the statements above for the store interface. Upsert and find check out a client
// themselves, while the list and the two updates hand the pool to shared helpers.
class PostgresWaCerts final : public WaCertStore {
 public:
  // Only a reference to the backend's pool is kept, so the backend must outlive this store.
  explicit PostgresWaCerts(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<void, WaCertError> upsert(const WaCert& cert) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    // The value inside the result is not passed on: the caller learns whether the write succeeded,
    // not whether it inserted a row or replaced one.
    auto written = store::pg_write(**client, kUpsert.c_str(), cert_params(cert), "upsert_wa_cert", pg_error);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  }

  // The lookup picks the condition, and args supply its values. Their number and order must match
  // the placeholders of that condition, the first filling $1.
  std::expected<std::optional<WaCert>, WaCertError> find(Lookup lookup,
                                                         std::span<const std::string_view> args) override {
    // Built on each call because the condition varies. Only fixed column and condition text is
    // formatted in; the values searched for travel as parameters.
    const std::string sql =
        fmt::format("SELECT {} FROM reruzuver.wa_cert WHERE {}", WA_CERT_COLUMNS, lookup_condition(lookup, '$'));
    const std::string_view label = lookup_label(lookup);
    PgParams params;
    for (const std::string_view arg : args) params.text(arg);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, sql.c_str(), params);
    if (!result) return std::unexpected(pg_error(label, result.error()));
    // No row is a successful empty answer, not an error. Two or more are refused rather than one
    // being picked, since the caller could not tell which certificate it had been given.
    const int rows = PQntuples(result->get());
    if (rows == 0) return std::nullopt;
    if (rows > 1) return std::unexpected(WaCertError(r::Backend{more_than_one_row(label)}));
    auto cert = cert_from_row({result->get(), 0});
    if (!cert) return std::unexpected(std::move(cert.error()));
    return std::move(*cert);
  }

  // The limit goes out as int8 to match its 64-bit type and is not range-checked here. Zero gives
  // an empty list, and PostgreSQL refuses a negative LIMIT.
  std::expected<std::vector<WaCert>, WaCertError> list_by_role(WaCertRole role, std::int64_t limit) override {
    return store::pg_select<WaCert, WaCertError>(pool_, kListByRole.c_str(),
                                                 PgParams().text(role_text(role)).integer(limit, pg_type::int8),
                                                 "list_by_role", pg_error,
                                                 [](const PGresult* r, int i) { return cert_from_row({r, i}); });
  }

  std::expected<bool, WaCertError> set_active(std::string_view wa_id, bool active) override {
    // False means that no certificate has this id, which is not treated as an error.
    return update(kSetActive, "set_active", PgParams().boolean(active).text(wa_id));
  }

  std::expected<bool, WaCertError> update_last_login(std::string_view wa_id, Instant login) override {
    return update(kSetLastLogin, "update_last_login",
                  PgParams().text(store::pg_time_text(login), pg_type::timestamptz).text(wa_id));
  }

 private:
  std::expected<store::PooledClient, WaCertError> checkout() { return store::record_checkout<WaCertError>(pool_); }

  // One column of the row $2; whether the row exists.
  std::expected<bool, WaCertError> update(const char* sql, std::string_view label, const PgParams& params) {
    // PostgreSQL counts a matched row as updated even if the new value equals the old one, so true
    // means the row was found, not that it now differs.
    return store::pg_changed<WaCertError>(pool_, sql, params, label, pg_error);
  }

  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<WaCertStore> postgres_wa_cert_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresWaCerts>(backend);
}

}  // namespace rodad::wa_cert
