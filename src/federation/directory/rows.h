// Row decoders of the directory's key, lease and withdrawal tables, one per dialect, and the two
// stored time forms. A failure is the decoder's text; the operation that ran the query puts its
// own prefix in front.
//
// Damaged optional key columns (`roles`, `attestation_evidence`, `additional_scrubs`) read as
// empty or absent; every other column must decode, a stored time included.
//
// Thread-safety: pure functions of the row.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "codec/pg_column.h"
#include "codec/sqlite_row.h"
#include "federation/directory/directory.h"

namespace rodad::federation {

// A list of texts as the compact JSON array the columns of both dialects hold.
inline std::string string_array_json(const std::vector<std::string>& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
  return w.take();
}

// A partner record may only follow the highest revision stored for its licence; the refusal when
// it does not. Both stores call this under the lock that serialises the licence's writers.
inline std::optional<FederationError> partner_record_rollback(const codec::PartnerRecord& r,
                                                              std::optional<std::int64_t> stored_top) {
  if (!stored_top || *stored_top < 0 || static_cast<std::uint64_t>(*stored_top) < r.revision) return std::nullopt;
  return FederationError(
      errors::federation::PartnerRecordRollback{r.license_id, r.revision, static_cast<std::uint64_t>(*stored_top)});
}

// The twenty record columns of `federation_keys`, in the order every whole-row statement uses.
inline constexpr std::string_view KEY_COLUMNS =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, vazariv_row_hash, roles, attestation_evidence, consent_role, "
    "additional_scrubs";
inline constexpr std::string_view LEASE_COLUMNS =
    "instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";
inline constexpr std::string_view WITHDRAWAL_COLUMNS =
    "key_id, withdrawn_at, authority_decision_digest, superseded_by, vazariv_row_hash";

// The twenty columns of a federation attestation, in the order the listings select them.
inline constexpr std::string_view ATTESTATION_COLUMNS =
    "attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, vazariv_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at";

// "2026-01-02T03:04:05.120+00:00": no fraction for whole seconds, else 3, 6 or 9 digits.
// The bounds [first, end) of the types a prefix read covers, compared byte by byte (SQLite's
// binary order, PostgreSQL's "C" collation); none for an empty prefix, which names no kind.
std::optional<std::pair<std::string, std::string>> type_prefix_bounds(std::string_view prefix);

std::string store_time_text(Instant t);
// "2026-01-02T03:04:05.120000Z": six digits always, so text order is time order.
std::string lease_time_text(Instant t);

std::expected<KeyRecord, std::string> key_record_from_sqlite(const codec::SqliteRow& row);
// A row whose window does not read (`KeyRecord::window_unread`) answers no read of its own fields:
// a read of it alone fails as the read of a time that does not parse, and a listing leaves it out;
// each is logged at WARN with the row's key id and the column. The rest of a listing is as read.
void warn_window_unread(const KeyRecord& row);
std::vector<KeyRecord> rows_whose_window_reads(std::vector<KeyRecord> rows);
std::expected<KeyRecord, std::string> key_record_from_pg(const codec::PgRow& row);
std::expected<codec::Attestation, std::string> attestation_from_sqlite(const codec::SqliteRow& row);
std::expected<codec::Attestation, std::string> attestation_from_pg(const codec::PgRow& row);
// --- Revocation and trust rows ---------------------------------------------------------------

// The fifteen columns of a revocation, in the order every whole-row statement selects them (the
// PostgreSQL store selects the id as text).
inline constexpr std::string_view REVOCATION_COLUMNS =
    "revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, observed_region, vazariv_row_hash";
// What a whole-row read selects: the fifteen columns and, for a row stored aside under the
// store's own id, the id it was sent under (the PostgreSQL store selects both ids as text).
inline constexpr std::string_view REVOCATION_READ_COLUMNS =
    "revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, observed_region, vazariv_row_hash, sent_revocation_id";
inline constexpr std::string_view TRUST_COLUMNS =
    "key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at";

std::expected<codec::Revocation, std::string> revocation_from_sqlite(const codec::SqliteRow& row);
std::expected<codec::Revocation, std::string> revocation_from_pg(const codec::PgRow& row);
// A revocation read with the two columns of a holder's standing: `holder_signed`, `row_scrub_key_id`.
std::expected<HolderRevocation, std::string> holder_revocation_from_sqlite(const codec::SqliteRow& row);
std::expected<HolderRevocation, std::string> holder_revocation_from_pg(const codec::PgRow& row);
std::expected<TrustRow, std::string> trust_row_from_sqlite(const codec::SqliteRow& row);
std::expected<TrustRow, std::string> trust_row_from_pg(const codec::PgRow& row);
// The id, envelope text and Ed25519 half of a pending row, read by position.
std::expected<FederationDirectory::PendingText, std::string> pending_text_from_sqlite(const codec::SqliteRow& row);
std::expected<FederationDirectory::PendingText, std::string> pending_text_from_pg(const codec::PgRow& row);

std::expected<SharedInstanceLease, std::string> lease_from_sqlite(const codec::SqliteRow& row);
std::expected<SharedInstanceLease, std::string> lease_from_pg(const codec::PgRow& row);
std::expected<codec::CanonicalWithdrawal, std::string> withdrawal_from_sqlite(const codec::SqliteRow& row);
std::expected<codec::CanonicalWithdrawal, std::string> withdrawal_from_pg(const codec::PgRow& row);

// --- Shared by the family decoders (occurrences, operational records, peers) --------------------
template <class T>
using RowText = std::expected<T, std::string>;

// A SQLite getter's failure as its text.
template <class T>
RowText<T> sqlite_text(std::expected<T, codec::SqliteError> r) {
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}
// A PostgreSQL column by name; failures read "decode column {}: {}".
template <class T>
RowText<T> pg_text(const codec::PgRow& row, std::string_view column) {
  auto v = codec::pg_value<T>(row, column);
  if (!v) return std::unexpected("decode column " + std::string(column) + ": " + v.error());
  return std::move(*v);
}
// A PostgreSQL column by position; failures read "decode column {position}: {}".
template <class T>
RowText<T> pg_position(const codec::PgRow& row, int index) {
  auto v = codec::pg_value<T>(row, index);
  if (!v) return std::unexpected("decode column " + std::to_string(index) + ": " + v.error());
  return std::move(*v);
}
// The peer row soft-removed at `now`, stamped and hashed again.
void mark_peer_removed(codec::PeerMetadataRow& row, Instant now);
// A peer's stored trust word; any other text means the table's CHECK was bypassed.
RowText<codec::TrustClass> peer_trust_from_text(const std::string& text);

// A stored binding provenance: "advisory" exactly, anything else (NULL included) rooted, since the
// column has no CHECK and rows written before it existed were all rooted.
codec::BindingProvenance binding_provenance_from_text(const std::optional<std::string>& text);

// A goal from its column texts (GOAL_COLUMNS): the scope and dimension tokens must be known, a
// cohort scope must name its cohort, and the deliberation reference is NULL, empty or an object
// with `artifact_type` and `artifact_id`.
struct GoalTexts {
  std::string goal_id, declared_by_key_id;
  Instant declared_at{};
  std::string goal_text, scope_kind;
  std::optional<std::string> scope_cohort_id;
  std::string meta_dimension, meta_rationale;
  std::optional<std::string> meta_deliberation;
  std::optional<Instant> retired_at;
};
RowText<codec::Goal> goal_from_texts(GoalTexts t);

// The witness row's namespaces from their stored JSON text: an array of strings.
RowText<std::vector<std::string>> claim_namespaces_from_json(std::string_view text);
// A stored hard-case detail: text that is not JSON reads as an empty object, since the column is
// context for operators and never decides anything.
json::Value hard_case_detail_from_text(std::string_view text);
// How many witnesses of one peer the corpus keeps.
inline constexpr std::int64_t WITNESS_CORPUS_DEPTH = 8;

// A stored accord proposal from its column texts: the proposal JSON and the optional authority
// signature JSON are decoded, the rest taken as read.
RowText<StoredAccordProposal> accord_proposal_from_texts(std::string_view proposal_json,
                                                          const std::optional<std::string>& authority_signature,
                                                          std::string row_hash, Instant created_at);

// A stored participation and a stored decision from their column texts; the JSON is decoded, the
// rest taken as read.
RowText<StoredAccordParticipation> accord_participation_from_texts(std::string_view participation_json,
                                                                  std::string pinned_pubkey, Instant arrival,
                                                                  std::string row_hash);
RowText<StoredAccordDecision> accord_decision_from_texts(std::string_view decision_json,
                                                         const std::optional<std::string>& steward_signatures,
                                                         std::string row_hash, Instant decided_at);

// Binds `var` to the value of `expr`, or returns its error from the enclosing decoder.
#define DIRECTORY_ROW_TRY(var, expr)                                        \
  auto var##_read = (expr);                                                 \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

// A manifest row and a held-listing row through the dialect's column readers, `text(column, index)`
// and `integer(column, index)` (RowText each): `column` is the name, `index` the column's place in
// the dialect's SELECT, which lists the columns in the order they are read here. The held listing
// reads `admitted_at` through `admitted_text`, as its store text.
template <class Text, class Integer>
RowText<records::FountainManifestV1> manifest_from_row(Text text, Integer integer) {
  ManifestColumns c;
  DIRECTORY_ROW_TRY(id, text("content_id", 0));
  c.content_id = std::move(id);
  DIRECTORY_ROW_TRY(kind, text("corpus_kind", 1));
  c.corpus_kind = std::move(kind);
  DIRECTORY_ROW_TRY(version, integer("manifest_version", 2));
  DIRECTORY_ROW_TRY(n, integer("n_source", 3));
  DIRECTORY_ROW_TRY(k, integer("k_repair", 4));
  DIRECTORY_ROW_TRY(size, integer("symbol_size", 5));
  DIRECTORY_ROW_TRY(length, integer("original_content_length", 6));
  DIRECTORY_ROW_TRY(m, integer("min_viable_symbols", 7));
  c.manifest_version = version;
  c.n_source = n;
  c.k_repair = k;
  c.symbol_size = size;
  c.original_content_length = length;
  c.min_viable_symbols = m;
  DIRECTORY_ROW_TRY(hashes, text("symbol_hashes", 8));
  c.symbol_hashes = std::move(hashes);
  DIRECTORY_ROW_TRY(envelope, text("envelope", 9));
  c.envelope = std::move(envelope);
  DIRECTORY_ROW_TRY(sig, text("signature", 10));
  c.signature = std::move(sig);
  DIRECTORY_ROW_TRY(sig_pq, text("signature_ml_dsa_65", 11));
  c.signature_ml_dsa_65 = std::move(sig_pq);
  DIRECTORY_ROW_TRY(pqc_key, text("pqc_key_id", 12));
  c.pqc_key_id = std::move(pqc_key);
  return manifest_from_columns(std::move(c));
}

template <class Text, class Integer, class Admitted>
RowText<FountainHeldMeta> held_meta_from_row(Text text, Integer integer, Admitted admitted_text) {
  ManifestColumns c;
  DIRECTORY_ROW_TRY(id, text("content_id", 0));
  c.content_id = std::move(id);
  DIRECTORY_ROW_TRY(kind, text("corpus_kind", 1));
  c.corpus_kind = std::move(kind);
  DIRECTORY_ROW_TRY(pqc_key, text("pqc_key_id", 2));
  c.pqc_key_id = std::move(pqc_key);
  DIRECTORY_ROW_TRY(length, integer("original_content_length", 3));
  DIRECTORY_ROW_TRY(n, integer("n_source", 4));
  DIRECTORY_ROW_TRY(k, integer("k_repair", 5));
  DIRECTORY_ROW_TRY(m, integer("min_viable_symbols", 6));
  DIRECTORY_ROW_TRY(size, integer("symbol_size", 7));
  c.original_content_length = length;
  c.n_source = n;
  c.k_repair = k;
  c.min_viable_symbols = m;
  c.symbol_size = size;
  DIRECTORY_ROW_TRY(admitted, admitted_text("admitted_at", 8));
  DIRECTORY_ROW_TRY(held, integer("held", 9));
  DIRECTORY_ROW_TRY(envelope, text("envelope", 10));
  c.envelope = std::move(envelope);
  return held_meta_from_columns(c, std::move(admitted), held);
}

}  // namespace rodad::federation
