// The PostgreSQL directory store's class and the statement runners its families share (schema
// reruzuver). The store is one class; its operations are defined family by family, each in a
// postgres_<family>.cpp of its own (the key family in postgres.cpp).
//
// Each statement group takes one pool client with the retrying checkout and gives it back before
// the next group, so a call never holds two. JSON columns are `json` and receive the compact text
// verbatim; times travel as timestamptz.
#pragma once

#include <fmt/format.h>

#include "codec/row_hash.h"
#include "codec/write_errors.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/directory/directory.h"
#include "federation/directory/rows.h"
#include "store/commit_outcome.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::federation::postgres_store {

namespace fe = errors::federation;
namespace pg_type = store::pg_type;
using codec::PgRow;
using store::PgParams;

// This is the OID of PostgreSQL's built-in `json` type. Parameters that carry JSON text name it so
// that the server parses them as `json`, which keeps the text as sent. `jsonb` would drop
// whitespace, reorder keys and merge duplicate keys, so the stored text could differ from what was
// written.
inline constexpr Oid kJson = 114;

// The prefix names the step that failed and the text says why: `backend("begin tx", "timeout")`
// reads "begin tx: timeout". The result converts to FederationError, so callers wrap it in
// `std::unexpected` themselves.
inline FederationError backend(std::string_view prefix, std::string_view text) {
  return fe::Backend{fmt::format("{}: {}", prefix, text)};
}

// The failure of a COMMIT on `conn`, read before anything else runs on it.
inline FederationError commit_backend(std::string_view prefix, const store::DbError& e, store::PgConn& conn) {
  // The text is built from both the error and the live connection. A ROLLBACK or any other
  // statement on `conn` before this call could change the state it reads, so call it directly
  // after the failed COMMIT, as pg_transaction does.
  return fe::Backend{store::pg_commit_statement_text(prefix, e, conn.get())};
}

// The failure of a write that commits by itself when the server never answered it: the lost
// commit's, which says the write may be stored; none when the server answered.
inline std::optional<FederationError> lost_write(std::string_view prefix, const store::DbError& e,
                                                 store::PgConn& conn) {
  // An empty answer here does not mean success. It means the server did reply, so the caller still
  // holds an ordinary failure in `e` and has to report it itself. The test looks at the connection
  // as well as the error, so run it before `conn` is used again.
  if (!store::pg_commit_unanswered(e, conn.get())) return std::nullopt;
  // The wording differs from `backend` on purpose: with no reply, the statement may have taken
  // effect before the link was lost. A caller that treats this as a plain refusal could repeat a
  // write that is already stored.
  return fe::Backend{store::lost_commit_text(prefix, e.text())};
}

// Each of these binders appends one parameter and returns the same PgParams, so calls chain in the
// order of the statement's $1, $2 and so on. An absent value still takes its place as NULL;
// skipping it would shift every later parameter by one. An empty but present string is bound as
// text, not as NULL.
inline PgParams& opt_text(PgParams& p, const std::optional<std::string>& v) { return v ? p.text(*v) : p.null(); }
// A look-up of who holds an id: the first row's signer in `signer_column`, then `own_aside` and
// `own_signed`.
inline RowText<IdHolder> id_holder_from_pg(const PgRow& row, std::string_view signer_column) {
  // Needs a row that exists, so the caller must deal with an empty result first. The signer's
  // column name is an argument because it differs between queries, while `own_aside` and
  // `own_signed` are fixed names that the SELECT has to supply as aliases.
  auto by = pg_text<std::string>(row, signer_column);
  // The error passed on is bare text without a prefix. `one` and `decode_rows` add theirs when a
  // decoder fails, so adding one here would double it.
  if (!by) return std::unexpected(std::move(by.error()));
  auto own_aside = pg_text<bool>(row, "own_aside");
  if (!own_aside) return std::unexpected(std::move(own_aside.error()));
  auto own_signed = pg_text<bool>(row, "own_signed");
  if (!own_signed) return std::unexpected(std::move(own_signed.error()));
  // The fields are filled by position and the last two are both bool, so swapping them would still
  // compile. Keep this order in step with the declaration of IdHolder.
  return IdHolder{std::move(*by), *own_aside, *own_signed};
}
// The overload is needed because a string_view converts to a string only explicitly, so an
// optional view would not bind to the optional string version. Arguments should already be one of
// the two optional types: a bare std::string converts to either and makes the call ambiguous.
inline PgParams& opt_text(PgParams& p, std::optional<std::string_view> v) { return v ? p.text(*v) : p.null(); }
// The time travels as text but with its type declared, so the server parses it as timestamptz and
// does not have to infer a type from where the parameter stands in the statement.
inline PgParams& time_param(PgParams& p, Instant t) { return p.text(store::pg_time_text(t), pg_type::timestamptz); }
inline PgParams& opt_time(PgParams& p, const std::optional<Instant>& t) {
  // The NULL carries the same type as a real value, so the parameter's type does not depend on
  // whether a time was given. That matters in conditions such as `$2 IS NULL OR ...`, where
  // PostgreSQL cannot work out the type of an untyped parameter.
  return t ? time_param(p, *t) : p.null(pg_type::timestamptz);
}
inline PgParams& bytes_param(PgParams& p, const crypto::Bytes& b) {
  // This is the hex input form of bytea: the bytes DE AD are sent as `\xdead`. The doubled
  // backslash is C++ escaping, and one reaches the server. An empty vector gives `\x`, a bytea of
  // length zero and not NULL, so a column that should be NULL needs another binder.
  return p.text("\\x" + crypto::hex_encode(b), pg_type::bytea);
}
inline PgParams& roles_param(PgParams& p, const std::vector<std::string>& roles) {
  // No roles are stored as NULL and not as an empty array, so once written the two cannot be told
  // apart. SQL that tests the column must use IS NULL: comparing it with '{}' gives NULL for these
  // rows and would miss them.
  return roles.empty() ? p.null(pg_type::text_array) : p.text_array(roles);
}
inline PgParams& json_param(PgParams& p, const std::optional<std::string>& text) {
  // An absent value becomes SQL NULL. The four letters `null` passed as text would instead store a
  // JSON null, for which IS NULL is false. The text is sent as it is, so malformed JSON shows up
  // as a failure of the statement and not here.
  return text ? p.text(*text, kJson) : p.null(kJson);
}

// A LIMIT from a caller: a negative one lists every row (bound as NULL), as it does on SQLite.
inline PgParams& limit_param(PgParams& p, std::int64_t limit) {
  // PostgreSQL treats LIMIT NULL as no limit but refuses a negative LIMIT with an error, hence the
  // mapping. So -1 lists every row, 0 lists none and 25 lists at most 25.
  return limit < 0 ? p.null(pg_type::int8) : p.integer(limit, pg_type::int8);
}

// The columns of an attestation row: the id as text, the numeric weight as a double and the small
// rule as a 32-bit integer, the forms the row reader takes.
inline constexpr std::string_view ATTESTATION_SELECT =
    "SELECT attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "vazariv_row_hash, subject_key_ids, withdraws_admission_rule::int4 AS withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at, sent_attestation_id::text AS sent_attestation_id, signer_key FROM "
    "reruzuver.federation_attestations";

// `body` inside BEGIN ... COMMIT on the one client `conn`; rolled back when it fails, or when
// `keep` says its (successful) answer wrote nothing worth keeping.
template <class Body, class Keep>
auto pg_transaction(store::PgConn& conn, std::string_view commit_prefix, Body body, Keep keep) -> decltype(body()) {
  // If BEGIN fails, `body` is not run and there is nothing to roll back. The early return also
  // requires that the type `body` returns can be built from an unexpected FederationError, since
  // that type is the function's own result.
  if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(backend("begin tx", begun.error().text()));
  // `body` takes no arguments and has to capture `conn` and run its statements there. A statement
  // sent through the pool, for example with the store's `run`, would use another client, fall
  // outside this transaction and hold a second client at the same time.
  auto result = body();
  // The order of the two tests matters: `keep` is called only with a successful result, so it may
  // read the value without checking. It receives the whole result and not the value inside.
  // Returning false ends the transaction without storing anything, yet the caller still gets the
  // successful answer.
  if (!result || !keep(result)) {
    (void)conn.exec("ROLLBACK");
    // The outcome of the ROLLBACK is ignored so that the caller sees the failure of `body`, which
    // is the cause, and not a later one from the clean-up.
    return result;
  }
  // A successful `body` counts for nothing until this succeeds: when COMMIT fails, its answer is
  // dropped and the commit's error returned instead. `commit_backend` runs first and on the same
  // `conn`, because its text depends on the state the failed COMMIT left there.
  if (auto done = conn.exec("COMMIT"); !done) return std::unexpected(commit_backend(commit_prefix, done.error(), conn));
  return result;
}

// A statement's failure as the insert-error mapping reads it: the server's SQLSTATE and primary
// message when the server refused it, else the client's text.
inline codec::PgFailure pg_failure_of(const store::DbError& e) {
  codec::PgFailure f;
  // A non-empty primary message is the sign that the server answered. A duplicate key, for
  // example, arrives with SQLSTATE 23505 and a message, so `server` is filled. A dropped
  // connection has no primary message, so `server` stays empty and the mapping must not expect a
  // SQLSTATE.
  if (!e.primary.empty()) f.server = codec::PgFailure::ServerReport{e.sqlstate, e.primary};
  // Set in both cases, so there is a text to fall back on even when `server` is filled.
  f.client_text = e.message;
  return f;
}

// Every row of a result, decoded in order; the first that does not decode fails them all.
template <class T, class Decode>
FedResult<std::vector<T>> decode_rows(PGresult* result, std::string_view prefix, Decode decode) {
  // `result` is only borrowed and has to stay alive for the whole loop. Each decoded T should own
  // its data: `all` returns the vector after its own result has been destroyed, so a string_view
  // into a row would dangle.
  std::vector<T> out;
  // Zero rows skip the loop and give an empty vector, which is a success. A caller for whom no
  // match is an error has to check for that itself.
  const int n = PQntuples(result);
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto v = decode(PgRow{result, i});
    // Rows decoded so far are discarded with `out`. If the third of five rows is bad, the caller
    // gets an error and not the first two, so a damaged row cannot pass for a shorter list.
    if (!v) return std::unexpected(backend(prefix, v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Not final: a test derives from the store to count the reads a caller makes.
class PostgresDirectory : public FederationDirectory {
 public:
  // The store shares ownership of the backend, so several stores can use one backend and it lives
  // at least as long as each of them. Inside this constructor the parameter `backend` hides the
  // free function of the same name.
  explicit PostgresDirectory(std::shared_ptr<store::PostgresBackend> backend) : backend_(std::move(backend)) {}

  // Results of this shape have three outcomes: an error when the read failed, a success holding an
  // empty optional, and a success holding a value. Check the outer result before looking at the
  // optional, or a failed read may be taken for a missing key.
  FedResult<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) override;

  FedResult<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) override;

  FedResult<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) override;
  FedResult<std::vector<KeyRecord>> list_keys_by_ed25519(std::string_view pubkey_ed25519_base64) override;
  FedResult<std::vector<KeyRecord>> self_signed_keys_by_ed25519(std::string_view pubkey_ed25519_base64) override;
  // The limit here is unsigned, unlike the signed one of `list_keys_page`, so there is no negative
  // value with which to ask for every row.
  FedResult<std::vector<KeyRecord>> keys_by_ed25519_scrubbed_by_its_key(std::string_view pubkey_ed25519_base64,
                                                                        std::optional<std::string_view> after,
                                                                        std::size_t limit) override;
  FedResult<std::vector<KeyRecord>> keys_by_ed25519_scrubbed_by(std::string_view pubkey_ed25519_base64,
                                                                std::string_view scrub_key_id,
                                                                std::optional<std::string_view> after,
                                                                std::size_t limit) override;
  FedResult<std::vector<KeyRecord>> holder_signed_keys_by_ed25519(std::string_view pubkey_ed25519_base64) override;
  FedResult<std::vector<KeyRecord>> windows_by_ed25519(std::string_view pubkey_ed25519_base64,
                                                       std::optional<std::string_view> pubkey_ml_dsa_65_base64,
                                                       Instant at) override;
  FedResult<std::vector<KeyRecord>> accord_conferral_candidates() override;
  FedResult<std::optional<std::string>> first_in_key_order(std::span<const std::string> key_ids) override;
  FedResult<void> clear_key_marks(KeyMark mark, std::span<const std::string> key_ids,
                                  std::span<const std::string> row_hashes) override;

  FedResult<std::vector<codec::Attestation>> list_attestations_for(std::string_view key_id) override;

  FedResult<std::vector<codec::Attestation>> list_attestations_by(std::string_view key_id) override;
  FedResult<std::vector<codec::Attestation>> list_attestations_copied_under(std::string_view key_id) override;
  FedResult<std::vector<std::string>> statement_copied_under(const codec::Attestation& row) override;
  FedResult<std::vector<std::string>> list_copy_key_ids_about(std::string_view attested_key_id) override;
  FedResult<std::vector<std::string>> statement_sent_as(const codec::Attestation& row) override;
  FedResult<void> take_statement_copy(const codec::Attestation& row, std::string_view key_id) override;
  FedResult<void> move_statement(const codec::Attestation& row, const MovedStatement& moved) override;
  FedResult<std::vector<codec::Attestation>> list_attestations_of_signer(std::string_view pubkey_ed25519_base64,
                                                                         std::string_view type_prefix) override;

  FedResult<std::vector<codec::Attestation>> list_attestations_for_type(std::string_view key_id, std::string_view type,
                                                                        TypeMatch match) override;
  FedResult<std::vector<codec::Attestation>> list_retractions_about_by(std::string_view attested_key_id,
                                                                       std::string_view attesting_key_id) override;
  FedResult<std::vector<codec::Attestation>> list_retractions_naming_by(std::string_view attestation_id,
                                                                        std::string_view attesting_key_id) override;
  FedResult<std::vector<std::string>> list_delegation_granters_about(std::string_view attested_key_id,
                                                                     DelegationKind kind, std::string_view after,
                                                                     std::size_t limit) override;
  FedResult<std::vector<codec::Attestation>> list_delegations_about_by(std::string_view attested_key_id,
                                                                       std::string_view attesting_key_id,
                                                                       DelegationKind kind) override;

  FedResult<void> record_canonical_withdrawal(std::string_view key_id, std::optional<std::string_view> superseded_by,
                                              std::string_view digest) override;

  FedResult<std::optional<codec::CanonicalWithdrawal>> lookup_canonical_withdrawal(std::string_view key_id) override;

  FedResult<std::vector<codec::CanonicalWithdrawal>> list_canonical_withdrawals() override;

  FedResult<std::optional<SharedInstanceLease>> try_acquire_shared_instance(
      std::string_view name, std::int32_t pid, std::string_view host,
      std::optional<std::chrono::nanoseconds> stale_after) override;

  FedResult<std::optional<SharedInstanceLease>> heartbeat_shared_instance(const SharedInstanceLease& lease) override;

  FedResult<std::optional<SharedInstanceLease>> lookup_shared_instance_lease(std::string_view name) override;

  FedResult<void> release_shared_instance_lease(const SharedInstanceLease& lease) override;

  // --- Families, communities, location proofs, revocations, group versions (postgres_groups.cpp) --
  FedResult<std::optional<codec::Family>> lookup_family(std::string_view key) override;
  FedResult<std::vector<codec::Family>> list_families_for_member(std::string_view member) override;
  FedResult<std::optional<codec::Community>> lookup_community(std::string_view key) override;
  FedResult<std::vector<codec::Community>> list_communities_for_member(std::string_view member) override;
  FedResult<std::vector<codec::LocationProof>> list_location_proofs_for(std::string_view subject) override;
  FedResult<std::vector<codec::IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity) override;
  FedResult<std::vector<codec::FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family) override;
  FedResult<std::vector<codec::CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string_view community) override;

  FedResult<bool> attestations_filed_under(std::string_view key_id) override;

  // The error type is ReadError and not FederationError, so a failure from `run`, `one` or `all`
  // is not in the form this method returns and has to be turned into it.
  std::expected<std::vector<KeyRecord>, errors::ReadError> list_keys_page(
      const FederationKeyFilter& filter, const std::optional<FederationKeyCursor>& cursor,
      std::int64_t limit) override;

  FedResult<std::vector<KeyRecord>> canonical_candidates() override;

  // Failures are plain strings here. The text inside a FederationError has to be taken out before
  // it can be returned, since `std::unexpected(backend(...))` does not fit this signature.
  std::expected<AccordKeyInsert, std::string> insert_accord_public_key(
      std::string_view key_id, std::string_view public_key_b64, std::string_view algorithm,
      const std::optional<std::string>& description, const std::optional<Instant>& expires_at,
      const std::optional<std::string>& added_by) override;

  // --- Identity occurrences (postgres_occurrences.cpp) ------------------------------------------
  FedResult<std::vector<codec::IdentityOccurrence>> list_identity_occurrences_for(
      std::string_view identity_key_id) override;
  FedResult<std::vector<codec::SignedIdentityOccurrence>> list_signed_identity_occurrences_for(
      std::string_view identity_key_id) override;
  FedResult<std::optional<codec::IdentityOccurrence>> live_binding_of(
      std::string_view occurrence_key_id, const std::optional<std::string>& named) override;

  // --- Organisations, memberships and partner records (postgres_organizations.cpp) ------------------------
  FedResult<std::vector<codec::Organization>> list_organizations_for(std::string_view org_id) override;
  FedResult<std::vector<codec::OrgMembership>> list_org_memberships_for(std::string_view org_id) override;
  FedResult<std::vector<codec::PartnerRecord>> list_partner_records_for(std::string_view license_id) override;

  // --- Peer records (postgres_peers.cpp) ---------------------------------------------------------------------
  FedResult<void> remove_peer_record(std::string_view key_id, bool hard) override;
  FedResult<std::optional<codec::PeerMetadataRow>> peer_metadata_for(std::string_view key_id) override;

  // --- Transport destinations (postgres_transport_destinations.cpp) -----------------------------------
  FedResult<std::vector<codec::TransportDestination>> list_transport_destinations_for(
      std::string_view occurrence_key_id) override;
  FedResult<std::vector<codec::TransportDestination>> list_all_transport_destinations() override;
  FedResult<std::vector<codec::TransportDestination>> list_transport_destinations_by_destination(
      std::string_view destination) override;
  FedResult<bool> remove_transport_destination(std::string_view occurrence_key_id, std::string_view transport_kind,
                                               std::string_view destination) override;

  // --- Goals (postgres_goals.cpp) -----------------------------------------------------------------
  FedResult<std::optional<codec::Goal>> get_goal(const crypto::Uuid& goal_id) override;
  FedResult<std::vector<codec::Goal>> list_goals(const GoalsFilter& filter) override;

  // --- Hard cases and wholeness witnesses (postgres_witnesses.cpp) -------------------------------------
  FedResult<void> record_hard_case(const verify::HardCaseEvent& event) override;
  // The two filters are independent optionals, of the types that the string_view form of
  // `opt_text` and `opt_time` accept. An absent one is not the same as an empty kind or the
  // earliest time.
  FedResult<std::vector<verify::HardCaseEvent>> list_hard_case_events(std::optional<std::string_view> kind,
                                                                      std::optional<Instant> since) override;
  FedResult<std::vector<verify::WholenessWitnessRecord>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) override;
  // The optional keeps a peer with no epoch apart from one whose last epoch is 0. Reducing it to a
  // plain number would merge the two.
  FedResult<std::optional<std::uint64_t>> last_witness_epoch_for_peer(std::string_view peer_id) override;

  // --- Held fountain content (postgres_fountain.cpp) ---------------------------------------------------
  FedResult<std::optional<records::FountainManifestV1>> read_content_manifest(std::string_view content_id,
                                                                             std::string_view corpus_kind) override;
  FedResult<std::vector<FountainHeldMeta>> list_held_fountain_content(std::string_view pqc_key_id) override;

  // --- Accord records (postgres_accord.cpp) -------------------------------------------------
  FedResult<void> issue_accord_nonce(std::string_view family_key_id, std::string_view nonce) override;
  FedResult<bool> accord_nonce_issued(std::string_view family_key_id, std::string_view nonce) override;
  FedResult<std::optional<StoredAccordProposal>> get_accord_proposal(std::string_view proposal_digest) override;
  FedResult<std::vector<StoredAccordProposal>> list_accord_proposals_by_anchor(
      std::string_view action, std::string_view prior_family_digest) override;
  FedResult<std::vector<StoredAccordParticipation>> list_accord_participations(
      std::string_view proposal_digest) override;
  FedResult<std::optional<StoredAccordDecision>> get_accord_decision(std::string_view proposal_digest) override;
  FedResult<void> set_active_halt(std::string_view family_key_id, std::string_view active_halt_id) override;
  FedResult<std::optional<ActiveHalt>> get_active_halt(std::string_view family_key_id) override;
  FedResult<void> clear_active_halt(std::string_view family_key_id, std::string_view active_halt_id) override;

 protected:
  // These row-level operations are protected, so outside code cannot call them on a store. They
  // are reached from FederationDirectory or from a derived class, and making one public would open
  // a way round whatever the base does before calling it.
  FedResult<NonceUse> insert_accord_proposal(const AccordProposalRow& row) override;
  FedResult<AccordPut> insert_accord_participation(const AccordParticipationRow& row) override;
  FedResult<AccordPut> insert_accord_decision(const AccordDecisionRow& row) override;
  FedResult<std::uint64_t> delete_fountain_symbols(std::string_view content_id, std::optional<std::uint64_t> keep,
                                                   std::string_view label) override;
  FedResult<void> insert_witness_row(const verify::WholenessWitnessRecord& row, Instant admitted_at) override;
  FedResult<std::optional<StoredGoal>> insert_goal_row(const GoalRow& row) override;
  FedResult<void> update_goal_retired(const crypto::Uuid& goal_id, Instant retired_at,
                                      const std::string& row_hash) override;
  FedResult<void> upsert_transport_destination(const codec::TransportDestination& d) override;
  FedResult<void> upsert_signed_occurrence(const OccurrenceRow& row, const OccurrenceGate& gate) override;
  FedResult<std::vector<codec::IdentityOccurrence>> bindings_of_occurrence(std::string_view occurrence_key_id) override;
  FedResult<std::vector<codec::SignedIdentityOccurrence>> signed_bindings_to_others(
      std::string_view occurrence_key_id, std::string_view identity_key_id) override;
  FedResult<void> upsert_local_occurrence(const OccurrenceRow& row) override;
  // The result has the same shape as that of `insert_once`: an empty optional is the good case,
  // and a string is the hash of the row already stored under that id. Testing it as though a value
  // meant success would reverse the meaning.
  FedResult<std::optional<std::string>> insert_organization(const codec::Organization& r,
                                                            const std::string& envelope) override;
  FedResult<std::optional<std::string>> insert_org_membership(const codec::OrgMembership& r,
                                                              const std::string& envelope) override;
  FedResult<std::optional<std::string>> insert_partner_record(const SignedPartnerRecord& r, const std::string& envelope,
                                                              const std::string& signatures) override;
  FedResult<std::vector<codec::Organization>> select_organizations(const FeedWindow& w) override;
  FedResult<std::vector<codec::OrgMembership>> select_org_memberships(const FeedWindow& w) override;
  FedResult<std::vector<SignedPartnerRecord>> select_partner_records(const FeedWindow& w) override;
  FedResult<void> insert_peer(const KeyRecord& placeholder, const std::string& envelope,
                              const codec::PeerMetadataRow& row) override;
  FedResult<void> update_peer_field(std::string_view key_id, const PeerChange& change) override;

  // The envelope and the scrubs arrive already serialized, next to a content hash given as raw
  // bytes. They should be bound as they come: parsing and printing them again could change the
  // text that is stored.
  FedResult<InsertResult> insert_key_row(const KeyRecord& r, const std::string& envelope,
                                         const std::optional<std::string>& evidence, const crypto::Bytes& content_hash,
                                         const std::string& scrubs, const KeyMarks& marks) override;

  FedResult<std::int64_t> update_key_adopt(const KeyRecord& r, const KeyRewrite& cols) override;

  FedResult<std::int64_t> update_key_supersede(const KeyRecord& r, const KeyRewrite& cols,
                                               const std::string& prior) override;

  FedResult<std::int64_t> update_key_copy(const KeyRecord& r, const KeyRewrite& cols,
                                          const std::string& prior) override;

  FedResult<std::int64_t> update_consent_role(std::string_view key_id, std::string_view token) override;

  FedResult<std::int64_t> update_key_pqc(std::string_view key_id, const std::optional<std::string>& pubkey,
                                         std::string_view sig, Instant at, const std::string& row_hash) override;

  // The limit is signed, as `limit_param` takes it, so a negative one can ask for every pending
  // row.
  FedResult<std::vector<PendingText>> select_pending_keys(std::int64_t limit,
                                                          std::optional<std::string_view> scrubbed_by) override;

  // --- Statements of the group families (postgres_groups.cpp) -----------------------------------
  FedResult<void> insert_family_row(const codec::Family& f, const std::string& members_json) override;
  FedResult<void> insert_community_row(const codec::Community& c, const std::string& members_json,
                                       const std::optional<std::string>& policy_json) override;
  FedResult<std::int64_t> update_roster(GroupTable table, std::string_view key, const std::string& members_json,
                                        const std::string& new_hash, const std::string& old_hash,
                                        const std::optional<HardCaseRow>& admitted) override;
  FedResult<std::vector<codec::Community>> geographic_communities() override;
  FedResult<void> insert_location_proof_row(const codec::LocationProof& p) override;
  FedResult<void> insert_revocation_row(const RevocationRow& r) override;
  FedResult<std::uint32_t> supersede_rows(const SupersedeWrite& w) override;
  FedResult<std::vector<GroupVersion>> read_group_versions(GroupTable table, std::string_view history_word,
                                                           std::string_view key) override;

  // Lets the base class ask which SQL dialect it is working with, without knowing the concrete
  // store. A class derived from this one inherits the answer.
  bool postgres_dialect() const override { return true; }

  // --- Revocations (postgres_revocations.cpp) -------------------------------------------------
 public:
  // From here on the access switches between public and protected family by family. A declaration
  // takes its access from the nearest label above it, so moving one between groups can change who
  // may call it without any other visible sign.
  FedResult<std::vector<codec::Revocation>> revocations_for(std::string_view revoked_key_id) override;
  FedResult<std::vector<HolderRevocation>> revocations_of_holder(std::string_view key_id,
                                                                std::string_view pubkey_ed25519_base64) override;

 protected:
  FedResult<std::optional<Instant>> insert_revocation_guarded(const codec::Revocation& r, const std::string& envelope,
                                                             const crypto::Bytes& content_hash, const RevocationGuard& guard) override;
  FedResult<std::optional<codec::Revocation>> attach_lookup_revocation(std::string_view revocation_id) override;
  FedResult<std::int64_t> update_revocation_pqc(std::string_view revocation_id, std::string_view sig, Instant at,
                                                const std::string& row_hash) override;
  FedResult<std::vector<PendingText>> select_pending_revocations(std::int64_t limit,
                                                          std::optional<std::string_view> scrubbed_by) override;

  // --- Attestation store and local tier (postgres_attestations.cpp) ----------------------------
 public:
  FedResult<std::vector<codec::Attestation>> attestations_binding_content(std::string_view content_hash) override;
  FedResult<std::optional<codec::Attestation>> get_attestation(std::string_view attestation_id) override;
  FedResult<std::optional<codec::Attestation>> attestation_of_signer(std::string_view attestation_id,
                                                                     std::string_view attesting_key_id) override;
  FedResult<std::optional<codec::Attestation>> attestation_of_signer_of_type(
      std::string_view attestation_id, std::string_view attesting_key_id, std::string_view attestation_type) override;
  FedResult<std::vector<codec::Attestation>> attestations_about_under(std::string_view attestation_id,
                                                                      std::string_view attested_key_id) override;
  // A look-up with a third key. `one_under` has an optional last parameter, `subject`, which
  // defaults to none so that look-ups by an id and one key can leave it out.
  FedResult<std::optional<codec::Attestation>> attestation_naming_under(std::string_view attestation_id,
                                                                       std::string_view attested_key_id,
                                                                       std::string_view subject_key_id) override;
  FedResult<std::vector<codec::Attestation>> list_consent_revocations(std::optional<Instant> since) override;

 protected:
  // One row read by an id and a key (the look-ups of a signer's or a subject's row under an id).
  FedResult<std::optional<codec::Attestation>> one_under(const std::string& sql, std::string_view prefix,
                                                         std::string_view attestation_id, std::string_view key,
                                                         std::optional<std::string_view> subject = std::nullopt);
  FedResult<std::optional<codec::Attestation>> attach_lookup_attestation(std::string_view attestation_id) override;
  FedResult<bool> attestation_stored_as(std::string_view attestation_id) override;
  FedResult<std::int64_t> update_attestation_pqc(std::string_view attestation_id, std::string_view sig, Instant at,
                                                 const std::string& row_hash) override;
  FedResult<std::vector<PendingText>> select_pending_attestations(std::int64_t limit,
                                                          std::optional<std::string_view> scrubbed_by) override;
  FedResult<std::int64_t> update_attestation_promote(const codec::Attestation& promoted,
                                                     const crypto::Bytes& content_hash) override;
  FedResult<void> write_local_attestation_row(const codec::Attestation& row, const std::string& envelope,
                                              const std::string& subjects, const crypto::Bytes& content_hash,
                                              const std::string& dimension, bool replace) override;

  // --- Per-key trust columns (postgres_trust.cpp) -----------------------------------------------
 public:
  FedResult<std::optional<TrustRow>> lookup_trust(std::string_view key) override;

 protected:
  // Granting and revoking both return a number and not void, so read the value as well as testing
  // the result for an error.
  FedResult<std::int64_t> update_trust_grant(const TrustGrant& grant) override;
  FedResult<std::int64_t> update_trust_revoke(std::string_view key) override;
  FedResult<std::vector<TrustRow>> select_trusted_keys(const TrustFilter& filter) override;

 protected:
  // --- Trust admission gate ---------------------------------------------------------------
  std::shared_ptr<const verify::AdmissionGate> admission_gate() const override { return backend_->admission_gate(); }
  // The gate is kept in the backend, not in this object, so setting it here also changes it for
  // every other store that shares the backend. An empty optional clears it by storing a null
  // pointer, so users of `admission_gate()` have to allow for null.
  void set_admission_gate(std::optional<verify::AdmissionGate> gate) override {
    // A new immutable gate replaces the old one, which is not edited in place. Code that already
    // took a pointer from `admission_gate()` keeps the gate it has until it lets go, and sees the
    // new one only when it asks again.
    backend_->set_admission_gate(gate ? std::make_shared<const verify::AdmissionGate>(std::move(*gate)) : nullptr);
  }

  // --- Federation-tier attestation write ------------------------------------------------------
  FedResult<bool> federation_retraction_stored(std::string_view attestation_type, std::string_view attesting_key_id,
                                               std::string_view references_attestation_id) override;
  // `owner_gate` is a raw pointer while `guard` is a reference: the guard is always there, but the
  // owner gate may be null and has to be tested before use. The two serialized texts are separate
  // strings of the same type, so keep their order when calling.
  FedResult<void> insert_federation_attestation(const codec::Attestation& row, const std::string& envelope_json,
                                                const std::string& subjects_json, const crypto::Bytes& content_hash,
                                                const AttestationGuard& guard, const OwnerGate* owner_gate,
                                                bool kept_first) override;
  FedResult<PendingKeep> keep_pending_withdrawal(const PendingWithdrawal& withdrawal,
                                                 const PendingBound& bound) override;
  FedResult<std::vector<PendingWithdrawal>> pending_withdrawals_of(std::string_view target_attestation_id,
                                                                   std::string_view attesting_key_id) override;
  FedResult<bool> pending_withdrawals_wait_for(std::string_view target_attestation_id) override;
  FedResult<void> drop_pending_withdrawal(std::string_view attestation_id, std::string_view attesting_key_id) override;
  FedResult<void> keep_copy_key_id(std::string_view attesting_key_id, std::string_view target,
                                   const crypto::Bytes& content_hash) override;
 public:
  FedResult<std::vector<WithdrawnRow>> list_withdrawn_by_their_attester(std::string_view attesting_key_id,
                                                                      std::string_view attestation_type) override;

 private:
  // One statement on a client of its own; failures carry `prefix`.
  std::expected<store::PgResult, FederationError> run(const char* sql, const PgParams& params,
                                                      std::string_view prefix);
  // One write on a client of its own, which commits by itself: a failure without the server's
  // answer says the write may be stored.
  std::expected<store::PgResult, FederationError> write(const char* sql, const PgParams& params,
                                                        std::string_view prefix);

  // Meant for reads. It goes through `run`, whose failures do not say that a write may have been
  // stored, so a statement that changes rows belongs in `write`, even when it returns a row.
  template <class T, class Decode>
  FedResult<std::optional<T>> one(const char* sql, const PgParams& params, std::string_view prefix, Decode decode) {
    auto r = run(sql, params, prefix);
    if (!r) return std::unexpected(std::move(r.error()));
    // No row is a success with an empty optional, not an error. This test has to come before the
    // decoder, which reads row 0 without checking that it exists.
    if (PQntuples(r->get()) == 0) return std::nullopt;
    // Only the first row is read and any others are ignored without notice. The statement should
    // therefore match on something unique, or carry an ORDER BY that puts the wanted row first.
    auto v = decode(PgRow{r->get(), 0});
    // A row that is there but cannot be decoded is reported as an error, so it is not mistaken for
    // a missing one. The prefix is the same as for a failed statement; the text after it tells the
    // two apart.
    if (!v) return std::unexpected(backend(prefix, v.error()));
    return std::optional<T>(std::move(*v));
  }

  template <class T, class Decode>
  FedResult<std::vector<T>> all(const char* sql, const PgParams& params, std::string_view prefix, Decode decode) {
    // The rows belong to `r` and not to the connection, so decoding them needs no pool client. `r`
    // has to stay in scope until `decode_rows` has returned, because that function only borrows
    // the pointer.
    auto r = run(sql, params, prefix);
    if (!r) return std::unexpected(std::move(r.error()));
    // T is named explicitly because it appears only in the return type of `decode_rows` and cannot
    // be deduced from the arguments.
    return decode_rows<T>(r->get(), prefix, decode);
  }

  // The parameters cover those of `update_key_adopt`, which has no prior value, and of
  // `update_key_supersede` and `update_key_copy`, which do; that is why `prior` is optional here.
  // The SQL and the binding order have to agree, so a change to one means checking each statement
  // passed in.
  FedResult<std::int64_t> rewrite(const char* sql, const KeyRecord& r, const KeyRewrite& cols,
                                  const std::optional<std::string>& prior, const std::string& prefix);

  // An operational record's insert; the stored row's hash when its attestation_id was taken.
  FedResult<std::optional<std::string>> insert_once(const char* sql, const PgParams& params, std::string_view table,
                                                    std::string_view label, const std::string& id);

  // Holds the admission gate as well as serving the statements. It is private, so a derived class
  // reaches the database through the methods above and not through this pointer.
  std::shared_ptr<store::PostgresBackend> backend_;
};

}  // namespace rodad::federation::postgres_store
