// The SQLite directory store's class and the statement runners its families share. The store is
// one class; its operations are defined family by family, each in a sqlite_<family>.cpp of its own
// (the key family in sqlite.cpp), so no translation unit carries every statement.
//
// Each statement group holds the connection lock for itself; a read that decides a write runs with
// it under BEGIN IMMEDIATE, which takes the database's write lock first, so another process cannot
// slip a row in between. Times are written in the store form ("+00:00", 0/3/6/9 fraction digits),
// lease times in the fixed six-digit form their text comparison needs.
#pragma once

#include <fmt/format.h>

#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "federation/directory/directory.h"
#include "federation/directory/rows.h"
#include "store/sqlite_backend.h"
#include "store/sqlite_stmt_cache.h"

namespace rodad::federation::sqlite_store {

namespace fe = errors::federation;
using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;

// The prefix comes first and the engine's text second; both are string views, so swapped arguments
// still compile. With "insert revocation" and "disk I/O error" the caller gets "insert revocation:
// disk I/O error". The text is formatted into the error at once, so it may point at a message
// buffer the connection reuses later.
inline FederationError backend(std::string_view prefix, std::string_view text) {
  return fe::Backend{fmt::format("{}: {}", prefix, text)};
}

// An absent time stays an empty optional, not an empty text, because statements test such columns
// with IS NULL. A revocation inserted without pqc_completed_at is found by the pending listing,
// and can later be completed, only because that column holds NULL.
inline std::optional<std::string> opt_time_text(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return store_time_text(*t);
}

// An empty list becomes no value instead of the text "[]", so a reader of the column cannot tell a
// record with an empty role list from one whose roles were never given.
inline std::optional<std::string> roles_text(const std::vector<std::string>& roles) {
  if (roles.empty()) return std::nullopt;
  return string_array_json(roles);
}

// Runs the prepared statement `s` with `bind`, decoding every row with `decode`; failures carry
// `prefix`.
template <class T, class Bind, class Decode>
FedResult<std::vector<T>> rows_of(SqliteConn& conn, SqliteStmt& s, std::string_view prefix, Bind& bind,
                                  Decode& decode) {
  // Every parameter is bound before the first step, since SQLite refuses a bind on a statement
  // that is part way through its rows. What `bind` returns is not looked at.
  bind(s);
  // No matching row is a success with an empty vector. Callers see an error only when the
  // statement or a decode fails, so emptiness can be read as "nothing stored".
  std::vector<T> out;
  int rc;
  // The last step code outlives the loop because the loop ends for two different reasons:
  // SQLITE_DONE after the final row, or an error such as a busy or interrupted database. Only the
  // check below tells a complete list from one that was cut short.
  while ((rc = s.step()) == SQLITE_ROW) {
    // SQLite's column pointers hold only until the next step on the statement, so `decode` has to
    // return a value that owns its data. The signer look-up, for instance, turns its column into a
    // std::string for each row.
    auto v = decode(SqliteRow(s.get()));
    // One undecodable row fails the whole read and drops the rows already collected. In
    // insert_revocation_guarded this keeps the guard from judging a partial set of revocations:
    // the error leaves the transaction body and nothing is written.
    if (!v) return std::unexpected(backend(prefix, v.error()));
    out.push_back(std::move(*v));
  }
  // The connection's message describes its most recent call, so it is read here before anything
  // else runs on the connection.
  if (rc != SQLITE_DONE) return std::unexpected(backend(prefix, conn.errmsg()));
  return out;
}

// Runs `sql` with `bind`, decoding every row with `decode`; failures carry `prefix`.
template <class T, class Bind, class Decode>
FedResult<std::vector<T>> query_all(SqliteConn& conn, std::string_view sql, std::string_view prefix, Bind bind,
                                    Decode decode) {
  // The text is compiled anew on each call and the statement belongs to this call alone, which
  // suits statements run now and then or whose text varies.
  auto s = SqliteStmt::prepare(conn, sql);
  // A statement that fails to compile reports the text carried by `s`, while failures during a run
  // are read from the connection. Both reach the caller under the same prefix.
  if (!s) return std::unexpected(backend(prefix, s.error()));
  // T has to be spelt out at the call, as it cannot be deduced from `decode`, whose result is an
  // expected wrapped around it. `bind` and `decode` are this function's own copies and are lent to
  // rows_of by reference.
  return rows_of<T>(conn, *s, prefix, bind, decode);
}

// As `query_all`, for a fixed text that costs more to compile than to run: the connection keeps it
// compiled.
template <class T, class Bind, class Decode>
FedResult<std::vector<T>> query_all_compiled(SqliteConn& conn, std::string_view sql, std::string_view prefix,
                                             Bind bind, Decode decode) {
  // Unlike in query_all, the statement is not owned here; the expected holds a handle to one kept
  // for the connection, hence the double dereference below. A `decode` that ran the same text
  // again on this connection would disturb the rows still being read.
  auto s = store::cached_statement(conn, sql);
  if (!s) return std::unexpected(backend(prefix, s.error()));
  return rows_of<T>(conn, **s, prefix, bind, decode);
}

// Reads the first row only: a second match is neither fetched nor reported, so the SQL must name
// at most one row or order the rows so that the first is the wanted one. The result has three
// outcomes: an error, an empty optional for no row, and a value. Callers test both layers, as
// insert_revocation_guarded does with `!holder` for the failure and `*holder` for whether someone
// holds the id.
template <class T, class Bind, class Decode>
FedResult<std::optional<T>> query_one(SqliteConn& conn, std::string_view sql, std::string_view prefix, Bind bind,
                                      Decode decode) {
  auto s = SqliteStmt::prepare(conn, sql);
  if (!s) return std::unexpected(backend(prefix, s.error()));
  bind(*s);
  const int rc = s->step();
  // SQLITE_DONE on the very first step means no row matched. It is answered before the error check
  // because it is an ordinary outcome, although it is not SQLITE_ROW.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(backend(prefix, conn.errmsg()));
  auto v = decode(SqliteRow(s->get()));
  if (!v) return std::unexpected(backend(prefix, v.error()));
  // The explicit optional matters when T is itself an optional, as with decode_text0: a row whose
  // column is NULL must come back as a filled outer optional around an empty inner one, not as "no
  // row".
  return std::optional<T>(std::move(*v));
}

// Runs one writing statement; the rows it changed.
template <class Bind>
FedResult<std::int64_t> execute(SqliteConn& conn, std::string_view sql, std::string_view prefix, Bind bind) {
  // Takes no lock and opens no transaction. Outside `immediate` SQLite commits the statement by
  // itself; inside, it stands or falls with the rest of the body, as the weakening updates of a
  // revocation do.
  auto s = SqliteStmt::prepare(conn, sql);
  if (!s) return std::unexpected(backend(prefix, s.error()));
  bind(*s);
  // A writing statement is expected to finish in one step. One that hands back rows, such as an
  // INSERT with RETURNING, would stop at SQLITE_ROW and be reported as a failure, so it belongs in
  // query_one or query_all.
  if (s->step() != SQLITE_DONE) return std::unexpected(backend(prefix, conn.errmsg()));
  // The count is read straight after the step, before another write on the connection replaces it.
  // Zero is a success: the WHERE clause matched nothing, which update_revocation_pqc passes on for
  // an unknown id or a row already completed. SQLite counts matched rows, even those whose new
  // values equal the old.
  return conn.changes();
}

// `body` inside BEGIN IMMEDIATE, committed when it succeeds and rolled back otherwise.
template <class Body>
auto immediate(SqliteConn& conn, std::string_view prefix, Body body) -> decltype(body()) {
  // When BEGIN fails the body never runs. SQLite has no nested BEGIN, so a body must not call
  // `immediate` again on the same connection, and the connection must not already be in a
  // transaction.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(backend(prefix, begun.error()));
  // The body's return value alone decides between commit and rollback, so it must hand back every
  // failure it wants undone. If the second of two weakening updates fails, returning that error
  // also takes back the first.
  auto result = body();
  // Any value counts as success, including one that says nothing was stored: when the guard finds
  // a revocation already held, the body returns its Instant and an empty transaction is committed.
  if (result) {
    if (auto c = conn.exec("COMMIT"); !c) {
      // After a failed COMMIT SQLite may have left the transaction open, as when the database is
      // busy, or may have rolled it back itself. ROLLBACK is an error in the second case, hence
      // the check. Left open, the transaction would make the next BEGIN on this connection fail.
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      // Reports the failure of COMMIT through `c`, not the connection's current message, which the
      // ROLLBACK just above may have replaced. The body's own successful result is dropped, since
      // its writes did not last.
      return std::unexpected(backend(prefix, c.error()));
    }
  } else if (conn.in_transaction()) {
    (void)conn.exec("ROLLBACK");
  }
  // Reached after a commit and after a rolled back body alike. In the second case it carries the
  // body's own error, and the outcome of the ROLLBACK is left out so that the first cause is what
  // the caller sees.
  return result;
}

// Every column of an attestation row; a weight stored as an integer reads as the same number.
inline const std::string& attestation_columns() {
  // Built once, on first use, with the thread-safe initialisation C++ gives local statics, and
  // kept until the program ends, so the returned reference can be held freely.
  static const std::string cols = [] {
    std::string c(ATTESTATION_COLUMNS);
    // The 7 is the length of "weight,", comma included, so "a, weight, b" becomes "a, CAST(weight
    // AS REAL) AS weight, b". The alias keeps the column's name. The search takes the first match:
    // weight must not be the last column, or the text is not found and replace throws, and no
    // earlier column name may end in "weight".
    c.replace(c.find("weight,"), 7, "CAST(weight AS REAL) AS weight,");
    // The two extra columns go at the end so that the positions of the shared list stay as they
    // are for a decoder that reads by index.
    return c + ", sent_attestation_id, signer_key";
  }();
  return cols;
}

// Binds an attestation row's INSERT (the column order of the local and the federation tier's
// statements alike), all but ?17, the withdrawn admission rule, which each tier binds itself.
inline void bind_attestation_insert(SqliteStmt& s, const codec::Attestation& a, const std::string& envelope,
                                    const std::string& subjects, const crypto::Bytes& content_hash) {
  // The numbers here are the parameter numbers of both tiers' INSERT texts, so a new column means
  // changing this list and each of those statements together. SQLite reads a parameter left
  // unbound on a fresh statement as NULL, so a missed number shows up as an empty column or a
  // constraint failure, not as a bind error.
  s.bind(1, a.attestation_id);
  // The attesting key goes to ?2 and the attested key to ?3. Both are plain texts with nearly the
  // same name, so exchanging them would compile and run while turning the statement's direction
  // around.
  s.bind(2, a.attesting_key_id);
  s.bind(3, a.attested_key_id);
  s.bind(4, a.attestation_type);
  s.bind(5, a.weight);
  s.bind(6, store_time_text(a.asserted_at));
  s.bind(7, opt_time_text(a.expires_at));
  // The envelope, the subjects and the content hash are taken from the caller, not derived from
  // `a`. Nothing here checks that they belong to the same row, so the caller has to build all of
  // them from one attestation.
  s.bind(8, envelope);
  // Bound as a blob, not as text, because SQLite never treats a blob and a text as equal, whatever
  // their bytes. A look-up by this column therefore has to bind its hash with bind_blob too, as
  // the revocation statements do for theirs.
  s.bind_blob(9, content_hash);
  s.bind(10, a.scrub_signature_classical);
  s.bind(11, a.scrub_signature_pqc);
  s.bind(12, a.scrub_key_id);
  s.bind(13, store_time_text(a.scrub_timestamp));
  // An empty completion time is stored as NULL, which keeps a row still waiting for its second
  // signature distinguishable from a completed one.
  s.bind(14, opt_time_text(a.pqc_completed_at));
  s.bind(15, a.vazariv_row_hash);
  s.bind(16, subjects);
  // The jump from 16 to 18 is deliberate: renumbering this line to close the gap would overwrite
  // the parameter each tier fills in for itself.
  s.bind(18, a.cohort_scope);
}

// The three columns of a look-up of who holds an id, in IdHolder's order.
inline std::expected<IdHolder, std::string> id_holder_from_sqlite(const SqliteRow& row) {
  // Positions follow the SELECT list of the look-up: the revoker or attester of the row under the
  // id, then the two EXISTS answers. The macro gives the decoded value its name or leaves the
  // function with the error text, so the lines after it can use the value directly.
  DIRECTORY_ROW_TRY(by, sqlite_text(row.text(0)));
  // SQLite has no boolean type; EXISTS yields the integer 0 or 1, so both flags are read as
  // integers and compared with zero below.
  DIRECTORY_ROW_TRY(own_aside, sqlite_text(row.i64(1)));
  DIRECTORY_ROW_TRY(own_signed, sqlite_text(row.i64(2)));
  // The two flags have the same type, so their order here must match the struct's fields: first
  // whether the key keeps a row aside under the id, then whether a row of its own signs the id.
  // Reversed, they would still compile and mislead the choice of storing aside.
  return IdHolder{std::move(by), own_aside != 0, own_signed != 0};
}

// Decodes a single nullable text column. NULL is a good value here, an empty optional, and only a
// column that cannot be read as text is an error.
inline std::expected<std::optional<std::string>, std::string> decode_text0(const SqliteRow& row) {
  auto v = row.opt_text(0);
  if (!v) return std::unexpected(v.error().message());
  return std::move(*v);
}

// Not final: a test derives from the store to count the reads a caller makes.
class SqliteDirectory : public FederationDirectory {
 public:
  // Only takes a share in the backend; nothing is opened or queried here. The pointer must not be
  // null, since methods call through it without a check.
  explicit SqliteDirectory(std::shared_ptr<store::SqliteBackend> backend) : backend_(std::move(backend)) {}

  // The optional inside the result separates an absent key from a failed read, so a caller should
  // test the result first and the optional second.
  FedResult<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) override;

  FedResult<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) override;

  FedResult<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) override;
  FedResult<std::vector<KeyRecord>> list_keys_by_ed25519(std::string_view pubkey_ed25519_base64) override;
  FedResult<std::vector<KeyRecord>> self_signed_keys_by_ed25519(std::string_view pubkey_ed25519_base64) override;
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

  // --- Families, communities, location proofs, revocations, group versions (sqlite_groups.cpp) --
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

  // With a FedResult around a bool, testing the result only says that the read worked; a stored
  // "no" still tests true. The answer is the value inside.
  FedResult<bool> attestations_filed_under(std::string_view key_id) override;

  std::expected<std::vector<KeyRecord>, errors::ReadError> list_keys_page(
      const FederationKeyFilter& filter, const std::optional<FederationKeyCursor>& cursor,
      std::int64_t limit) override;

  FedResult<std::vector<KeyRecord>> canonical_candidates() override;

  std::expected<AccordKeyInsert, std::string> insert_accord_public_key(
      std::string_view key_id, std::string_view public_key_b64, std::string_view algorithm,
      const std::optional<std::string>& description, const std::optional<Instant>& expires_at,
      const std::optional<std::string>& added_by) override;

  // --- Identity occurrences (sqlite_occurrences.cpp) ------------------------------------------
  FedResult<std::vector<codec::IdentityOccurrence>> list_identity_occurrences_for(
      std::string_view identity_key_id) override;
  FedResult<std::vector<codec::SignedIdentityOccurrence>> list_signed_identity_occurrences_for(
      std::string_view identity_key_id) override;
  FedResult<std::optional<codec::IdentityOccurrence>> live_binding_of(
      std::string_view occurrence_key_id, const std::optional<std::string>& named) override;

  // --- Organisations, memberships and partner records (sqlite_organizations.cpp) ------------------------
  FedResult<std::vector<codec::Organization>> list_organizations_for(std::string_view org_id) override;
  FedResult<std::vector<codec::OrgMembership>> list_org_memberships_for(std::string_view org_id) override;
  FedResult<std::vector<codec::PartnerRecord>> list_partner_records_for(std::string_view license_id) override;

  // --- Peer records (sqlite_peers.cpp) ---------------------------------------------------------------------
  FedResult<void> remove_peer_record(std::string_view key_id, bool hard) override;
  FedResult<std::optional<codec::PeerMetadataRow>> peer_metadata_for(std::string_view key_id) override;

  // --- Transport destinations (sqlite_transport_destinations.cpp) -----------------------------------
  FedResult<std::vector<codec::TransportDestination>> list_transport_destinations_for(
      std::string_view occurrence_key_id) override;
  FedResult<std::vector<codec::TransportDestination>> list_all_transport_destinations() override;
  FedResult<std::vector<codec::TransportDestination>> list_transport_destinations_by_destination(
      std::string_view destination) override;
  FedResult<bool> remove_transport_destination(std::string_view occurrence_key_id, std::string_view transport_kind,
                                               std::string_view destination) override;

  // --- Goals (sqlite_goals.cpp) -----------------------------------------------------------------
  FedResult<std::optional<codec::Goal>> get_goal(const crypto::Uuid& goal_id) override;
  FedResult<std::vector<codec::Goal>> list_goals(const GoalsFilter& filter) override;

  // --- Hard cases and wholeness witnesses (sqlite_witnesses.cpp) -------------------------------------
  FedResult<void> record_hard_case(const verify::HardCaseEvent& event) override;
  FedResult<std::vector<verify::HardCaseEvent>> list_hard_case_events(std::optional<std::string_view> kind,
                                                                      std::optional<Instant> since) override;
  FedResult<std::vector<verify::WholenessWitnessRecord>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) override;
  // An empty optional stands for no epoch at all, so it is not to be folded into zero, which is a
  // value the type can hold in its own right.
  FedResult<std::optional<std::uint64_t>> last_witness_epoch_for_peer(std::string_view peer_id) override;

  // --- Held fountain content (sqlite_fountain.cpp) ---------------------------------------------------
  FedResult<std::optional<records::FountainManifestV1>> read_content_manifest(std::string_view content_id,
                                                                             std::string_view corpus_kind) override;
  FedResult<std::vector<FountainHeldMeta>> list_held_fountain_content(std::string_view pqc_key_id) override;

  // --- Accord records (sqlite_accord.cpp) -------------------------------------------------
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
  // These protected overrides cannot be called by outside code on a SqliteDirectory; they serve
  // the base class and derived classes. The access labels switch back and forth between the
  // families below, so a new method has to be placed under the right one.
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

  FedResult<std::vector<PendingText>> select_pending_keys(std::int64_t limit,
                                                          std::optional<std::string_view> scrubbed_by) override;

  // --- Statements of the group families (sqlite_groups.cpp) -----------------------------------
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

  bool postgres_dialect() const override { return false; }

  // --- Revocations (sqlite_revocations.cpp) ---------------------------------------------------
 public:
  // Sorted newest effective time first. julianday resolves only to milliseconds, so
  // 12:00:00.000001 and 12:00:00.000002 tie there, and the second sort key, the stored text, puts
  // the later one first. Matches by key id alone; revocations of other ids holding the same public
  // key come from revocations_of_holder.
  FedResult<std::vector<codec::Revocation>> revocations_for(std::string_view revoked_key_id) override;
  // Three parts joined by UNION ALL: the key's own rows, rows of other ids with the same public
  // key, and rows kept for erased keys. The second part excludes `key_id`, so its rows are not
  // listed twice, and a signer missing from the key table counts as not the holder. An empty
  // public key switches off the last two parts, leaving only the key's own revocations. The
  // statement has no ORDER BY, so callers must not take the first row as the newest.
  FedResult<std::vector<HolderRevocation>> revocations_of_holder(std::string_view key_id,
                                                                std::string_view pubkey_ed25519_base64) override;

 protected:
  // Reads, judges and writes in one transaction. A filled optional is the Instant the guard says
  // is already held, and nothing was written; an empty one means that rows were weakened or a new
  // row inserted, never both. The guard's list is the key's sorted rows followed by copies of the
  // statement under other ids, so it is not sorted as a whole. If the id is to be kept aside, the
  // row gets a fresh UUID and the sent id goes to ?16. A foreign key failure returns
  // InvalidArgument, a taken id Conflict.
  FedResult<std::optional<Instant>> insert_revocation_guarded(const codec::Revocation& r, const std::string& envelope,
                                                             const crypto::Bytes& content_hash, const RevocationGuard& guard) override;
  // Looks in the revocation_id column only. A row kept aside is found under the UUID the store
  // gave it, not under the id its sender used, which leads to the other revoker's row.
  FedResult<std::optional<codec::Revocation>> attach_lookup_revocation(std::string_view revocation_id) override;
  // Signature, completion time and row hash change in one UPDATE, so the stored hash does not lag
  // behind the columns; the caller computes it beforehand. The statement still requires
  // pqc_completed_at to be NULL, so of two completions racing after the same look-up the first
  // returns 1 and the second 0, leaving the first signature in place. Completing a row also takes
  // it out of the pending listing.
  FedResult<std::int64_t> update_revocation_pqc(std::string_view revocation_id, std::string_view sig, Instant at,
                                                const std::string& row_hash) override;
  // Oldest revoked_at first, so a small limit works through the backlog from its start. Without
  // `scrubbed_by` the parameter is NULL and rows of every signer qualify; with it, only those
  // scrubbed under that exact key id. The limit is bound as given: zero returns nothing, and
  // SQLite reads a negative one as no limit.
  FedResult<std::vector<PendingText>> select_pending_revocations(std::int64_t limit,
                                                          std::optional<std::string_view> scrubbed_by) override;

  // --- Attestation store and local tier (sqlite_attestations.cpp) ------------------------------
 public:
  FedResult<std::vector<codec::Attestation>> attestations_binding_content(std::string_view content_hash) override;
  FedResult<std::optional<codec::Attestation>> get_attestation(std::string_view attestation_id) override;
  FedResult<std::optional<codec::Attestation>> attestation_of_signer(std::string_view attestation_id,
                                                                     std::string_view attesting_key_id) override;
  FedResult<std::optional<codec::Attestation>> attestation_of_signer_of_type(
      std::string_view attestation_id, std::string_view attesting_key_id, std::string_view attestation_type) override;
  FedResult<std::vector<codec::Attestation>> attestations_about_under(std::string_view attestation_id,
                                                                      std::string_view attested_key_id) override;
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

  // --- Per-key trust columns (sqlite_trust.cpp) -------------------------------------------------
 public:
  FedResult<std::optional<TrustRow>> lookup_trust(std::string_view key) override;

 protected:
  FedResult<std::int64_t> update_trust_grant(const TrustGrant& grant) override;
  FedResult<std::int64_t> update_trust_revoke(std::string_view key) override;
  FedResult<std::vector<TrustRow>> select_trusted_keys(const TrustFilter& filter) override;

 protected:
  // --- Trust admission gate ---------------------------------------------------------------
  std::shared_ptr<const verify::AdmissionGate> admission_gate() const override { return backend_->admission_gate(); }
  // Passing no gate removes the current one. The gate is kept on the backend, not on this object,
  // so every directory sharing that backend sees the change.
  void set_admission_gate(std::optional<verify::AdmissionGate> gate) override {
    // Each call installs a new immutable object instead of altering the old one. A caller that
    // already fetched the previous gate holds its own shared pointer and finishes its check
    // against that gate undisturbed.
    backend_->set_admission_gate(gate ? std::make_shared<const verify::AdmissionGate>(std::move(*gate)) : nullptr);
  }

  // --- Federation-tier attestation write ------------------------------------------------------
  FedResult<bool> federation_retraction_stored(std::string_view attestation_type, std::string_view attesting_key_id,
                                               std::string_view references_attestation_id) override;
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
  FedResult<std::int64_t> rewrite(const std::string& sql, const KeyRecord& r, const KeyRewrite& cols,
                                  const std::optional<std::string>& prior, const std::string& prefix);

  // Takes the connection from its caller instead of asking the backend for it, so it can run
  // inside a transaction the caller has already begun and see that transaction's own writes.
  FedResult<std::optional<SharedInstanceLease>> read_lease_required(SqliteConn& conn, std::string_view name,
                                                                   std::string_view prefix);

  // Reads and writes that depend on each other have to share one with_conn call and use the
  // connection it passes in. Two separate calls, such as attach_lookup_revocation followed by
  // update_revocation_pqc, let another writer in between, which is why that update repeats its
  // condition in SQL.
  std::shared_ptr<store::SqliteBackend> backend_;
};

}  // namespace rodad::federation::sqlite_store
