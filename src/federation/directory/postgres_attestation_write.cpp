// The federation-tier attestation write's statements on PostgreSQL: the retraction probe, the
// INSERT (or the write-back of the stored rows a copy weakens) with the read of its statement's
// stored rows in one transaction under a lock on the statement, and the kept retractions that wait
// for their target.
#include "codec/hashed_forms.h"
#include "codec/statement_lock.h"
#include "codec/write_errors.h"
#include "crypto/uuid.h"
#include "federation/admission/delegation.h"
#include "federation/directory/postgres_store.h"

namespace rodad::federation::postgres_store {
namespace {

// Only a string member names an attestation, as on SQLite (->> would also render a number).
// A signer's retraction under whichever of its key ids it was filed.
constexpr const char* kRetraction =
    "SELECT 1 AS one FROM reruzuver.federation_attestations WHERE signer_key = " SIGNER_OF(
        "reruzuver.federation_keys", "$2::text") " AND attestation_type = $1 AND tier = 'federation' AND json_typeof(attestation_envelope->'references_attestation_id') = 'string' AND "
    "attestation_envelope->>'references_attestation_id' = $3 LIMIT 1";
// Two writes of one statement queue on this lock, so the second reads the first's row.
constexpr const char* kStatementLock = codec::PG_ATTESTATION_STATEMENT_LOCK;
// A signer is its public key: its rows under every key id that holds it, one seek by the signer
// and the content hash, as on SQLite.
const std::string kStatement = fmt::format(
    "{} WHERE signer_key = " SIGNER_OF("reruzuver.federation_keys", "$1::text") " AND original_content_hash = $2",
    ATTESTATION_SELECT);
// A copy under another key id of the signer's than its row's: that id is kept beside the row.
constexpr const char* kCopyKeyId =
    "INSERT INTO reruzuver.federation_statement_key_ids (signer_key, original_content_hash, key_id, attested_key_id) "
    "SELECT signer_key, original_content_hash, $1::text, min(attested_key_id) FROM reruzuver.federation_attestations a "
    "WHERE signer_key = " SIGNER_OF("reruzuver.federation_keys", "$1::text") " AND original_content_hash = $2 AND NOT "
    "EXISTS (SELECT 1 FROM reruzuver.federation_attestations o WHERE o.signer_key = a.signer_key AND "
    "o.original_content_hash = $2 AND o.attesting_key_id = $1::text) GROUP BY signer_key, original_content_hash ON "
    "CONFLICT DO NOTHING";
constexpr const char* kCopyAttestationId = codec::PG_COPY_ATTESTATION_ID;
// One node's bindings queue on this lock, so the second reads the first's row.
constexpr const char* kNodeLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_attestations:owner_of:' || $1::text, 0))";
// A node's delegations by granters other than the one given (another signer, not only another key
// id), for the single-owner check, found by the index of (attested key, type), whose collation the
// comparison names.
const std::string kDelegationsOfNode = fmt::format(
    "{} WHERE attested_key_id = $1 AND attestation_type COLLATE \"C\" = 'delegates_to' AND tier = 'federation' AND "
    "signer_key IS DISTINCT FROM " SIGNER_OF("reruzuver.federation_keys", "$2::text"),
    ATTESTATION_SELECT);
// A row is its id, its signer and its signed bytes: the one under that id, or one kept aside under
// it (the signer's row that signs the id may stand beside one a relay filed under it).
constexpr const char* kWeaken =
    "UPDATE reruzuver.federation_attestations SET weight = $2, expires_at = $3, cohort_scope = $4, "
    "vazariv_row_hash = $5, asserted_at = $6 WHERE attesting_key_id = $7 AND ((attestation_id = $1 AND "
    "sent_attestation_id IS NULL) OR sent_attestation_id = $1) AND original_content_hash = $8";
constexpr const char* kInsert =
    "INSERT INTO reruzuver.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "vazariv_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, sent_attestation_id) VALUES ($1, $2, "
    "$3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19)";
constexpr const char* kIdLock = codec::PG_ATTESTATION_ID_LOCK;
constexpr const char* kIdHolder = codec::PG_ATTESTATION_ID_HOLDER;
// One signer's keeps queue on this lock, so the second counts the first's row.
constexpr const char* kPendingSignerLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_pending_withdrawals:signer:' || $1::text, 0))";
constexpr const char* kPendingSweep = "DELETE FROM reruzuver.federation_pending_withdrawals WHERE received_at < $1";
// Only where no record of the signer's for the target is kept under the id itself.
constexpr const char* kKeptCopyKeyId =
    "INSERT INTO reruzuver.federation_statement_key_ids (signer_key, original_content_hash, key_id) SELECT s, $3, "
    "$1::text FROM (SELECT " SIGNER_OF("reruzuver.federation_keys", "$1::text") " AS s) k WHERE s IS NOT NULL AND NOT "
    "EXISTS (SELECT 1 FROM reruzuver.federation_pending_withdrawals WHERE attesting_key_id = $1::text AND "
    "references_attestation_id = $2::text) ON CONFLICT DO NOTHING";
constexpr const char* kPendingKeep =
    "INSERT INTO reruzuver.federation_pending_withdrawals (attestation_id, references_attestation_id, "
    "attestation_record, received_at, attesting_key_id) VALUES ($1, $2, $3, $4, $5)";
// As on SQLite: the signer's kept record sent under the id, under that id or a key of the store's own.
// The signer's key ids, each joined to its own kept records: as a semi-join the planner may read
// every record kept for an id and filter them by key id, which grows with other keys' records.
#define KEPT_UNDER_SIGNER_IDS(id, columns, condition)                                                        \
  "FROM (SELECT " id " AS k UNION SELECT o.key_id FROM reruzuver.federation_keys o, reruzuver.federation_keys " \
  "s WHERE s.key_id = " id " AND o.pubkey_ed25519_base64 = s.pubkey_ed25519_base64 AND "                       \
  "reruzuver.federation_keys_signer(o.pubkey_ed25519_base64, o.pubkey_ml_dsa_65_base64) = "                    \
  "reruzuver.federation_keys_signer(s.pubkey_ed25519_base64, s.pubkey_ml_dsa_65_base64)) AS ids CROSS JOIN "   \
  "LATERAL (SELECT " columns " FROM reruzuver.federation_pending_withdrawals WHERE attesting_key_id = ids.k "   \
  "AND " condition " OFFSET 0) AS kept"
constexpr const char* kPendingRecord =
    "SELECT kept.attestation_record::text AS attestation_record " KEPT_UNDER_SIGNER_IDS(
        "$2::text", "attestation_record", "(attestation_id = $1 OR attestation_record->>'attestation_id' = $1)");
constexpr const char* kPendingTaken =
    "SELECT 1 AS one FROM reruzuver.federation_pending_withdrawals WHERE attestation_id = $1";
constexpr const char* kPendingWaitFor =
    "SELECT 1 AS one FROM reruzuver.federation_pending_withdrawals WHERE references_attestation_id = $1 LIMIT 1";
// Keeps of one id queue on this lock, so the second sees the first's key taken.
constexpr const char* kPendingIdLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_pending_withdrawals:id:' || $1::text, 0))";
constexpr const char* kPendingOfSigner =
    "SELECT count(*)::int8 AS kept FROM reruzuver.federation_pending_withdrawals WHERE attesting_key_id = $1";
constexpr const char* kPendingOfSignerFor =
    "SELECT kept.attestation_record::text AS attestation_record " KEPT_UNDER_SIGNER_IDS(
        "$1::text", "attestation_record", "references_attestation_id = $2");
constexpr const char* kPendingOf =
    "SELECT kept.attestation_id, kept.references_attestation_id, kept.attestation_record::text AS "
    "attestation_record, kept.received_at, kept.attesting_key_id " KEPT_UNDER_SIGNER_IDS(
        "$2::text", "attestation_id, references_attestation_id, attestation_record, received_at, attesting_key_id",
        "references_attestation_id = $1") " ORDER BY kept.received_at, kept.attestation_id";
constexpr const char* kPendingDrop =
    "DELETE FROM reruzuver.federation_pending_withdrawals WHERE attestation_id = $1 AND attesting_key_id = $2";
// The claims of a type its attester has withdrawn, found from the attester's withdrawals under any
// of its key ids (each to the claim it names by id, the signer's), so a claim's check costs the same however many claims the key filed. A
// withdrawal names a claim by the canonical text of its id, so only that text finds it; a claim
// whose bytes do not state the id, beside the attester's row under it that does, is not the one it
// names (a relay filed it there). A claim is named too by every id a copy of it came under that the
// withdrawal reached it by as it was written.
#define STATES_ID(envelope) "(json_typeof(" envelope ") = 'object' AND " envelope " -> 'attestation_id' IS NOT NULL)"
#define SIGNER SIGNER_OF("reruzuver.federation_keys", "$1::text")
constexpr const char* kWithdrawnByAttester =
    "WITH w AS MATERIALIZED (SELECT asserted_at, CASE WHEN attestation_envelope->>'references_attestation_id' ~ "
    "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN "
    "(attestation_envelope->>'references_attestation_id')::uuid END AS id, CASE WHEN "
    "json_typeof(attestation_envelope->'references_attestation_type') = 'string' THEN "
    "attestation_envelope->>'references_attestation_type' END AS named_type FROM reruzuver.federation_attestations "
    "WHERE attestation_type = 'withdraws' AND signer_key = " SIGNER " AND tier = 'federation' AND "
    "json_typeof(attestation_envelope->'references_attestation_id') = 'string') "
    "SELECT coalesce(c.sent_attestation_id, c.attestation_id)::text AS attestation_id, c.attestation_envelope, "
    "w.asserted_at, c.original_content_hash FROM w JOIN reruzuver.federation_attestations c ON ((c.attestation_id = "
    "w.id AND c.sent_attestation_id IS NULL) OR c.sent_attestation_id = w.id) WHERE c.signer_key = " SIGNER " AND "
    "c.attestation_type = $2 AND c.tier = 'federation' AND NOT (NOT " STATES_ID("c.attestation_envelope") " AND "
    "EXISTS (SELECT 1 FROM reruzuver.federation_attestations o WHERE o.signer_key = " SIGNER " AND ((o.attestation_id "
    "= w.id AND o.sent_attestation_id IS NULL) OR o.sent_attestation_id = w.id) AND "
    STATES_ID("o.attestation_envelope") ")) UNION ALL "
    // and those a withdrawal reached by another id a copy of the claim came under, as it was written.
    "SELECT coalesce(c.sent_attestation_id, c.attestation_id)::text, c.attestation_envelope, w.asserted_at, "
    "c.original_content_hash FROM w JOIN reruzuver.federation_statement_withdrawn_ids i ON i.signer_key = " SIGNER
    " AND i.attestation_id = w.id JOIN reruzuver.federation_attestations c ON c.signer_key = i.signer_key AND "
    "c.original_content_hash = i.original_content_hash WHERE c.attestation_type = $2 AND c.tier = 'federation' AND "
    "(w.named_type IS NULL OR w.named_type = c.attestation_type)";
#undef SIGNER
#undef STATES_ID

// The weight as the float8 it is stored as, NULL for an unweighted statement.
PgParams& weight_param(PgParams& p, const std::optional<double>& weight) {
  return weight ? p.real(*weight) : p.null(pg_type::float8);
}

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
                                                                 const AttestationGuard& guard,
                                                                 const OwnerGate* owner_gate, bool kept_first) {
  // The row under `id`; `sent`, when it is kept aside, the id it was sent under.
  const auto row_params = [&](std::string_view id, const std::string* sent) {
    PgParams p;
    p.text(id, pg_type::uuid).text(a.attesting_key_id).text(a.attested_key_id).text(a.attestation_type);
    weight_param(p, a.weight);
    time_param(p, a.asserted_at);
    opt_time(p, a.expires_at).text(envelope_json, kJson);
    bytes_param(p, content_hash).text(a.scrub_signature_classical);
    opt_text(p, a.scrub_signature_pqc).text(a.scrub_key_id);
    time_param(p, a.scrub_timestamp);
    opt_time(p, a.pqc_completed_at).text(a.vazariv_row_hash).text(subjects_json, pg_type::jsonb);
    if (a.withdraws_admission_rule) p.text(std::to_string(*a.withdraws_admission_rule), pg_type::int4);
    else p.null(pg_type::int4);
    p.text(a.cohort_scope);
    if (sent) p.text(*sent, pg_type::uuid);
    else p.null(pg_type::uuid);
    return p;
  };
  PgParams statement;
  statement.text(a.attesting_key_id);
  bytes_param(statement, content_hash);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  auto body = [&]() -> FedResult<void> {
    PgParams signed_bytes;
    bytes_param(signed_bytes, content_hash);
    if (auto locked = store::pg_execute(conn, kStatementLock, signed_bytes); !locked)
      return std::unexpected(backend("insert attestation", locked.error().text()));
    const auto select = [&](const char* sql, const PgParams& params) -> FedResult<std::vector<codec::Attestation>> {
      auto found = store::pg_execute(conn, sql, params);
      if (!found) return std::unexpected(backend("insert attestation", found.error().text()));
      std::vector<codec::Attestation> rows;
      for (int i = 0, n = PQntuples(found->get()); i < n; ++i) {
        auto row = attestation_from_pg(PgRow{found->get(), i});
        if (!row) return std::unexpected(backend("insert attestation", row.error()));
        rows.push_back(std::move(*row));
      }
      return rows;
    };
    if (owner_gate) {
      if (auto locked = store::pg_execute(conn, kNodeLock, PgParams().text(owner_gate->key_id)); !locked)
        return std::unexpected(backend("insert attestation", locked.error().text()));
      auto bindings =
          select(kDelegationsOfNode.c_str(), PgParams().text(owner_gate->key_id).text(a.attesting_key_id));
      if (!bindings) return std::unexpected(std::move(bindings.error()));
      if (auto ok = owner_gate->check(*bindings); !ok) return ok;
    }
    auto stored = select(kStatement.c_str(), statement);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto weakened = guard(*stored);
    if (!weakened) return std::unexpected(std::move(weakened.error()));
    for (const auto& w : *weakened) {
      PgParams u;
      weight_param(u.text(w.attestation_id, pg_type::uuid), w.weight);
      opt_time(u, w.expires_at).text(w.cohort_scope).text(w.vazariv_row_hash);
      time_param(u, w.asserted_at).text(w.attesting_key_id);
      bytes_param(u, content_hash);
      if (auto done = store::pg_execute(conn, kWeaken, u); !done)
        return std::unexpected(backend("weaken attestation", done.error().text()));
    }
    if (!weakened->empty()) {
      // The row stays the first copy's; the key id this one came under holds it too.
      if (auto held = store::pg_execute(conn, kCopyKeyId, statement); !held)
        return std::unexpected(backend("insert attestation", held.error().text()));
      // So does the attestation id it came under (an id of no UUID's form names no row here), under
      // the id's lock, which a withdrawal naming the id takes as it settles what it reaches.
      if (!codec::uuid_form_refusal("attestation_id", a.attestation_id)) {
        if (auto locked = store::pg_execute(conn, kIdLock, PgParams().text(a.attestation_id)); !locked)
          return std::unexpected(backend("insert attestation", locked.error().text()));
        PgParams named;
        named.text(a.attesting_key_id);
        bytes_param(named, content_hash);
        named.text(a.attestation_id, pg_type::uuid);
        if (auto kept = store::pg_execute(conn, kCopyAttestationId, named); !kept)
          return std::unexpected(backend("insert attestation", kept.error().text()));
      }
      return {};
    }
    // Another key's row under the id refuses nothing: the statement is kept aside under an id of
    // the store's own. Only the signer's own second statement under it is a conflict.
    const bool uuid_form = !codec::uuid_form_refusal("attestation_id", a.attestation_id);
    bool aside = false;
    if (uuid_form) {
      PgParams id;
      id.text(a.attestation_id, pg_type::uuid).text(a.attesting_key_id);
      if (auto locked = store::pg_execute(conn, kIdLock, PgParams().text(a.attestation_id)); !locked)
        return std::unexpected(backend("insert attestation", locked.error().text()));
      auto holder = store::pg_execute(conn, kIdHolder, id);
      if (!holder) return std::unexpected(backend("insert attestation", holder.error().text()));
      if (PQntuples(holder->get()) > 0) {
        auto held = id_holder_from_pg(PgRow{holder->get(), 0}, "attesting_key_id");
        if (!held) return std::unexpected(backend("insert attestation", held.error()));
        aside = attestation_stored_aside(*held, a.attesting_key_id, a.attestation_envelope, kept_first,
                                         admission::is_holder_claim(a));
      }
    }
    auto r = store::pg_execute(conn, kInsert,
                               aside ? row_params(crypto::uuid_to_string(crypto::uuid_v4()), &a.attestation_id)
                                     : row_params(a.attestation_id, nullptr));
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

FedResult<FederationDirectory::PendingKeep> PostgresDirectory::keep_pending_withdrawal(const PendingWithdrawal& w,
                                                                                      const PendingBound& bound) {
  constexpr std::string_view prefix = "keep pending withdrawal";
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  auto body = [&]() -> FedResult<PendingKeep> {
    const auto exec = [&](const char* sql, const PgParams& params) -> FedResult<store::PgResult> {
      auto done = store::pg_execute(conn, sql, params);
      if (!done) return std::unexpected(backend(prefix, done.error().text()));
      return std::move(*done);
    };
    if (auto locked = exec(kPendingSignerLock, PgParams().text(w.attesting_key_id)); !locked)
      return std::unexpected(std::move(locked.error()));
    PgParams sweep;
    time_param(sweep, bound.swept_before);
    if (auto swept = exec(kPendingSweep, sweep); !swept) return std::unexpected(std::move(swept.error()));
    if (auto locked = exec(kPendingIdLock, PgParams().text(w.attestation_id)); !locked)
      return std::unexpected(std::move(locked.error()));
    auto stored = exec(kPendingRecord, PgParams().text(w.attestation_id).text(w.attesting_key_id));
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::vector<std::string> records;
    for (int i = 0; i < PQntuples(stored->get()); ++i) {
      auto record = pg_text<std::string>(PgRow{stored->get(), i}, "attestation_record");
      if (!record) return std::unexpected(backend(prefix, record.error()));
      records.push_back(std::move(*record));
    }
    switch (bound.under_id(records, w.record_json)) {
      case PendingBound::UnderId::kept: return PendingKeep::kept;
      case PendingBound::UnderId::taken:
        return std::unexpected(fe::Conflict{fmt::format("attestation_id {} is already stored", w.attestation_id)});
      case PendingBound::UnderId::free: break;
    }
    auto same_target = exec(kPendingOfSignerFor, PgParams().text(w.attesting_key_id).text(w.references_attestation_id));
    if (!same_target) return std::unexpected(std::move(same_target.error()));
    for (int i = 0; i < PQntuples(same_target->get()); ++i) {
      auto record = pg_text<std::string>(PgRow{same_target->get(), i}, "attestation_record");
      if (!record) return std::unexpected(backend(prefix, record.error()));
      if (bound.keeps_already(*record, w.record_json)) return PendingKeep::kept;
    }
    auto counted = exec(kPendingOfSigner, PgParams().text(w.attesting_key_id));
    if (!counted) return std::unexpected(std::move(counted.error()));
    auto count = pg_text<std::int64_t>(PgRow{counted->get(), 0}, "kept");
    if (!count) return std::unexpected(backend(prefix, count.error()));
    if (*count >= bound.per_signer) return PendingKeep::signer_full;
    // Another key's kept retraction under the id refuses nothing: this one is kept under a key of
    // the store's own, its record keeping the id it was sent under.
    auto taken = exec(kPendingTaken, PgParams().text(w.attestation_id));
    if (!taken) return std::unexpected(std::move(taken.error()));
    const std::string key = PQntuples(taken->get()) > 0 ? crypto::uuid_to_string(crypto::uuid_v4()) : w.attestation_id;
    PgParams p;
    p.text(key).text(w.references_attestation_id).text(w.record_json, kJson);
    time_param(p, w.received_at);
    p.text(w.attesting_key_id);
    auto kept = store::pg_execute(conn, kPendingKeep, p);
    if (kept) return PendingKeep::kept;
    // Another signer's keep of the same id, committed meanwhile.
    if (pg_failure_of(kept.error()).server && kept.error().sqlstate == "23505")
      return std::unexpected(fe::Conflict{fmt::format("attestation_id {} is already stored", w.attestation_id)});
    return std::unexpected(backend(prefix, kept.error().text()));
  };
  return pg_transaction(conn, prefix, body, [](const FedResult<PendingKeep>&) { return true; });
}

FedResult<bool> PostgresDirectory::pending_withdrawals_wait_for(std::string_view target_attestation_id) {
  auto found = one<int>(kPendingWaitFor, PgParams().text(std::string(target_attestation_id)), "pending withdrawals",
                        [](const PgRow&) -> RowText<int> { return 1; });
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

FedResult<std::vector<FederationDirectory::PendingWithdrawal>> PostgresDirectory::pending_withdrawals_of(
    std::string_view target_attestation_id, std::string_view attesting_key_id) {
  return all<PendingWithdrawal>(kPendingOf,
                                PgParams().text(std::string(target_attestation_id)).text(std::string(attesting_key_id)),
                                "pending withdrawals",
                                [](const PgRow& row) -> RowText<PendingWithdrawal> {
                                  PendingWithdrawal w;
                                  DIRECTORY_ROW_TRY(id, pg_text<std::string>(row, "attestation_id"));
                                  DIRECTORY_ROW_TRY(ref, pg_text<std::string>(row, "references_attestation_id"));
                                  DIRECTORY_ROW_TRY(record, pg_text<std::string>(row, "attestation_record"));
                                  DIRECTORY_ROW_TRY(at, pg_text<Instant>(row, "received_at"));
                                  DIRECTORY_ROW_TRY(by, pg_text<std::string>(row, "attesting_key_id"));
                                  w.attestation_id = std::move(id);
                                  w.attesting_key_id = std::move(by);
                                  w.references_attestation_id = std::move(ref);
                                  w.record_json = std::move(record);
                                  w.received_at = at;
                                  return w;
                                });
}

FedResult<void> PostgresDirectory::drop_pending_withdrawal(std::string_view attestation_id,
                                                           std::string_view attesting_key_id) {
  auto dropped = write(kPendingDrop, PgParams().text(std::string(attestation_id)).text(std::string(attesting_key_id)),
                       "drop pending withdrawal");
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  return {};
}

FedResult<void> PostgresDirectory::keep_copy_key_id(std::string_view attesting_key_id, std::string_view target,
                                                    const crypto::Bytes& content_hash) {
  PgParams p;
  p.text(std::string(attesting_key_id)).text(std::string(target));
  bytes_param(p, content_hash);
  auto kept = write(kKeptCopyKeyId, p, "keep pending withdrawal");
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

FedResult<std::vector<FederationDirectory::WithdrawnRow>> PostgresDirectory::list_withdrawn_by_their_attester(
    std::string_view attesting_key_id, std::string_view attestation_type) {
  PgParams p;
  p.text(std::string(attesting_key_id)).text(std::string(attestation_type));
  return all<WithdrawnRow>(kWithdrawnByAttester, p, "list withdrawn rows", [](const PgRow& row) -> RowText<WithdrawnRow> {
    DIRECTORY_ROW_TRY(id, pg_text<std::string>(row, "attestation_id"));
    DIRECTORY_ROW_TRY(envelope, pg_text<json::Value>(row, "attestation_envelope"));
    DIRECTORY_ROW_TRY(at, pg_text<Instant>(row, "asserted_at"));
    DIRECTORY_ROW_TRY(hash, pg_text<crypto::Bytes>(row, "original_content_hash"));
    return WithdrawnRow{std::move(id), std::move(envelope), at, crypto::hex_encode(hash)};
  });
}

}  // namespace rodad::federation::postgres_store
