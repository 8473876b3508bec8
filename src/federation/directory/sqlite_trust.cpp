// The per-key trust columns' statements on SQLite. Times are the engine's; stored expiries are
// compared through julianday, whatever their text shape.
#include "federation/directory/sqlite_store.h"

namespace rodad::federation::sqlite_store {
namespace {

// Every trust column is overwritten, so nothing of an earlier grant carries over: a grant without
// an expiry sets expires_at to NULL and clears the old one. Being an UPDATE, it touches no row
// when the key is absent.
constexpr const char* kGrant =
    "UPDATE federation_keys SET trust_type = ?2, trust_relationship = ?3, trust_domains = ?4, trusted_by = ?5, "
    "trusted_at = ?6, expires_at = ?7 WHERE key_id = ?1";
// Revoking moves the expiry to now and keeps the other trust columns. Only a live grant matches:
// one that expired at 10:00 is left alone by a revoke at 12:00, so its earlier end is kept, and a
// repeated revoke changes zero rows.
constexpr const char* kRevoke =
    "UPDATE federation_keys SET expires_at = ?2 WHERE key_id = ?1 AND trusted_by IS NOT NULL AND (expires_at IS NULL "
    "OR julianday(expires_at) > julianday(?2))";
// Expiry is not tested here, so an expired or revoked grant is still returned with its expires_at;
// only keys that have no trusted_by are left out.
const std::string kLookup =
    fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1 AND trusted_by IS NOT NULL", TRUST_COLUMNS);

// Keeps two cases apart: no list becomes SQL NULL, while an empty list becomes the text [].
std::optional<std::string> domains_text(const std::optional<std::vector<std::string>>& domains) {
  if (!domains) return std::nullopt;
  json::Writer w;
  w.begin_array();
  for (const auto& d : *domains) w.string(d);
  w.end_array();
  return w.take();
}

}  // namespace

FedResult<std::int64_t> SqliteDirectory::update_trust_grant(const TrustGrant& g) {
  const std::string now = store_time_text(time::now());
  return backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, kGrant, "grant_trust UPDATE", [&](SqliteStmt& s) {
      s.bind(1, g.key);
      s.bind(2, codec::token(g.trust_type));
      s.bind(3, codec::token(g.trust_relationship));
      s.bind(4, domains_text(g.trust_domains));
      s.bind(5, g.trusted_by);
      s.bind(6, now);
      s.bind(7, opt_time_text(g.expires_at));
    });
  });
}

FedResult<std::int64_t> SqliteDirectory::update_trust_revoke(std::string_view key) {
  // One clock reading serves as both the new expiry and the moment the old expiry is compared
  // with.
  const std::string now = store_time_text(time::now());
  return backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, kRevoke, "revoke_trust", [&](SqliteStmt& s) {
      s.bind(1, key);
      s.bind(2, now);
    });
  });
}

FedResult<std::optional<TrustRow>> SqliteDirectory::lookup_trust(std::string_view key) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<TrustRow>(conn, kLookup, "lookup_trust", [&](SqliteStmt& s) { s.bind(1, key); },
                               trust_row_from_sqlite);
  });
}

FedResult<std::vector<TrustRow>> SqliteDirectory::select_trusted_keys(const TrustFilter& filter) {
  // This condition is always present, so the WHERE clause built below is never empty.
  std::vector<std::string> conditions{"trusted_by IS NOT NULL"};
  std::vector<std::string> params;
  // Stores a value and returns its placeholder number, which is the new size because SQLite counts
  // parameters from 1. With include_expired set and both other filters given, trust_type gets ?1
  // and trust_relationship ?2; without it they move to ?2 and ?3.
  auto param = [&](std::string value) {
    params.push_back(std::move(value));
    return params.size();
  };
  if (!filter.include_expired)
    conditions.push_back(fmt::format("(expires_at IS NULL OR julianday(expires_at) > julianday(?{}))",
                                     param(store_time_text(time::now()))));
  if (filter.trust_type)
    conditions.push_back(fmt::format("trust_type = ?{}", param(std::string(codec::token(*filter.trust_type)))));
  if (filter.trust_relationship)
    conditions.push_back(
        fmt::format("trust_relationship = ?{}", param(std::string(codec::token(*filter.trust_relationship)))));
  std::string where;
  for (const auto& c : conditions) where += (where.empty() ? "" : " AND ") + c;
  // Newest grant first. Times that julianday maps to the same number are ordered by their text and
  // then by key_id, which keeps the order stable.
  const std::string sql = fmt::format(
      "SELECT {} FROM federation_keys WHERE {} ORDER BY julianday(trusted_at) DESC, trusted_at DESC, key_id DESC",
      TRUST_COLUMNS, where);
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<TrustRow>(
        conn, sql, "list_trusted_keys",
        [&](SqliteStmt& s) {
          for (size_t i = 0; i < params.size(); ++i) s.bind(static_cast<int>(i + 1), params[i]);
        },
        trust_row_from_sqlite);
  });
}

}  // namespace rodad::federation::sqlite_store
