// The revocation bodies on PostgreSQL. Each takes one client from the pool with a single checkout
// (a failure is reported at once, never retried) and runs one statement outside any explicit
// transaction.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "service_token_revocation/store.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"

namespace rodad::service_token_revocation {
namespace {

using namespace store::pg_record_names;

RevocationError pg_error(std::string_view label, const DbError& e) {
  return store::record_pg_error<RevocationError>(label, e);
}

const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver.revoked_service_tokens ({}) VALUES ($1, $2, $3, $4) ON CONFLICT (token_hash) DO NOTHING",
    REVOCATION_COLUMNS);
const std::string kCheck =
    fmt::format("SELECT {} FROM reruzuver.revoked_service_tokens WHERE token_hash = $1", REVOCATION_COLUMNS);
const std::string kList = fmt::format("SELECT {} FROM reruzuver.revoked_service_tokens", REVOCATION_COLUMNS);

std::expected<RevokedServiceToken, RevocationError> token_from_row(const PgRow& row) {
  codec::PgRecordRow<RevocationError> rd(row);
  RevokedServiceToken t;
  t.token_hash = rd.get<std::string>("token_hash");
  t.revoked_at = rd.get<Instant>("revoked_at");
  t.revoked_by = rd.get<std::string>("revoked_by");
  t.reason = rd.get<std::string>("reason");
  if (rd.failed()) return std::unexpected(rd.take());
  return t;
}

class PostgresRevocations final : public RevocationStore {
 public:
  explicit PostgresRevocations(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<void, RevocationError> record(const RevokedServiceToken& token) override {
    PgParams params;
    params.text(token.token_hash).text(store::pg_time_text(token.revoked_at), pg_type::timestamptz);
    params.text(token.revoked_by).text(token.reason);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_write(**client, kInsert.c_str(), params, "record_revocation", pg_error);
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }

  std::expected<std::optional<RevokedServiceToken>, RevocationError> check(std::string_view token_hash) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kCheck.c_str(), PgParams().text(token_hash));
    if (!result) return std::unexpected(pg_error("check_revocation", result.error()));
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto token = token_from_row({result->get(), 0});
    if (!token) return std::unexpected(std::move(token.error()));
    return std::move(*token);
  }

  std::expected<std::vector<RevokedServiceToken>, RevocationError> list() override {
    return store::pg_select<RevokedServiceToken, RevocationError>(
        pool_, kList.c_str(), {}, "list_revocations", pg_error,
        [](const PGresult* r, int i) { return token_from_row({r, i}); });
  }

 private:
  std::expected<store::PooledClient, RevocationError> checkout() {
    return store::record_checkout<RevocationError>(pool_);
  }

  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<RevocationStore> postgres_revocation_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresRevocations>(backend);
}

}  // namespace rodad::service_token_revocation
