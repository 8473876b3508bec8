// The federation-tier attestation write's statements on PostgreSQL: the retraction probe, and the
// INSERT with the read of its statement's stored rows in one transaction under a lock on the
// statement.
#include "codec/write_errors.h"
#include "federation/directory/postgres_store.h"

namespace rodad::federation::postgres_store {
namespace {

// Only a string member names an attestation, as on SQLite (->> would also render a number).
constexpr const char* kRetraction =
    "SELECT 1 AS one FROM reruzuver.federation_attestations WHERE attestation_type = $1 AND attesting_key_id = $2 AND "
    "tier = 'federation' AND json_typeof(attestation_envelope->'references_attestation_id') = 'string' AND "
    "attestation_envelope->>'references_attestation_id' = $3 LIMIT 1";
// Two writes of one statement queue on this lock, so the second reads the first's row.
constexpr const char* kStatementLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_attestations:' || $1 || ':' || encode($2, 'hex'), 0))";
const std::string kStatement =
    fmt::format("{} WHERE attesting_key_id = $1 AND original_content_hash = $2", ATTESTATION_SELECT);
constexpr const char* kInsert =
    "INSERT INTO reruzuver.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "vazariv_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
    "$9, $10, $11, $12, $13, $14, $15, $16, $17, $18)";

}  // namespace

FedResult<bool> PostgresDirectory::federation_retraction_stored(std::string_view attestation_type,
                                                                std::string_view attesting_key_id,
                                                                std::string_view references_attestation_id) {
  PgParams p;
  p.text(std::string(attestation_type)).text(std::string(attesting_key_id)).text(std::string(references_attestation_id));
  auto found = one<int>(kRetraction, p, "dedup lookup structural composer",
                        [](const PgRow&) -> RowText<int> { return 1; });
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

FedResult<void> PostgresDirectory::insert_federation_attestation(const codec::Attestation& a,
                                                                 const std::string& envelope_json,
                                                                 const std::string& subjects_json,
                                                                 const crypto::Bytes& content_hash,
                                                                 const AttestationGuard& guard) {
  PgParams p;
  p.text(a.attestation_id, pg_type::uuid).text(a.attesting_key_id).text(a.attested_key_id).text(a.attestation_type);
  if (a.weight) p.text(fmt::format("{}", *a.weight), pg_type::float8);
  else p.null(pg_type::float8);
  time_param(p, a.asserted_at);
  opt_time(p, a.expires_at).text(envelope_json, kJson);
  bytes_param(p, content_hash).text(a.scrub_signature_classical);
  opt_text(p, a.scrub_signature_pqc).text(a.scrub_key_id);
  time_param(p, a.scrub_timestamp);
  opt_time(p, a.pqc_completed_at).text(a.vazariv_row_hash).text(subjects_json, pg_type::jsonb);
  if (a.withdraws_admission_rule) p.text(std::to_string(*a.withdraws_admission_rule), pg_type::int4);
  else p.null(pg_type::int4);
  p.text(a.cohort_scope);
  PgParams statement;
  statement.text(a.attesting_key_id);
  bytes_param(statement, content_hash);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  auto body = [&]() -> FedResult<void> {
    if (auto locked = store::pg_execute(conn, kStatementLock, statement); !locked)
      return std::unexpected(backend("insert attestation", locked.error().text()));
    auto found = store::pg_execute(conn, kStatement.c_str(), statement);
    if (!found) return std::unexpected(backend("insert attestation", found.error().text()));
    std::vector<codec::Attestation> stored;
    for (int i = 0, n = PQntuples(found->get()); i < n; ++i) {
      auto row = attestation_from_pg(PgRow{found->get(), i});
      if (!row) return std::unexpected(backend("insert attestation", row.error()));
      stored.push_back(std::move(*row));
    }
    if (auto ok = guard(stored); !ok) return ok;
    auto r = store::pg_execute(conn, kInsert, p);
    if (r) return {};
    const auto failure = pg_failure_of(r.error());
    const std::string_view state = failure.server ? std::string_view(failure.server->sqlstate) : std::string_view();
    if (state == "23505")
      return std::unexpected(fe::Conflict{fmt::format("attestation_id {} is already stored", a.attestation_id)});
    if (state == "22P02")
      return std::unexpected(fe::InvalidArgument{
          fmt::format("attestation_id is not a valid UUID: {}", failure.server->primary_message)});
    return std::unexpected(codec::fed_pg_insert_error(failure, "attestation"));
  };
  return pg_transaction(conn, "insert attestation", body, [](const FedResult<void>&) { return true; });
}

}  // namespace rodad::federation::postgres_store
