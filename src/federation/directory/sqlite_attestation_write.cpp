// The federation-tier attestation write's statements on SQLite: the retraction probe, the
// INSERT (or the write-back of the stored rows a copy weakens) with the read of its statement's
// stored rows in one transaction, and the kept retractions that wait for their target.
#include "codec/statement_lock.h"
#include "codec/write_errors.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "federation/admission/delegation.h"
#include "federation/directory/sqlite_store.h"

namespace rodad::federation::sqlite_store {
namespace {

// A signer's retractions under whichever of its key ids each was filed.
constexpr const char* kRetractions =
    "SELECT attestation_envelope FROM federation_attestations WHERE signer_key = " SIGNER_OF("federation_keys", "?2")
    " AND attestation_type = ?1 AND tier = 'federation'";
// A signer is its public key: its rows under every key id that holds it, one seek by the signer
// and the content hash however many key ids hold the key or other keys signed the same bytes.
const std::string kStatement = fmt::format(
    "SELECT {} FROM federation_attestations a WHERE a.signer_key = " SIGNER_OF("federation_keys", "?1")
    " AND a.original_content_hash = ?2",
    attestation_columns());
// A node's delegations by granters other than the one given (another signer, not only another
// key id), for the single-owner check.
const std::string kDelegationsOfNode = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attested_key_id = ?1 AND attestation_type = 'delegates_to' AND "
    "tier = 'federation' AND signer_key IS NOT " SIGNER_OF("federation_keys", "?2"),
    attestation_columns());
// A row is its id, its signer and its signed bytes: the one under that id, or one kept aside under
// it (the signer's row that signs the id may stand beside one a relay filed under it).
constexpr const char* kWeaken =
    "UPDATE federation_attestations SET weight = ?2, expires_at = ?3, cohort_scope = ?4, vazariv_row_hash = ?5, "
    "asserted_at = ?6 WHERE attesting_key_id = ?7 AND ((attestation_id = ?1 AND sent_attestation_id IS NULL) OR "
    "sent_attestation_id = ?1) AND original_content_hash = ?8";
// A copy under another key id of the signer's than its row's: that id is kept beside the row.
constexpr const char* kCopyKeyId =
    "INSERT OR IGNORE INTO federation_statement_key_ids (signer_key, original_content_hash, key_id, attested_key_id) "
    "SELECT signer_key, original_content_hash, ?1, min(attested_key_id) FROM federation_attestations WHERE signer_key "
    "= " SIGNER_OF("federation_keys", "?1") " AND original_content_hash = ?2 AND NOT EXISTS (SELECT 1 FROM "
    "federation_attestations o WHERE o.signer_key = federation_attestations.signer_key AND o.original_content_hash = "
    "?2 AND o.attesting_key_id = ?1) GROUP BY signer_key, original_content_hash";
constexpr const char* kCopyAttestationId = codec::SQLITE_COPY_ATTESTATION_ID;
// Only where no record of the signer's for the target is kept under the id itself.
constexpr const char* kKeptCopyKeyId =
    "INSERT OR IGNORE INTO federation_statement_key_ids (signer_key, original_content_hash, key_id) SELECT s, ?3, ?1 "
    "FROM (SELECT " SIGNER_OF("federation_keys", "?1") " AS s) WHERE s IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
    "federation_pending_withdrawals WHERE attesting_key_id = ?1 AND references_attestation_id = ?2)";
constexpr const char* kInsert =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, vazariv_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, sent_attestation_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";
// Who holds the id: its first row's signer, whether the signer given keeps a row aside under it,
// and whether a row of that signer's under it signs the id.
// A row of another key id holding the signer's key is the signer's own.
#define SIGNER SIGNER_OF("federation_keys", "?2")
constexpr const char* kIdHolder =
    "SELECT CASE WHEN signer_key = " SIGNER " THEN ?2 ELSE attesting_key_id END, EXISTS (SELECT 1 FROM "
    "federation_attestations WHERE sent_attestation_id = ?1 AND signer_key = " SIGNER "), EXISTS (SELECT 1 FROM "
    "federation_attestations WHERE signer_key = " SIGNER " AND ((attestation_id = ?1 AND sent_attestation_id IS "
    "NULL) OR sent_attestation_id = ?1) AND json_valid(attestation_envelope) AND json_type(attestation_envelope, "
    "'$.attestation_id') IS NOT NULL) FROM federation_attestations WHERE attestation_id = ?1";
#undef SIGNER
constexpr const char* kPendingKeep =
    "INSERT INTO federation_pending_withdrawals (attestation_id, references_attestation_id, attestation_record, "
    "received_at, attesting_key_id) VALUES (?1, ?2, ?3, ?4, ?5)";
// The signer's kept record sent under the id, whether it is kept under that id or, beside another
// key's kept record that took it first, under a key of the store's own: its record keeps the id it
// was sent under. A signer keeps a bounded number of records, so the seek by signer stays bounded.
constexpr const char* kPendingRecord =
    "SELECT attestation_record FROM federation_pending_withdrawals WHERE " KEPT_BY_SIGNER(
        "federation_keys", "federation_pending_withdrawals.attesting_key_id", "?2") " AND (attestation_id = ?1 OR "
    "(json_valid(attestation_record) AND json_extract(attestation_record, '$.attestation_id') = ?1))";
constexpr const char* kPendingTaken = "SELECT 1 FROM federation_pending_withdrawals WHERE attestation_id = ?1";
constexpr const char* kPendingWaitFor =
    "SELECT 1 FROM federation_pending_withdrawals WHERE references_attestation_id = ?1 LIMIT 1";
constexpr const char* kPendingSweep = "DELETE FROM federation_pending_withdrawals WHERE received_at < ?1";
constexpr const char* kPendingOfSigner = "SELECT count(*) FROM federation_pending_withdrawals WHERE attesting_key_id = ?1";
constexpr const char* kPendingOfSignerFor =
    "SELECT attestation_record FROM federation_pending_withdrawals WHERE references_attestation_id = ?2 AND "
    KEPT_BY_SIGNER("federation_keys", "federation_pending_withdrawals.attesting_key_id", "?1");
constexpr const char* kPendingOf =
    "SELECT attestation_id, references_attestation_id, attestation_record, received_at, attesting_key_id FROM "
    "federation_pending_withdrawals WHERE references_attestation_id = ?1 AND " KEPT_BY_SIGNER(
        "federation_keys", "federation_pending_withdrawals.attesting_key_id", "?2") " ORDER BY received_at, "
    "attestation_id";
constexpr const char* kPendingDrop =
    "DELETE FROM federation_pending_withdrawals WHERE attestation_id = ?1 AND attesting_key_id = ?2";
// The claims of a type its attester has withdrawn, found from the attester's withdrawals under any
// of its key ids (each to the claim it names by id, the signer's), so a claim's check costs the
// same however many claims the key filed. An envelope that is no JSON names nothing.
// A claim kept aside under the store's own id is found by the id it was sent under; a claim whose
// bytes do not state the id, beside the attester's row under it that does, is not the one the
// withdrawal names (a relay filed it there). A claim is named too by every id a copy of it came under
// that the withdrawal reached it by as it was written.
#define STATES_ID(envelope) "(json_valid(" envelope ") AND json_type(" envelope ", '$.attestation_id') IS NOT NULL)"
#define NAMED_ID                                                                                            \
  "CASE WHEN json_valid(w.attestation_envelope) THEN CASE WHEN json_type(w.attestation_envelope, "          \
  "'$.references_attestation_id') = 'text' THEN json_extract(w.attestation_envelope, "                     \
  "'$.references_attestation_id') END END"
constexpr const char* kWithdrawnByAttester =
    "SELECT coalesce(c.sent_attestation_id, c.attestation_id), c.attestation_envelope, w.asserted_at, "
    "c.original_content_hash FROM federation_attestations w CROSS JOIN federation_attestations c ON "
    "((c.attestation_id = " NAMED_ID " AND c.sent_attestation_id IS NULL) OR c.sent_attestation_id = " NAMED_ID
    ") AND c.signer_key = w.signer_key WHERE w.signer_key = " SIGNER_OF("federation_keys", "?1") " AND "
    "w.attestation_type = 'withdraws' AND c.attestation_type = ?2 AND c.tier = 'federation' AND w.tier = "
    "'federation' AND NOT (NOT " STATES_ID("c.attestation_envelope") " AND EXISTS (SELECT 1 FROM "
    "federation_attestations o WHERE o.signer_key = c.signer_key AND ((o.attestation_id = " NAMED_ID " AND "
    "o.sent_attestation_id IS "
    "NULL) OR o.sent_attestation_id = " NAMED_ID ") AND " STATES_ID("o.attestation_envelope") ")) UNION ALL "
    // and those a withdrawal reached by another id a copy of the claim came under, as it was written.
    "SELECT coalesce(c.sent_attestation_id, c.attestation_id), c.attestation_envelope, w.asserted_at, "
    "c.original_content_hash FROM federation_attestations w JOIN federation_statement_withdrawn_ids i ON "
    "i.signer_key = w.signer_key AND i.attestation_id = " NAMED_ID " JOIN federation_attestations c ON c.signer_key = "
    "i.signer_key AND c.original_content_hash = i.original_content_hash WHERE w.signer_key = " SIGNER_OF(
        "federation_keys", "?1") " AND w.attestation_type = 'withdraws' AND c.attestation_type = ?2 AND c.tier = "
    "'federation' AND w.tier = 'federation' AND CASE WHEN json_valid(w.attestation_envelope) THEN CASE WHEN "
    "json_type(w.attestation_envelope, '$.references_attestation_type') = 'text' THEN "
    "json_extract(w.attestation_envelope, '$.references_attestation_type') = c.attestation_type ELSE 1 END END";
#undef NAMED_ID
#undef STATES_ID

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
                                                               const AttestationGuard& guard,
                                                               const OwnerGate* owner_gate, bool kept_first) {
  return backend_->with_conn([&](SqliteConn& conn) {
    // The immediate transaction holds the database's write lock, which every writer of the node's
    // bindings takes first, in this process or another.
    return immediate(conn, "insert attestation", [&]() -> FedResult<void> {
      if (owner_gate) {
        auto bindings = query_all<codec::Attestation>(
            conn, kDelegationsOfNode, "insert attestation",
            [&](SqliteStmt& s) {
              s.bind(1, owner_gate->key_id);
              s.bind(2, a.attesting_key_id);
            },
            attestation_from_sqlite);
        if (!bindings) return std::unexpected(std::move(bindings.error()));
        if (auto ok = owner_gate->check(*bindings); !ok) return ok;
      }
      auto stored = query_all<codec::Attestation>(
          conn, kStatement, "insert attestation",
          [&](SqliteStmt& s) {
            s.bind(1, a.attesting_key_id);
            s.bind_blob(2, content_hash);
          },
          attestation_from_sqlite);
      if (!stored) return std::unexpected(std::move(stored.error()));
      auto weakened = guard(*stored);
      if (!weakened) return std::unexpected(std::move(weakened.error()));
      for (const auto& w : *weakened) {
        auto done = execute(conn, kWeaken, "weaken attestation", [&](SqliteStmt& u) {
          u.bind(1, w.attestation_id);
          u.bind(2, w.weight);
          u.bind(3, opt_time_text(w.expires_at));
          u.bind(4, w.cohort_scope);
          u.bind(5, w.vazariv_row_hash);
          u.bind(6, store_time_text(w.asserted_at));
          u.bind(7, w.attesting_key_id);
          u.bind_blob(8, content_hash);
        });
        if (!done) return std::unexpected(std::move(done.error()));
      }
      if (!weakened->empty()) {
        // The row stays the first copy's; the key id this one came under holds it too.
        auto held = execute(conn, kCopyKeyId, "insert attestation", [&](SqliteStmt& u) {
          u.bind(1, a.attesting_key_id);
          u.bind_blob(2, content_hash);
        });
        if (!held) return std::unexpected(std::move(held.error()));
        // So does the attestation id it came under.
        auto named = execute(conn, kCopyAttestationId, "insert attestation", [&](SqliteStmt& u) {
          u.bind(1, a.attesting_key_id);
          u.bind_blob(2, content_hash);
          u.bind(3, a.attestation_id);
        });
        if (!named) return std::unexpected(std::move(named.error()));
        return {};
      }
      // Another key's row under the id refuses nothing: the statement is kept aside under an id of
      // the store's own. Only the signer's own second statement under it is a conflict.
      auto holder = query_one<IdHolder>(
          conn, kIdHolder, "insert attestation",
          [&](SqliteStmt& q) {
            q.bind(1, a.attestation_id);
            q.bind(2, a.attesting_key_id);
          },
          id_holder_from_sqlite);
      if (!holder) return std::unexpected(std::move(holder.error()));
      const bool aside =
          *holder && attestation_stored_aside(**holder, a.attesting_key_id, a.attestation_envelope, kept_first,
                                              admission::is_holder_claim(a));
      auto s = SqliteStmt::prepare(conn, kInsert);
      if (!s) return std::unexpected(backend("insert attestation", s.error()));
      bind_attestation_insert(*s, a, envelope_json, subjects_json, content_hash);
      if (a.withdraws_admission_rule) s->bind(17, static_cast<std::int64_t>(*a.withdraws_admission_rule));
      else s->bind_null(17);
      if (aside) {
        s->bind(1, crypto::uuid_to_string(crypto::uuid_v4()));
        s->bind(19, a.attestation_id);
      } else {
        s->bind_null(19);
      }
      if (s->step() == SQLITE_DONE) return {};
      const int code = conn.errcode();
      // A taken id is the caller's conflict, not a failure of the store worth retrying.
      if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE)
        return std::unexpected(fe::Conflict{fmt::format("attestation_id {} is already stored", a.attestation_id)});
      return std::unexpected(codec::attestation_insert_error(codec::SqliteError::failure(code, conn.errmsg())));
    });
  });
}

FedResult<FederationDirectory::PendingKeep> SqliteDirectory::keep_pending_withdrawal(const PendingWithdrawal& w,
                                                                                    const PendingBound& bound) {
  constexpr std::string_view prefix = "keep pending withdrawal";
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<PendingKeep> {
      auto swept = execute(conn, kPendingSweep, prefix, [&](SqliteStmt& s) { s.bind(1, store_time_text(bound.swept_before)); });
      if (!swept) return std::unexpected(std::move(swept.error()));
      auto stored = query_all<std::string>(
          conn, kPendingRecord, prefix,
          [&](SqliteStmt& s) {
            s.bind(1, w.attestation_id);
            s.bind(2, w.attesting_key_id);
          },
          [](const SqliteRow& row) { return sqlite_text(row.text(0)); });
      if (!stored) return std::unexpected(std::move(stored.error()));
      switch (bound.under_id(*stored, w.record_json)) {
        case PendingBound::UnderId::kept: return PendingKeep::kept;
        case PendingBound::UnderId::taken:
          return std::unexpected(fe::Conflict{fmt::format("attestation_id {} is already stored", w.attestation_id)});
        case PendingBound::UnderId::free: break;
      }
      auto same_target = query_all<std::string>(
          conn, kPendingOfSignerFor, prefix,
          [&](SqliteStmt& s) {
            s.bind(1, w.attesting_key_id);
            s.bind(2, w.references_attestation_id);
          },
          [](const SqliteRow& row) { return sqlite_text(row.text(0)); });
      if (!same_target) return std::unexpected(std::move(same_target.error()));
      for (const auto& record : *same_target)
        if (bound.keeps_already(record, w.record_json)) return PendingKeep::kept;
      auto count = query_one<std::int64_t>(
          conn, kPendingOfSigner, prefix, [&](SqliteStmt& s) { s.bind(1, w.attesting_key_id); },
          [](const SqliteRow& row) { return sqlite_text(row.i64(0)); });
      if (!count) return std::unexpected(std::move(count.error()));
      if (*count && **count >= bound.per_signer) return PendingKeep::signer_full;
      // Another key's kept retraction under the id refuses nothing: this one is kept under a key
      // of the store's own, its record keeping the id it was sent under.
      auto taken = query_one<std::int64_t>(
          conn, kPendingTaken, prefix, [&](SqliteStmt& s) { s.bind(1, w.attestation_id); },
          [](const SqliteRow& row) { return sqlite_text(row.i64(0)); });
      if (!taken) return std::unexpected(std::move(taken.error()));
      const std::string key = *taken ? crypto::uuid_to_string(crypto::uuid_v4()) : w.attestation_id;
      auto kept = execute(conn, kPendingKeep, prefix, [&](SqliteStmt& s) {
        s.bind(1, key);
        s.bind(2, w.references_attestation_id);
        s.bind(3, w.record_json);
        s.bind(4, store_time_text(w.received_at));
        s.bind(5, w.attesting_key_id);
      });
      if (!kept) return std::unexpected(std::move(kept.error()));
      return PendingKeep::kept;
    });
  });
}

FedResult<std::vector<FederationDirectory::PendingWithdrawal>> SqliteDirectory::pending_withdrawals_of(
    std::string_view target_attestation_id, std::string_view attesting_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<PendingWithdrawal>(
        conn, kPendingOf, "pending withdrawals",
        [&](SqliteStmt& s) {
          s.bind(1, target_attestation_id);
          s.bind(2, attesting_key_id);
        },
        [](const SqliteRow& row) -> std::expected<PendingWithdrawal, std::string> {
          PendingWithdrawal w;
          DIRECTORY_ROW_TRY(id, sqlite_text(row.text(0)));
          DIRECTORY_ROW_TRY(ref, sqlite_text(row.text(1)));
          DIRECTORY_ROW_TRY(record, sqlite_text(row.text(2)));
          DIRECTORY_ROW_TRY(at, sqlite_text(row.time(3)));
          DIRECTORY_ROW_TRY(by, sqlite_text(row.text(4)));
          w.attestation_id = std::move(id);
          w.attesting_key_id = std::move(by);
          w.references_attestation_id = std::move(ref);
          w.record_json = std::move(record);
          w.received_at = at;
          return w;
        });
  });
}

FedResult<bool> SqliteDirectory::pending_withdrawals_wait_for(std::string_view target_attestation_id) {
  auto found = backend_->with_conn([&](SqliteConn& conn) {
    return query_one<std::int64_t>(
        conn, kPendingWaitFor, "pending withdrawals", [&](SqliteStmt& s) { s.bind(1, target_attestation_id); },
        [](const SqliteRow& row) { return sqlite_text(row.i64(0)); });
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

FedResult<void> SqliteDirectory::drop_pending_withdrawal(std::string_view attestation_id,
                                                         std::string_view attesting_key_id) {
  auto dropped = backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, kPendingDrop, "drop pending withdrawal", [&](SqliteStmt& s) {
      s.bind(1, attestation_id);
      s.bind(2, attesting_key_id);
    });
  });
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  return {};
}

FedResult<void> SqliteDirectory::keep_copy_key_id(std::string_view attesting_key_id, std::string_view target,
                                                  const crypto::Bytes& content_hash) {
  auto kept = backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, kKeptCopyKeyId, "keep pending withdrawal", [&](SqliteStmt& s) {
      s.bind(1, attesting_key_id);
      s.bind(2, target);
      s.bind_blob(3, content_hash);
    });
  });
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

FedResult<std::vector<FederationDirectory::WithdrawnRow>> SqliteDirectory::list_withdrawn_by_their_attester(
    std::string_view attesting_key_id, std::string_view attestation_type) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<WithdrawnRow>(
        conn, kWithdrawnByAttester, "list withdrawn rows",
        [&](SqliteStmt& s) {
          s.bind(1, attesting_key_id);
          s.bind(2, attestation_type);
        },
        [](const SqliteRow& row) -> RowText<WithdrawnRow> {
          DIRECTORY_ROW_TRY(id, sqlite_text(row.text(0)));
          DIRECTORY_ROW_TRY(envelope_text, sqlite_text(row.text(1)));
          DIRECTORY_ROW_TRY(at, sqlite_text(row.time(2)));
          DIRECTORY_ROW_TRY(hash, sqlite_text(row.blob(3)));
          auto envelope = json::parse(envelope_text);
          if (!envelope) return std::unexpected("decode attestation_envelope: " + envelope.error().to_string());
          return WithdrawnRow{std::move(id), std::move(*envelope), at, crypto::hex_encode(hash)};
        });
  });
}

}  // namespace rodad::federation::sqlite_store
