// Accord nonces and proposals on PostgreSQL: issuing and testing a nonce, the proposal's insert with
// the use of its nonce in one transaction on one client (the nonce row locked), the lookup and the
// anchor listing.
#include "federation/directory/postgres_store.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

constexpr const char* kIssue =
    "INSERT INTO reruzuver.accord_issued_nonce (family_key_id, nonce, issued_at) VALUES ($1, $2, $3) ON CONFLICT "
    "(family_key_id, nonce) DO NOTHING";
constexpr const char* kIssued = "SELECT 1 FROM reruzuver.accord_issued_nonce WHERE family_key_id = $1 AND nonce = $2";
constexpr const char* kNonceUse =
    "SELECT consumed_by FROM reruzuver.accord_issued_nonce WHERE family_key_id = $1 AND nonce = $2 FOR UPDATE";
constexpr const char* kConsume =
    "UPDATE reruzuver.accord_issued_nonce SET consumed_by = $3 WHERE family_key_id = $1 AND nonce = $2 AND "
    "consumed_by IS NULL";
constexpr const char* kInsert =
    "INSERT INTO reruzuver.accord_proposal (proposal_digest, family_key_id, action, nonce, window_until, "
    "prior_family_digest, payload_sha256, proposal_json, authority_signature, vazariv_row_hash, created_at) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) ON CONFLICT (proposal_digest) DO NOTHING";
constexpr std::string_view kSelect =
    "SELECT proposal_json::text AS proposal_json, authority_signature::text AS authority_signature, vazariv_row_hash, "
    "created_at FROM reruzuver.accord_proposal";
const std::string kGet = std::string(kSelect) + " WHERE proposal_digest = $1";
const std::string kByAnchor =
    std::string(kSelect) + " WHERE action = $1 AND prior_family_digest = $2 ORDER BY created_at ASC, proposal_digest ASC";

RowText<StoredAccordProposal> pg_row_to_accord_proposal(const PgRow& row) {
  DIRECTORY_ROW_TRY(json_text, pg_text<std::string>(row, "proposal_json"));
  DIRECTORY_ROW_TRY(authority, pg_text<std::optional<std::string>>(row, "authority_signature"));
  DIRECTORY_ROW_TRY(hash, pg_text<std::string>(row, "vazariv_row_hash"));
  DIRECTORY_ROW_TRY(created, pg_text<Instant>(row, "created_at"));
  return accord_proposal_from_texts(json_text, authority, std::move(hash), created);
}

}  // namespace

FedResult<void> PostgresDirectory::issue_accord_nonce(std::string_view family_key_id, std::string_view nonce) {
  PgParams p;
  p.text(family_key_id).text(nonce);
  time_param(p, codec::truncate_to_micros(time::now()));
  auto r = run(kIssue, p, "issue_accord_nonce");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

FedResult<bool> PostgresDirectory::accord_nonce_issued(std::string_view family_key_id, std::string_view nonce) {
  auto r = run(kIssued, PgParams().text(family_key_id).text(nonce), "accord_nonce_issued");
  if (!r) return std::unexpected(std::move(r.error()));
  return PQntuples(r->get()) > 0;
}

FedResult<FederationDirectory::NonceUse> PostgresDirectory::insert_accord_proposal(const AccordProposalRow& row) {
  constexpr std::string_view label = "insert accord_proposal";
  const codec::AccordProposal& p = *row.proposal;
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(backend(label, begun.error().text()));
  const auto done = [&](FedResult<NonceUse> r) -> FedResult<NonceUse> {
    if (!r || !r->issued || r->used_by_other) {
      (void)conn.exec("ROLLBACK");
      return r;
    }
    if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(backend(label, c.error().text()));
    return r;
  };
  auto use = store::pg_execute(conn, kNonceUse, PgParams().text(p.family_key_id).text(p.nonce));
  if (!use) return done(std::unexpected(backend(label, use.error().text())));
  if (PQntuples(use->get()) == 0) return done(NonceUse{});
  auto by = codec::pg_value<std::optional<std::string>>(PgRow{use->get(), 0}, "consumed_by");
  if (!by) return done(std::unexpected(backend(label, by.error())));
  if (*by && **by != row.digest) return done(NonceUse{true, **by});
  if (!*by) {
    auto n = store::pg_execute(conn, kConsume, PgParams().text(p.family_key_id).text(p.nonce).text(row.digest));
    if (!n) return done(std::unexpected(backend(label, n.error().text())));
  }
  PgParams q;
  q.text(row.digest).text(p.family_key_id).text(codec::token(p.action)).text(p.nonce);
  time_param(q, row.window_until).text(p.prior_family_digest).text(p.payload_sha256).text(row.proposal_json, kJson);
  json_param(q, row.authority_signature_json).text(row.row_hash);
  time_param(q, row.created_at);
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

}  // namespace postgres_store
}  // namespace rodad::federation
