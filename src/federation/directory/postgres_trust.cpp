// The per-key trust columns' statements on PostgreSQL. Grant and revocation times, and the expiry
// test of the listing, are the server's clock (NOW()).
#include "federation/directory/postgres_store.h"

namespace rodad::federation::postgres_store {
namespace {

// A new grant replaces every trust column, so a $6 of NULL clears an expiry that an earlier
// revocation set. It updates only: an unknown key_id changes no row and creates none.
constexpr const char* kGrant =
    "UPDATE reruzuver.federation_keys SET trust_type = $2, trust_relationship = $3, trust_domains = $4, trusted_by = "
    "$5, trusted_at = NOW(), expires_at = $6 WHERE key_id = $1";
// Revoking ends the grant by its expiry and keeps trusted_by, so the row can still be looked up. A
// second revocation finds expires_at no longer later than NOW() and changes nothing, which
// preserves the first revocation's time.
constexpr const char* kRevoke =
    "UPDATE reruzuver.federation_keys SET expires_at = NOW() WHERE key_id = $1 AND trusted_by IS NOT NULL AND "
    "(expires_at IS NULL OR expires_at > NOW())";
// Expiry is not tested here, so expired and revoked grants are returned too and the caller has to
// look at expires_at.
const std::string kLookup =
    fmt::format("SELECT {} FROM reruzuver.federation_keys WHERE key_id = $1 AND trusted_by IS NOT NULL", TRUST_COLUMNS);

constexpr std::string_view kCheckViolation = "23514";

}  // namespace

// Runs the statement on its own client instead of through write(), because it needs the SQLSTATE
// to tell a refused value from a failing database.
FedResult<std::int64_t> PostgresDirectory::update_trust_grant(const TrustGrant& g) {
  PgParams p;
  p.text(g.key).text(codec::token(g.trust_type)).text(codec::token(g.trust_relationship));
  // An absent list is bound as a typed NULL, which differs from an empty array. Either branch
  // fills $4, so trusted_by and expires_at stay $5 and $6.
  if (g.trust_domains) p.text_array(*g.trust_domains);
  else p.null(pg_type::text_array);
  p.text(g.trusted_by);
  opt_time(p, g.expires_at);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  auto r = store::pg_execute(**client, kGrant, p);
  if (!r) {
    if (auto lost = lost_write("grant_trust UPDATE", r.error(), **client)) return std::unexpected(std::move(*lost));
    // A CHECK violation comes from the values the caller passed, so it is reported as an invalid
    // argument and not as a backend failure.
    if (r.error().sqlstate == kCheckViolation)
      return std::unexpected(fe::InvalidArgument{fmt::format("trust column CHECK violated: {}", r.error().text())});
    return std::unexpected(backend("grant_trust UPDATE", r.error().text()));
  }
  return static_cast<std::int64_t>(store::pg_affected_rows(r->get()));
}

// A count of 0 covers three cases alike: no such key, a key never granted, and a grant that has
// already expired.
FedResult<std::int64_t> PostgresDirectory::update_trust_revoke(std::string_view key) {
  auto r = write(kRevoke, PgParams().text(key), "revoke_trust");
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::int64_t>(store::pg_affected_rows(r->get()));
}

FedResult<std::optional<TrustRow>> PostgresDirectory::lookup_trust(std::string_view key) {
  return one<TrustRow>(kLookup.c_str(), PgParams().text(key), "lookup_trust", trust_row_from_pg);
}

FedResult<std::vector<TrustRow>> PostgresDirectory::select_trusted_keys(const TrustFilter& filter) {
  // This condition is always present, so the WHERE clause is never empty, whatever the filter
  // holds.
  std::vector<std::string> conditions{"trusted_by IS NOT NULL"};
  PgParams p;
  if (!filter.include_expired) conditions.emplace_back("(expires_at IS NULL OR expires_at > NOW())");
  if (filter.trust_type) {
    // The value is appended before p.size() is read, so the size is its own placeholder number.
    // With both filters set, the type is $1 and the relationship $2; with the relationship alone,
    // that one is $1.
    p.text(codec::token(*filter.trust_type));
    conditions.push_back(fmt::format("trust_type = ${}", p.size()));
  }
  if (filter.trust_relationship) {
    p.text(codec::token(*filter.trust_relationship));
    conditions.push_back(fmt::format("trust_relationship = ${}", p.size()));
  }
  std::string where;
  for (const auto& c : conditions) where += (where.empty() ? "" : " AND ") + c;
  // key_id in byte order, as on SQLite.
  const std::string sql =
      fmt::format("SELECT {} FROM reruzuver.federation_keys WHERE {} ORDER BY trusted_at DESC, key_id COLLATE \"C\" DESC",
                  TRUST_COLUMNS, where);
  return all<TrustRow>(sql.c_str(), p, "list_trusted_keys", trust_row_from_pg);
}

}  // namespace rodad::federation::postgres_store
