// The PostgreSQL statements of trust grants: one pooled client per statement, outside any
// transaction (the projection itself is written by the audit chain's append).
#include <fmt/format.h>

#include "audit/entry.h"
#include "codec/pg_column.h"
#include "common/time.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "trust_grants/trust_grants.h"

namespace rodad::trust_grants::detail {
namespace {

namespace a = errors::audit;
namespace pg_type = store::pg_type;
using codec::PgRow;
using store::PgParams;

constexpr std::string_view kGrantSelect =
    "SELECT grant_id::text AS grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, "
    "revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id FROM reruzuver.federation_trust_grants";

std::string time_param(Instant t) { return time::format_rfc3339(t, time::Suffix::z, time::Fraction::micros); }

// Runs one statement on a client of its own; `label` names the statement's failure.
std::expected<store::PgResult, AuditError> run(const store::BackendDispatch& b, const std::string& sql,
                                               const PgParams& p, std::string_view label) {
  if (auto nul = p.first_with_nul())
    return std::unexpected(a::InvalidArgument{fmt::format("parameter {} holds a NUL character", *nul)});
  auto client = b.postgres->pool().get();
  if (!client) return std::unexpected(audit::unreached(fmt::format("pool: {}", client.error())));
  auto r = store::pg_execute(**client, sql.c_str(), p);
  if (!r && r.error().connection_lost) return std::unexpected(audit::unreached(fmt::format("{}: {}", label, r.error().text())));
  if (!r) return std::unexpected(a::Backend{fmt::format("{}: {}", label, r.error().text())});
  return std::move(*r);
}

template <class T>
std::expected<T, AuditError> column(const PgRow& row, std::string_view name) {
  auto v = codec::pg_value<T>(row, name);
  if (!v) return std::unexpected(a::Backend{fmt::format("decode {}: {}", name, v.error())});
  return std::move(*v);
}

std::expected<TrustGrantRow, AuditError> grant_of(const PgRow& row) {
  TrustGrantRow r;
  auto id = column<std::string>(row, "grant_id");
  if (!id) return std::unexpected(id.error());
  auto uuid = crypto::uuid_parse(*id);
  if (!uuid) return std::unexpected(a::Backend{fmt::format("decode grant_id: {}", uuid.error())});
  r.grant_id = *uuid;
  auto purpose = column<std::string>(row, "purpose");
  if (!purpose) return std::unexpected(purpose.error());
  auto p = codec::identify_name<codec::TrustPurpose>(*purpose);
  if (!p) return std::unexpected(a::Backend{fmt::format("unknown purpose: {}", *purpose)});
  r.purpose = *p;
  auto grantee = column<std::string>(row, "grantee_key");
  auto granter = column<std::string>(row, "granter_key");
  auto scope = column<std::string>(row, "scope");
  auto granted = column<Instant>(row, "granted_at");
  auto expires = column<std::optional<Instant>>(row, "expires_at");
  auto revoked = column<std::optional<Instant>>(row, "revoked_at");
  auto revoked_by = column<std::optional<std::string>>(row, "revoked_by");
  auto event = column<std::int64_t>(row, "chain_event_id");
  auto hash = column<crypto::Bytes>(row, "chain_event_hash");
  auto tenant = column<std::string>(row, "tenant_id");
  for (const AuditError* e :
       {grantee ? nullptr : &grantee.error(), granter ? nullptr : &granter.error(), scope ? nullptr : &scope.error(),
        granted ? nullptr : &granted.error(), expires ? nullptr : &expires.error(),
        revoked ? nullptr : &revoked.error(), revoked_by ? nullptr : &revoked_by.error(),
        event ? nullptr : &event.error(), hash ? nullptr : &hash.error(), tenant ? nullptr : &tenant.error()})
    if (e) return std::unexpected(*e);
  r.grantee_key = std::move(*grantee);
  r.granter_key = std::move(*granter);
  r.scope = std::move(*scope);
  r.granted_at = *granted;
  r.expires_at = *expires;
  r.revoked_at = *revoked;
  r.revoked_by = std::move(*revoked_by);
  r.chain_event_id = *event;
  r.chain_event_hash = std::move(*hash);
  r.tenant_id = std::move(*tenant);
  return r;
}

std::expected<std::vector<TrustGrantRow>, AuditError> grants_of(const store::PgResult& r) {
  std::vector<TrustGrantRow> out;
  for (int i = 0, n = PQntuples(r.get()); i < n; ++i) {
    auto g = grant_of(PgRow{r.get(), i});
    if (!g) return std::unexpected(std::move(g.error()));
    out.push_back(std::move(*g));
  }
  return out;
}

// The prefix as a LIKE pattern that matches it literally: its %, _ and \ are escaped.
std::string literal_prefix_pattern(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

template <class T>
std::expected<std::optional<T>, AuditError> first_column(const store::BackendDispatch& b, const char* sql,
                                                        const std::string& tenant_id, std::int64_t event,
                                                        std::string_view label, std::string_view name) {
  PgParams p;
  p.text(tenant_id, pg_type::text).integer(event, pg_type::int8);
  auto r = run(b, sql, p, label);
  if (!r) return std::unexpected(std::move(r.error()));
  if (PQntuples(r->get()) == 0) return std::optional<T>{};
  auto v = column<T>(PgRow{r->get(), 0}, name);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{std::move(*v)};
}

}  // namespace

std::expected<std::optional<std::string>, AuditError> pg_directory_ed25519(const store::BackendDispatch& b,
                                                                           const std::string& key_id) {
  PgParams p;
  p.text(key_id, pg_type::text);
  if (p.first_with_nul()) return std::optional<std::string>{};  // no stored key id holds a NUL
  auto r = run(b, "SELECT pubkey_ed25519_base64 FROM reruzuver.federation_keys WHERE key_id = $1", p,
               "directory key lookup");
  if (!r) return std::unexpected(std::move(r.error()));
  if (PQntuples(r->get()) == 0) return std::optional<std::string>{};
  auto key = column<std::optional<std::string>>(PgRow{r->get(), 0}, "pubkey_ed25519_base64");
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>(key->value_or(""));
}

std::expected<std::optional<crypto::Uuid>, AuditError> pg_grant_id_by_chain_event(const store::BackendDispatch& b,
                                                                                  const std::string& tenant_id,
                                                                                  std::int64_t event) {
  auto text = first_column<std::string>(b,
                                        "SELECT grant_id::text AS grant_id FROM reruzuver.federation_trust_grants "
                                        "WHERE tenant_id = $1 AND chain_event_id = $2",
                                        tenant_id, event, "lookup_grant_id", "grant_id");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<crypto::Uuid>{};
  auto id = crypto::uuid_parse(**text);
  if (!id) return std::unexpected(a::Backend{fmt::format("decode grant_id: {}", id.error())});
  return std::optional<crypto::Uuid>{*id};
}

std::expected<std::optional<TrustGrantRow>, AuditError> pg_fetch(const store::BackendDispatch& b,
                                                                const crypto::Uuid& grant_id) {
  PgParams p;
  p.text(crypto::uuid_to_string(grant_id), pg_type::uuid);
  auto r = run(b, fmt::format("{} WHERE grant_id = $1", kGrantSelect), p, "get_trust_grant");
  if (!r) return std::unexpected(std::move(r.error()));
  auto rows = grants_of(*r);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<TrustGrantRow>{};
  return std::optional<TrustGrantRow>{std::move(rows->front())};
}

std::expected<std::vector<TrustGrantRow>, AuditError> pg_lookup(const store::BackendDispatch& b,
                                                              const std::string& grantee_key, TrustPurpose purpose,
                                                              const std::string& scope) {
  PgParams p;
  p.text(grantee_key, pg_type::text).text(codec::token(purpose), pg_type::text).text(scope, pg_type::text);
  // The rows of the scope (or "*"), and those that the grant entries of it name whatever their
  // columns were rewritten to, as the chain's entries themselves say: a row given another scope
  // still answers for its entry. A row answers for the newest entry its signer made of the grant in
  // its tenant, so each signer's newest entry is all that is read of it, one index step per signer,
  // and a signer's repeats of one grant do not lengthen the read. The signers walked are those the
  // append filed a row for (a key the directory holds): no other signer's entry has a row to
  // answer, so keys nobody registered, however many file the grant, cost the walk nothing. The
  // fields are sought by their digests, as the indexes hold them, and compared whole; tenants and
  // signers in byte order, as the indexes hold them. The rows of the scope are sought alike, the
  // scope and "*" each by a seek of its own (a list of the two is no seek's key before the server
  // has analysed the table: it read the list as a filter of the grantee's rows of every scope), and
  // each signer's row by its tenant and entry (one row at most: the LIMIT keeps the planner from
  // joining every row of the table to the signers instead), so a grantee's rows under other scopes
  // are not read.
  constexpr std::string_view kOfTheGrant =
      "subject_kind = 'trust_grant' AND md5(payload->>'grantee_key') = md5($1) AND md5(payload->>'purpose') = "
      "md5($2) AND md5(payload->>'scope') = md5({0}) AND (payload->>'grantee_key') = $1 AND (payload->>'purpose') = "
      "$2 AND (payload->>'scope') = {0}";
  constexpr std::string_view kFiledWithRows =
      "projected AND md5(grantee_key) = md5($1) AND md5(purpose) = md5($2) AND md5(scope) = md5({0}) AND "
      "grantee_key = $1 AND purpose = $2 AND scope = {0}";
  constexpr std::string_view kOfTheScope =
      "md5(grantee_key) = md5($1) AND purpose = $2 AND md5(scope) = md5({0}) AND grantee_key = $1 AND scope = {0}";
  const std::string of_scopes = fmt::format(kFiledWithRows, "v.scope");
  const std::string of_next = fmt::format(kFiledWithRows, "s.scope");
  const std::string of_signer = fmt::format(kOfTheGrant, "s.scope");
  auto r = run(b,
               fmt::format("WITH RECURSIVE signers(scope, tenant_id, actor_id) AS (SELECT v.scope, f.tenant_id, "
                           "f.actor_id FROM (VALUES ($3::text), ('*')) v(scope) CROSS JOIN LATERAL (SELECT tenant_id, "
                           "actor_id FROM reruzuver.audit_grant_entries WHERE {1} ORDER BY tenant_id COLLATE \"C\", "
                           "actor_id COLLATE \"C\" LIMIT 1) f UNION "
                           "ALL SELECT s.scope, n.tenant_id, n.actor_id FROM signers s CROSS JOIN LATERAL (SELECT "
                           "tenant_id, actor_id FROM reruzuver.audit_grant_entries WHERE {3} AND (tenant_id COLLATE "
                           "\"C\", actor_id "
                           "COLLATE \"C\") > (s.tenant_id, s.actor_id) ORDER BY tenant_id COLLATE \"C\", actor_id "
                           "COLLATE \"C\" LIMIT 1) n) "
                           "{0} WHERE {4} UNION {0} WHERE {5} UNION SELECT g.* FROM signers s CROSS JOIN "
                           "LATERAL ({0} WHERE tenant_id = s.tenant_id AND chain_event_id = (SELECT sequence_number FROM "
                           "reruzuver.audit_log WHERE {2} AND tenant_id COLLATE \"C\" = s.tenant_id AND actor_id COLLATE "
                           "\"C\" = s.actor_id "
                           "ORDER BY sequence_number DESC LIMIT 1) LIMIT 1) g "
                           "ORDER BY granted_at DESC, grant_id",
                           kGrantSelect, of_scopes, of_signer, of_next, fmt::format(kOfTheScope, "$3"),
                           fmt::format(kOfTheScope, "'*'")),
               p, "lookup_trust_grant");
  if (!r) return std::unexpected(std::move(r.error()));
  return grants_of(*r);
}

std::expected<std::vector<TrustGrantRow>, AuditError> pg_list(const store::BackendDispatch& b,
                                                            const TrustGrantFilter& f, const Instant& now) {
  PgParams p;
  std::vector<std::string> conditions;
  const std::pair<std::optional<std::string>, std::string_view> exact[] = {
      {f.grantee_key, "grantee_key"},
      {f.granter_key, "granter_key"},
      {f.purpose ? std::optional<std::string>(std::string(codec::token(*f.purpose))) : std::nullopt, "purpose"}};
  for (const auto& [value, name] : exact)
    if (value) {
      p.text(*value, pg_type::text);
      conditions.push_back(fmt::format("{} = ${}", name, p.size()));
    }
  if (f.scope_prefix) {
    p.text(literal_prefix_pattern(*f.scope_prefix), pg_type::text);
    conditions.push_back(fmt::format("scope LIKE ${} ESCAPE '\\'", p.size()));
  }
  if (!f.include_revoked) conditions.push_back("revoked_at IS NULL");
  if (!f.include_expired) {
    p.text(time_param(now), pg_type::timestamptz);
    conditions.push_back(fmt::format("(expires_at IS NULL OR expires_at > ${})", p.size()));
  }
  std::string sql(kGrantSelect);
  if (!conditions.empty()) sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  sql += " ORDER BY granted_at DESC, grant_id";
  auto r = run(b, sql, p, "list_trust_grants");
  if (!r) return std::unexpected(std::move(r.error()));
  return grants_of(*r);
}

std::expected<std::optional<std::int64_t>, AuditError> pg_leaf_index(const store::BackendDispatch& b,
                                                                    const std::string& tenant_id, std::int64_t event) {
  return first_column<std::int64_t>(
      b, "SELECT leaf_index FROM reruzuver.merkle_leaves WHERE tenant_id = $1 AND chain_event_id = $2", tenant_id,
      event, "inclusion_proof leaf_index lookup", "leaf_index");
}

std::expected<std::optional<crypto::Bytes>, AuditError> pg_leaf_canonical_bytes(const store::BackendDispatch& b,
                                                                               const std::string& tenant_id,
                                                                               std::int64_t event) {
  return first_column<crypto::Bytes>(
      b, "SELECT canonical_bytes FROM reruzuver.merkle_leaves WHERE tenant_id = $1 AND chain_event_id = $2", tenant_id,
      event, "leaf_canonical_bytes", "canonical_bytes");
}

std::expected<std::vector<V020TrustRow>, AuditError> pg_v020_rows(const store::BackendDispatch& b,
                                                                 const std::string& trusted_by) {
  PgParams p;
  p.text(trusted_by, pg_type::text);
  auto r = run(b,
               "SELECT key_id, pubkey_ed25519_base64, trust_type, trust_relationship, trust_domains, trusted_at, "
               "expires_at FROM reruzuver.federation_keys WHERE trusted_by = $1 AND trust_relationship IS NOT NULL "
               "ORDER BY trusted_at ASC, key_id ASC",
               p, "read_v020_trust_rows");
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<V020TrustRow> out;
  for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
    const PgRow row{r->get(), i};
    V020TrustRow t;
    auto key = column<std::string>(row, "key_id");
    auto pub = column<std::string>(row, "pubkey_ed25519_base64");
    auto type = column<std::string>(row, "trust_type");
    auto relationship = column<std::string>(row, "trust_relationship");
    auto domains = column<std::optional<std::vector<std::string>>>(row, "trust_domains");
    auto at = column<Instant>(row, "trusted_at");
    auto expires = column<std::optional<Instant>>(row, "expires_at");
    for (const AuditError* e : {key ? nullptr : &key.error(), pub ? nullptr : &pub.error(),
                                type ? nullptr : &type.error(), relationship ? nullptr : &relationship.error(),
                                domains ? nullptr : &domains.error(), at ? nullptr : &at.error(),
                                expires ? nullptr : &expires.error()})
      if (e) return std::unexpected(*e);
    out.push_back(V020TrustRow{std::move(*key), std::move(*pub), std::move(*type), std::move(*relationship),
                               std::move(*domains), *at, *expires});
  }
  return out;
}

}  // namespace rodad::trust_grants::detail
