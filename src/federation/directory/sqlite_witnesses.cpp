// Hard cases and wholeness witnesses on SQLite: the event insert and listing, the witness insert
// and prune in one transaction, the peer's listing and its last epoch, with the rows' decoders.
#include "federation/directory/sqlite_store.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

// A repeated event_id keeps the row stored first, whatever the new event's other fields hold.
constexpr const char* kInsertEvent =
    "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING";
// A witness repeated for the same peer, epoch and observation time is dropped without an error,
// even if its root or signatures differ from the stored ones.
constexpr const char* kInsertWitness =
    "INSERT INTO wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, "
    "leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING";
// Ranks one peer's rows from newest observation to oldest, the higher epoch first on a tie, and
// deletes those ranked beyond ?2. With ?2 = 2 and observations at 100, 200 and 300, the row at 100
// has rank 3 and goes. The outer peer_id test is needed because another peer may hold the same
// epoch and time pair.
constexpr const char* kPrune =
    "DELETE FROM wholeness_witness_corpus WHERE peer_id = ?1 AND (epoch_id, observed_at_unix_ms) IN (SELECT epoch_id, "
    "observed_at_unix_ms FROM (SELECT epoch_id, observed_at_unix_ms, ROW_NUMBER() OVER (ORDER BY observed_at_unix_ms "
    "DESC, epoch_id DESC) AS rn FROM wholeness_witness_corpus WHERE peer_id = ?1) ranked WHERE ranked.rn > ?2)";
// Uses the same order as the ranking in kPrune, so the rows at the end of this list are the next
// to be pruned. The decoder reads the columns by position.
constexpr const char* kWitnesses =
    "SELECT peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, leaf_count, witness_version, "
    "signature, signature_ml_dsa_65, pqc_key_id FROM wholeness_witness_corpus WHERE peer_id = ?1 ORDER BY "
    "observed_at_unix_ms DESC, epoch_id DESC";
// MAX without GROUP BY yields one row even when the peer has no witnesses, and its value is then
// NULL. Only rows still kept in the corpus count.
constexpr const char* kLastEpoch = "SELECT MAX(epoch_id) FROM wholeness_witness_corpus WHERE peer_id = ?1";

// Columns are looked up by name here, so their order in the SELECT may change but their names may
// not.
RowText<verify::HardCaseEvent> sqlite_row_to_hard_case_event(const SqliteRow& row) {
  verify::HardCaseEvent e;
  DIRECTORY_ROW_TRY(id, sqlite_text(row.text("event_id")));
  e.event_id = std::move(id);
  DIRECTORY_ROW_TRY(kind, sqlite_text(row.text("kind")));
  e.kind = std::move(kind);
  DIRECTORY_ROW_TRY(target, sqlite_text(row.opt_text("target_key_id")));
  // A NULL target becomes an empty string, while the subject below stays optional and keeps its
  // NULL.
  e.target_key_id = target.value_or("");
  DIRECTORY_ROW_TRY(subject, sqlite_text(row.opt_text("subject_key_id")));
  e.subject_key_id = std::move(subject);
  DIRECTORY_ROW_TRY(detail, sqlite_text(row.text("detail")));
  e.detail = hard_case_detail_from_text(detail);
  DIRECTORY_ROW_TRY(emitted, sqlite_text(row.time("emitted_at")));
  e.emitted_at = emitted;
  return e;
}

RowText<verify::WholenessWitnessRecord> sqlite_row_to_wholeness_witness(const SqliteRow& row) {
  verify::WholenessWitnessRecord w;
  DIRECTORY_ROW_TRY(namespaces_text, sqlite_text(row.text(3)));
  // The namespaces are stored as JSON text, so this takes two steps: read the text, then parse it.
  // Either step can fail the row.
  DIRECTORY_ROW_TRY(namespaces, claim_namespaces_from_json(namespaces_text));
  w.claim_namespaces = std::move(namespaces);
  DIRECTORY_ROW_TRY(peer, sqlite_text(row.text(0)));
  w.peer_id = std::move(peer);
  DIRECTORY_ROW_TRY(epoch, sqlite_text(row.i64(1)));
  // SQLite integers are signed 64-bit; the casts in this function reverse the ones made when
  // insert_witness_row binds the values.
  w.epoch_id = static_cast<std::uint64_t>(epoch);
  DIRECTORY_ROW_TRY(observed, sqlite_text(row.i64(2)));
  w.observed_at_unix_ms = static_cast<std::uint64_t>(observed);
  DIRECTORY_ROW_TRY(root, sqlite_text(row.text(4)));
  w.merkle_root = std::move(root);
  DIRECTORY_ROW_TRY(leaves, sqlite_text(row.i64(5)));
  w.leaf_count = static_cast<std::uint32_t>(leaves);
  DIRECTORY_ROW_TRY(version, sqlite_text(row.i64(6)));
  w.witness_version = static_cast<std::uint16_t>(version);
  DIRECTORY_ROW_TRY(sig, sqlite_text(row.text(7)));
  w.signature = std::move(sig);
  DIRECTORY_ROW_TRY(sig_pq, sqlite_text(row.text(8)));
  w.signature_ml_dsa_65 = std::move(sig_pq);
  DIRECTORY_ROW_TRY(pqc_key, sqlite_text(row.text(9)));
  w.pqc_key_id = std::move(pqc_key);
  return w;
}

}  // namespace

FedResult<void> SqliteDirectory::record_hard_case(const verify::HardCaseEvent& e) {
  // The detail is serialised before the connection is taken, which keeps that work out of the
  // lock.
  json::Writer dw;
  dw.value(e.detail);
  const std::string detail = dw.take();
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<void> {
    auto n = execute(conn, kInsertEvent, "record_hard_case", [&](SqliteStmt& s) {
      s.bind(1, e.event_id);
      s.bind(2, e.kind);
      s.bind(3, e.target_key_id);
      s.bind(4, e.subject_key_id);
      s.bind(5, detail);
      s.bind(6, store_time_text(e.emitted_at));
    });
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
}

// Both filters are optional and are joined with AND; with neither, every event is listed. The
// since bound is inclusive.
FedResult<std::vector<verify::HardCaseEvent>> SqliteDirectory::list_hard_case_events(
    std::optional<std::string_view> kind, std::optional<Instant> since) {
  std::vector<std::string> conditions, params;
  if (kind) {
    params.emplace_back(*kind);
    // The value is pushed first, so the size is already its placeholder number. With both filters
    // kind is ?1 and since ?2; with since alone, since is ?1.
    conditions.push_back(fmt::format("kind = ?{}", params.size()));
  }
  if (since) {
    params.push_back(store_time_text(*since));
    // Stored times differ in their fraction digits, so they are compared as times, not texts.
    conditions.push_back(fmt::format("julianday(emitted_at) >= julianday(?{})", params.size()));
  }
  std::string sql = "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM hard_case_events";
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  // Newest first, and event_id settles the order of events emitted at the same time.
  sql += " ORDER BY julianday(emitted_at) DESC, event_id DESC";
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<verify::HardCaseEvent>(
        conn, sql, "list_hard_case_events",
        [&](SqliteStmt& s) {
          // The vector counts from 0 and SQLite's placeholders from 1, hence the added one.
          for (std::size_t i = 0; i < params.size(); ++i) s.bind(static_cast<int>(i + 1), params[i]);
        },
        sqlite_row_to_hard_case_event);
  });
}

// The insert and the prune run in the same transaction body, and an error from either is returned
// as the error of the whole call. A duplicate witness counts as success.
FedResult<void> SqliteDirectory::insert_witness_row(const verify::WholenessWitnessRecord& w, Instant admitted_at) {
  constexpr std::string_view prefix = "put_wholeness_witness";
  const std::string namespaces = string_array_json(w.claim_namespaces);
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<void> {
      auto n = execute(conn, kInsertWitness, prefix, [&](SqliteStmt& s) {
        s.bind(1, w.peer_id);
        s.bind(2, static_cast<std::int64_t>(w.epoch_id));
        s.bind(3, static_cast<std::int64_t>(w.observed_at_unix_ms));
        s.bind(4, namespaces);
        s.bind(5, w.merkle_root);
        s.bind(6, static_cast<std::int64_t>(w.leaf_count));
        s.bind(7, static_cast<std::int64_t>(w.witness_version));
        s.bind(8, w.signature);
        s.bind(9, w.signature_ml_dsa_65);
        s.bind(10, w.pqc_key_id);
        s.bind(11, store_time_text(admitted_at));
      });
      if (!n) return std::unexpected(std::move(n.error()));
      // Pruning comes after the insert so that the new row is ranked too; the other way round, a
      // full corpus would end one row over its depth. A witness observed earlier than all the kept
      // ones can therefore be removed again at once, and the call still succeeds. The prune also
      // runs when the insert met a duplicate.
      auto pruned = execute(conn, kPrune, prefix, [&](SqliteStmt& s) {
        s.bind(1, w.peer_id);
        s.bind(2, WITNESS_CORPUS_DEPTH);
      });
      if (!pruned) return std::unexpected(std::move(pruned.error()));
      return {};
    });
  });
}

FedResult<std::vector<verify::WholenessWitnessRecord>> SqliteDirectory::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<verify::WholenessWitnessRecord>(
        conn, kWitnesses, "list_wholeness_witnesses_for_peer", [&](SqliteStmt& s) { s.bind(1, peer_id); },
        sqlite_row_to_wholeness_witness);
  });
}

FedResult<std::optional<std::uint64_t>> SqliteDirectory::last_witness_epoch_for_peer(std::string_view peer_id) {
  // A failed read is an error: "none" would tell the caller the peer has no epoch yet.
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<std::optional<std::uint64_t>> {
    // Two optionals are nested here: the outer says whether a row came back, the inner whether MAX
    // was NULL.
    auto max = query_one<std::optional<std::int64_t>>(
        conn, kLastEpoch, "last_witness_epoch_for_peer", [&](SqliteStmt& s) { s.bind(1, peer_id); },
        [](const SqliteRow& r) { return sqlite_text(r.opt_i64(0)); });
    if (!max) return std::unexpected(std::move(max.error()));
    // A missing row and a NULL maximum both mean that no witness is stored for the peer, so both
    // give an empty result rather than epoch 0, which could be a real value.
    if (!*max || !**max) return std::nullopt;
    // The three dereferences unwrap the result, then the row, then the nullable column; the checks
    // above have covered each of them.
    return static_cast<std::uint64_t>(***max);
  });
}

}  // namespace sqlite_store
}  // namespace rodad::federation
