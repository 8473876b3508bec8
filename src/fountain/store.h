// The statements of fountain content and aggregation, one set per dialect (sqlite.cpp,
// postgres.cpp); operations.cpp chooses the set by the engine's back-end. The manifest read,
// the held listing and the evictions are the federation directory's.
//
// Thread-safety: as fountain.h.
#pragma once

#include "fountain/fountain.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::fountain {

// A verified unit ready to be written: the manifest's JSON columns as text, and with an
// aggregated tier its provenance row.
struct ContentWrite {
  const FountainManifestV1* manifest = nullptr;
  const std::vector<FountainSymbolV1>* symbols = nullptr;
  std::string symbol_hashes_json, envelope_json;
  std::string admitted_at;  // SQLite only; PostgreSQL takes the column default
  const AggregationRecordV1* aggregation = nullptr;
};

// The stored manifest of a content id, whichever its kind: what a write must agree with.
struct StoredKind {
  std::string corpus_kind;
  std::vector<std::string> symbol_hashes;
  std::string pqc_key_id;
};
// Refuses, as a conflict naming the key whose manifest holds the id, a write whose content id is
// held under another kind, by another key or with other symbol hashes; and a symbol that does not
// match the stored manifest's signed hashes.
std::expected<void, StoreError> check_against_stored(const StoredKind& stored, const ContentWrite& write);

struct DecayCandidate {
  std::string content_id, corpus_kind;
  json::Value envelope;
  codec::Instant admitted_at{};
};

StoreResult<void> write_content(store::SqliteBackend& db, const ContentWrite& write);
StoreResult<void> write_content(store::PostgresBackend& db, const ContentWrite& write);
StoreResult<std::vector<FountainSymbolV1>> read_symbols(store::SqliteBackend& db, std::string_view content_id);
StoreResult<std::vector<FountainSymbolV1>> read_symbols(store::PostgresBackend& db, std::string_view content_id);
StoreResult<std::vector<DecayCandidate>> list_decay_candidates(store::SqliteBackend& db);
StoreResult<std::vector<DecayCandidate>> list_decay_candidates(store::PostgresBackend& db);
StoreResult<std::optional<AggregationRecordV1>> read_aggregation_row(store::SqliteBackend& db, std::string_view id);
StoreResult<std::optional<AggregationRecordV1>> read_aggregation_row(store::PostgresBackend& db, std::string_view id);
StoreResult<std::vector<AggregationRecordV1>> read_aggregation_level(store::SqliteBackend& db, std::int64_t level,
                                                                     std::int64_t limit);
StoreResult<std::vector<AggregationRecordV1>> read_aggregation_level(store::PostgresBackend& db, std::int64_t level,
                                                                     std::int64_t limit);

inline constexpr std::string_view AGGREGATION_COLUMNS =
    "aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, aggregation_meta, "
    "aggregated_at_unix_ms";

}  // namespace rodad::fountain
