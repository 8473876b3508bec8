// Fountain content and aggregation statements on PostgreSQL, each operation on one client from the
// retrying checkout. The envelope is a json column (kept as admitted, since the manifest signature
// covers it) and is read back as its text.
#include <fmt/format.h>

#include "codec/pg_column.h"
#include "crypto/encoding.h"
#include "federation/directory/rows.h"
#include "fountain/store.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"

namespace rodad::fountain {
namespace {

using codec::PgRow;
using store::PgParams;
namespace pg_type = store::pg_type;

// Conflicts on any unique constraint are skipped without an error, so a successful run does not
// prove that a row was added. write_content therefore reads the stored row back afterwards.
// admitted_at is not among the columns, so the value that kCandidates later selects is set by the
// database and not taken from the ContentWrite, unlike in the SQLite statement.
constexpr const char* kInsertManifest =
    "INSERT INTO reruzuver.content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
    "symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
    "signature_ml_dsa_65, pqc_key_id) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) ON CONFLICT DO NOTHING";
constexpr const char* kStoredKind =
    "SELECT corpus_kind, symbol_hashes::text AS symbol_hashes, pqc_key_id FROM reruzuver.content_manifest WHERE "
    "content_id = $1";
// A symbol that already exists under the same (content_id, symbol_id) has its priority and bytes
// replaced, so repeating a write leaves one row per pair, and the last write wins. The manifest
// and aggregation inserts do the opposite and keep the first row.
constexpr const char* kInsertSymbol =
    "INSERT INTO reruzuver.content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) VALUES "
    "($1,$2,$3,$4) ON CONFLICT (content_id, symbol_id) DO UPDATE SET retention_priority = "
    "EXCLUDED.retention_priority, symbol_bytes = EXCLUDED.symbol_bytes";
constexpr const char* kInsertAggregation =
    "INSERT INTO reruzuver.content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
    "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT "
    "(aggregate_content_id) DO NOTHING";
// The cast widens retention_priority to bigint so that read_symbols can fetch it as std::int64_t
// and check its range before narrowing it.
constexpr const char* kSymbols =
    "SELECT content_id, symbol_id, retention_priority::bigint AS retention_priority, symbol_bytes FROM "
    "reruzuver.content_symbols WHERE content_id = $1 ORDER BY symbol_id ASC";
constexpr const char* kCandidates =
    "SELECT content_id, corpus_kind, envelope::text AS envelope, admitted_at FROM reruzuver.content_manifest";
// Both strings are built at static initialisation and live until the program ends, which keeps the
// c_str() pointers handed to select valid. The columns are fetched by name in
// aggregation_from_row, so their order in AGGREGATION_COLUMNS does not matter here, though it does
// for SQLite.
const std::string kAggregation =
    fmt::format("SELECT {} FROM reruzuver.content_aggregation WHERE aggregate_content_id = $1", AGGREGATION_COLUMNS);
// The second sort key settles ties between records with the same timestamp, so LIMIT cuts the list
// at a predictable place.
const std::string kAggregationLevel =
    fmt::format("SELECT {} FROM reruzuver.content_aggregation WHERE aggregation_level = $1 ORDER BY "
                "aggregated_at_unix_ms ASC, aggregate_content_id ASC LIMIT $2",
                AGGREGATION_COLUMNS);

StoreError backend(std::string_view label, const store::DbError& e) {
  return errors::store::Backend{fmt::format("{}: {}", label, e.text())};
}

// PostgreSQL's hex input form for bytea is a backslash, an x and two hex digits per byte: the
// bytes 1 and 16 are sent as \x0110, and an empty view as \x alone, which is an empty value and
// not NULL. Returning p lets the call be chained like the PgParams methods.
PgParams& bytes(PgParams& p, crypto::ByteView b) { return p.text("\\x" + crypto::hex_encode(b), pg_type::bytea); }

std::expected<store::PooledClient, StoreError> checkout(store::PostgresBackend& db) {
  auto client = store::postgres_pool_get(db.pool());
  if (!client) return std::unexpected(errors::store::Backend{std::move(client.error())});
  return std::move(*client);
}

// One query on its own client; the rows mapped in order.
template <class T, class Map>
StoreResult<std::vector<T>> select(store::PostgresBackend& db, const char* sql, const PgParams& p,
                                   std::string_view label, Map map) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  auto result = store::pg_execute(**client, sql, p);
  if (!result) return std::unexpected(backend(label, result.error()));
  std::vector<T> out;
  const int rows = PQntuples(result->get());
  out.reserve(rows);
  for (int i = 0; i < rows; ++i) {
    auto v = map(PgRow{result->get(), i});
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Decodes one row for both aggregation reads. The level and fan-in stay out of r and go
// separately, still signed, to aggregation_record_from_columns, which completes the record.
StoreResult<AggregationRecordV1> aggregation_from_row(const PgRow& row) {
  auto level = codec::pg_column_store<std::int64_t>(row, "aggregation_level");
  if (!level) return std::unexpected(std::move(level.error()));
  auto fan_in = codec::pg_column_store<std::int64_t>(row, "fan_in");
  if (!fan_in) return std::unexpected(std::move(fan_in.error()));
  AggregationRecordV1 r;
  auto id = codec::pg_column_store<std::string>(row, "aggregate_content_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto kind = codec::pg_column_store<std::string>(row, "source_corpus_kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The columns are signed 64-bit while the record's values are unsigned, so a stored -1 is
  // refused here instead of turning into a huge number; 0 passes.
  if (*level < 0) return std::unexpected(errors::store::Backend{"aggregation_level out of u64 range"});
  if (*fan_in < 0) return std::unexpected(errors::store::Backend{"fan_in out of u64 range"});
  auto commitment = codec::pg_column_store<std::string>(row, "member_commitment");
  if (!commitment) return std::unexpected(std::move(commitment.error()));
  auto meta = codec::pg_column_store<crypto::Bytes>(row, "aggregation_meta");
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto at = codec::pg_column_store<std::int64_t>(row, "aggregated_at_unix_ms");
  if (!at) return std::unexpected(std::move(at.error()));
  r.aggregate_content_id = std::move(*id);
  r.source_corpus_kind = std::move(*kind);
  r.member_commitment = std::move(*commitment);
  r.aggregation_meta = std::move(*meta);
  r.aggregated_at_unix_ms = *at;
  return aggregation_record_from_columns(std::move(r), *level, *fan_in);
}

}  // namespace

// Stores manifest, symbols and the optional aggregation record in one transaction. The order
// matters: insert the manifest if absent, read back what is actually stored, compare it with w,
// and only then touch the symbols. w.manifest and w.symbols are dereferenced without a null test
// and must be set; a null w.aggregation means plain content and otherwise changes only the error
// labels.
StoreResult<void> write_content(store::PostgresBackend& db, const ContentWrite& w) {
  const bool agg = w.aggregation != nullptr;
  const FountainManifestV1& m = *w.manifest;
  PgParams manifest;
  manifest.text(m.content_id, pg_type::text)
      .text(m.corpus_kind, pg_type::text)
      .integer(m.manifest_version, pg_type::int4)
      .integer(m.n_source, pg_type::int8)
      .integer(m.k_repair, pg_type::int8)
      .integer(m.symbol_size, pg_type::int8)
      .integer(static_cast<std::int64_t>(m.original_content_length), pg_type::int8)
      .integer(m.min_viable_symbols, pg_type::int8)
      .text(w.symbol_hashes_json, pg_type::jsonb)
      .text(w.envelope_json)
      .text(m.signature, pg_type::text)
      .text(m.signature_ml_dsa_65, pg_type::text)
      .text(m.pqc_key_id, pg_type::text);
  // The client is taken after the manifest parameters are built and must stay the same one through
  // COMMIT, because a PostgreSQL transaction belongs to its connection.
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  store::PgConn& conn = **client;
  if (auto begun = conn.exec("BEGIN"); !begun)
    return std::unexpected(backend(agg ? "begin aggregation tx" : "begin fountain tx", begun.error()));
  const std::string_view manifest_label = agg ? "insert composite content_manifest" : "insert content_manifest";
  if (auto r = store::pg_execute(conn, kInsertManifest, manifest); !r)
    return std::unexpected(backend(manifest_label, r.error()));
  {
    // After a skipped insert this row is the one from an earlier write, and after a fresh insert
    // it is our own, so both cases go through the same check.
    PgParams p;
    p.text(m.content_id, pg_type::text);
    auto r = store::pg_execute(conn, kStoredKind, p);
    if (!r) return std::unexpected(backend(manifest_label, r.error()));
    // The insert can also be skipped because of a conflict on some other unique constraint, in
    // which case no row need exist under this content_id; that ends the write here.
    if (PQntuples(r->get()) != 1)
      return std::unexpected(errors::store::Backend{fmt::format("{}: stored manifest not found", manifest_label)});
    const PgRow row{r->get(), 0};
    auto kind = codec::pg_column_store<std::string>(row, "corpus_kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto hashes_text = codec::pg_column_store<std::string>(row, "symbol_hashes");
    if (!hashes_text) return std::unexpected(std::move(hashes_text.error()));
    auto key = codec::pg_column_store<std::string>(row, "pqc_key_id");
    if (!key) return std::unexpected(std::move(key.error()));
    // The helper is borrowed from the federation code to turn the JSON text into a list, which
    // lets the hashes be compared as values and not as text. That matters because jsonb does not
    // keep the original spacing.
    auto hashes = federation::claim_namespaces_from_json(*hashes_text);
    if (!hashes) return std::unexpected(errors::store::Backend{"stored symbol_hashes: " + hashes.error()});
    // A refusal must come before the symbol loop, since kInsertSymbol would overwrite the bytes of
    // the content already stored. The error is passed on without a label.
    if (auto ok = check_against_stored({std::move(*kind), std::move(*hashes), std::move(*key)}, w); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  for (const auto& s : *w.symbols) {
    PgParams p;
    // Rows are keyed by the symbol's own content_id, whereas the stored row was looked up by the
    // manifest's, so the two must agree for the check above to cover these rows.
    p.text(s.content_id, pg_type::text).integer(s.symbol_id, pg_type::int8).integer(s.retention_priority);
    bytes(p, s.symbol_bytes);
    if (auto r = store::pg_execute(conn, kInsertSymbol, p); !r)
      return std::unexpected(backend(agg ? "insert composite content_symbols" : "insert content_symbols", r.error()));
  }
  // An aggregation record that already exists under this id is kept, and the statement still
  // succeeds, so the new values are dropped without a report.
  if (const AggregationRecordV1* a = w.aggregation) {
    PgParams p;
    p.text(a->aggregate_content_id, pg_type::text)
        .text(a->source_corpus_kind, pg_type::text)
        .integer(static_cast<std::int64_t>(a->aggregation_level), pg_type::int8)
        .integer(static_cast<std::int64_t>(a->fan_in), pg_type::int8)
        .text(a->member_commitment, pg_type::text);
    bytes(p, a->aggregation_meta);
    p.integer(a->aggregated_at_unix_ms, pg_type::int8);
    if (auto r = store::pg_execute(conn, kInsertAggregation, p); !r)
      return std::unexpected(backend("insert content_aggregation", r.error()));
  }
  // A failed COMMIT differs from other failures: if the connection drops while it runs, the client
  // cannot tell whether the server committed. The message is therefore built by
  // pg_commit_statement_text, which also gets the connection, and not by backend.
  if (auto c = conn.exec("COMMIT"); !c)
    return std::unexpected(errors::store::Backend{
        store::pg_commit_statement_text(agg ? "commit aggregation tx" : "commit fountain tx", c.error(), conn.get())});
  return {};
}

StoreResult<std::vector<FountainSymbolV1>> read_symbols(store::PostgresBackend& db, std::string_view content_id) {
  PgParams p;
  p.text(content_id, pg_type::text);
  return select<FountainSymbolV1>(db, kSymbols, p, "read content_symbols",
                                  [](const PgRow& row) -> StoreResult<FountainSymbolV1> {
    auto symbol_id = codec::pg_column_store<std::int64_t>(row, "symbol_id");
    if (!symbol_id) return std::unexpected(std::move(symbol_id.error()));
    auto priority = codec::pg_column_store<std::int64_t>(row, "retention_priority");
    if (!priority) return std::unexpected(std::move(priority.error()));
    auto bytes = codec::pg_column_store<crypto::Bytes>(row, "symbol_bytes");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto id = codec::pg_column_store<std::string>(row, "content_id");
    if (!id) return std::unexpected(std::move(id.error()));
    // Both numbers are read as 64-bit and checked before the casts below, which would otherwise
    // wrap: a symbol_id of 4294967296 would become 0, and so would a priority of 256.
    if (*symbol_id < 0 || *symbol_id > UINT32_MAX)
      return std::unexpected(errors::store::Backend{"symbol_id out of u32 range"});
    if (*priority < 0 || *priority > 255)
      return std::unexpected(errors::store::Backend{"retention_priority out of u8 range"});
    return FountainSymbolV1{std::move(*id), static_cast<std::uint32_t>(*symbol_id),
                            static_cast<std::uint8_t>(*priority), std::move(*bytes)};
  });
}

// Reads the whole manifest table, with no filter, limit or ORDER BY, so callers cannot rely on the
// row order. One envelope that does not parse makes the whole call fail.
StoreResult<std::vector<DecayCandidate>> list_decay_candidates(store::PostgresBackend& db) {
  return select<DecayCandidate>(db, kCandidates, PgParams(), "list_fountain_decay_candidates",
                                [](const PgRow& row) -> StoreResult<DecayCandidate> {
    auto id = codec::pg_column_store<std::string>(row, "content_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto kind = codec::pg_column_store<std::string>(row, "corpus_kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto envelope_text = codec::pg_column_store<std::string>(row, "envelope");
    if (!envelope_text) return std::unexpected(std::move(envelope_text.error()));
    auto at = codec::pg_column_store<codec::Instant>(row, "admitted_at");
    if (!at) return std::unexpected(std::move(at.error()));
    auto envelope = json::parse(*envelope_text);
    if (!envelope) return std::unexpected(errors::store::Backend{"decay candidate envelope: " + envelope.error().to_string()});
    return DecayCandidate{std::move(*id), std::move(*kind), std::move(*envelope), *at};
  });
}

StoreResult<std::optional<AggregationRecordV1>> read_aggregation_row(store::PostgresBackend& db, std::string_view id) {
  PgParams p;
  p.text(id, pg_type::text);
  auto rows = select<AggregationRecordV1>(db, kAggregation.c_str(), p, "read content_aggregation", aggregation_from_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A missing record is a normal result, not an error. At most one row can match, because the
  // insert's conflict target requires aggregate_content_id to be unique.
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

StoreResult<std::vector<AggregationRecordV1>> read_aggregation_level(store::PostgresBackend& db, std::int64_t level,
                                                                     std::int64_t limit) {
  PgParams p;
  // PostgreSQL rejects a negative LIMIT, so a limit of -1 is sent as 0 and gives an empty list
  // instead of an error.
  p.integer(level, pg_type::int8).integer(std::max<std::int64_t>(limit, 0), pg_type::int8);
  return select<AggregationRecordV1>(db, kAggregationLevel.c_str(), p, "list content_aggregation",
                                     aggregation_from_row);
}

}  // namespace rodad::fountain
