// The revocation bodies on SQLite. Every body runs on the calling thread and holds the engine's
// connection lock for its whole operation. `revoked_at` is stored as fixed-width RFC 3339 text
// with six fractional digits and "Z".
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "service_token_revocation/store.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"

namespace rodad::service_token_revocation {
namespace {

using namespace store::sqlite_record_names;

RevocationError sqlite_error(std::string_view label, const SqliteConn& conn, std::string_view text) {
  return store::record_sqlite_key_error<RevocationError>(label, conn.errcode(), text);
}
RevocationError sqlite_error(std::string_view label, const SqliteConn& conn) {
  return sqlite_error(label, conn, conn.errmsg());
}

const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver_revoked_service_tokens ({}) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (token_hash) DO NOTHING",
    REVOCATION_COLUMNS);
const std::string kCheck =
    fmt::format("SELECT {} FROM reruzuver_revoked_service_tokens WHERE token_hash = ?1", REVOCATION_COLUMNS);
const std::string kList = fmt::format("SELECT {} FROM reruzuver_revoked_service_tokens", REVOCATION_COLUMNS);

std::expected<RevokedServiceToken, RevocationError> read_row(const SqliteStmt& s) {
  const SqliteRow row(s.get());
  codec::SqliteRecordRow<RevocationError> rd(row);
  RevokedServiceToken t;
  t.token_hash = rd.text("token_hash");
  const std::string revoked_at = rd.text("revoked_at");
  t.revoked_by = rd.text("revoked_by");
  t.reason = rd.text("reason");
  t.revoked_at = rd.time(revoked_at);
  if (rd.failed()) return std::unexpected(rd.take());
  return t;
}

class SqliteRevocations final : public RevocationStore {
 public:
  explicit SqliteRevocations(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<void, RevocationError> record(const RevokedServiceToken& token) override {
    const std::string revoked_at = store::sqlite_time_text(token.revoked_at);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<void, RevocationError> {
      constexpr std::string_view kLabel = "record_revocation";
      auto s = SqliteStmt::prepare(conn, kInsert);
      if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
      s->bind(1, token.token_hash);
      s->bind(2, std::string_view(revoked_at));
      s->bind(3, token.revoked_by);
      s->bind(4, token.reason);
      if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error(kLabel, conn));
      return {};
    });
  }

  std::expected<std::optional<RevokedServiceToken>, RevocationError> check(std::string_view token_hash) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::sqlite_first<RevokedServiceToken, RevocationError>(
          conn, kCheck, "check_revocation query", [&](SqliteStmt& s) { s.bind(1, token_hash); }, read_row);
    });
  }

  std::expected<std::vector<RevokedServiceToken>, RevocationError> list() override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<RevokedServiceToken>, RevocationError> {
      auto s = SqliteStmt::prepare(conn, kList);
      if (!s) return std::unexpected(sqlite_error("list_revocations prepare", conn, s.error()));
      return store::sqlite_rows<RevokedServiceToken, RevocationError>(conn, *s, "list_revocations row", read_row);
    });
  }

 private:
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<RevocationStore> sqlite_revocation_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteRevocations>(backend);
}

}  // namespace rodad::service_token_revocation
