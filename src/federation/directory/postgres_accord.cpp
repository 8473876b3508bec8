// Accord records on PostgreSQL: issuing and testing a nonce, the proposal's insert with the use of
// its nonce in one transaction on one client (the nonce row locked), the lookup and the anchor
// listing; the participation's and the decision's duplicate test and insert in one transaction on
// one client under the proposal's lock, the participation listing, the decision lookup and the
// family's active halt.
#include "federation/directory/postgres_store.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

// Issuing a pair that already exists changes nothing: the first issued_at stays, and so does any
// consumed_by, so issuing a nonce again cannot free one that a proposal has used.
constexpr const char* kIssue =
    "INSERT INTO reruzuver.accord_issued_nonce (family_key_id, nonce, issued_at) VALUES ($1, $2, $3) ON CONFLICT "
    "(family_key_id, nonce) DO NOTHING";
constexpr const char* kIssued = "SELECT 1 FROM reruzuver.accord_issued_nonce WHERE family_key_id = $1 AND nonce = $2";
// FOR UPDATE holds the nonce row until the transaction ends. Of two proposals carrying the same
// nonce, the second waits here and then reads the consumed_by the first one committed, so they
// cannot both find it unused.
constexpr const char* kNonceUse =
    "SELECT consumed_by FROM reruzuver.accord_issued_nonce WHERE family_key_id = $1 AND nonce = $2 FOR UPDATE";
// The IS NULL guard keeps the first consumer's digest from being overwritten.
constexpr const char* kConsume =
    "UPDATE reruzuver.accord_issued_nonce SET consumed_by = $3 WHERE family_key_id = $1 AND nonce = $2 AND "
    "consumed_by IS NULL";
// A proposal whose digest is already stored keeps its old row, created_at included, and the
// statement still succeeds, which lets a repeated insert pass.
constexpr const char* kInsert =
    "INSERT INTO reruzuver.accord_proposal (proposal_digest, family_key_id, action, nonce, window_until, "
    "prior_family_digest, payload_sha256, proposal_json, authority_signature, vazariv_row_hash, created_at) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) ON CONFLICT (proposal_digest) DO NOTHING";
// Shared by the two queries below so that both return exactly the columns
// pg_row_to_accord_proposal reads by name. A column renamed here has to be renamed there too.
constexpr std::string_view kSelect =
    "SELECT proposal_json::text AS proposal_json, authority_signature::text AS authority_signature, vazariv_row_hash, "
    "created_at FROM reruzuver.accord_proposal";
const std::string kGet = std::string(kSelect) + " WHERE proposal_digest = $1";
// The digest breaks ties between rows with equal created_at, so the listing has one fixed order.
const std::string kByAnchor =
    std::string(kSelect) + " WHERE action = $1 AND prior_family_digest = $2 ORDER BY created_at ASC, proposal_digest ASC";

// A vote is identified by the proposal and the pinned key, not by member_id, so a second vote
// under the same key counts as a duplicate whatever member it names.
constexpr const char* kVoteOf =
    "SELECT vazariv_row_hash FROM reruzuver.accord_participation WHERE proposal_digest = $1 AND pinned_pubkey = $2";
// No ON CONFLICT clause: the duplicate test has already run under the proposal's lock, and a
// uniqueness violation here should surface as an error rather than pass as a silent no-op.
constexpr const char* kInsertVote =
    "INSERT INTO reruzuver.accord_participation (proposal_digest, member_id, pinned_pubkey, vote, window_until, "
    "signed_at, server_arrival_at, participation_json, vazariv_row_hash) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9)";
constexpr const char* kVotes =
    "SELECT participation_json::text AS participation_json, pinned_pubkey, server_arrival_at, vazariv_row_hash FROM "
    "reruzuver.accord_participation WHERE proposal_digest = $1 ORDER BY server_arrival_at ASC, pinned_pubkey ASC";
// A proposal's votes and its first decision are written under one lock (see the interface).
constexpr const char* kProposalLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('accord_participation:' || $1, 0))";
// Run while the proposal's lock is held; vote inserts take the same lock, so the number stays true
// until the decision's transaction ends.
constexpr const char* kVoteCount =
    "SELECT COUNT(*)::int8 AS n FROM reruzuver.accord_participation WHERE proposal_digest = $1";
constexpr const char* kDecisionHash = "SELECT vazariv_row_hash FROM reruzuver.accord_decision WHERE proposal_digest = $1";
constexpr const char* kInsertDecision =
    "INSERT INTO reruzuver.accord_decision (proposal_digest, family_key_id, authorized, yes, no, abstain, live_set, "
    "window_until, steward_signatures, decision_json, vazariv_row_hash, decided_at) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)";
constexpr const char* kDecision =
    "SELECT decision_json::text AS decision_json, steward_signatures::text AS steward_signatures, vazariv_row_hash, "
    "decided_at FROM reruzuver.accord_decision WHERE proposal_digest = $1";
// A family has at most one active halt: setting another replaces both the id and the time of the
// one before.
constexpr const char* kSetHalt =
    "INSERT INTO reruzuver.accord_active_halt (family_key_id, active_halt_id, set_at) VALUES ($1, $2, $3) ON CONFLICT "
    "(family_key_id) DO UPDATE SET active_halt_id = EXCLUDED.active_halt_id, set_at = EXCLUDED.set_at";
constexpr const char* kHalt =
    "SELECT family_key_id, active_halt_id, set_at FROM reruzuver.accord_active_halt WHERE family_key_id = $1";
// Matching the id as well as the family protects a newer halt. If A is set, then B, a late clear
// for A deletes nothing and B stays active.
constexpr const char* kClearHalt =
    "DELETE FROM reruzuver.accord_active_halt WHERE family_key_id = $1 AND active_halt_id = $2";
// PostgreSQL's type OID for jsonb, declared for the live_set parameter; the proposal,
// participation and decision texts are sent as kJson instead.
constexpr Oid kJsonb = 3802;

RowText<StoredAccordParticipation> pg_row_to_accord_participation(const PgRow& row) {
  DIRECTORY_ROW_TRY(json_text, pg_text<std::string>(row, "participation_json"));
  DIRECTORY_ROW_TRY(pinned, pg_text<std::string>(row, "pinned_pubkey"));
  DIRECTORY_ROW_TRY(arrival, pg_text<Instant>(row, "server_arrival_at"));
  DIRECTORY_ROW_TRY(hash, pg_text<std::string>(row, "vazariv_row_hash"));
  return accord_participation_from_texts(json_text, std::move(pinned), arrival, std::move(hash));
}

RowText<StoredAccordDecision> pg_row_to_accord_decision(const PgRow& row) {
  DIRECTORY_ROW_TRY(json_text, pg_text<std::string>(row, "decision_json"));
  // Read as an optional because the column may be NULL, unlike the other three.
  DIRECTORY_ROW_TRY(stewards, pg_text<std::optional<std::string>>(row, "steward_signatures"));
  DIRECTORY_ROW_TRY(hash, pg_text<std::string>(row, "vazariv_row_hash"));
  DIRECTORY_ROW_TRY(decided, pg_text<Instant>(row, "decided_at"));
  return accord_decision_from_texts(json_text, stewards, std::move(hash), decided);
}

// Under the proposal's lock, on one client and in one transaction: the stored row's hash against
// the new one's, then, when there is none, the insert with the parameters `prepare` gives, or
// `recount` where it gives none.
template <class Prepare>
FedResult<FederationDirectory::AccordPut> compare_then_insert(store::PostgresBackend& pg, std::string_view digest,
                                                              const char* select_sql, const PgParams& key,
                                                              std::string_view check_label, const char* insert_sql,
                                                              std::string_view insert_label,
                                                              const std::string& row_hash, Prepare prepare) {
  using Put = FederationDirectory::AccordPut;
  // The client is held until the function returns. The advisory lock and the transaction both
  // belong to this one connection, so each statement, including those run by `prepare`, has to go
  // through `conn`.
  auto client = store::postgres_pool_get(pg.pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  auto body = [&]() -> FedResult<Put> {
    // The lock comes before the select; otherwise two callers could both see no row and both go on
    // to insert. It is a transaction-level lock, so commit or rollback releases it and no unlock
    // call is needed. Two digests that happen to hash alike merely wait for each other.
    if (auto locked = store::pg_execute(conn, kProposalLock, PgParams().text(digest)); !locked)
      return std::unexpected(backend(check_label, locked.error().text()));
    auto stored = store::pg_execute(conn, select_sql, key);
    if (!stored) return std::unexpected(backend(check_label, stored.error().text()));
    if (PQntuples(stored->get()) > 0) {
      auto hash = codec::pg_value<std::string>(PgRow{stored->get(), 0}, "vazariv_row_hash");
      if (!hash) return std::unexpected(backend(check_label, hash.error()));
      // An equal hash means the same record was sent again, a different one that another record
      // already holds this key. The stored row is left as it was in both cases.
      return *hash == row_hash ? Put::noop : Put::conflict;
    }
    // Called only once no stored row was found, and still under the lock, so what it reads or
    // stamps cannot be overtaken by another vote or decision on this proposal.
    FedResult<std::optional<PgParams>> row = prepare(conn);
    if (!row) return std::unexpected(std::move(row.error()));
    // An empty optional is not an error: the caller's tally is out of date, and nothing is
    // written.
    if (!*row) return Put::recount;
    if (auto n = store::pg_execute(conn, insert_sql, **row); !n)
      return std::unexpected(backend(insert_label, n.error().text()));
    return Put::inserted;
  };
  // The predicate is true for an insert alone, since noop, conflict and recount leave nothing to
  // commit. It dereferences `r`, so it may only be called on a result that holds a value.
  return pg_transaction(conn, insert_label, body, [](const FedResult<Put>& r) { return *r == Put::inserted; });
}

RowText<StoredAccordProposal> pg_row_to_accord_proposal(const PgRow& row) {
  DIRECTORY_ROW_TRY(json_text, pg_text<std::string>(row, "proposal_json"));
  DIRECTORY_ROW_TRY(authority, pg_text<std::optional<std::string>>(row, "authority_signature"));
  DIRECTORY_ROW_TRY(hash, pg_text<std::string>(row, "vazariv_row_hash"));
  DIRECTORY_ROW_TRY(created, pg_text<Instant>(row, "created_at"));
  return accord_proposal_from_texts(json_text, authority, std::move(hash), created);
}

}  // namespace

// Succeeds whether the nonce is new or was issued before; the result does not tell the two apart.
FedResult<void> PostgresDirectory::issue_accord_nonce(std::string_view family_key_id, std::string_view nonce) {
  PgParams p;
  p.text(family_key_id).text(nonce);
  // PostgreSQL timestamps hold microseconds, so cutting the clock value first makes the stored
  // time equal the one sent.
  time_param(p, codec::truncate_to_micros(time::now()));
  auto r = write(kIssue, p, "issue_accord_nonce");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Also true for a nonce that a proposal has already used, because the query does not look at
// consumed_by.
FedResult<bool> PostgresDirectory::accord_nonce_issued(std::string_view family_key_id, std::string_view nonce) {
  auto r = run(kIssued, PgParams().text(family_key_id).text(nonce), "accord_nonce_issued");
  if (!r) return std::unexpected(std::move(r.error()));
  return PQntuples(r->get()) > 0;
}

// Marks the nonce used and stores the proposal, both or neither. An unissued nonce or one used by
// another digest comes back as a value, not as an error, and writes nothing. `row.proposal` must
// not be null.
FedResult<FederationDirectory::NonceUse> PostgresDirectory::insert_accord_proposal(const AccordProposalRow& row) {
  constexpr std::string_view label = "insert accord_proposal";
  const codec::AccordProposal& p = *row.proposal;
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(backend(label, begun.error().text()));
  // Each return after BEGIN goes through here, so the client is not handed back with its
  // transaction still open. The error test comes first because the other two read the value. A
  // failed ROLLBACK is ignored in favour of the result already decided.
  const auto done = [&](FedResult<NonceUse> r) -> FedResult<NonceUse> {
    if (!r || !r->issued || r->used_by_other) {
      (void)conn.exec("ROLLBACK");
      return r;
    }
    if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(commit_backend(label, c.error(), conn));
    return r;
  };
  auto use = store::pg_execute(conn, kNonceUse, PgParams().text(p.family_key_id).text(p.nonce));
  if (!use) return done(std::unexpected(backend(label, use.error().text())));
  // No row: this family was never issued the nonce.
  if (PQntuples(use->get()) == 0) return done(NonceUse{});
  auto by = codec::pg_value<std::optional<std::string>>(PgRow{use->get(), 0}, "consumed_by");
  if (!by) return done(std::unexpected(backend(label, by.error())));
  // The same digest may come again. With the nonce consumed by d1, a repeat of d1 skips the
  // update, meets ON CONFLICT in the insert and commits as a success, while d2 is answered with
  // {true, "d1"} and rolled back.
  if (*by && **by != row.digest) return done(NonceUse{true, **by});
  if (!*by) {
    auto n = store::pg_execute(conn, kConsume, PgParams().text(p.family_key_id).text(p.nonce).text(row.digest));
    if (!n) return done(std::unexpected(backend(label, n.error().text())));
  }
  PgParams q;
  // The order of the appended values is the order of $1 to $11 in kInsert, so a column added there
  // needs its value at the same position here.
  q.text(row.digest).text(p.family_key_id).text(codec::token(p.action)).text(p.nonce);
  time_param(q, row.window_until).text(p.prior_family_digest).text(p.payload_sha256).text(row.proposal_json, kJson);
  json_param(q, row.authority_signature_json).text(row.row_hash);
  time_param(q, row.created_at);
  // An error here rolls back the nonce update as well, leaving the nonce free for another attempt.
  if (auto n = store::pg_execute(conn, kInsert, q); !n) return done(std::unexpected(backend(label, n.error().text())));
  return done(NonceUse{true, std::nullopt});
}

FedResult<std::optional<StoredAccordProposal>> PostgresDirectory::get_accord_proposal(std::string_view digest) {
  return one<StoredAccordProposal>(kGet.c_str(), PgParams().text(digest), "get_accord_proposal",
                                   pg_row_to_accord_proposal);
}

FedResult<std::vector<StoredAccordProposal>> PostgresDirectory::list_accord_proposals_by_anchor(
    std::string_view action, std::string_view prior_family_digest) {
  return all<StoredAccordProposal>(kByAnchor.c_str(), PgParams().text(action).text(prior_family_digest),
                                   "list_accord_proposals_by_anchor", pg_row_to_accord_proposal);
}

// The same pinned key voting again with the same row hash gives noop; a changed vote with another
// hash gives conflict, and the first vote stands.
FedResult<FederationDirectory::AccordPut> PostgresDirectory::insert_accord_participation(
    const AccordParticipationRow& row) {
  const codec::AccordParticipation& p = *row.participation;
  // The parameters are built inside the callback so that the clock is read after the lock is
  // obtained: a vote that waited two seconds for it carries the later time.
  const auto prepare = [&](store::PgConn&) -> FedResult<std::optional<PgParams>> {
    PgParams q;
    q.text(p.proposal_digest).text(p.member_id).text(row.pinned_pubkey).text(codec::token(p.vote));
    time_param(q, row.window_until);
    time_param(q, row.signed_at);
    // Stamped under the proposal's lock (see the interface).
    time_param(q, codec::truncate_to_micros(time::now())).text(row.participation_json, kJson).text(row.row_hash);
    return std::optional<PgParams>(std::move(q));
  };
  return compare_then_insert(*backend_, p.proposal_digest, kVoteOf,
                             PgParams().text(p.proposal_digest).text(row.pinned_pubkey),
                             "accord_participation dedup check", kInsertVote, "insert accord_participation",
                             row.row_hash, prepare);
}

FedResult<std::vector<StoredAccordParticipation>> PostgresDirectory::list_accord_participations(
    std::string_view proposal_digest) {
  return all<StoredAccordParticipation>(kVotes, PgParams().text(proposal_digest), "list_accord_participations",
                                        pg_row_to_accord_participation);
}

FedResult<FederationDirectory::AccordPut> PostgresDirectory::insert_accord_decision(const AccordDecisionRow& row) {
  const codec::AccordDecision& d = *row.decision;
  // Built before the lock, unlike a vote's parameters, since every value comes from `row` and none
  // depends on when the lock is obtained.
  PgParams q;
  q.text(row.digest).text(d.proposal.family_key_id).boolean(d.authorized);
  q.integer(static_cast<std::int64_t>(d.yes), pg_type::int8)
      .integer(static_cast<std::int64_t>(d.no), pg_type::int8)
      .integer(static_cast<std::int64_t>(d.abstain), pg_type::int8)
      .text(row.live_set_json, kJsonb);
  time_param(q, row.window_until);
  json_param(q, row.steward_signatures_json).text(row.decision_json, kJson).text(row.row_hash);
  time_param(q, row.decided_at);
  const auto prepare = [&](store::PgConn& conn) -> FedResult<std::optional<PgParams>> {
    // Without a recounted number the check is skipped and the decision is inserted as given.
    if (row.votes_recounted) {
      auto votes = store::pg_execute(conn, kVoteCount, PgParams().text(row.digest));
      if (!votes) return std::unexpected(backend("accord_decision vote count", votes.error().text()));
      auto n = codec::pg_value<std::int64_t>(PgRow{votes->get(), 0}, "n");
      if (!n) return std::unexpected(backend("accord_decision vote count", n.error()));
      // Suppose the caller tallied 5 votes and a sixth was committed before the lock was obtained:
      // the count is 6, the empty optional becomes `recount`, and the caller has to tally again
      // before deciding.
      if (static_cast<std::uint64_t>(*n) != *row.votes_recounted) return std::optional<PgParams>();
    }
    return std::optional<PgParams>(q);
  };
  // The stored decision is compared before votes are counted, so once a decision exists the answer
  // is noop or conflict, never recount, even if more votes have arrived since.
  return compare_then_insert(*backend_, row.digest, kDecisionHash, PgParams().text(row.digest),
                             "accord_decision immutability check", kInsertDecision, "insert accord_decision",
                             row.row_hash, prepare);
}

FedResult<std::optional<StoredAccordDecision>> PostgresDirectory::get_accord_decision(std::string_view proposal_digest) {
  return one<StoredAccordDecision>(kDecision, PgParams().text(proposal_digest), "get_accord_decision",
                                   pg_row_to_accord_decision);
}

FedResult<void> PostgresDirectory::set_active_halt(std::string_view family_key_id, std::string_view active_halt_id) {
  PgParams p;
  p.text(family_key_id).text(active_halt_id);
  time_param(p, codec::truncate_to_micros(time::now()));
  auto r = write(kSetHalt, p, "set_active_halt");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

FedResult<std::optional<ActiveHalt>> PostgresDirectory::get_active_halt(std::string_view family_key_id) {
  return one<ActiveHalt>(kHalt, PgParams().text(family_key_id), "get_active_halt",
                         [](const PgRow& row) -> RowText<ActiveHalt> {
                           DIRECTORY_ROW_TRY(family, pg_text<std::string>(row, "family_key_id"));
                           DIRECTORY_ROW_TRY(id, pg_text<std::string>(row, "active_halt_id"));
                           DIRECTORY_ROW_TRY(set_at, pg_text<Instant>(row, "set_at"));
                           return ActiveHalt{std::move(family), std::move(id), set_at};
                         });
}

FedResult<void> PostgresDirectory::clear_active_halt(std::string_view family_key_id, std::string_view active_halt_id) {
  // Succeeds even when no row matched, so clearing twice or clearing a replaced halt is not an
  // error.
  auto r = write(kClearHalt, PgParams().text(family_key_id).text(active_halt_id), "clear_active_halt");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace postgres_store
}  // namespace rodad::federation
