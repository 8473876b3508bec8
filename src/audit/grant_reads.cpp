/*
 * Answers reads of trust grants, of trust rows in the key directory and of single columns found by
 * chain event, all on SQLite. A query is built as text with numbered placeholders while its values
 * are gathered in the same order; run_read then prepares, binds, steps and hands each row to a
 * decoder. The lookups by chain event go through first_value instead and keep the SQLite error,
 * where the other reads turn it into an audit failure. The current time comes from the caller as
 * text, so it must have the form in which expires_at is stored for the comparisons to hold.
 */
#include "audit/grant_reads.h"

#include <fmt/format.h>

#include "codec/timestamp.h"
#include "crypto/uuid.h"
#include "json/json.h"
#include "store/record_names.h"
#include "store/sqlite_backend.h"

namespace rodad::audit {
namespace {

namespace a = errors::audit;
using namespace store::sqlite_names;

// Ends at the table name, so that each query can add its own WHERE or ORDER BY. grant_from_row
// reads the columns by these names, so a column dropped here fails every grant read that finds a
// row.
constexpr std::string_view kGrantColumns =
    "SELECT grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, revoked_by, "
    "chain_event_id, chain_event_hash, tenant_id FROM federation_trust_grants";

// The labels of one read: prepare, bind, and stepping or reading a row.
struct Labels {
  // run_read uses the query label for a parameter count that does not fit, and the row label both
  // for a failed step and for a column that cannot be read.
  std::string_view prepare, query, row;
};

// Bound in order: text, or an integer.
using Param = std::variant<std::string, std::int64_t>;

template <class T>
using Decode = std::expected<T, a::Backend>;

// NULL is a valid answer here, meaning no expiry or no revocation; only a text that does not parse
// is a failure.
Decode<std::optional<codec::Instant>> opt_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = codec::parse_sqlite_datetime_store(*text);
  if (!t) return std::unexpected(a::Backend{t.error()});
  return *t;
}

// A row of the projection; a value of the wrong storage class is the read's own row failure.
std::expected<TrustGrantRow, errors::AuditError> grant_from_row(const SqliteRow& row, std::string_view row_label) {
  const auto fail = [&](const codec::SqliteError& e) -> errors::AuditError {
    return a::Backend{fmt::format("{}: {}", row_label, e.message())};
  };
  // All columns are read before any result is looked at, so the checks below can stand in one
  // list. Nothing may be dereferenced until that list has passed.
  auto id = row.text("grant_id");
  auto grantee = row.text("grantee_key");
  auto granter = row.text("granter_key");
  auto purpose = row.text("purpose");
  auto scope = row.text("scope");
  auto granted = row.text("granted_at");
  auto expires = row.opt_text("expires_at");
  auto revoked = row.opt_text("revoked_at");
  auto revoked_by = row.opt_text("revoked_by");
  auto event = row.i64("chain_event_id");
  auto hash = row.blob("chain_event_hash");
  auto tenant = row.text("tenant_id");
  // Reports the first failure in column order: with both scope and expires_at unreadable, the
  // message is the one for scope.
  for (const codec::SqliteError* e :
       {id ? nullptr : &id.error(), grantee ? nullptr : &grantee.error(), granter ? nullptr : &granter.error(),
        purpose ? nullptr : &purpose.error(), scope ? nullptr : &scope.error(), granted ? nullptr : &granted.error(),
        expires ? nullptr : &expires.error(), revoked ? nullptr : &revoked.error(),
        revoked_by ? nullptr : &revoked_by.error(), event ? nullptr : &event.error(), hash ? nullptr : &hash.error(),
        tenant ? nullptr : &tenant.error()})
    if (e) return std::unexpected(fail(*e));
  TrustGrantRow r;
  auto uuid = crypto::uuid_parse(*id);
  if (!uuid) return std::unexpected(a::Backend{fmt::format("decode grant_id: {}", uuid.error())});
  r.grant_id = *uuid;
  // A purpose outside the known names fails the row instead of being skipped, and in a listing
  // that fails the whole read.
  auto p = codec::identify_name<codec::TrustPurpose>(*purpose);
  if (!p) return std::unexpected(a::Backend{fmt::format("unknown purpose: {}", *purpose)});
  r.purpose = *p;
  auto at = codec::parse_sqlite_datetime_store(*granted);
  if (!at) return std::unexpected(a::Backend{at.error()});
  r.granted_at = *at;
  auto exp = opt_time(*expires);
  if (!exp) return std::unexpected(exp.error());
  r.expires_at = *exp;
  auto rev = opt_time(*revoked);
  if (!rev) return std::unexpected(rev.error());
  r.revoked_at = *rev;
  // The texts are moved out only now, after the last step that can fail; the columns parsed above
  // were read in place.
  r.grantee_key = std::move(*grantee);
  r.granter_key = std::move(*granter);
  r.scope = std::move(*scope);
  r.revoked_by = std::move(*revoked_by);
  r.chain_event_id = *event;
  r.chain_event_hash = std::move(*hash);
  r.tenant_id = std::move(*tenant);
  return r;
}

// Runs a statement and decodes its rows (only the first when `first_only`).
template <class T, class DecodeRow>
std::expected<std::vector<T>, errors::AuditError> run_read(store::SqliteBackend& backend, const std::string& sql,
                                                         const std::vector<Param>& params, Labels labels,
                                                         bool first_only, DecodeRow decode_row) {
  // Preparing, binding, stepping and decoding all happen inside the callback, because the
  // statement and its rows depend on the connection. The rows leave it as decoded values that no
  // longer need the statement.
  return backend.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<T>, errors::AuditError> {
    auto s = SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(a::Backend{fmt::format("{}: {}", labels.prepare, s.error())});
    // SQLite gives the highest parameter number, not the number of uses, so a query that repeats
    // ?1, ?2 and ?3 many times still counts 3. Without this test a placeholder left unbound would
    // be read as NULL and quietly match nothing.
    if (sqlite3_bind_parameter_count(s->get()) != static_cast<int>(params.size()))
      return std::unexpected(a::Backend{fmt::format("{}: wrong number of parameters", labels.query)});
    // SQLite numbers parameters from 1, so the value at position 0 of the vector becomes ?1.
    int i = 1;
    for (const auto& p : params) std::visit([&](const auto& v) { s->bind(i++, v); }, p);
    std::vector<T> out;
    int rc;
    while ((rc = s->step()) == SQLITE_ROW) {
      auto r = decode_row(SqliteRow(s->get()), labels.row);
      // One row that cannot be decoded ends the read with its error; the rows gathered so far are
      // dropped, so a caller never takes a partial list for a full one.
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
      // Returns without another step, so later rows are neither read nor decoded.
      if (first_only) return out;
    }
    // The loop also ends on a failed step. Only SQLITE_DONE means the rows are complete, so any
    // other code discards them.
    if (rc != SQLITE_DONE) return std::unexpected(a::Backend{fmt::format("{}: {}", labels.row, conn.errmsg())});
    return out;
  });
}

// One column of the first row, unlabelled.
template <class T, class Read>
std::expected<std::optional<T>, codec::SqliteError> first_value(store::SqliteBackend& backend, std::string_view sql,
                                                                const std::string& tenant_id, std::int64_t event,
                                                                Read read) {
  // Three outcomes are kept apart: no row is an empty optional, a row is its decoded column, and
  // anything else is an error. The statement must use ?1 for the tenant and ?2 for the chain
  // event, since the binding below is fixed.
  return backend.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<T>, codec::SqliteError> {
    auto s = SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(codec::SqliteError::failure(conn.errcode(), s.error()));
    s->bind(1, tenant_id);
    s->bind(2, event);
    const int rc = s->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(codec::SqliteError::from_db(conn.get(), rc));
    auto v = read(SqliteRow(s->get()));
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  });
}

}  // namespace

// Finds the grant whether or not it is revoked or expired; a caller that needs a live grant has to
// look at those members of the row.
std::expected<std::optional<TrustGrantRow>, errors::AuditError> sqlite_get_trust_grant(store::SqliteBackend& backend,
                                                                                     const std::string& grant_id) {
  auto rows = run_read<TrustGrantRow>(
      backend, fmt::format("{} WHERE grant_id = ?1", kGrantColumns), {grant_id},
      {"prepare get_trust_grant", "query get_trust_grant", "query get_trust_grant"}, true, grant_from_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

std::expected<std::vector<TrustGrantRow>, errors::AuditError> sqlite_list_trust_grants(store::SqliteBackend& backend,
                                                                                     const TrustGrantFilter& filter,
                                                                                     const std::string& now) {
  std::vector<std::string> conditions;
  std::vector<Param> params;
  // Stores a value and returns the new size, which is its placeholder number. With only
  // granter_key and scope_prefix set and both include flags off, the granter is ?1, the prefix ?2
  // and the time ?3.
  const auto next = [&](Param p) {
    params.push_back(std::move(p));
    return params.size();
  };
  if (filter.grantee_key) conditions.push_back(fmt::format("grantee_key = ?{}", next(*filter.grantee_key)));
  if (filter.granter_key) conditions.push_back(fmt::format("granter_key = ?{}", next(*filter.granter_key)));
  if (filter.purpose)
    conditions.push_back(fmt::format("purpose = ?{}", next(std::string(codec::token(*filter.purpose)))));
  if (filter.scope_prefix) {
    // A byte-exact prefix: no wildcard in the caller's text, and no case folding.
    const auto n = next(*filter.scope_prefix);
    // The placeholder is used twice under one number, so the prefix is stored once. Calling next a
    // second time would add a value and shift every number after it.
    conditions.push_back(fmt::format("substr(scope, 1, length(?{0})) = ?{0}", n));
  }
  // Needs no value, so it leaves the numbering alone.
  if (!filter.include_revoked) conditions.emplace_back("revoked_at IS NULL");
  // A grant without an expiry never drops out here, and one that expires exactly at the given time
  // counts as expired.
  if (!filter.include_expired)
    conditions.push_back(fmt::format("(expires_at IS NULL OR expires_at > ?{})", next(now)));
  std::string sql(kGrantColumns);
  if (!conditions.empty()) sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  // The grant id settles ties between equal times, so repeated reads give the same order.
  sql += " ORDER BY granted_at DESC, grant_id";
  return run_read<TrustGrantRow>(backend, sql, params,
                                 {"prepare list_trust_grants", "query list_trust_grants", "row list_trust_grants"},
                                 false, grant_from_row);
}

// Without a scope this returns the grantee's rows for the purpose in every scope. With one, it
// also takes the rows of scope "*" and those found through the chain's entries, so a returned row
// may show another scope in its column than the one asked for.
std::expected<std::vector<TrustGrantRow>, errors::AuditError> sqlite_lookup_trust_grant(
    store::SqliteBackend& backend, const std::string& grantee_key, codec::TrustPurpose purpose,
    bool include_revoked, bool include_expired, const std::string& now, const std::optional<std::string>& scope) {
  std::string sql = fmt::format("{} WHERE grantee_key = ?1 AND purpose = ?2", kGrantColumns);
  std::vector<Param> params{grantee_key, std::string(codec::token(purpose))};
  if (scope) {
    // The rows of the scope (or "*"), and those that the grant entries of it name whatever their
    // columns were rewritten to, as the chain's entries themselves say: a row given another scope
    // still answers for its entry. A row answers for the newest entry its signer made of the grant
    // in its tenant, so each signer's newest entry is all that is read of it, one index step per
    // signer, and a signer's repeats of one grant do not lengthen the read. The signers walked are
    // those the append filed a row for (a key the directory holds): no other signer's entry has a
    // row to answer, so keys nobody registered, however many file the grant, cost the walk nothing.
    params.emplace_back(*scope);
    // Picks log entries by what their payload says, not by the projection's columns. json_valid
    // stands beside json_extract because json_extract raises an error on malformed JSON.
    constexpr std::string_view kOfTheGrant =
        "subject_kind = 'trust_grant' AND json_valid(payload) AND json_extract(payload, '$.grantee_key') = ?1 AND "
        "json_extract(payload, '$.purpose') = ?2 AND json_extract(payload, '$.scope') = {}";
    constexpr std::string_view kFiledWithRows = "grantee_key = ?1 AND purpose = ?2 AND scope = {} AND projected = 1";
    // The same conditions are written for three places in the query, each naming the alias whose
    // scope is in reach there: scopes for the first tenant, s for the newest entry, n for the next
    // step of the walk.
    const std::string of_scopes = fmt::format(kFiledWithRows, "scopes.scope");
    const std::string of_signer = fmt::format(kOfTheGrant, "s.scope");
    const std::string of_next = fmt::format(kFiledWithRows, "n.scope");
    // Tenant by tenant, then signer by signer within it, each an index seek: a row of the walk
    // with no signer yet is a tenant whose first signer the next step finds.
    const std::string next_signer = fmt::format(
        "(SELECT actor_id FROM audit_grant_entries WHERE {} AND tenant_id = n.tenant_id AND actor_id > n.actor_id "
        "ORDER BY actor_id LIMIT 1)",
        of_next);
    // Take a scope filed in tenant t1 by signers a and b, and in t2 by c. The walk goes (t1,
    // NULL), (t1, a), (t1, b), (t2, NULL), (t2, c), (NULL, NULL) and stops at the NULL tenant. A
    // NULL signer needs its own CASE branch, since comparing actor_id with NULL finds nothing. The
    // outer select skips the rows without a signer and pairs each tenant with its signer's newest
    // sequence number, which chain_event_id is matched to. UNION keeps a row found by both halves
    // from appearing twice.
    sql = fmt::format(
        "SELECT * FROM ({0} WHERE grantee_key = ?1 AND purpose = ?2 AND (scope = ?3 OR scope = '*') UNION {0} WHERE "
        "(tenant_id, chain_event_id) IN (WITH RECURSIVE scopes(scope) AS (VALUES (?3), ('*')), "
        "signers(scope, tenant_id, actor_id) AS (SELECT scope, (SELECT tenant_id FROM audit_grant_entries WHERE {1} "
        "ORDER BY tenant_id LIMIT 1), NULL FROM scopes UNION ALL SELECT n.scope, CASE WHEN n.actor_id IS NULL OR {4} "
        "IS NOT NULL THEN n.tenant_id ELSE (SELECT tenant_id FROM audit_grant_entries WHERE {3} AND tenant_id > "
        "n.tenant_id ORDER BY tenant_id LIMIT 1) END, CASE WHEN n.actor_id IS NULL THEN (SELECT actor_id FROM "
        "audit_grant_entries WHERE {3} AND tenant_id = n.tenant_id ORDER BY actor_id LIMIT 1) ELSE {4} END FROM "
        "signers n WHERE n.tenant_id IS NOT NULL) SELECT s.tenant_id, (SELECT sequence_number FROM "
        "reruzuver_audit_log WHERE {2} AND tenant_id = s.tenant_id AND actor_id = s.actor_id ORDER BY "
        "sequence_number DESC LIMIT 1) FROM signers s WHERE s.actor_id IS NOT NULL)) WHERE 1 = 1",
        kGrantColumns, of_scopes, of_signer, of_next, next_signer);
  }
  // The scoped query ends in "WHERE 1 = 1" and wraps the union, so these conditions apply to both
  // halves; added straight to the union they would bind to the second half only.
  if (!include_revoked) sql += " AND revoked_at IS NULL";
  if (!include_expired) {
    // The value goes in before its number is taken: the time is ?4 when a scope was given and ?3
    // when not.
    params.emplace_back(now);
    sql += fmt::format(" AND (expires_at IS NULL OR expires_at > ?{})", params.size());
  }
  sql += " ORDER BY granted_at DESC, grant_id";
  return run_read<TrustGrantRow>(backend, sql, params,
                                 {"prepare lookup_trust_grant", "query lookup_trust_grant", "row lookup_trust_grant"},
                                 false, grant_from_row);
}

// Reads trust held on the key rows themselves, not in the grant table. Expired rows are returned
// as well, with their expiry, for the caller to judge.
std::expected<std::vector<V020TrustRow>, errors::AuditError> sqlite_v020_trust_rows(store::SqliteBackend& backend,
                                                                                  const std::string& granter_key_id) {
  const auto decode = [](const SqliteRow& row, std::string_view row_label) -> std::expected<V020TrustRow, errors::AuditError> {
    const auto fail = [&](const codec::SqliteError& e) -> errors::AuditError {
      return a::Backend{fmt::format("{}: {}", row_label, e.message())};
    };
    V020TrustRow r;
    // Pairs each required text column with the member it fills; the first column that fails to
    // read, in this order, ends the row.
    const std::pair<std::string_view, std::string V020TrustRow::*> texts[] = {
        {"key_id", &V020TrustRow::key_id},
        {"pubkey_ed25519_base64", &V020TrustRow::pubkey_ed25519_base64},
        {"trust_type", &V020TrustRow::trust_type},
        {"trust_relationship", &V020TrustRow::trust_relationship}};
    for (const auto& [name, member] : texts) {
      auto v = row.text(name);
      if (!v) return std::unexpected(fail(v.error()));
      r.*member = std::move(*v);
    }
    auto domains = row.opt_text("trust_domains");
    auto trusted = row.text("trusted_at");
    auto expires = row.opt_text("expires_at");
    if (!domains) return std::unexpected(fail(domains.error()));
    if (!trusted) return std::unexpected(fail(trusted.error()));
    if (!expires) return std::unexpected(fail(expires.error()));
    // NULL leaves trust_domains as it was constructed, while an empty JSON array assigns an empty
    // list, so the two take separate paths.
    if (*domains) {
      auto parsed = json::parse(**domains);
      std::vector<std::string> list;
      bool ok = parsed && parsed->is_array();
      if (ok)
        for (const auto& item : parsed->items()) {
          // One element that is not a string rejects the whole row: ["a", 1] is an error, not a
          // list holding only "a", so a domain is never lost silently.
          if (!item.is_string()) {
            ok = false;
            break;
          }
          list.push_back(item.as_string());
        }
      // Two faults share this message: a text that does not parse brings the parser's error, and
      // one that parses to the wrong shape brings the fixed wording.
      if (!ok)
        return std::unexpected(a::Backend{fmt::format(
            "trust_domains decode: {}", parsed ? std::string("expected a JSON array of strings") : parsed.error().to_string())});
      r.trust_domains = std::move(list);
    }
    auto at = codec::parse_sqlite_datetime_store(*trusted);
    if (!at) return std::unexpected(a::Backend{at.error()});
    r.trusted_at = *at;
    auto exp = opt_time(*expires);
    if (!exp) return std::unexpected(exp.error());
    r.expires_at = *exp;
    return r;
  };
  // Keys trusted by this granter but with no trust_relationship are left out, and key_id settles
  // the order among equal times.
  return run_read<V020TrustRow>(
      backend,
      "SELECT key_id, pubkey_ed25519_base64, trust_type, trust_relationship, trust_domains, trusted_at, expires_at "
      "FROM federation_keys WHERE trusted_by = ?1 AND trust_relationship IS NOT NULL ORDER BY trusted_at ASC, "
      "key_id ASC",
      {granter_key_id}, {"prepare v020 rows", "query v020 rows", "row v020 rows"}, false, decode);
}

std::expected<std::optional<std::string>, codec::SqliteError> sqlite_lookup_grant_id_by_chain_event(
    store::SqliteBackend& backend, const std::string& tenant_id, std::int64_t chain_event_id) {
  // The tenant is part of the search because chain events are numbered within a tenant, so the
  // same number can occur in another one. No row gives an empty optional, not an error.
  return first_value<std::string>(
      backend, "SELECT grant_id FROM federation_trust_grants WHERE tenant_id = ?1 AND chain_event_id = ?2", tenant_id,
      chain_event_id, [](const SqliteRow& row) { return row.text(0); });
}

std::expected<std::optional<std::int64_t>, codec::SqliteError> sqlite_leaf_index_lookup(
    store::SqliteBackend& backend, const std::string& tenant_id, std::int64_t chain_event_id) {
  // An index of 0 is a real answer, the first leaf; an event without a leaf gives an empty
  // optional, so test for presence and not for zero.
  return first_value<std::int64_t>(
      backend, "SELECT leaf_index FROM merkle_leaves WHERE tenant_id = ?1 AND chain_event_id = ?2", tenant_id,
      chain_event_id, [](const SqliteRow& row) { return row.i64(0); });
}

std::expected<std::optional<crypto::Bytes>, codec::SqliteError> sqlite_leaf_canonical_bytes(
    store::SqliteBackend& backend, const std::string& tenant_id, std::int64_t chain_event_id) {
  // Hands back the stored bytes as they are, without decoding them or checking them against the
  // leaf's hash.
  return first_value<crypto::Bytes>(
      backend, "SELECT canonical_bytes FROM merkle_leaves WHERE tenant_id = ?1 AND chain_event_id = ?2", tenant_id,
      chain_event_id, [](const SqliteRow& row) { return row.blob(0); });
}

}  // namespace rodad::audit
