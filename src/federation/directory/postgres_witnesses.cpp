// Hard cases and wholeness witnesses on PostgreSQL: the event insert and listing, the witness
// insert and prune in one transaction on one client, the peer's listing and its last epoch, with
// the rows' decoders.
#include "federation/directory/postgres_store.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

// PostgreSQL's type OID for jsonb, given with JSON text so that the parameter is typed as jsonb
// and not as plain text.
constexpr Oid kJsonb = 3802;

// The event_id alone decides what a duplicate is: a second event under a stored id is dropped,
// even if its other fields differ.
constexpr const char* kInsertEvent =
    "INSERT INTO reruzuver.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) VALUES "
    "($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING";
constexpr const char* kInsertWitness =
    "INSERT INTO reruzuver.wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, "
    "merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING";
// Ranks the peer's rows from newest to oldest and deletes those ranked beyond $2. With $2 = 2 and
// observed times 100, 200 and 300, the ranks are 3, 2 and 1, so the row at 100 goes. The outer
// peer_id test is needed as well as the inner one, because another peer may hold the same epoch
// and time.
constexpr const char* kPrune =
    "DELETE FROM reruzuver.wholeness_witness_corpus WHERE peer_id = $1 AND (epoch_id, observed_at_unix_ms) IN ( SELECT "
    "epoch_id, observed_at_unix_ms FROM ( SELECT epoch_id, observed_at_unix_ms, ROW_NUMBER() OVER ( ORDER BY "
    "observed_at_unix_ms DESC, epoch_id DESC) AS rn FROM reruzuver.wholeness_witness_corpus WHERE peer_id = $1 ) "
    "ranked WHERE ranked.rn > $2 )";
// The casts serve the decoder, which parses the namespaces from text and reads the version as a
// 64-bit integer. The sort order is the one kPrune ranks by.
constexpr const char* kWitnesses =
    "SELECT peer_id, epoch_id, observed_at_unix_ms, claim_namespaces::text AS claim_namespaces, merkle_root, "
    "leaf_count, witness_version::bigint AS witness_version, signature, signature_ml_dsa_65, pqc_key_id FROM "
    "reruzuver.wholeness_witness_corpus "
    "WHERE peer_id = $1 ORDER BY observed_at_unix_ms DESC, epoch_id DESC";
constexpr const char* kLastEpoch =
    "SELECT MAX(epoch_id) AS max_epoch FROM reruzuver.wholeness_witness_corpus WHERE peer_id = $1";

// Reads by column name, so the query must keep these names; that is why the cast detail column is
// aliased back to detail.
RowText<verify::HardCaseEvent> pg_row_to_hard_case_event(const PgRow& row) {
  verify::HardCaseEvent e;
  DIRECTORY_ROW_TRY(id, pg_text<std::string>(row, "event_id"));
  e.event_id = std::move(id);
  DIRECTORY_ROW_TRY(kind, pg_text<std::string>(row, "kind"));
  e.kind = std::move(kind);
  DIRECTORY_ROW_TRY(target, pg_text<std::optional<std::string>>(row, "target_key_id"));
  // A NULL target becomes an empty string, while the subject below stays optional and keeps the
  // difference.
  e.target_key_id = target.value_or("");
  DIRECTORY_ROW_TRY(subject, pg_text<std::optional<std::string>>(row, "subject_key_id"));
  e.subject_key_id = std::move(subject);
  DIRECTORY_ROW_TRY(detail, pg_text<std::string>(row, "detail"));
  e.detail = hard_case_detail_from_text(detail);
  DIRECTORY_ROW_TRY(emitted, pg_text<Instant>(row, "emitted_at"));
  e.emitted_at = emitted;
  return e;
}

// The numbers are read as signed 64-bit values and held in locals until their ranges are checked;
// only then are they narrowed into the record.
RowText<verify::WholenessWitnessRecord> pg_row_to_wholeness_witness(const PgRow& row) {
  verify::WholenessWitnessRecord w;
  DIRECTORY_ROW_TRY(peer, pg_text<std::string>(row, "peer_id"));
  w.peer_id = std::move(peer);
  DIRECTORY_ROW_TRY(epoch, pg_text<std::int64_t>(row, "epoch_id"));
  DIRECTORY_ROW_TRY(observed, pg_text<std::int64_t>(row, "observed_at_unix_ms"));
  DIRECTORY_ROW_TRY(namespaces_text, pg_text<std::string>(row, "claim_namespaces"));
  DIRECTORY_ROW_TRY(namespaces, claim_namespaces_from_json(namespaces_text));
  w.claim_namespaces = std::move(namespaces);
  DIRECTORY_ROW_TRY(root, pg_text<std::string>(row, "merkle_root"));
  w.merkle_root = std::move(root);
  DIRECTORY_ROW_TRY(leaves, pg_text<std::int64_t>(row, "leaf_count"));
  DIRECTORY_ROW_TRY(version, pg_text<std::int64_t>(row, "witness_version"));
  DIRECTORY_ROW_TRY(sig, pg_text<std::string>(row, "signature"));
  w.signature = std::move(sig);
  DIRECTORY_ROW_TRY(sig_pq, pg_text<std::string>(row, "signature_ml_dsa_65"));
  w.signature_ml_dsa_65 = std::move(sig_pq);
  DIRECTORY_ROW_TRY(pqc_key, pg_text<std::string>(row, "pqc_key_id"));
  w.pqc_key_id = std::move(pqc_key);
  // Without this test the cast below would turn -1 into 18446744073709551615.
  if (epoch < 0) return std::unexpected(std::string("witness epoch_id out of u64 range"));
  // The upper bound is the largest u32; 4294967296 would otherwise be narrowed to 0.
  if (leaves < 0 || leaves > 4294967295LL) return std::unexpected(std::string("witness leaf_count out of u32 range"));
  if (observed < 0) return std::unexpected(std::string("witness observed_at out of u64 range"));
  // The same for u16, where 65536 would be narrowed to 0.
  if (version < 0 || version > 65535) return std::unexpected(std::string("witness_version out of u16 range"));
  w.epoch_id = static_cast<std::uint64_t>(epoch);
  w.observed_at_unix_ms = static_cast<std::uint64_t>(observed);
  w.leaf_count = static_cast<std::uint32_t>(leaves);
  w.witness_version = static_cast<std::uint16_t>(version);
  return w;
}

}  // namespace

// Recording an event_id that is already stored also succeeds and leaves the first row as it was,
// so a caller can repeat the call.
FedResult<void> PostgresDirectory::record_hard_case(const verify::HardCaseEvent& e) {
  json::Writer dw;
  dw.value(e.detail);
  PgParams p;
  p.text(e.event_id).text(e.kind).text(e.target_key_id);
  // opt_text hands back the parameter set, which lets the chain go on: the subject is $4 and the
  // detail $5, whether or not there is a subject.
  opt_text(p, e.subject_key_id).text(dw.take(), kJsonb);
  time_param(p, e.emitted_at);
  auto r = write(kInsertEvent, p, "record_hard_case");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Each filter is optional and both must hold when both are given. The since bound is inclusive, so
// an event emitted at exactly that instant is listed.
FedResult<std::vector<verify::HardCaseEvent>> PostgresDirectory::list_hard_case_events(
    std::optional<std::string_view> kind, std::optional<Instant> since) {
  std::string sql =
      "SELECT event_id, kind, target_key_id, subject_key_id, detail::text AS detail, emitted_at FROM "
      "reruzuver.hard_case_events";
  std::vector<std::string> conditions;
  PgParams p;
  if (kind) {
    p.text(*kind);
    // The number is taken from the conditions and not from the parameters, which works because
    // each condition here binds exactly one value. One without a value would shift the numbers
    // after it.
    conditions.push_back(fmt::format("kind = ${}", conditions.size() + 1));
  }
  if (since) {
    time_param(p, *since);
    conditions.push_back(fmt::format("emitted_at >= ${}", conditions.size() + 1));
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  // The event_id settles the order of events emitted at the same instant.
  sql += " ORDER BY emitted_at DESC, event_id DESC";
  return all<verify::HardCaseEvent>(sql.c_str(), p, "list_hard_case_events", pg_row_to_hard_case_event);
}

// Insert and prune share one transaction, so other connections never see the new row without the
// pruning that goes with it. Both therefore have to run on this one client; separate write() calls
// would not give that.
FedResult<void> PostgresDirectory::insert_witness_row(const verify::WholenessWitnessRecord& w, Instant admitted_at) {
  PgParams p;
  // Appended in the column order of kInsertWitness, with admitted_at last as $11.
  p.text(w.peer_id)
      .integer(static_cast<std::int64_t>(w.epoch_id))
      .integer(static_cast<std::int64_t>(w.observed_at_unix_ms))
      .text(string_array_json(w.claim_namespaces), kJsonb)
      .text(w.merkle_root)
      .integer(static_cast<std::int64_t>(w.leaf_count))
      .integer(static_cast<std::int64_t>(w.witness_version))
      .text(w.signature)
      .text(w.signature_ml_dsa_65)
      .text(w.pqc_key_id);
  time_param(p, admitted_at);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  if (auto begun = conn.exec("START TRANSACTION"); !begun)
    return std::unexpected(backend("begin witness tx", begun.error().text()));
  // Ends the open transaction before the client is let go. The outcome of ROLLBACK is ignored,
  // because the error worth reporting is the one that led here.
  const auto fail = [&](std::string_view label, const store::DbError& e) -> FedResult<void> {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(backend(label, e.text()));
  };
  if (auto r = store::pg_execute(conn, kInsertWitness, p); !r) return fail("insert wholeness_witness_corpus", r.error());
  // Runs after the insert so that the new row is ranked too. A witness older than the peer's
  // newest WITNESS_CORPUS_DEPTH rows is thus inserted and deleted again in the same transaction,
  // and the call still succeeds. A duplicate witness inserts nothing, but the prune runs all the
  // same.
  if (auto r = store::pg_execute(conn, kPrune, PgParams().text(w.peer_id).integer(WITNESS_CORPUS_DEPTH)); !r)
    return fail("prune wholeness_witness_corpus", r.error());
  // A failed COMMIT does not go through fail: no ROLLBACK is sent, and commit_backend gets the
  // connection along with the error.
  if (auto done = conn.exec("COMMIT"); !done)
    return std::unexpected(commit_backend("commit witness tx", done.error(), conn));
  return {};
}

FedResult<std::vector<verify::WholenessWitnessRecord>> PostgresDirectory::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) {
  return all<verify::WholenessWitnessRecord>(kWitnesses, PgParams().text(peer_id), "list_wholeness_witnesses_for_peer",
                                             pg_row_to_wholeness_witness);
}

// An empty optional means that the peer has no stored witness, which is distinct from epoch 0 and
// from an error.
FedResult<std::optional<std::uint64_t>> PostgresDirectory::last_witness_epoch_for_peer(std::string_view peer_id) {
  auto r = run(kLastEpoch, PgParams().text(peer_id), "last_witness_epoch_for_peer");
  if (!r) return std::unexpected(std::move(r.error()));
  // Row 0 can be read without a count check, because MAX without GROUP BY returns one row even
  // when nothing matches; its value is then NULL.
  auto max = pg_text<std::optional<std::int64_t>>(PgRow{r->get(), 0}, "max_epoch");
  if (!max) return std::unexpected(fe::Backend{max.error()});
  if (!*max) return std::nullopt;
  // The same bound as in pg_row_to_wholeness_witness, needed here because this query does not pass
  // through that decoder.
  if (**max < 0) return std::unexpected(fe::Backend{"witness epoch_id out of u64 range"});
  return static_cast<std::uint64_t>(**max);
}

}  // namespace postgres_store
}  // namespace rodad::federation
