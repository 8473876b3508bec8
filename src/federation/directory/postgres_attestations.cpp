// The attestation store's statements on PostgreSQL: reads of one row and of content bindings, the
// PQC completion and pending listing, promotion, and the local-tier write (one transaction).
#include "codec/statement_lock.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "federation/directory/postgres_store.h"

namespace rodad::federation::postgres_store {
namespace {

// Looks at the primary column alone: no signer, tier or type is asked for, and a statement kept
// aside with the id in sent_attestation_id is not found by it. get_attestation and
// attach_lookup_attestation both run it with an id already brought to its canonical spelling.
const std::string kById = fmt::format("{} WHERE attestation_id = $1", ATTESTATION_SELECT);
// The signer's row that signs the id comes first: one a relay filed under it, its bytes stating no
// id, may stand beside it. The row stored under the id is found by its key and then judged by its
// signer (the fence keeps the planner from reading the signer's every statement to find it).
// `also` narrows both seeks (to the type a reference names).
std::string of_signer(std::string_view also) {
  // One row comes back of possibly several. Under DESC a true first key sorts ahead, so a row
  // whose envelope states an attestation_id beats one that does not; on a tie false sorts before
  // true, so the row stored under the id itself beats one kept aside. With a relay-filed row at
  // the key and a signed copy aside, the copy wins. The SIGNER_OF text becomes part of the format
  // string, so a brace in it would need doubling; `also` is an argument and is taken as it stands.
  return fmt::format(
      "SELECT * FROM ((SELECT * FROM ({0} WHERE attestation_id = $1::uuid AND sent_attestation_id IS NULL OFFSET 0) "
      "stored WHERE signer_key = " SIGNER_OF("reruzuver.federation_keys", "$2::text") "{1}) UNION ALL {0} WHERE "
      "sent_attestation_id = $1::uuid AND signer_key = " SIGNER_OF("reruzuver.federation_keys", "$2::text")
      "{1}) own ORDER BY (json_typeof(attestation_envelope) = 'object' AND attestation_envelope -> 'attestation_id' "
      "IS NOT NULL) DESC, sent_attestation_id IS NOT NULL LIMIT 1",
      ATTESTATION_SELECT, also);
}
// The typed form needs a third parameter, which one_under binds through its `subject` argument;
// the plain form takes two.
const std::string kOfSigner = of_signer(""), kOfSignerOfType = of_signer(" AND attestation_type = $3::text");
// The signer's statement a copy was sent under the id, by the ids kept beside the statements;
// `also` narrows it as above. Once the signer's withdrawal naming the id is stored, only a copy it
// reached as it was written: one that came under the id after it names nothing.
std::string sent_as_of_signer(std::string_view also) {
  // The inner query turns the id into (signer, content hash) pairs and the outer one reads the
  // statements with those pairs. For signer S, statement H and id X: with no stored
  // federation-tier withdrawal by S naming X, H is returned; once there is one, H is returned only
  // if the withdrawn ids hold (S, H, X). The withdrawal's reference is compared as text, so the id
  // must arrive in its canonical spelling. Of several statements the latest asserted one is taken.
  return fmt::format(
    "{0} WHERE (signer_key, original_content_hash) IN (SELECT i.signer_key, i.original_content_hash FROM "
    "reruzuver.federation_statement_attestation_ids i WHERE i.attestation_id = $1::uuid AND i.signer_key = " SIGNER_OF(
        "reruzuver.federation_keys", "$2::text") " AND (NOT EXISTS (SELECT 1 FROM reruzuver.federation_attestations w "
    "WHERE w.signer_key = i.signer_key AND w.attestation_type = 'withdraws' AND w.tier = 'federation' AND "
    "(w.attestation_envelope->>'references_attestation_id') = $1::text) OR EXISTS (SELECT 1 FROM "
    "reruzuver.federation_statement_withdrawn_ids r WHERE r.signer_key = i.signer_key AND r.original_content_hash = "
    "i.original_content_hash AND r.attestation_id = $1::uuid))){1} ORDER BY asserted_at DESC LIMIT 1",
    ATTESTATION_SELECT, also);
}
// The type narrows the statement row that is returned, not the id table, which is searched by
// signer and id alone.
const std::string kSentAsOfSigner = sent_as_of_signer(""),
                  kSentAsOfSignerOfType = sent_as_of_signer(" AND attestation_type = $3::text");
// The ids a withdrawal of the signer's reached the statement under, settled as each was written.
constexpr const char* kStatementSentAs =
    "SELECT attestation_id::text AS attestation_id FROM reruzuver.federation_statement_withdrawn_ids WHERE "
    "signer_key = $1 AND original_content_hash = $2 AND attestation_id::text <> $3 ORDER BY 1";
// The row first stored under the id, then those kept aside under it (the index of the id sent under
// and the subject).
const std::string kAboutUnder = fmt::format(
    "{0} WHERE attestation_id = $1::uuid AND attested_key_id = $2 AND sent_attestation_id IS NULL AND tier = "
    "'federation' UNION ALL {0} WHERE sent_attestation_id = $1::uuid AND attested_key_id = $2 AND tier = "
    "'federation'",
    ATTESTATION_SELECT);
// Only the subjects the signed bytes name count.
const std::string kNamingUnder = fmt::format(
    "SELECT * FROM ({0} WHERE attestation_id = $1::uuid AND attested_key_id = $2 AND sent_attestation_id IS NULL AND "
    "tier = 'federation' UNION ALL {0} WHERE sent_attestation_id = $1::uuid AND attested_key_id = $2 AND tier = "
    "'federation') under_id WHERE CASE WHEN json_typeof(attestation_envelope -> 'subject_key_ids') = 'array' THEN "
    "(attestation_envelope -> 'subject_key_ids')::jsonb @> jsonb_build_array($3::text) ELSE false END ORDER BY "
    "(json_typeof(attestation_envelope) = 'object' AND attestation_envelope -> 'attestation_id' IS NOT NULL) DESC, "
    "sent_attestation_id IS NOT NULL, attestation_id LIMIT 1",
    ATTESTATION_SELECT);
// The envelope column keeps its text (json); containment needs its jsonb reading.
const std::string kBinding = fmt::format(
    "{} WHERE attestation_type = 'scores' AND tier = 'federation' AND attestation_envelope::jsonb -> 'evidence_refs' "
    "@> $1::jsonb ORDER BY asserted_at DESC",
    ATTESTATION_SELECT);
// The NULL test lets a signature be completed once: a second attempt matches no row and leaves the
// first signature, its time and the row hash as they were. The hash is set in the same statement,
// so no reader sees the new signature beside the old hash.
constexpr const char* kAttach =
    "UPDATE reruzuver.federation_attestations SET scrub_signature_pqc = $1, pqc_completed_at = $2, vazariv_row_hash = "
    "$3 WHERE attestation_id = $4 AND pqc_completed_at IS NULL";
// A NULL $2 lists the pending rows of both tiers; a key in $2 narrows them to the rows it scrubbed
// and leaves local ones out. IS DISTINCT FROM also keeps a row whose tier is NULL, which a plain
// <> would drop. The oldest come first, so a small limit takes those that have waited longest.
constexpr const char* kPending =
    "SELECT attestation_id::text AS attestation_id, attestation_envelope::text AS attestation_envelope, "
    "scrub_signature_classical, scrub_key_id, tier FROM reruzuver.federation_attestations WHERE pqc_completed_at IS "
    "NULL AND ($2::text IS NULL OR (scrub_key_id = $2::text AND tier IS DISTINCT FROM 'local')) ORDER BY "
    "asserted_at ASC LIMIT $1";
// The test on the local tier makes promotion a one-way step: a row already promoted matches
// nothing and keeps its first signatures and times. $5 serves twice, as the scrub time and as
// promoted_at, so the two are equal after a promotion. The id is $8 and the rule $9, which the
// binding order in update_attestation_promote must follow.
constexpr const char* kPromote =
    "UPDATE reruzuver.federation_attestations SET original_content_hash = $1, scrub_signature_classical = $2, "
    "scrub_signature_pqc = $3, scrub_key_id = $4, scrub_timestamp = $5, pqc_completed_at = $6, vazariv_row_hash = $7, "
    "tier = 'federation', promoted_at = $5, withdraws_admission_rule = $9 WHERE attestation_id = $8 AND tier = 'local'";
// Two upserts of one pair would otherwise each delete before the other inserts and leave both rows.
constexpr const char* kLocalPairLock = "SELECT pg_advisory_xact_lock(hashtext($1), hashtext($2))";
// The pair is the attesting key and the envelope's dimension. The attested key takes no part, so a
// replacement also removes the signer's local row of that dimension about another key. Federation
// rows are untouched.
constexpr const char* kLocalDelete =
    "DELETE FROM reruzuver.federation_attestations WHERE attesting_key_id = $1 AND tier = 'local' AND "
    "attestation_envelope->>'dimension' = $2";
// Tier and promoted_at are literals, so this statement cannot store a federation row; kPromote is
// what moves one over. There is no ON CONFLICT clause: a key the table refuses as a duplicate
// fails the insert and with it the whole transaction.
constexpr const char* kLocalInsert =
    "INSERT INTO reruzuver.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "vazariv_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at) VALUES ($1, $2, $3, "
    "$4, $5::float8::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, 'local', NULL)";

// The outer parentheses matter: list_consent_revocations appends " AND asserted_at >= $1", and AND
// binds tighter than OR, so without them the time bound would apply to the dimension branch alone.
// The LIKE pattern matches the bare prefix as well as longer dimensions that start with it. A
// withdrawal whose rule is NULL is not matched by the first branch.
const std::string kConsentRevocations = fmt::format(
    "{} WHERE ((attestation_type = 'withdraws' AND withdraws_admission_rule IN (2, 3, 4)) OR "
    "(attestation_envelope->>'dimension') LIKE 'consent:state:revoked%')",
    ATTESTATION_SELECT);

// Picked out by write_local_attestation_row, which answers it with InvalidArgument where other
// insert errors are reported as Backend.
constexpr std::string_view kForeignKeyViolation = "23503";
constexpr Oid kJsonb = pg_type::jsonb;
constexpr Oid kInt2 = 21;

// Parses and prints again, so whichever spelling the parser accepts becomes one text. The
// statements that compare ids as text depend on it. Text that does not parse gives nullopt, and
// each caller decides whether that means no row or a bad argument.
std::optional<std::string> canonical_uuid(std::string_view text) {
  auto uuid = crypto::uuid_parse(text);
  if (!uuid) return std::nullopt;
  return crypto::uuid_to_string(*uuid);
}

}  // namespace

// Answers with the row stored under the id whoever signed it; a caller that needs a given signer's
// statement has to use attestation_of_signer.
FedResult<std::optional<codec::Attestation>> PostgresDirectory::get_attestation(std::string_view attestation_id) {
  // An id that is no UUID names no row; the server is not asked.
  auto id = canonical_uuid(attestation_id);
  if (!id) return std::optional<codec::Attestation>();
  return one<codec::Attestation>(kById.c_str(), PgParams().text(*id), "get_attestation", attestation_from_pg);
}

// Runs the statements that share one parameter layout: $1 the id, $2 a key and, if given, $3 one
// more text. The statement decides what they mean: the key is the signer in the signer lookups and
// the attested key in attestation_naming_under. A malformed id gives an empty result, not an
// error.
FedResult<std::optional<codec::Attestation>> PostgresDirectory::one_under(const std::string& sql, std::string_view prefix,
                                                                         std::string_view attestation_id,
                                                                         std::string_view key,
                                                                         std::optional<std::string_view> subject) {
  auto id = canonical_uuid(attestation_id);
  if (!id) return std::optional<codec::Attestation>();
  PgParams params;
  params.text(*id).text(key);
  // Bound only when the caller passes it, so its presence must match the statement: the typed
  // lookups send the attestation type here, the naming lookup the subject key.
  if (subject) params.text(*subject);
  return one<codec::Attestation>(sql.c_str(), params, prefix, attestation_from_pg);
}

// Two steps: first the rows that carry the id themselves, then, if the signer has none there, the
// statements recorded as sent under that id.
FedResult<std::optional<codec::Attestation>> PostgresDirectory::attestation_of_signer(
    std::string_view attestation_id, std::string_view attesting_key_id) {
  auto own = one_under(kOfSigner, "attestation of its signer", attestation_id, attesting_key_id);
  // Returns on an error as well as on a hit. Only a successful read that found nothing goes on to
  // the second lookup, so a failed first read is not mistaken for an absent row.
  if (!own || *own) return own;
  return one_under(kSentAsOfSigner, "attestation of its signer sent under an id", attestation_id, attesting_key_id);
}

FedResult<std::optional<codec::Attestation>> PostgresDirectory::attestation_of_signer_of_type(
    std::string_view attestation_id, std::string_view attesting_key_id, std::string_view attestation_type) {
  // A copy of the signer's statement of the type may have been sent under the id, the row under it
  // another of the signer's: the reference names that statement.
  auto own = one_under(kOfSignerOfType, "attestation of its signer of a type", attestation_id, attesting_key_id,
                       attestation_type);
  // Empty here can also mean that the signer's row under the id has another type, since the type
  // filter is inside the statement; the search then goes on among the sent copies with the same
  // filter.
  if (!own || *own) return own;
  return one_under(kSentAsOfSignerOfType, "attestation of its signer of a type sent under an id", attestation_id,
                   attesting_key_id, attestation_type);
}

// Lists the other ids recorded for this signer and content in the withdrawn ids, in ascending text
// order. The record holds the hash as hex text while the table is asked for bytes, hence the
// decoding first.
FedResult<std::vector<std::string>> PostgresDirectory::statement_sent_as(const codec::Attestation& row) {
  auto hash = crypto::hex_decode(row.original_content_hash);
  // A row without a signer key, or whose hash is not valid hex, has nothing to look up by; it gets
  // an empty list and the server is not asked.
  if (row.signer_key.empty() || !hash) return std::vector<std::string>();
  PgParams p;
  p.text(row.signer_key);
  // The row's own id is left out by comparing it with the text PostgreSQL prints for a uuid, which
  // is lower case with hyphens. An id spelled otherwise would not be excluded.
  bytes_param(p, *hash).text(row.attestation_id);
  return all<std::string>(kStatementSentAs, p, "statement_sent_as",
                          [](const PgRow& r) -> RowText<std::string> { return pg_text<std::string>(r, "attestation_id"); });
}

// Gives back all the matching rows where one_under settles on one, so statements of different
// signers about the same key under one id are all seen. Local rows are filtered out, and a
// malformed id yields an empty list.
FedResult<std::vector<codec::Attestation>> PostgresDirectory::attestations_about_under(
    std::string_view attestation_id, std::string_view attested_key_id) {
  auto id = canonical_uuid(attestation_id);
  if (!id) return std::vector<codec::Attestation>();
  return all<codec::Attestation>(kAboutUnder.c_str(), PgParams().text(*id).text(attested_key_id),
                                 "attestations about a key under an id", attestation_from_pg);
}

// The row must be about attested_key_id and also list subject_key_id in the envelope's
// subject_key_ids. The CASE in the statement makes an envelope whose field is missing or not an
// array count as no match before the containment test is tried. Among several matches an envelope
// stating its id goes first, then a row not kept aside, then the lowest attestation_id, so the
// choice is repeatable.
FedResult<std::optional<codec::Attestation>> PostgresDirectory::attestation_naming_under(
    std::string_view attestation_id, std::string_view attested_key_id, std::string_view subject_key_id) {
  return one_under(kNamingUnder, "attestation naming its subject under an id", attestation_id, attested_key_id,
                   subject_key_id);
}

// The probe is a JSON array of one string: for the hash ab12 it is ["ab12"]. Containment holds
// when evidence_refs is an array with that string among its elements, so further references do not
// matter and a partial hash does not match. Going through the writer escapes whatever content_hash
// holds.
FedResult<std::vector<codec::Attestation>> PostgresDirectory::attestations_binding_content(std::string_view content_hash) {
  json::Writer w;
  w.begin_array();
  w.string(content_hash);
  w.end_array();
  return all<codec::Attestation>(kBinding.c_str(), PgParams().text(w.take(), kJsonb), "attestations_binding_content",
                                 attestation_from_pg);
}

// Newest first. With `since` the bound is inclusive: a revocation asserted exactly at that instant
// is listed.
FedResult<std::vector<codec::Attestation>> PostgresDirectory::list_consent_revocations(std::optional<Instant> since) {
  PgParams p;
  if (since) time_param(p, *since);
  // The $1 clause is added under the same condition as the parameter above, so placeholders and
  // bound values agree. kConsentRevocations already has its WHERE, which is why AND can follow
  // directly.
  const std::string sql = kConsentRevocations + (since ? " AND asserted_at >= $1" : "") + " ORDER BY asserted_at DESC";
  return all<codec::Attestation>(sql.c_str(), p, "list_consent_revocations", attestation_from_pg);
}

// Runs the same statement as get_attestation but reports a malformed id as InvalidArgument, so its
// caller can tell a bad id from one that names no row.
FedResult<std::optional<codec::Attestation>> PostgresDirectory::attach_lookup_attestation(std::string_view attestation_id) {
  auto uuid = crypto::uuid_parse(attestation_id);
  if (!uuid) return std::unexpected(fe::InvalidArgument{fmt::format("attestation_id uuid: {}", uuid.error())});
  return one<codec::Attestation>(kById.c_str(), PgParams().text(crypto::uuid_to_string(*uuid)), "attach lookup",
                                 attestation_from_pg);
}

FedResult<bool> PostgresDirectory::attestation_stored_as(std::string_view) { return false; }

// Returns how many rows changed. Zero means that no row has the id or that its PQC part was
// completed before; the count does not tell the two apart. The values are bound in the order of
// kAttach: signature, time, hash, id.
FedResult<std::int64_t> PostgresDirectory::update_attestation_pqc(std::string_view attestation_id, std::string_view sig,
                                                                  Instant at, const std::string& row_hash) {
  auto id = canonical_uuid(attestation_id);
  if (!id) return std::unexpected(fe::InvalidArgument{fmt::format("attestation_id uuid: {}", attestation_id)});
  PgParams p;
  p.text(sig);
  time_param(p, at).text(row_hash).text(*id);
  auto r = write(kAttach, p, "attach_attestation_pqc_signature");
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::int64_t>(store::pg_affected_rows(r->get()));
}

FedResult<std::vector<FederationDirectory::PendingText>> PostgresDirectory::select_pending_attestations(
    std::int64_t limit, std::optional<std::string_view> scrubbed_by) {
  PgParams p;
  limit_param(p, limit);
  // Bound even when no key is given, as NULL, because one statement serves both listings and tests
  // $2 for NULL itself.
  opt_text(p, scrubbed_by);
  return all<PendingText>(kPending, p, "list_hybrid_pending_attestations", pending_text_from_pg);
}

// Replaces the content hash, both signatures, the scrub key and time, the PQC time, the row hash
// and the admission rule in one UPDATE. Zero in the answer means no local row has the id, whether
// it is unknown or already promoted. The other columns, the envelope among them, stay as the local
// write left them.
FedResult<std::int64_t> PostgresDirectory::update_attestation_promote(const codec::Attestation& a,
                                                                      const crypto::Bytes& content_hash) {
  auto id = canonical_uuid(a.attestation_id);
  if (!id) return std::unexpected(fe::InvalidArgument{fmt::format("attestation_id uuid: {}", a.attestation_id)});
  PgParams p;
  bytes_param(p, content_hash).text(a.scrub_signature_classical);
  opt_text(p, a.scrub_signature_pqc).text(a.scrub_key_id);
  time_param(p, a.scrub_timestamp);
  opt_time(p, a.pqc_completed_at).text(a.vazariv_row_hash).text(*id);
  // NULL is bound when there is no rule, since $9 is always part of the SET list; a rule stored
  // earlier would be cleared by it.
  if (a.withdraws_admission_rule) p.integer(*a.withdraws_admission_rule, kInt2);
  else p.null(kInt2);
  auto r = write(kPromote, p, "promote_attestation");
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::int64_t>(store::pg_affected_rows(r->get()));
}

// Lock, delete and insert run on one client in one transaction, so a reader sees the old row or
// the new one and not a gap between them. With `replace` false only the insert runs and
// `dimension` goes unused.
FedResult<void> PostgresDirectory::write_local_attestation_row(const codec::Attestation& a, const std::string& envelope,
                                                               const std::string& subjects,
                                                               const crypto::Bytes& content_hash,
                                                               const std::string& dimension, bool replace) {
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  auto body = [&]() -> FedResult<void> {
    if (replace) {
      // Must come before the delete. If A and B both replace pair (K, D), B waits here until A's
      // transaction ends; B's delete is a new statement and then sees and removes A's row, leaving
      // one. The lock is released by the commit or rollback, so there is no unlock. Two pairs that
      // hash alike merely wait for each other.
      if (auto locked = store::pg_execute(conn, kLocalPairLock, PgParams().text(a.attesting_key_id).text(dimension));
          !locked)
        return std::unexpected(backend("local upsert lock", locked.error().text()));
      auto gone = store::pg_execute(conn, kLocalDelete, PgParams().text(a.attesting_key_id).text(dimension));
      if (!gone) return std::unexpected(backend("local upsert delete", gone.error().text()));
    }
    // Bound strictly in the column order of kLocalInsert, eighteen values from the id to the
    // cohort scope; a value moved or added here must move there too.
    PgParams p;
    p.text(a.attestation_id).text(a.attesting_key_id).text(a.attested_key_id).text(a.attestation_type);
    // An absent weight is stored as NULL, which stays distinct from a weight of 0.
    if (a.weight) p.real(*a.weight);
    else p.null(pg_type::float8);
    time_param(p, a.asserted_at);
    opt_time(p, a.expires_at).text(envelope, kJson);
    bytes_param(p, content_hash).text(a.scrub_signature_classical);
    opt_text(p, a.scrub_signature_pqc).text(a.scrub_key_id);
    time_param(p, a.scrub_timestamp);
    // The last value of this chain is $17, the admission rule: a local row is stored without one,
    // and promotion fills it in.
    opt_time(p, a.pqc_completed_at).text(a.vazariv_row_hash).text(subjects, kJsonb).null(kInt2);
    p.text(a.cohort_scope);
    auto ins = store::pg_execute(conn, kLocalInsert, p);
    if (!ins) {
      // A key missing from federation_keys is the caller's to mend, so it is told apart from a
      // failing database. In either case PostgreSQL has aborted the transaction, so rows deleted
      // above come back.
      if (ins.error().sqlstate == kForeignKeyViolation)
        return std::unexpected(fe::InvalidArgument{fmt::format(
            "FK constraint violated on local attestation insert (attesting/attested/scrub key must exist in "
            "federation_keys): {}",
            ins.error().text())});
      return std::unexpected(backend("insert local attestation", ins.error().text()));
    }
    return {};
  };
  // The closing lambda says true for any result because a body that succeeds has inserted a row.
  // update_roster passes a real test in this place, since its body can succeed without changing
  // anything.
  return pg_transaction(conn, "local attestation commit", body, [](const FedResult<void>&) { return true; });
}

}  // namespace rodad::federation::postgres_store
