// The certificate bodies on SQLite. Every body runs on the calling thread and holds the engine's
// connection lock for its whole operation. Times are stored as fixed-width RFC 3339 text with six
// fractional digits and "Z", so the role listing's order by the text of `created` is time order;
// JSON members are stored as compact text with object keys in byte order. The parent reference
// is immediate here: a certificate naming a missing parent is refused at its INSERT.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"
#include "wa_cert/store.h"

namespace rodad::wa_cert {
namespace {

using namespace store::sqlite_record_names;

// A taken key id and a missing parent are the caller's conflicts, named by the key that refused.
WaCertError sqlite_error(std::string_view label, const SqliteConn& conn, std::string_view text) {
  // The result code is read from the connection, where SQLite replaces it with each later call, so
  // the error has to be built straight after the call that failed.
  return store::record_sqlite_key_error<WaCertError>(label, conn.errcode(), text);
}
WaCertError sqlite_error(std::string_view label, const SqliteConn& conn) {
  return sqlite_error(label, conn, conn.errmsg());
}

// Built once during static initialisation. That works in whichever order the source files are
// initialised, because upsert_statement reads nothing but the constexpr column list. The values
// come out as `?1` to `?23`, the numbers bind_cert uses.
const std::string kUpsert = upsert_statement("reruzuver_wa_cert", '?', "excluded");
// The second sort key settles equal creation times, so a LIMIT that falls inside such a group cuts
// it at the same place on every run.
const std::string kListByRole = fmt::format(
    "SELECT {} FROM reruzuver_wa_cert WHERE role = ?1 AND active = 1 ORDER BY created DESC, wa_id DESC LIMIT ?2",
    WA_CERT_COLUMNS);
// Both updates keep the new value at ?1 and the id at ?2, because `update` binds the id as
// parameter 2 whatever the column.
constexpr const char* kSetActive = "UPDATE reruzuver_wa_cert SET active = ?1 WHERE wa_id = ?2";
constexpr const char* kSetLastLogin = "UPDATE reruzuver_wa_cert SET last_login = ?1 WHERE wa_id = ?2";

// Failures collect in the row reader and are looked at once, before the return. Until then the
// members may hold mere defaults, so the certificate must not leave by an earlier path.
std::expected<WaCert, WaCertError> cert_from_row(const SqliteRow& row) {
  codec::SqliteRecordRow<WaCertError> rd(row);
  WaCert c;
  c.role = stored_word<WaCertRole>(rd, "role", rd.text("role"));
  // With a bad role in the same row this word is not looked up at all: stored_word returns at once
  // when the reader has already failed.
  c.token_type = stored_word<WaCertTokenType>(rd, "token_type", rd.text("token_type"));
  c.auto_minted = rd.flag("auto_minted");
  c.active = rd.flag("active");
  const auto oauth_links = rd.opt_text("oauth_links");
  const std::string scopes = rd.text("scopes");
  const auto custom_permissions = rd.opt_text("custom_permissions");
  const auto adapter_metadata = rd.opt_text("adapter_metadata");
  const std::string created = rd.text("created");
  const auto last_login = rd.opt_text("last_login");
  c.wa_id = rd.text("wa_id");
  c.name = rd.text("name");
  c.pubkey = rd.text("pubkey");
  c.jwt_kid = rd.text("jwt_kid");
  c.password_hash = rd.opt_text("password_hash");
  c.api_key_hash = rd.opt_text("api_key_hash");
  c.oauth_provider = rd.opt_text("oauth_provider");
  c.oauth_external_id = rd.opt_text("oauth_external_id");
  c.oauth_links = rd.json(oauth_links);
  c.veilid_id = rd.opt_text("veilid_id");
  c.parent_wa_id = rd.opt_text("parent_wa_id");
  c.parent_signature = rd.opt_text("parent_signature");
  // Unlike the other three JSON members this one is not optional, so an empty result from the
  // reader becomes a default json::Value.
  c.scopes = rd.json(scopes).value_or(json::Value{});
  c.custom_permissions = rd.json(custom_permissions);
  c.adapter_id = rd.opt_text("adapter_id");
  c.adapter_name = rd.opt_text("adapter_name");
  c.adapter_metadata = rd.json(adapter_metadata);
  c.created = rd.time(created);
  c.last_login = rd.opt_time(last_login);
  if (rd.failed()) return std::unexpected(rd.take());
  return c;
}

std::expected<WaCert, WaCertError> read_row(const SqliteStmt& s) { return cert_from_row(SqliteRow(s.get())); }

// Column n from parameter n.
void bind_cert(SqliteStmt& s, const WaCert& c) {
  // The numbers must follow WA_CERT_COLUMNS, from which the upsert's placeholders are counted:
  // `oauth_links` is tenth there and so is bound as 10 here. The compiler cannot notice a column
  // added or moved in one place alone.
  s.bind(1, c.wa_id);
  s.bind(2, c.name);
  s.bind(3, role_text(c.role));
  s.bind(4, c.pubkey);
  s.bind(5, c.jwt_kid);
  s.bind(6, c.password_hash);
  s.bind(7, c.api_key_hash);
  s.bind(8, c.oauth_provider);
  s.bind(9, c.oauth_external_id);
  s.bind(10, agent::encode_json_column(c.oauth_links));
  s.bind(11, c.veilid_id);
  s.bind(12, int64_t{c.auto_minted ? 1 : 0});
  s.bind(13, c.parent_wa_id);
  s.bind(14, c.parent_signature);
  s.bind(15, agent::encode_json_column(c.scopes));
  s.bind(16, agent::encode_json_column(c.custom_permissions));
  s.bind(17, c.adapter_id);
  s.bind(18, c.adapter_name);
  s.bind(19, agent::encode_json_column(c.adapter_metadata));
  s.bind(20, token_type_text(c.token_type));
  s.bind(21, store::sqlite_time_text(c.created));
  s.bind(22, store::sqlite_time_column(c.last_login));
  // Written as 1 or 0, the form the role listing's `active = 1` compares with.
  s.bind(23, int64_t{c.active ? 1 : 0});
}

// Keeps no state beyond the back-end reference. Each method prepares its own statement inside
// with_conn, so a statement is not used after the connection has been given back.
class SqliteWaCerts final : public WaCertStore {
 public:
  explicit SqliteWaCerts(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<void, WaCertError> upsert(const WaCert& cert) override {
    using R = std::expected<void, WaCertError>;
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::in_write_transaction(conn, "upsert_wa_cert begin", [&]() -> R {
        constexpr std::string_view kInsert = "upsert_wa_cert insert";
        auto s = SqliteStmt::prepare(conn, kUpsert);
        if (!s) return std::unexpected(sqlite_error(kInsert, conn, s.error()));
        bind_cert(*s, cert);
        // An INSERT without a result set ends in SQLITE_DONE, so any other code is a failure. A
        // refused constraint, such as a missing parent, shows up here.
        if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error(kInsert, conn));
        // Ends the statement's run before COMMIT, so that it is no longer in progress when the
        // transaction closes.
        s->reset();
        // The body commits for itself, which gives a failed commit its own label, distinct from a
        // failed insert.
        if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(sqlite_error("upsert_wa_cert commit", conn, c.error()));
        return {};
      });
    });
  }

  std::expected<std::optional<WaCert>, WaCertError> find(Lookup lookup,
                                                         std::span<const std::string_view> args) override {
    // The text depends on the lookup, so it is put together for each call, before the connection
    // lock is taken.
    const std::string sql =
        fmt::format("SELECT {} FROM reruzuver_wa_cert WHERE {}", WA_CERT_COLUMNS, lookup_condition(lookup, '?'));
    const std::string_view label = lookup_label(lookup);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<WaCert>, WaCertError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(sqlite_error(label, conn, s.error()));
      // SQLite counts parameters from 1. The arguments must come in placeholder order: for the
      // OAuth lookup the provider is ?1 and the external id ?2.
      for (size_t i = 0; i < args.size(); ++i) s->bind(static_cast<int>(i + 1), args[i]);
      auto rows = store::sqlite_rows<WaCert, WaCertError>(conn, *s, label, read_row);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->empty()) return std::nullopt;
      // The statement carries no LIMIT, so a second match stays visible: two rows with the same
      // provider and external id give a size of 2 and end here.
      if (rows->size() > 1) return std::unexpected(WaCertError(r::Backend{more_than_one_row(label)}));
      return std::move(rows->front());
    });
  }

  std::expected<std::vector<WaCert>, WaCertError> list_by_role(WaCertRole role, std::int64_t limit) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<WaCert>, WaCertError> {
      auto s = SqliteStmt::prepare(conn, kListByRole);
      if (!s) return std::unexpected(sqlite_error("list_by_role prepare", conn, s.error()));
      s->bind(1, role_text(role));
      // SQLite reads a negative LIMIT as no limit, so the range check made in wa_cert.cpp has to
      // come first.
      s->bind(2, limit);
      return store::sqlite_rows<WaCert, WaCertError>(conn, *s, "list_by_role row", read_row);
    });
  }

  std::expected<bool, WaCertError> set_active(std::string_view wa_id, bool active) override {
    return update(kSetActive, "set_active", [&](SqliteStmt& s) { s.bind(1, int64_t{active ? 1 : 0}); }, wa_id);
  }

  std::expected<bool, WaCertError> update_last_login(std::string_view wa_id, Instant login) override {
    // The binder below captures by reference and hands on a view of this string, so it has to be a
    // named local that outlives the call to `update`.
    const std::string text = store::sqlite_time_text(login);
    return update(kSetLastLogin, "update_last_login", [&](SqliteStmt& s) { s.bind(1, std::string_view(text)); },
                  wa_id);
  }

 private:
  // One column of the row `wa_id` (?2), its value bound as ?1 by `bind_value`; whether the row exists.
  template <class BindValue>
  std::expected<bool, WaCertError> update(const char* sql, std::string_view label, BindValue bind_value,
                                          std::string_view wa_id) {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, WaCertError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(sqlite_error(label, conn, s.error()));
      bind_value(*s);
      s->bind(2, wa_id);
      if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error(label, conn));
      // SQLite counts the rows the WHERE clause matched, even when the value stays the same:
      // activating an active certificate gives 1, an unknown id 0. The count belongs to the
      // connection's latest write, so it is read while the lock is still held.
      return conn.changes() > 0;
    });
  }

  // Not owned; the back-end must outlive the store.
  store::SqliteBackend& backend_;
};

}  // namespace

// The class is local to its source file, so callers get it through this factory and see just the
// interface.
std::unique_ptr<WaCertStore> sqlite_wa_cert_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteWaCerts>(backend);
}

}  // namespace rodad::wa_cert
