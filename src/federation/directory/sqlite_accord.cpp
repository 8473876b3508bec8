// Accord nonces and proposals on SQLite: issuing and testing a nonce, the proposal's insert with
// the use of its nonce in one BEGIN IMMEDIATE transaction, the lookup and the anchor listing.
#include "federation/directory/sqlite_store.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

constexpr const char* kIssue =
    "INSERT INTO accord_issued_nonce (family_key_id, nonce, issued_at) VALUES (?1, ?2, ?3) ON "
    "CONFLICT(family_key_id, nonce) DO NOTHING";
constexpr const char* kIssued = "SELECT 1 FROM accord_issued_nonce WHERE family_key_id = ?1 AND nonce = ?2";
constexpr const char* kNonceUse =
    "SELECT consumed_by FROM accord_issued_nonce WHERE family_key_id = ?1 AND nonce = ?2";
constexpr const char* kConsume =
    "UPDATE accord_issued_nonce SET consumed_by = ?3 WHERE family_key_id = ?1 AND nonce = ?2 AND consumed_by IS NULL";
constexpr const char* kInsert =
    "INSERT INTO accord_proposal (proposal_digest, family_key_id, action, nonce, window_until, prior_family_digest, "
    "payload_sha256, proposal_json, authority_signature, vazariv_row_hash, created_at) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(proposal_digest) DO NOTHING";
constexpr std::string_view kSelect =
    "SELECT proposal_json, authority_signature, vazariv_row_hash, created_at FROM accord_proposal ";
const std::string kGet = std::string(kSelect) + "WHERE proposal_digest = ?1";
const std::string kByAnchor = std::string(kSelect) +
                              "WHERE action = ?1 AND prior_family_digest = ?2 ORDER BY created_at ASC, proposal_digest ASC";

RowText<StoredAccordProposal> sqlite_row_to_accord_proposal(const SqliteRow& row) {
  DIRECTORY_ROW_TRY(json_text, sqlite_text(row.text(0)));
  DIRECTORY_ROW_TRY(authority, sqlite_text(row.opt_text(1)));
  DIRECTORY_ROW_TRY(hash, sqlite_text(row.text(2)));
  DIRECTORY_ROW_TRY(created, sqlite_text(row.time(3)));
  return accord_proposal_from_texts(json_text, authority, std::move(hash), created);
}

}  // namespace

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
    return one->has_value();
  });
}

FedResult<FederationDirectory::NonceUse> SqliteDirectory::insert_accord_proposal(const AccordProposalRow& row) {
  constexpr std::string_view prefix = "insert accord_proposal";
  const codec::AccordProposal& p = *row.proposal;
  const auto bind_pair = [&](SqliteStmt& s) {
    s.bind(1, p.family_key_id);
    s.bind(2, p.nonce);
  };
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<NonceUse> {
      auto use = query_one<std::optional<std::string>>(conn, kNonceUse, prefix, bind_pair, decode_text0);
      if (!use) return std::unexpected(std::move(use.error()));
      if (!*use) return NonceUse{};
      if (**use && ***use != row.digest) return NonceUse{true, ***use};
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

}  // namespace sqlite_store
}  // namespace rodad::federation
