// Fountain content and aggregation statements on SQLite, each under the engine's connection lock.
// A write reads the stored manifest of its content id before it writes symbols, so it runs under
// BEGIN IMMEDIATE: no other writer can fall between that read and the symbol rows.
#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "federation/directory/rows.h"
#include "fountain/store.h"

namespace rodad::fountain {
namespace {

using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;

// The numbers ?1 to ?14 are the indexes used by the bind calls in write_rows, so a change in the
// column list must be made in both places. admitted_at is supplied by the caller here, and a
// skipped insert keeps the earlier time.
constexpr const char* kInsertManifest =
    "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
    "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
    "pqc_key_id, admitted_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT DO NOTHING";
// write_rows reads these columns by position, 0 to 2, so their order is part of the contract. The
// same holds for kSymbols with symbol_from_row, and for kCandidates with the loop in
// list_decay_candidates.
constexpr const char* kStoredKind =
    "SELECT corpus_kind, symbol_hashes, pqc_key_id FROM content_manifest WHERE content_id = ?1";
constexpr const char* kInsertSymbol =
    "INSERT INTO content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) VALUES (?1,?2,?3,?4) ON "
    "CONFLICT (content_id, symbol_id) DO UPDATE SET retention_priority = excluded.retention_priority, symbol_bytes = "
    "excluded.symbol_bytes";
constexpr const char* kInsertAggregation =
    "INSERT INTO content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
    "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT "
    "(aggregate_content_id) DO NOTHING";
constexpr const char* kSymbols =
    "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM content_symbols WHERE content_id = ?1 ORDER "
    "BY symbol_id ASC";
constexpr const char* kCandidates = "SELECT content_id, corpus_kind, envelope, admitted_at FROM content_manifest";
// AGGREGATION_COLUMNS must list its columns in the order that aggregation_sqlite_columns reads
// them, from position 0 for the id to position 6 for the timestamp. A reordering that the
// PostgreSQL reader would not notice, since it goes by name, would mix up fields here.
const std::string kAggregation =
    fmt::format("SELECT {} FROM content_aggregation WHERE aggregate_content_id = ?1", AGGREGATION_COLUMNS);
const std::string kAggregationLevel =
    fmt::format("SELECT {} FROM content_aggregation WHERE aggregation_level = ?1 ORDER BY aggregated_at_unix_ms ASC, "
                "aggregate_content_id ASC LIMIT ?2",
                AGGREGATION_COLUMNS);

StoreError backend(std::string_view label, std::string_view text) {
  return errors::store::Backend{fmt::format("{}: {}", label, text)};
}

// A failure inside the write transaction: SQLite's text, or a refusal that stands as it is.
using WriteFailure = std::variant<std::string, StoreError>;

// Runs inside the transaction that write_content opens through immediate_transaction, and issues
// the COMMIT itself as its last step. Every failure returns before a successful COMMIT, and no
// ROLLBACK is issued here. SQLite texts travel as the string alternative and gain a label in
// write_content, while a refusal from check_against_stored travels as a StoreError.
std::expected<void, WriteFailure> write_rows(SqliteConn& conn, const ContentWrite& w) {
  const FountainManifestV1& m = *w.manifest;
  {
    auto s = SqliteStmt::prepare(conn, kInsertManifest);
    if (!s) return std::unexpected(WriteFailure(s.error()));
    s->bind(1, m.content_id);
    s->bind(2, m.corpus_kind);
    s->bind(3, static_cast<std::int64_t>(m.manifest_version));
    s->bind(4, static_cast<std::int64_t>(m.n_source));
    s->bind(5, static_cast<std::int64_t>(m.k_repair));
    s->bind(6, static_cast<std::int64_t>(m.symbol_size));
    s->bind(7, static_cast<std::int64_t>(m.original_content_length));
    s->bind(8, static_cast<std::int64_t>(m.min_viable_symbols));
    s->bind(9, w.symbol_hashes_json);
    s->bind(10, w.envelope_json);
    s->bind(11, m.signature);
    s->bind(12, m.signature_ml_dsa_65);
    s->bind(13, m.pqc_key_id);
    s->bind(14, w.admitted_at);
    if (s->step() != SQLITE_DONE) return std::unexpected(WriteFailure(conn.errmsg()));
  }
  {
    // The insert above does nothing when the row exists, so this reads whichever manifest is
    // really stored, ours or an earlier one. Comparing it before the symbol upsert keeps a
    // mismatching write from replacing the stored symbols.
    auto s = SqliteStmt::prepare(conn, kStoredKind);
    if (!s) return std::unexpected(WriteFailure(s.error()));
    s->bind(1, m.content_id);
    if (s->step() != SQLITE_ROW) return std::unexpected(WriteFailure(conn.errmsg()));
    SqliteRow row(s->get());
    auto kind = row.text(0);
    auto hashes = row.text(1);
    auto key = row.text(2);
    // The three columns are tested together, so the message does not say which one could not be
    // read.
    if (!kind || !hashes || !key)
      return std::unexpected(WriteFailure(std::string("stored manifest columns unreadable")));
    auto list = federation::claim_namespaces_from_json(*hashes);
    if (!list) return std::unexpected(WriteFailure(std::string("stored symbol_hashes: not a JSON array of strings")));
    if (auto ok = check_against_stored({std::move(*kind), std::move(*list), std::move(*key)}, w); !ok)
      return std::unexpected(WriteFailure(std::move(ok.error())));
  }
  {
    // One prepared statement serves all symbols. An empty list passes through with nothing
    // written.
    auto s = SqliteStmt::prepare(conn, kInsertSymbol);
    if (!s) return std::unexpected(WriteFailure(s.error()));
    for (const auto& sym : *w.symbols) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so this must
      // come before the binds. A reset keeps the old bindings, but all four are set again on each
      // pass, so nothing carries over from the previous symbol.
      s->reset();
      s->bind(1, sym.content_id);
      s->bind(2, static_cast<std::int64_t>(sym.symbol_id));
      s->bind(3, static_cast<std::int64_t>(sym.retention_priority));
      s->bind_blob(4, sym.symbol_bytes);
      if (s->step() != SQLITE_DONE) return std::unexpected(WriteFailure(conn.errmsg()));
    }
  }
  // As the insert ignores a conflict, an aggregation record already stored under this id stays
  // unchanged and the step still ends in SQLITE_DONE.
  if (const AggregationRecordV1* a = w.aggregation) {
    auto s = SqliteStmt::prepare(conn, kInsertAggregation);
    if (!s) return std::unexpected(WriteFailure(s.error()));
    s->bind(1, a->aggregate_content_id);
    s->bind(2, a->source_corpus_kind);
    s->bind(3, static_cast<std::int64_t>(a->aggregation_level));
    s->bind(4, static_cast<std::int64_t>(a->fan_in));
    s->bind(5, a->member_commitment);
    s->bind_blob(6, a->aggregation_meta);
    s->bind(7, a->aggregated_at_unix_ms);
    if (s->step() != SQLITE_DONE) return std::unexpected(WriteFailure(conn.errmsg()));
  }
  // Reached only when all the rows have been accepted. A failure to commit is reported in the same
  // way as a failed statement.
  if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(WriteFailure(c.error()));
  return {};
}

// Columns are taken by position in the order of kSymbols. The integers are fetched as 64-bit and
// checked before narrowing, so a stored 4294967296 gives "Integer 4294967296 out of range at index
// 1" and not symbol 0. The index in the message counts columns from zero.
StoreResult<FountainSymbolV1> symbol_from_row(const SqliteRow& row) {
  auto id = row.text(0);
  if (!id) return std::unexpected(backend("read content_symbols", id.error().message()));
  auto symbol_id = row.i64(1);
  if (!symbol_id) return std::unexpected(backend("read content_symbols", symbol_id.error().message()));
  auto priority = row.i64(2);
  if (!priority) return std::unexpected(backend("read content_symbols", priority.error().message()));
  auto bytes = row.blob(3);
  if (!bytes) return std::unexpected(backend("read content_symbols", bytes.error().message()));
  if (*symbol_id < 0 || *symbol_id > UINT32_MAX)
    return std::unexpected(backend("read content_symbols", fmt::format("Integer {} out of range at index 1", *symbol_id)));
  if (*priority < 0 || *priority > 255)
    return std::unexpected(backend("read content_symbols", fmt::format("Integer {} out of range at index 2", *priority)));
  return FountainSymbolV1{std::move(*id), static_cast<std::uint32_t>(*symbol_id),
                          static_cast<std::uint8_t>(*priority), std::move(*bytes)};
}

// A decoded row that is not yet a finished record: level and fan_in are kept as the signed values
// SQLite returned until aggregation_record_from_columns takes them, which happens after with_conn
// has returned.
struct AggregationColumns {
  AggregationRecordV1 record;
  std::int64_t level = 0, fan_in = 0;
};

// Errors come back as bare text because two readers share this function, and each adds its own
// label. The sign of level and fan_in is not tested here; the values are passed on as read.
std::expected<AggregationColumns, std::string> aggregation_sqlite_columns(const SqliteRow& row) {
  AggregationColumns c;
  auto id = row.text(0);
  if (!id) return std::unexpected(id.error().message());
  auto kind = row.text(1);
  if (!kind) return std::unexpected(kind.error().message());
  auto level = row.i64(2);
  if (!level) return std::unexpected(level.error().message());
  auto fan_in = row.i64(3);
  if (!fan_in) return std::unexpected(fan_in.error().message());
  auto commitment = row.text(4);
  if (!commitment) return std::unexpected(commitment.error().message());
  auto meta = row.blob(5);
  if (!meta) return std::unexpected(meta.error().message());
  auto at = row.i64(6);
  if (!at) return std::unexpected(at.error().message());
  c.record.aggregate_content_id = std::move(*id);
  c.record.source_corpus_kind = std::move(*kind);
  c.record.member_commitment = std::move(*commitment);
  c.record.aggregation_meta = std::move(*meta);
  c.record.aggregated_at_unix_ms = *at;
  c.level = *level;
  c.fan_in = *fan_in;
  return c;
}

}  // namespace

StoreResult<void> write_content(store::SqliteBackend& db, const ContentWrite& w) {
  const std::string_view label = w.aggregation ? "put_aggregated_tier" : "put_fountain_content";
  // The connection lock is held for the whole transaction, as the immediate_transaction call runs
  // entirely inside this callback.
  return db.with_conn([&](SqliteConn& conn) -> StoreResult<void> {
    // The first lambda lifts a plain string error into WriteFailure, so that failures of the
    // transaction handling and those of write_rows arrive in r as one type.
    auto r = store::immediate_transaction(
        conn, [](const std::string& e) { return WriteFailure(e); }, [&] { return write_rows(conn, w); });
    if (r) return {};
    // A refusal is returned unchanged so that callers still see its own error kind; wrapping it
    // with backend would turn it into a Backend error. What remains is SQLite text, which gets the
    // label.
    if (auto* refusal = std::get_if<StoreError>(&r.error())) return std::unexpected(std::move(*refusal));
    return std::unexpected(backend(label, std::get<std::string>(r.error())));
  });
}

StoreResult<std::vector<FountainSymbolV1>> read_symbols(store::SqliteBackend& db, std::string_view content_id) {
  return db.with_conn([&](SqliteConn& conn) -> StoreResult<std::vector<FountainSymbolV1>> {
    auto s = SqliteStmt::prepare(conn, kSymbols);
    if (!s) return std::unexpected(backend("read content_symbols", s.error()));
    s->bind(1, content_id);
    std::vector<FountainSymbolV1> out;
    // SQLITE_DONE is the only normal end. Any other code except SQLITE_ROW, such as a busy or I/O
    // error, fails the call, and the symbols read so far are dropped. An id without symbols is
    // done on the first step and gives an empty vector.
    for (int rc = s->step(); rc != SQLITE_DONE; rc = s->step()) {
      if (rc != SQLITE_ROW) return std::unexpected(backend("read content_symbols", conn.errmsg()));
      auto sym = symbol_from_row(SqliteRow(s->get()));
      if (!sym) return std::unexpected(std::move(sym.error()));
      out.push_back(std::move(*sym));
    }
    return out;
  });
}

// Works in two passes: the rows are copied as text under the connection lock, then JSON and
// timestamps are parsed after with_conn returns, so a large table does not hold the lock during
// parsing. The row order is unspecified, as the query has no ORDER BY.
StoreResult<std::vector<DecayCandidate>> list_decay_candidates(store::SqliteBackend& db) {
  constexpr std::string_view kLabel = "list_fountain_decay_candidates";
  // Owns its strings, because the text has to outlive the statement it was read from.
  struct Raw {
    std::string id, kind, envelope, admitted_at;
  };
  auto raw = db.with_conn([&](SqliteConn& conn) -> StoreResult<std::vector<Raw>> {
    auto s = SqliteStmt::prepare(conn, kCandidates);
    if (!s) return std::unexpected(backend(kLabel, s.error()));
    std::vector<Raw> out;
    for (int rc = s->step(); rc != SQLITE_DONE; rc = s->step()) {
      if (rc != SQLITE_ROW) return std::unexpected(backend(kLabel, conn.errmsg()));
      SqliteRow row(s->get());
      Raw r;
      // The index picks both the column and the target field, so i = 2 puts the envelope text into
      // r.envelope. It relies on the column order in kCandidates.
      for (int i = 0; i < 4; ++i) {
        auto t = row.text(i);
        if (!t) return std::unexpected(backend(kLabel, t.error().message()));
        (i == 0 ? r.id : i == 1 ? r.kind : i == 2 ? r.envelope : r.admitted_at) = std::move(*t);
      }
      out.push_back(std::move(r));
    }
    return out;
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<DecayCandidate> out;
  out.reserve(raw->size());
  // One row with a bad envelope or timestamp fails the whole listing; rows are not skipped.
  for (auto& r : *raw) {
    auto envelope = json::parse(r.envelope);
    if (!envelope) return std::unexpected(backend("decay candidate envelope", envelope.error().to_string()));
    auto at = codec::parse_sqlite_datetime_store(r.admitted_at);
    if (!at) return std::unexpected(backend("decay candidate admitted_at", at.error()));
    out.push_back({std::move(r.id), std::move(r.kind), std::move(*envelope), *at});
  }
  return out;
}

StoreResult<std::optional<AggregationRecordV1>> read_aggregation_row(store::SqliteBackend& db, std::string_view id) {
  constexpr std::string_view kLabel = "read content_aggregation";
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // a row was found. They have to be tested in that order below, before the record is used.
  auto cols = db.with_conn([&](SqliteConn& conn) -> StoreResult<std::optional<AggregationColumns>> {
    auto s = SqliteStmt::prepare(conn, kAggregation);
    if (!s) return std::unexpected(backend(kLabel, s.error()));
    s->bind(1, id);
    const int rc = s->step();
    // No row is a valid answer and must be told apart from a failed step, which the next line
    // catches.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(backend(kLabel, conn.errmsg()));
    auto c = aggregation_sqlite_columns(SqliteRow(s->get()));
    if (!c) return std::unexpected(backend(kLabel, c.error()));
    return std::move(*c);
  });
  if (!cols) return std::unexpected(std::move(cols.error()));
  if (!*cols) return std::nullopt;
  // The conversion runs after the lock is released, and its error is returned without the read
  // label.
  auto r = aggregation_record_from_columns(std::move((*cols)->record), (*cols)->level, (*cols)->fan_in);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

StoreResult<std::vector<AggregationRecordV1>> read_aggregation_level(store::SqliteBackend& db, std::int64_t level,
                                                                     std::int64_t limit) {
  constexpr std::string_view kLabel = "list content_aggregation";
  auto cols = db.with_conn([&](SqliteConn& conn) -> StoreResult<std::vector<AggregationColumns>> {
    auto s = SqliteStmt::prepare(conn, kAggregationLevel);
    if (!s) return std::unexpected(backend(kLabel, s.error()));
    s->bind(1, level);
    // SQLite treats a negative LIMIT as no limit at all, so a limit of -1 passed through would
    // return the whole level. Raised to 0, it returns nothing, which matches the PostgreSQL
    // reader.
    s->bind(2, std::max<std::int64_t>(limit, 0));
    std::vector<AggregationColumns> out;
    for (int rc = s->step(); rc != SQLITE_DONE; rc = s->step()) {
      if (rc != SQLITE_ROW) return std::unexpected(backend(kLabel, conn.errmsg()));
      auto c = aggregation_sqlite_columns(SqliteRow(s->get()));
      if (!c) return std::unexpected(backend(kLabel, c.error()));
      out.push_back(std::move(*c));
    }
    return out;
  });
  if (!cols) return std::unexpected(std::move(cols.error()));
  std::vector<AggregationRecordV1> out;
  // Keeps the order of the query, oldest first and then by id. The first record that cannot be
  // converted fails the call.
  for (auto& c : *cols) {
    auto r = aggregation_record_from_columns(std::move(c.record), c.level, c.fan_in);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace rodad::fountain
