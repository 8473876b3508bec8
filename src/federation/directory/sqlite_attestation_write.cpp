// The federation-tier attestation write's statements on SQLite: the retraction probe, and the
// INSERT with the read of its statement's stored rows in one transaction.
#include "codec/write_errors.h"
#include "federation/directory/sqlite_store.h"

namespace rodad::federation::sqlite_store {
namespace {

constexpr const char* kRetractions =
    "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = ?2 "
    "AND tier = 'federation'";
const std::string kStatement = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attesting_key_id = ?1 AND original_content_hash = ?2",
    attestation_columns());
constexpr const char* kInsert =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, vazariv_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16, ?17, ?18)";

}  // namespace

FedResult<bool> SqliteDirectory::federation_retraction_stored(std::string_view attestation_type,
                                                              std::string_view attesting_key_id,
                                                              std::string_view references_attestation_id) {
  auto envelopes = backend_->with_conn([&](SqliteConn& conn) {
    return query_all<std::string>(
        conn, kRetractions, "dedup lookup structural composer",
        [&](SqliteStmt& s) {
          s.bind(1, attestation_type);
          s.bind(2, attesting_key_id);
        },
        [](const SqliteRow& row) { return sqlite_text(row.text(0)); });
  });
  if (!envelopes) return std::unexpected(std::move(envelopes.error()));
  for (const auto& text : *envelopes) {
    auto envelope = json::parse(text);
    if (!envelope || !envelope->is_object()) continue;  // a row that is not an object names nothing
    const auto* ref = envelope->find("references_attestation_id");
    if (ref && ref->is_string() && ref->as_string() == references_attestation_id) return true;
  }
  return false;
}

FedResult<void> SqliteDirectory::insert_federation_attestation(const codec::Attestation& a,
                                                               const std::string& envelope_json,
                                                               const std::string& subjects_json,
                                                               const crypto::Bytes& content_hash,
                                                               const AttestationGuard& guard) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, "insert attestation", [&]() -> FedResult<void> {
      auto stored = query_all<codec::Attestation>(
          conn, kStatement, "insert attestation",
          [&](SqliteStmt& s) {
            s.bind(1, a.attesting_key_id);
            s.bind_blob(2, content_hash);
          },
          attestation_from_sqlite);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (auto ok = guard(*stored); !ok) return ok;
      auto s = SqliteStmt::prepare(conn, kInsert);
      if (!s) return std::unexpected(backend("insert attestation", s.error()));
      bind_attestation_insert(*s, a, envelope_json, subjects_json, content_hash);
      if (a.withdraws_admission_rule) s->bind(17, static_cast<std::int64_t>(*a.withdraws_admission_rule));
      else s->bind_null(17);
      if (s->step() == SQLITE_DONE) return {};
      const int code = conn.errcode();
      // A taken id is the caller's conflict, not a failure of the store worth retrying.
      if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE)
        return std::unexpected(fe::Conflict{fmt::format("attestation_id {} is already stored", a.attestation_id)});
      return std::unexpected(codec::attestation_insert_error(codec::SqliteError::failure(code, conn.errmsg())));
    });
  });
}

}  // namespace rodad::federation::sqlite_store
