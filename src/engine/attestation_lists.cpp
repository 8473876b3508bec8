#include "engine/attestation_lists.h"

#include <fmt/format.h>

#include "federation/directory/rows.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::engine {

namespace rd = errors::read;

namespace {

constexpr std::string_view kSqliteSelect =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, vazariv_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at FROM federation_attestations";
constexpr std::string_view kPgSelect =
    "SELECT attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "vazariv_row_hash, subject_key_ids, withdraws_admission_rule::int4 AS withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at FROM reruzuver.federation_attestations";

using Page = std::expected<std::vector<codec::Attestation>, errors::ReadError>;

Page list_sqlite(store::SqliteBackend& db, const std::string& target, const std::optional<verify::AttestationCursor>& cursor,
                 std::int64_t limit, const scope::CallerScope& caller) {
  std::vector<std::string> params{target};
  std::vector<std::string> conditions{"attested_key_id = ?1"};
  auto scoped = scope::bind_read_scope_sqlite(caller, "attested_key_id", 1);
  conditions.push_back(scoped.fragment);
  for (auto& p : scoped.params) params.push_back(std::move(p));
  if (cursor) {
    if (cursor->version != "v1")
      return std::unexpected(rd::InvalidCursor{fmt::format("AttestationCursor version {} unsupported; v1 only", cursor->version)});
    // Stored times are written in one text form, whose order is time order.
    params.push_back(federation::store_time_text(cursor->last_asserted_at));
    params.push_back(cursor->last_attestation_id);
    conditions.push_back(fmt::format("(asserted_at, attestation_id) < (?{}, ?{})", params.size() - 1, params.size()));
  }
  const std::string sql = fmt::format("{} WHERE {} ORDER BY asserted_at DESC, attestation_id DESC LIMIT ?{}", kSqliteSelect,
                                      fmt::join(conditions, " AND "), params.size() + 1);
  return db.with_conn([&](store::SqliteConn& conn) -> Page {
    auto s = store::SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(rd::Backend{fmt::format("list_attestations_for prepare: {}", s.error())});
    int i = 1;
    for (const auto& p : params) s->bind(i++, std::string_view(p));
    s->bind(i, static_cast<std::int64_t>(limit));
    std::vector<codec::Attestation> out;
    int rc;
    while ((rc = s->step()) == SQLITE_ROW) {
      auto row = federation::attestation_from_sqlite(codec::SqliteRow(s->get()));
      if (!row) return std::unexpected(rd::Backend{fmt::format("list_attestations_for row: {}", row.error())});
      out.push_back(std::move(*row));
    }
    if (rc != SQLITE_DONE) return std::unexpected(rd::Backend{fmt::format("list_attestations_for row: {}", conn.errmsg())});
    return out;
  });
}

Page list_pg(store::PostgresBackend& db, const std::string& target, const std::optional<verify::AttestationCursor>& cursor,
             std::int64_t limit, const scope::CallerScope& caller) {
  store::PgParams params;
  params.text(target);
  int count = 1;
  std::vector<std::string> conditions{"attested_key_id = $1"};
  auto scoped = scope::bind_read_scope_pg(caller, "attested_key_id", 1);
  conditions.push_back(scoped.fragment);
  for (const auto& p : scoped.params) {
    if (const auto* text = std::get_if<std::string>(&p)) params.text(*text);
    else params.text_array(std::get<std::vector<std::string>>(p));
    ++count;
  }
  if (cursor) {
    if (cursor->version != "v1")
      return std::unexpected(
          rd::InvalidCursor{fmt::format("AttestationCursor version {} unsupported; v0.5.5 ships v1", cursor->version)});
    params.text(store::pg_time_text(cursor->last_asserted_at), store::pg_type::timestamptz);
    params.text(cursor->last_attestation_id);
    count += 2;
    // Compared as bytes: the uuid's text form orders as the uuid does, under any collation.
    conditions.push_back(
        fmt::format("(asserted_at, attestation_id::text COLLATE \"C\") < (${}, ${} COLLATE \"C\")", count - 1, count));
  }
  params.integer(limit, store::pg_type::int8);
  const std::string sql =
      fmt::format("{} WHERE {} ORDER BY asserted_at DESC, attestation_id::text COLLATE \"C\" DESC LIMIT ${}", kPgSelect,
                  fmt::join(conditions, " AND "), count + 1);
  auto client = store::postgres_pool_get(db.pool());
  if (!client) return std::unexpected(rd::Backend{fmt::format("pool: {}", client.error())});
  auto result = store::pg_execute(**client, sql.c_str(), params);
  if (!result) return std::unexpected(rd::Backend{fmt::format("list_attestations_for: {}", result.error().message)});
  std::vector<codec::Attestation> out;
  for (int i = 0, n = PQntuples(result->get()); i < n; ++i) {
    auto row = federation::attestation_from_pg(codec::PgRow{result->get(), i});
    if (!row) return std::unexpected(rd::Backend{fmt::format("decode Attestation: {}", row.error())});
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

std::expected<std::vector<codec::Attestation>, errors::ReadError> list_attestations_for(
    const Handle& h, const std::string& target_key_id, const std::optional<verify::AttestationCursor>& cursor,
    std::int64_t limit, const scope::CallerScope& caller) {
  if (limit < 1 || limit > 10000)
    return std::unexpected(rd::InvalidArgument{fmt::format("limit must be in [1, 10000], got {}", limit)});
  if (h.backend.kind == store::BackendKind::postgres)
    return list_pg(*h.backend.postgres, target_key_id, cursor, limit, caller);
  return list_sqlite(*h.backend.sqlite, target_key_id, cursor, limit, caller);
}

}  // namespace rodad::engine
