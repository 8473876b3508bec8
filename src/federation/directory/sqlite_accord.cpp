// Accord records on SQLite: issuing and testing a nonce, the proposal's insert with the use of its
// nonce in one BEGIN IMMEDIATE transaction, the lookup and the anchor listing; the participation's
// and the decision's duplicate test and insert, each in one BEGIN IMMEDIATE transaction; the
// participation listing, the decision lookup and the family's active halt.
#include "federation/directory/sqlite_store.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

// Keeps nonces, proposals, participations, decisions and active halts in five tables, with each
// method running one of the statements below through the backend's connection. A nonce is issued
// first, and a proposal is then accepted only against an issued nonce that is free or already used
// by that same proposal. Participations and decisions follow, both keyed by the proposal's digest.
// These three inserts read before they write inside an immediate transaction, so the state they
// tested cannot change under them. Reads decode rows by column position, so a SELECT's column
// order and its row function must change together.
constexpr const char* kIssue =
    "INSERT INTO accord_issued_nonce (family_key_id, nonce, issued_at) VALUES (?1, ?2, ?3) ON "
    "CONFLICT(family_key_id, nonce) DO NOTHING";
// Tests only that the row exists. A nonce whose consumed_by is set still counts as issued.
constexpr const char* kIssued = "SELECT 1 FROM accord_issued_nonce WHERE family_key_id = ?1 AND nonce = ?2";
// Tells three states apart: no row means never issued, a NULL consumed_by means issued and free,
// and a digest there names the proposal that used the nonce.
constexpr const char* kNonceUse =
    "SELECT consumed_by FROM accord_issued_nonce WHERE family_key_id = ?1 AND nonce = ?2";
// The IS NULL condition means that a use, once recorded, is not overwritten by another digest.
constexpr const char* kConsume =
    "UPDATE accord_issued_nonce SET consumed_by = ?3 WHERE family_key_id = ?1 AND nonce = ?2 AND consumed_by IS NULL";
// A digest already stored is left as it was, so a repeated insert changes neither created_at nor
// the signature of the first one.
constexpr const char* kInsert =
    "INSERT INTO accord_proposal (proposal_digest, family_key_id, action, nonce, window_until, prior_family_digest, "
    "payload_sha256, proposal_json, authority_signature, vazariv_row_hash, created_at) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(proposal_digest) DO NOTHING";
// Shared head of the two proposal lookups. It ends with a space so that a WHERE clause can be
// appended directly.
constexpr std::string_view kSelect =
    "SELECT proposal_json, authority_signature, vazariv_row_hash, created_at FROM accord_proposal ";
const std::string kGet = std::string(kSelect) + "WHERE proposal_digest = ?1";
// Proposals created in the same microsecond are ordered by digest, which keeps the listing's order
// stable between calls.
const std::string kByAnchor = std::string(kSelect) +
                              "WHERE action = ?1 AND prior_family_digest = ?2 ORDER BY created_at ASC, proposal_digest ASC";

// A participation is identified by proposal and pinned key, not by member_id: the same key under
// another member_id meets the row already stored.
constexpr const char* kVoteOf =
    "SELECT vazariv_row_hash FROM accord_participation WHERE proposal_digest = ?1 AND pinned_pubkey = ?2";
// Has no ON CONFLICT clause, so the caller must look for an earlier row first, in the same
// transaction.
constexpr const char* kInsertVote =
    "INSERT INTO accord_participation (proposal_digest, member_id, pinned_pubkey, vote, window_until, signed_at, "
    "server_arrival_at, participation_json, vazariv_row_hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";
constexpr const char* kVotes =
    "SELECT participation_json, pinned_pubkey, server_arrival_at, vazariv_row_hash FROM accord_participation WHERE "
    "proposal_digest = ?1 ORDER BY server_arrival_at ASC, pinned_pubkey ASC";
constexpr const char* kDecisionHash = "SELECT vazariv_row_hash FROM accord_decision WHERE proposal_digest = ?1";
constexpr const char* kVoteCount = "SELECT COUNT(*) FROM accord_participation WHERE proposal_digest = ?1";
constexpr const char* kInsertDecision =
    "INSERT INTO accord_decision (proposal_digest, family_key_id, authorized, yes, no, abstain, live_set, window_until, "
    "steward_signatures, decision_json, vazariv_row_hash, decided_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";
constexpr const char* kDecision =
    "SELECT decision_json, steward_signatures, vazariv_row_hash, decided_at FROM accord_decision WHERE "
    "proposal_digest = ?1";
// A family has at most one active halt. Setting another replaces both the id and the time in the
// existing row.
constexpr const char* kSetHalt =
    "INSERT INTO accord_active_halt (family_key_id, active_halt_id, set_at) VALUES (?1, ?2, ?3) ON "
    "CONFLICT(family_key_id) DO UPDATE SET active_halt_id = excluded.active_halt_id, set_at = excluded.set_at";
constexpr const char* kHalt =
    "SELECT family_key_id, active_halt_id, set_at FROM accord_active_halt WHERE family_key_id = ?1";
// Matching on the halt id as well keeps a late clear from removing a newer halt: after halt A is
// replaced by halt B, clearing A deletes nothing and B stays.
constexpr const char* kClearHalt = "DELETE FROM accord_active_halt WHERE family_key_id = ?1 AND active_halt_id = ?2";

// Reads the columns in the order kVotes selects them: JSON, pinned key, arrival, hash.
RowText<StoredAccordParticipation> sqlite_row_to_accord_participation(const SqliteRow& row) {
  DIRECTORY_ROW_TRY(json_text, sqlite_text(row.text(0)));
  DIRECTORY_ROW_TRY(pinned, sqlite_text(row.text(1)));
  DIRECTORY_ROW_TRY(arrival, sqlite_text(row.time(2)));
  DIRECTORY_ROW_TRY(hash, sqlite_text(row.text(3)));
  return accord_participation_from_texts(json_text, std::move(pinned), arrival, std::move(hash));
}

// Follows kDecision's column order. The steward signatures are read as optional text because that
// column may be NULL.
RowText<StoredAccordDecision> sqlite_row_to_accord_decision(const SqliteRow& row) {
  DIRECTORY_ROW_TRY(json_text, sqlite_text(row.text(0)));
  DIRECTORY_ROW_TRY(stewards, sqlite_text(row.opt_text(1)));
  DIRECTORY_ROW_TRY(hash, sqlite_text(row.text(2)));
  DIRECTORY_ROW_TRY(decided, sqlite_text(row.time(3)));
  return accord_decision_from_texts(json_text, stewards, std::move(hash), decided);
}

// The stored row's hash against the new one's, under the caller's transaction.
template <class Bind>
FedResult<std::optional<FederationDirectory::AccordPut>> compare_stored(SqliteConn& conn, const char* sql,
                                                                        std::string_view prefix, Bind bind,
                                                                        const std::string& row_hash) {
  // The result is nested: the outer optional is empty when there is no row, the inner one when the
  // column is NULL. A stored NULL hash therefore equals no new hash and ends as a conflict below.
  auto stored = query_one<std::optional<std::string>>(conn, sql, prefix, bind, decode_text0);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // An empty result tells the caller that nothing is stored yet and that it should go on to
  // insert.
  if (!*stored) return std::nullopt;
  using Put = FederationDirectory::AccordPut;
  return **stored == row_hash ? Put::noop : Put::conflict;
}

// Serves both kGet and kByAnchor, which share kSelect's column order. The authority signature may
// be NULL.
RowText<StoredAccordProposal> sqlite_row_to_accord_proposal(const SqliteRow& row) {
  DIRECTORY_ROW_TRY(json_text, sqlite_text(row.text(0)));
  DIRECTORY_ROW_TRY(authority, sqlite_text(row.opt_text(1)));
  DIRECTORY_ROW_TRY(hash, sqlite_text(row.text(2)));
  DIRECTORY_ROW_TRY(created, sqlite_text(row.time(3)));
  return accord_proposal_from_texts(json_text, authority, std::move(hash), created);
}

}  // namespace

// Issuing a pair that is already stored succeeds without changing it: the first issued_at stays,
// and a used nonce does not become free again.
FedResult<void> SqliteDirectory::issue_accord_nonce(std::string_view family_key_id, std::string_view nonce) {
  const std::string now = store_time_text(codec::truncate_to_micros(time::now()));
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<void> {
    auto n = execute(conn, kIssue, "issue_accord_nonce", [&](SqliteStmt& s) {
      s.bind(1, family_key_id);
      s.bind(2, nonce);
      s.bind(3, now);
    });
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
}

FedResult<bool> SqliteDirectory::accord_nonce_issued(std::string_view family_key_id, std::string_view nonce) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<bool> {
    auto one = query_one<std::int64_t>(
        conn, kIssued, "accord_nonce_issued",
        [&](SqliteStmt& s) {
          s.bind(1, family_key_id);
          s.bind(2, nonce);
        },
        [](const SqliteRow& r) { return sqlite_text(r.i64(0)); });
    if (!one) return std::unexpected(std::move(one.error()));
    // The selected value is irrelevant here; only whether a row came back decides the answer.
    return one->has_value();
  });
}

// Uses the nonce and stores the proposal in one transaction. Say nonce N was issued: digest D1
// marks it and is inserted, giving {true, nullopt}. D2 with the same nonce then gets {true, D1}
// and writes nothing. D1 sent again skips the marking, its insert finds the digest present, and
// the result is {true, nullopt} once more, so the caller cannot tell a repeat from a first insert.
FedResult<FederationDirectory::NonceUse> SqliteDirectory::insert_accord_proposal(const AccordProposalRow& row) {
  constexpr std::string_view prefix = "insert accord_proposal";
  // Dereferenced without a test, so the row's proposal must be set.
  const codec::AccordProposal& p = *row.proposal;
  // Used for both the read and the update of the nonce, which is why both statements keep family
  // and nonce as ?1 and ?2.
  const auto bind_pair = [&](SqliteStmt& s) {
    s.bind(1, p.family_key_id);
    s.bind(2, p.nonce);
  };
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<NonceUse> {
      auto use = query_one<std::optional<std::string>>(conn, kNonceUse, prefix, bind_pair, decode_text0);
      if (!use) return std::unexpected(std::move(use.error()));
      // The nonce was never issued to this family; the default value reports that and nothing is
      // written.
      if (!*use) return NonceUse{};
      if (**use && ***use != row.digest) return NonceUse{true, ***use};
      // Reached with the nonce either free or held by this very digest; only the free one needs
      // marking.
      if (!**use) {
        auto n = execute(conn, kConsume, prefix, [&](SqliteStmt& s) {
          bind_pair(s);
          s.bind(3, row.digest);
        });
        if (!n) return std::unexpected(std::move(n.error()));
      }
      auto n = execute(conn, kInsert, prefix, [&](SqliteStmt& s) {
        s.bind(1, row.digest);
        s.bind(2, p.family_key_id);
        // The action is stored as its token, so list_accord_proposals_by_anchor must be given that
        // same token to match.
        s.bind(3, codec::token(p.action));
        s.bind(4, p.nonce);
        s.bind(5, store_time_text(row.window_until));
        s.bind(6, p.prior_family_digest);
        s.bind(7, p.payload_sha256);
        s.bind(8, row.proposal_json);
        s.bind(9, row.authority_signature_json);
        s.bind(10, row.row_hash);
        // Six fraction digits always, so the listing's text order is time order to the microsecond.
        s.bind(11, lease_time_text(row.created_at));
      });
      if (!n) return std::unexpected(std::move(n.error()));
      return NonceUse{true, std::nullopt};
    });
  });
}

FedResult<std::optional<StoredAccordProposal>> SqliteDirectory::get_accord_proposal(std::string_view digest) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<StoredAccordProposal>(
        conn, kGet, "get_accord_proposal", [&](SqliteStmt& s) { s.bind(1, digest); }, sqlite_row_to_accord_proposal);
  });
}

FedResult<std::vector<StoredAccordProposal>> SqliteDirectory::list_accord_proposals_by_anchor(
    std::string_view action, std::string_view prior_family_digest) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<StoredAccordProposal>(
        conn, kByAnchor, "list_accord_proposals_by_anchor",
        [&](SqliteStmt& s) {
          s.bind(1, action);
          s.bind(2, prior_family_digest);
        },
        sqlite_row_to_accord_proposal);
  });
}

// The first participation of a key for a proposal stands. With hash h1 stored, h1 again gives noop
// and h2 gives conflict, and neither touches the row.
FedResult<FederationDirectory::AccordPut> SqliteDirectory::insert_accord_participation(
    const AccordParticipationRow& row) {
  constexpr std::string_view prefix = "insert accord_participation";
  const codec::AccordParticipation& p = *row.participation;
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<AccordPut> {
      auto seen = compare_stored(
          conn, kVoteOf, prefix,
          [&](SqliteStmt& s) {
            s.bind(1, p.proposal_digest);
            s.bind(2, row.pinned_pubkey);
          },
          row.row_hash);
      if (!seen) return std::unexpected(std::move(seen.error()));
      // Returning before the clock is read means a repeat keeps the arrival time of its first
      // copy.
      if (*seen) return **seen;
      // Stamped under the write lock a decision's insert takes too (see the interface).
      const Instant arrival = codec::truncate_to_micros(time::now());
      auto n = execute(conn, kInsertVote, prefix, [&](SqliteStmt& s) {
        s.bind(1, p.proposal_digest);
        s.bind(2, p.member_id);
        s.bind(3, row.pinned_pubkey);
        s.bind(4, codec::token(p.vote));
        s.bind(5, store_time_text(row.window_until));
        s.bind(6, store_time_text(row.signed_at));
        // Six fraction digits always, so the listing's text order is arrival order.
        s.bind(7, lease_time_text(arrival));
        s.bind(8, row.participation_json);
        s.bind(9, row.row_hash);
      });
      if (!n) return std::unexpected(std::move(n.error()));
      return AccordPut::inserted;
    });
  });
}

FedResult<std::vector<StoredAccordParticipation>> SqliteDirectory::list_accord_participations(
    std::string_view proposal_digest) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<StoredAccordParticipation>(
        conn, kVotes, "list_accord_participations", [&](SqliteStmt& s) { s.bind(1, proposal_digest); },
        sqlite_row_to_accord_participation);
  });
}

// The duplicate test comes before the vote count, so a decision already stored is answered with
// noop or conflict even if more participations have arrived since.
FedResult<FederationDirectory::AccordPut> SqliteDirectory::insert_accord_decision(const AccordDecisionRow& row) {
  constexpr std::string_view prefix = "insert accord_decision";
  const codec::AccordDecision& d = *row.decision;
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<AccordPut> {
      auto seen = compare_stored(conn, kDecisionHash, prefix, [&](SqliteStmt& s) { s.bind(1, row.digest); },
                                 row.row_hash);
      if (!seen) return std::unexpected(std::move(seen.error()));
      if (*seen) return **seen;
      // The count is compared only when the caller supplies one; otherwise the decision is
      // inserted without it.
      if (row.votes_recounted) {
        auto votes = query_one<std::int64_t>(
            conn, kVoteCount, prefix, [&](SqliteStmt& s) { s.bind(1, row.digest); },
            [](const SqliteRow& r) -> std::expected<std::int64_t, std::string> {
              auto n = r.i64(0);
              if (!n) return std::unexpected(n.error().message());
              return *n;
            });
        if (!votes) return std::unexpected(std::move(votes.error()));
        // The decision must rest on exactly the participations now stored. If it counted 5 and a
        // sixth has since arrived, 6 != 5 returns recount and inserts nothing. Count and insert
        // share the write lock, so no participation can slip in between them.
        if (!*votes || static_cast<std::uint64_t>(**votes) != *row.votes_recounted) return AccordPut::recount;
      }
      auto n = execute(conn, kInsertDecision, prefix, [&](SqliteStmt& s) {
        s.bind(1, row.digest);
        s.bind(2, d.proposal.family_key_id);
        s.bind(3, std::int64_t{d.authorized ? 1 : 0});
        s.bind(4, static_cast<std::int64_t>(d.yes));
        s.bind(5, static_cast<std::int64_t>(d.no));
        s.bind(6, static_cast<std::int64_t>(d.abstain));
        s.bind(7, row.live_set_json);
        s.bind(8, store_time_text(row.window_until));
        s.bind(9, row.steward_signatures_json);
        s.bind(10, row.decision_json);
        s.bind(11, row.row_hash);
        s.bind(12, store_time_text(row.decided_at));
      });
      if (!n) return std::unexpected(std::move(n.error()));
      return AccordPut::inserted;
    });
  });
}

FedResult<std::optional<StoredAccordDecision>> SqliteDirectory::get_accord_decision(std::string_view proposal_digest) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<StoredAccordDecision>(
        conn, kDecision, "get_accord_decision", [&](SqliteStmt& s) { s.bind(1, proposal_digest); },
        sqlite_row_to_accord_decision);
  });
}

// The time is taken before the connection is obtained, so set_at is the moment of the call rather
// than of the write.
FedResult<void> SqliteDirectory::set_active_halt(std::string_view family_key_id, std::string_view active_halt_id) {
  const std::string now = store_time_text(codec::truncate_to_micros(time::now()));
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<void> {
    auto n = execute(conn, kSetHalt, "set_active_halt", [&](SqliteStmt& s) {
      s.bind(1, family_key_id);
      s.bind(2, active_halt_id);
      s.bind(3, now);
    });
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
}

// An empty optional means that the family has no active halt; it is not an error.
FedResult<std::optional<ActiveHalt>> SqliteDirectory::get_active_halt(std::string_view family_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<ActiveHalt>(
        conn, kHalt, "get_active_halt", [&](SqliteStmt& s) { s.bind(1, family_key_id); },
        [](const SqliteRow& row) -> RowText<ActiveHalt> {
          DIRECTORY_ROW_TRY(family, sqlite_text(row.text(0)));
          DIRECTORY_ROW_TRY(id, sqlite_text(row.text(1)));
          DIRECTORY_ROW_TRY(set_at, sqlite_text(row.time(2)));
          return ActiveHalt{std::move(family), std::move(id), set_at};
        });
  });
}

// The number of deleted rows is not reported: clearing a halt that is absent or already replaced
// succeeds and changes nothing.
FedResult<void> SqliteDirectory::clear_active_halt(std::string_view family_key_id, std::string_view active_halt_id) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<void> {
    auto n = execute(conn, kClearHalt, "clear_active_halt", [&](SqliteStmt& s) {
      s.bind(1, family_key_id);
      s.bind(2, active_halt_id);
    });
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
}

}  // namespace sqlite_store
}  // namespace rodad::federation
