// The attestation store's statements on SQLite: reads of one row and of content bindings, the PQC
// completion and pending listing, promotion, and the local-tier write.
#include "codec/statement_lock.h"
#include "crypto/encoding.h"
#include "federation/directory/sqlite_store.h"

namespace rodad::federation::sqlite_store {
namespace {

// Runs the reads and writes of attestation rows through with_conn. A row has its own
// attestation_id; one kept aside also has a sent_attestation_id, the id it was sent under, so
// reads by signer or subject search both columns. The signer reads take two steps: the rows under
// the id, then, if none is found, the statements whose copies were sent under it. Writes follow
// the tiers: a local row is inserted, promotion turns it into a 'federation' row once, and a later
// PQC signature is attached only while pqc_completed_at is NULL.
const std::string kById =
    fmt::format("SELECT {} FROM federation_attestations WHERE attestation_id = ?1", attestation_columns());
// LIKE only narrows the rows (it ignores ASCII case and reads % and _ as wildcards); the exact
// evidence_refs test below decides.
const std::string kBinding = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attestation_type = 'scores' AND tier = 'federation' AND "
    "attestation_envelope LIKE ?1 ORDER BY asserted_at DESC",
    attestation_columns());
// The signer's row that signs the id comes first: one a relay filed under it, its bytes stating no
// id, may stand beside it. `also` narrows both seeks (to the type a reference names).
std::string of_signer(std::string_view also) {
  // SQLite sorts a compound SELECT only by its result columns, so the union is wrapped in an outer
  // SELECT before the JSON test orders it. That test gives 1 for an envelope that states an
  // attestation_id, and DESC puts the 1 first; a stated JSON null counts too, since json_type then
  // gives the text 'null'. Between equals, the row first stored under the id comes before one kept
  // aside.
  return fmt::format(
      "SELECT * FROM (SELECT {0} FROM federation_attestations WHERE attestation_id = ?1 AND signer_key = " SIGNER_OF(
          "federation_keys", "?2") " AND sent_attestation_id IS NULL{1} UNION ALL SELECT {0} FROM "
      "federation_attestations WHERE sent_attestation_id = ?1 AND signer_key = " SIGNER_OF("federation_keys", "?2")
      "{1}) ORDER BY json_valid(attestation_envelope) AND json_type(attestation_envelope, '$.attestation_id') IS NOT "
      "NULL DESC, sent_attestation_id IS NOT NULL LIMIT 1",
      attestation_columns(), also);
}
const std::string kOfSigner = of_signer(""), kOfSignerOfType = of_signer(" AND attestation_type = ?3");
// The signer's statement a copy was sent under the id, by the ids kept beside the statements;
// `also` narrows it as above. Once the signer's withdrawal naming the id is stored, only a copy it
// reached as it was written: one that came under the id after it names nothing.
std::string sent_as_of_signer(std::string_view also) {
  // The inner SELECT finds the signer's statements filed under the id, as pairs of signer key and
  // content hash; the outer one reads their rows and takes the latest. The nested CASE lets
  // json_extract see only an envelope that parses and a reference that is text; otherwise it gives
  // NULL, which equals no id, so such a row is not taken for a withdrawal. If a federation-tier
  // withdrawal names id a1, a statement stays reachable under a1 only when
  // federation_statement_withdrawn_ids holds its key, its hash and a1.
  return fmt::format(
    "SELECT {0} FROM federation_attestations WHERE (signer_key, original_content_hash) IN (SELECT i.signer_key, "
    "i.original_content_hash FROM federation_statement_attestation_ids i WHERE i.attestation_id = ?1 AND "
    "i.signer_key = " SIGNER_OF("federation_keys", "?2") " AND (NOT EXISTS (SELECT 1 FROM federation_attestations w "
    "WHERE w.signer_key = i.signer_key AND w.attestation_type = 'withdraws' AND w.tier = 'federation' AND CASE WHEN "
    "json_valid(w.attestation_envelope) THEN CASE WHEN json_type(w.attestation_envelope, "
    "'$.references_attestation_id') = 'text' THEN json_extract(w.attestation_envelope, "
    "'$.references_attestation_id') END END = ?1) OR EXISTS (SELECT 1 FROM federation_statement_withdrawn_ids r WHERE "
    "r.signer_key = i.signer_key AND r.original_content_hash = i.original_content_hash AND r.attestation_id = ?1))){1} "
    "ORDER BY asserted_at DESC LIMIT 1",
    attestation_columns(), also);
}
const std::string kSentAsOfSigner = sent_as_of_signer(""),
                  kSentAsOfSignerOfType = sent_as_of_signer(" AND attestation_type = ?3");
// The ids a withdrawal of the signer's reached the statement under, settled as each was written.
constexpr const char* kStatementSentAs =
    "SELECT attestation_id FROM federation_statement_withdrawn_ids WHERE signer_key = ?1 AND original_content_hash "
    "= ?2 AND attestation_id <> ?3 ORDER BY attestation_id";
// The row first stored under the id, then those kept aside under it in the order they were stored
// (the index of the id sent under and the subject; an order asked would draw the planner elsewhere).
const std::string kAboutUnder = fmt::format(
    "SELECT {0} FROM federation_attestations WHERE attestation_id = ?1 AND attested_key_id = ?2 AND "
    "sent_attestation_id IS NULL AND tier = 'federation' UNION ALL SELECT {0} FROM federation_attestations WHERE "
    "sent_attestation_id = ?1 AND attested_key_id = ?2 AND tier = 'federation'",
    attestation_columns());
// Only the subjects the signed bytes name count; json_each reads only an envelope that parses.
const std::string kNamingUnder = fmt::format(
    "SELECT * FROM (SELECT {0} FROM federation_attestations WHERE attestation_id = ?1 AND attested_key_id = ?2 AND "
    "sent_attestation_id IS NULL AND tier = 'federation' UNION ALL SELECT {0} FROM federation_attestations WHERE "
    "sent_attestation_id = ?1 AND attested_key_id = ?2 AND tier = 'federation') WHERE CASE WHEN "
    "json_valid(attestation_envelope) AND json_type(attestation_envelope, '$.subject_key_ids') = 'array' THEN EXISTS "
    "(SELECT 1 FROM json_each(attestation_envelope, '$.subject_key_ids') WHERE value = ?3) ELSE 0 END ORDER BY "
    "json_valid(attestation_envelope) AND json_type(attestation_envelope, '$.attestation_id') IS NOT NULL DESC, "
    "sent_attestation_id IS NOT NULL, attestation_id LIMIT 1",
    attestation_columns());
constexpr const char* kStoredAs = "SELECT attestation_id FROM federation_attestations WHERE attestation_id = ?1";
// The NULL test makes completion happen once: a second attach changes no row, and the first
// signature, time and hash stay. The row hash goes in the same UPDATE as the signature, so no
// reader sees one without the other.
constexpr const char* kAttach =
    "UPDATE federation_attestations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, vazariv_row_hash = ?3 WHERE "
    "attestation_id = ?4 AND pqc_completed_at IS NULL";
// With ?2 NULL, rows of every signer and tier are listed; with a key, only that scrub key's rows
// outside the local tier. IS NOT also lets a row with a NULL tier through, which <> would drop.
// julianday compares the times as instants, and the text of asserted_at settles equal ones, so the
// oldest come first under the LIMIT.
constexpr const char* kPending =
    "SELECT attestation_id, attestation_envelope, scrub_signature_classical, scrub_key_id, tier FROM "
    "federation_attestations WHERE "
    "pqc_completed_at IS NULL AND (?2 IS NULL OR (scrub_key_id = ?2 AND tier IS NOT 'local')) ORDER BY "
    "julianday(asserted_at) ASC, asserted_at ASC LIMIT ?1";
// The tier test lets a row be promoted once; for a missing or already promoted id the UPDATE
// changes nothing. ?5 is used twice, so promoted_at equals the new scrub_timestamp. ?9 stands
// before ?8 in the text, but numbered parameters are bound by number, not by place.
constexpr const char* kPromote =
    "UPDATE federation_attestations SET original_content_hash = ?1, scrub_signature_classical = ?2, "
    "scrub_signature_pqc = ?3, scrub_key_id = ?4, scrub_timestamp = ?5, pqc_completed_at = ?6, vazariv_row_hash = ?7, "
    "tier = 'federation', promoted_at = ?5, withdraws_admission_rule = ?9 WHERE attestation_id = ?8 AND tier = 'local'";
// Only local rows can go: a promoted row of the same key and dimension stays. An envelope without
// a dimension gives NULL from json_extract and is never matched.
constexpr const char* kLocalDelete =
    "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'local' AND "
    "json_extract(attestation_envelope, '$.dimension') = ?2";
// The tier and the NULL promoted_at are fixed in the text, so no binding can make this a
// federation row. The first 18 columns take ?1 to ?18 in order, which bind_attestation_insert has
// to follow.
constexpr const char* kLocalInsert =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, vazariv_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16, ?17, ?18, 'local', NULL)";

// The prefix test is exact bytes (SQLite's LIKE would ignore ASCII case), as on PostgreSQL.
const std::string kConsentRevocations = fmt::format(
    "SELECT {} FROM federation_attestations WHERE ((attestation_type = 'withdraws' AND withdraws_admission_rule IN "
    "(2, 3, 4)) OR substr(json_extract(attestation_envelope, '$.dimension'), 1, 21) = 'consent:state:revoked')",
    attestation_columns());

// Decides what the LIKE of kBinding only suggests. For content ab, an envelope with evidence_refs
// ["abc"], or with ab in some other field, passes '%ab%' and fails here; only a string item equal
// to ab counts. A missing or non-array evidence_refs is a no, not an error.
bool cites_content(const json::Value& envelope, std::string_view content) {
  if (!envelope.is_object()) return false;
  const json::Value* refs = envelope.find("evidence_refs");
  if (!refs || !refs->is_array()) return false;
  for (const auto& item : refs->items())
    if (item.is_string() && item.as_string() == content) return true;
  return false;
}

}  // namespace

FedResult<std::optional<codec::Attestation>> SqliteDirectory::get_attestation(std::string_view attestation_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<codec::Attestation>(
        conn, kById, "get_attestation", [&](SqliteStmt& s) { s.bind(1, attestation_id); }, attestation_from_sqlite);
  });
}

FedResult<std::vector<codec::Attestation>> SqliteDirectory::attestations_about_under(std::string_view attestation_id,
                                                                                    std::string_view attested_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, kAboutUnder, "attestations about a key under an id",
        [&](SqliteStmt& s) {
          s.bind(1, attestation_id);
          s.bind(2, attested_key_id);
        },
        attestation_from_sqlite);
  });
}

// Shared by the reads that want at most one row. ?2 is the signer's key for the signer statements
// but the attested key for kNamingUnder, and `subject` fills ?3, which is a subject key there and
// an attestation type in the OfType statements.
FedResult<std::optional<codec::Attestation>> SqliteDirectory::one_under(const std::string& sql, std::string_view prefix,
                                                                       std::string_view attestation_id,
                                                                       std::string_view key,
                                                                       std::optional<std::string_view> subject) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<codec::Attestation>(
        conn, sql, prefix,
        [&](SqliteStmt& s) {
          s.bind(1, attestation_id);
          s.bind(2, key);
          // Statements without a ?3 must get no third value, and those with one need it: left
          // unbound it is NULL, and a comparison with NULL matches no row.
          if (subject) s.bind(3, *subject);
        },
        attestation_from_sqlite);
  });
}

FedResult<std::optional<codec::Attestation>> SqliteDirectory::attestation_naming_under(std::string_view attestation_id,
                                                                                      std::string_view attested_key_id,
                                                                                      std::string_view subject_key_id) {
  return one_under(kNamingUnder, "attestation naming its subject under an id", attestation_id, attested_key_id,
                   subject_key_id);
}

FedResult<std::optional<codec::Attestation>> SqliteDirectory::attestation_of_signer(std::string_view attestation_id,
                                                                                   std::string_view attesting_key_id) {
  auto own = one_under(kOfSigner, "attestation of its signer", attestation_id, attesting_key_id);
  // An error or a found row ends the search here. Only a read that worked and found nothing goes
  // on to the copies, so a database failure isn't mistaken for a missing row.
  if (!own || *own) return own;
  return one_under(kSentAsOfSigner, "attestation of its signer sent under an id", attestation_id, attesting_key_id);
}

FedResult<std::optional<codec::Attestation>> SqliteDirectory::attestation_of_signer_of_type(
    std::string_view attestation_id, std::string_view attesting_key_id, std::string_view attestation_type) {
  // A copy of the signer's statement of the type may have been sent under the id, the row under it
  // another of the signer's: the reference names that statement.
  auto own = one_under(kOfSignerOfType, "attestation of its signer of a type", attestation_id, attesting_key_id,
                       attestation_type);
  if (!own || *own) return own;
  return one_under(kSentAsOfSignerOfType, "attestation of its signer of a type sent under an id", attestation_id,
                   attesting_key_id, attestation_type);
}

FedResult<std::vector<std::string>> SqliteDirectory::statement_sent_as(const codec::Attestation& row) {
  // The lookup compares raw bytes while the row object carries the hash as hex. In SQLite a text
  // value never equals a blob, so the hex bound as it stands would find nothing.
  auto hash = crypto::hex_decode(row.original_content_hash);
  // Without a signer key or a hash that decodes there is nothing to look up, so the answer is an
  // empty list rather than an error.
  if (row.signer_key.empty() || !hash) return std::vector<std::string>();
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<std::string>(
        conn, kStatementSentAs, "statement_sent_as",
        [&](SqliteStmt& s) {
          s.bind(1, row.signer_key);
          s.bind_blob(2, *hash);
          s.bind(3, row.attestation_id);
        },
        [](const SqliteRow& r) { return sqlite_text(r.text(0)); });
  });
}

FedResult<std::vector<codec::Attestation>> SqliteDirectory::attestations_binding_content(std::string_view content_hash) {
  const std::string pattern = fmt::format("%{}%", content_hash);
  auto rows = backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, kBinding, "attestations_binding_content", [&](SqliteStmt& s) { s.bind(1, pattern); },
        attestation_from_sqlite);
  });
  if (!rows) return rows;
  std::erase_if(*rows, [&](const codec::Attestation& a) { return !cites_content(a.attestation_envelope, content_hash); });
  return rows;
}

// Takes two kinds of row: a withdrawal whose stored admission rule is 2, 3 or 4, and a row whose
// dimension begins with 'consent:state:revoked'. That literal is 21 characters, the length substr
// cuts, so 'consent:state:revoked:x' matches too; changing the literal means changing the 21.
// `since` is inclusive.
FedResult<std::vector<codec::Attestation>> SqliteDirectory::list_consent_revocations(std::optional<Instant> since) {
  // Stored times share the store form, whose text order is time order.
  const std::string sql = kConsentRevocations + (since ? " AND asserted_at >= ?1" : "") + " ORDER BY asserted_at DESC";
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, sql, "list_consent_revocations",
        [&](SqliteStmt& s) {
          if (since) s.bind(1, store_time_text(*since));
        },
        attestation_from_sqlite);
  });
}

FedResult<std::optional<codec::Attestation>> SqliteDirectory::attach_lookup_attestation(std::string_view attestation_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<codec::Attestation>(
        conn, kById, "attach lookup", [&](SqliteStmt& s) { s.bind(1, attestation_id); }, attestation_from_sqlite);
  });
}

FedResult<bool> SqliteDirectory::attestation_stored_as(std::string_view attestation_id) {
  auto found = backend_->with_conn([&](SqliteConn& conn) {
    return query_one<std::optional<std::string>>(
        conn, kStoredAs, "put_attestation (stored id)", [&](SqliteStmt& s) { s.bind(1, attestation_id); },
        decode_text0);
  });
  if (!found) return std::unexpected(std::move(found.error()));
  // The outer optional stands for the row and the inner one for its text. Testing the outer one
  // asks whether a row exists, whatever the column holds.
  return found->has_value();
}

FedResult<std::int64_t> SqliteDirectory::update_attestation_pqc(std::string_view attestation_id, std::string_view sig,
                                                                Instant at, const std::string& row_hash) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, kAttach, "attach_attestation_pqc_signature", [&](SqliteStmt& s) {
      s.bind(1, sig);
      s.bind(2, store_time_text(at));
      s.bind(3, row_hash);
      s.bind(4, attestation_id);
    });
  });
}

FedResult<std::vector<FederationDirectory::PendingText>> SqliteDirectory::select_pending_attestations(
    std::int64_t limit, std::optional<std::string_view> scrubbed_by) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<PendingText>(
        conn, kPending, "list_hybrid_pending_attestations",
        [&](SqliteStmt& s) {
          s.bind(1, limit);
          s.bind(2, scrubbed_by);
        },
        pending_text_from_sqlite);
  });
}

FedResult<std::int64_t> SqliteDirectory::update_attestation_promote(const codec::Attestation& a,
                                                                    const crypto::Bytes& content_hash) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, kPromote, "promote_attestation", [&](SqliteStmt& s) {
      s.bind_blob(1, content_hash);
      s.bind(2, a.scrub_signature_classical);
      s.bind(3, a.scrub_signature_pqc);
      s.bind(4, a.scrub_key_id);
      s.bind(5, store_time_text(a.scrub_timestamp));
      s.bind(6, opt_time_text(a.pqc_completed_at));
      s.bind(7, a.vazariv_row_hash);
      s.bind(8, a.attestation_id);
      if (a.withdraws_admission_rule) s.bind(9, static_cast<std::int64_t>(*a.withdraws_admission_rule));
      else s.bind_null(9);
    });
  });
}

FedResult<void> SqliteDirectory::write_local_attestation_row(const codec::Attestation& a, const std::string& envelope,
                                                             const std::string& subjects,
                                                             const crypto::Bytes& content_hash,
                                                             const std::string& dimension, bool replace) {
  constexpr std::string_view prefix = "insert local attestation";
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<void> {
      if (replace) {
        // Deleting nothing is no failure; only an error stops the insert. Run after the insert,
        // this statement would also match the new row if its envelope states the same dimension.
        auto gone = execute(conn, kLocalDelete, prefix, [&](SqliteStmt& s) {
          s.bind(1, a.attesting_key_id);
          s.bind(2, dimension);
        });
        if (!gone) return std::unexpected(std::move(gone.error()));
      }
      auto s = SqliteStmt::prepare(conn, kLocalInsert);
      if (!s) return std::unexpected(backend(prefix, s.error()));
      bind_attestation_insert(*s, a, envelope, subjects, content_hash);
      // ?17 is withdraws_admission_rule. It is set after the shared binding so that NULL is the
      // value that stands: a local row carries no rule, and kPromote writes one.
      s->bind_null(17);
      if (s->step() != SQLITE_DONE) {
        // This is SQLite's extended code for a foreign key failure, so that failure alone becomes
        // InvalidArgument; another constraint, such as a repeated unique key, ends as a backend
        // error.
        if (conn.errcode() == SQLITE_CONSTRAINT_FOREIGNKEY)
          return std::unexpected(fe::InvalidArgument{fmt::format(
              "FK constraint violated on local attestation insert (attesting/attested/scrub key must exist in "
              "federation_keys): {}",
              conn.errmsg())});
        return std::unexpected(backend(prefix, conn.errmsg()));
      }
      return {};
    });
  });
}

}  // namespace rodad::federation::sqlite_store
