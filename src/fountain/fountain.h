// Fountain-coded content and the aggregation pyramid: admission of a signed manifest with any
// subset of its symbols, the degraded read, the held listing, eviction down the tier ladder, the
// consent-decay sweep, aggregated tiers with their provenance records, the descent of a fold's
// sources and the shedding of one stratum.
//
// Content is filed under its publisher's key id, so the keys a manifest carries must be the keys
// the federation directory holds for that id: otherwise anyone could file content under any
// publisher. A content id keeps its first manifest and that manifest's symbols: a manifest of another
// kind, key or set of symbol hashes under a taken id is refused as a conflict that names the key
// holding it, so a second manifest can neither replace nor extend the first one's symbols. An aggregate's record, its signed inputs and its composite manifest must
// name the same content, so the descent and the stratum eviction act only on bound provenance.
//
// Thread-safety: the checks are pure functions. Each operation is self-contained: on SQLite it
// holds the engine's connection lock for each statement or transaction, on PostgreSQL it takes one
// pooled client per statement or transaction. Nothing holds a lock across a sweep or a descent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.h"
#include "errors/store_error.h"
#include "federation/directory/directory.h"
#include "records/fountain_json.h"
#include "store/backend.h"

namespace rodad::fountain {

using errors::AggregationMetaError;
using errors::FountainAdmitError;
using errors::StoreError;
using federation::FountainHeldMeta;
using federation::FountainTier;
using records::FountainManifestV1;
using records::FountainSymbolV1;
template <class T>
using StoreResult = std::expected<T, StoreError>;

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(crypto::ByteView data);

// The signed bytes of a manifest: its ten signed members as sorted-key canonical JSON.
std::string fountain_manifest_preimage(const FountainManifestV1& m);

// The self-contained admission check: envelope keys, version, the hybrid signature over the
// preimage, the hash count, and each symbol bound to its signed hash.
std::expected<void, FountainAdmitError> verify_fountain_admission(const FountainManifestV1& m,
                                                                  const std::vector<FountainSymbolV1>& symbols);

// The tier named by its exact word (full, t2, t3, t4, t5).
std::optional<FountainTier> parse_fountain_tier(std::string_view text);

// How complete stored content is against its thresholds.
struct FountainRead {
  enum class State : std::uint8_t { full, partial, envelope_only };
  State state = State::envelope_only;
  FountainManifestV1 manifest;
  std::vector<FountainSymbolV1> symbols;  // ascending symbol_id; empty for envelope_only
  std::uint32_t present = 0;
};
// Every symbol re-checked against the stored manifest's signed hashes, then the state.
StoreResult<FountainRead> classify_fountain_read(FountainManifestV1 manifest, std::vector<FountainSymbolV1> symbols);
// Compact JSON with the keys of every object in byte order.
std::string fountain_read_json(const FountainRead& read);

std::string write_held_fountain_content_json(const std::vector<FountainHeldMeta>& held);

// The tier a unit's envelope schedule has reached after `age_seconds`; none without a schedule.
std::optional<FountainTier> consent_decay_tier(const json::Value& envelope, std::int64_t age_seconds);

// --- Aggregation ----------------------------------------------------------------------------

struct AggregationMetaV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  crypto::Bytes aggregation_meta;
  records::AggregationMetaVerifyInputsV1 verification;
};
federation::Decoded<AggregationMetaV1> aggregation_meta_from_json(std::string_view text);

struct AggregationMetaInputs {
  std::string content_id, corpus_kind, aggregation_algorithm_id, noise_floor_descriptor;
  std::array<std::uint8_t, 32> member_commitment{};
  std::uint32_t version = 0, tier = 0, source_count = 0, n_eff = 0;
};

std::expected<std::array<std::uint8_t, 32>, AggregationMetaError> decode_member_commitment_hex(std::string_view hex);
std::expected<AggregationMetaInputs, AggregationMetaError> aggregation_meta_inputs_from_wire(
    const records::AggregationMetaVerifyInputsV1& wire);
crypto::Bytes aggregation_meta_preimage(const AggregationMetaInputs& in);
std::expected<void, AggregationMetaError> verify_aggregation_meta(const AggregationMetaV1& meta,
                                                                  const FountainManifestV1& manifest);
// The record, the signed inputs and the composite must name one content: the same content id
// throughout, filed under "aggregate:" and the folded kind.
std::expected<void, AggregationMetaError> check_aggregate_binding(const AggregationMetaV1& meta,
                                                                  const FountainManifestV1& manifest);
// The Merkle root over the source content ids (order-free, duplicates counted).
std::array<std::uint8_t, 32> compute_member_commitment(const std::vector<std::string>& content_ids);

struct AggregationRecordV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  crypto::Bytes aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;
};
void write_aggregation_record_json(json::Writer& w, const AggregationRecordV1& r);
// A stored row's signed counts; a negative one cannot come from the writer.
StoreResult<AggregationRecordV1> aggregation_record_from_columns(AggregationRecordV1 r, std::int64_t level,
                                                                 std::int64_t fan_in);

enum class Consent : std::uint8_t { active, withdrawn, unknown };
std::optional<Consent> parse_consent(std::string_view text);

// --- Operations -------------------------------------------------------------------------------

StoreResult<void> put_fountain_content(const store::BackendDispatch& db, federation::FederationDirectory& dir,
                                       const FountainManifestV1& manifest,
                                       const std::vector<FountainSymbolV1>& symbols);
StoreResult<std::optional<FountainRead>> get_fountain_content(const store::BackendDispatch& db,
                                                              federation::FederationDirectory& dir,
                                                              std::string_view content_id,
                                                              std::string_view corpus_kind);
StoreResult<std::vector<FountainHeldMeta>> list_held_fountain_content(federation::FederationDirectory& dir,
                                                                      std::string_view publisher_key_id);
StoreResult<std::uint64_t> evict_fountain_content_to_tier(federation::FederationDirectory& dir,
                                                          std::string_view content_id, std::string_view corpus_kind,
                                                          FountainTier tier);
StoreResult<std::uint64_t> evict_fountain_content_hard_delete(federation::FederationDirectory& dir,
                                                              std::string_view content_id,
                                                              std::string_view corpus_kind);
// One pass against `now`; the rows deleted.
StoreResult<std::uint64_t> sweep_consent_decay_once(const store::BackendDispatch& db,
                                                    federation::FederationDirectory& dir, codec::Instant now);

StoreResult<void> put_aggregated_tier(const store::BackendDispatch& db, federation::FederationDirectory& dir,
                                      const FountainManifestV1& manifest, const std::vector<FountainSymbolV1>& symbols,
                                      const AggregationMetaV1& meta, std::int64_t aggregated_at_unix_ms);
StoreResult<std::optional<AggregationRecordV1>> read_aggregation(const store::BackendDispatch& db,
                                                                 std::string_view aggregate_content_id);
StoreResult<std::vector<AggregationRecordV1>> read_aggregations_at_level(const store::BackendDispatch& db,
                                                                         std::int64_t level, std::int64_t limit);
using SourceRef = std::pair<std::string, std::string>;  // content id, corpus kind
StoreResult<std::uint64_t> descend_aggregated_sources(const store::BackendDispatch& db,
                                                      federation::FederationDirectory& dir,
                                                      std::string_view aggregate_content_id,
                                                      const std::vector<SourceRef>& sources, Consent consent,
                                                      bool under_capacity_pressure,
                                                      std::optional<FountainTier> target_tier);
StoreResult<std::uint64_t> evict_aggregated_tier(const store::BackendDispatch& db,
                                                 federation::FederationDirectory& dir,
                                                 std::string_view aggregate_content_id, std::uint32_t level);

}  // namespace rodad::fountain
