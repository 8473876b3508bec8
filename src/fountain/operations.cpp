// The operations of fountain content and aggregation, once for both back-ends: every check runs
// before the store is touched, then one write or the directory's evictions.
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/admission/key_standing.h"
#include "fountain/store.h"
#include "json/writer.h"

namespace rodad::fountain {
namespace {

// The largest count a signed 64-bit column can hold, 9223372036854775807. One more would read back
// as a negative number, which aggregation_record_from_columns treats as a row the writer cannot
// have produced.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(INT64_MAX);

// Runs one generic callable against whichever engine is configured. The callable is compiled for
// both engine types, so each operation it names needs an overload for both, and both must return
// the same type. The pointer matching db.kind must be set before the call.
template <class F>
auto on_backend(const store::BackendDispatch& db, F&& f) {
  if (db.kind == store::BackendKind::postgres) return f(*db.postgres);
  return f(*db.sqlite);
}

// The directory reports its store failures as "backend: {label}: {driver}"; the store error adds
// its own "backend: ".
StoreError from_directory(const errors::FederationError& e) {
  if (const auto* b = e.get_if<errors::federation::Backend>()) {
    std::string_view detail = b->detail;
    // Drops exactly the nine characters of the prefix, so "backend: open: disk full" is carried on
    // as "open: disk full" and the word does not appear twice in the final message.
    if (detail.starts_with("backend: ")) detail.remove_prefix(9);
    return errors::store::Backend{std::string(detail)};
  }
  // A failure of another kind has no detail field to unwrap, so its whole message becomes the
  // detail.
  return errors::store::Backend{e.message()};
}

StoreError admission(FountainAdmitError e) { return errors::store::FountainAdmission{std::move(e)}; }
StoreError aggregation(AggregationMetaError e) { return errors::store::AggregationMeta{std::move(e)}; }

// Compares decoded bytes rather than base64 text. An absent registered key or text that fails to
// decode on either side counts as a mismatch, so two undecodable values never pass as equal.
bool same_key(std::string_view given_b64, const std::optional<std::string>& registered_b64) {
  if (!registered_b64) return false;
  auto given = crypto::base64_decode(given_b64);
  auto registered = crypto::base64_decode(*registered_b64);
  return given && registered && *given == *registered;
}

// The manifest files content under `pqc_key_id`: the keys that signed it must be the ones the
// directory holds for that id, and that key must be in force.
StoreResult<void> check_publisher(federation::FederationDirectory& dir, const FountainManifestV1& m) {
  // The lookup has two layers: the outer one is a store failure, the inner one is empty when the
  // id is not registered. Only the first is reported as a backend error; an unregistered id is
  // refused below as an admission failure.
  auto key = dir.lookup_public_key(m.pqc_key_id);
  if (!key) return std::unexpected(from_directory(key.error()));
  const json::Value* ed = m.envelope.find("pubkey_ed25519");
  const json::Value* ml = m.envelope.find("pubkey_ml_dsa_65");
  // The tests for a found key and for both envelope members come first because the comparisons
  // after them dereference all three. Both halves of the hybrid pair must match; one matching key
  // is not enough.
  if (!*key || !ed || !ml || !same_key(ed->as_string(), (*key)->pubkey_ed25519_base64) ||
      !same_key(ml->as_string(), (*key)->pubkey_ml_dsa_65_base64))
    return std::unexpected(admission(errors::fountain_admit::HybridVerify{
        "manifest envelope keys are not the registered keys of pqc_key_id"}));
  // A manifest counts as its registered publisher's, whatever id a relay names beside it.
  auto own = federation::admission::holders_own_id(dir, **key);
  // An empty inner result lets the manifest through. A filled one names the id whose keys these
  // really are, and the manifest is refused with that id in the message so the sender can see
  // where it belongs.
  if (!own) return std::unexpected(from_directory(own.error()));
  if (*own)
    return std::unexpected(admission(errors::fountain_admit::HybridVerify{
        fmt::format("pqc_key_id {} holds the keys of {} on {}'s word alone; the manifest is {}'s", m.pqc_key_id,
                    **own, (*key)->scrub_key_id, **own)}));
  // A revoked or expired publisher files nothing.
  auto out = federation::admission::out_of_force(dir, **key, time::now());
  // Standing is judged at the current time, so a manifest accepted earlier can be refused when it
  // is sent again after its key has lapsed.
  if (!out) return std::unexpected(from_directory(out.error()));
  if (*out)
    return std::unexpected(admission(errors::fountain_admit::HybridVerify{
        fmt::format("publisher key {} is out of force: {}", m.pqc_key_id, (*out)->reason())}));
  return {};
}

// Everything a write needs, checked and prepared before the store is touched.
StoreResult<ContentWrite> prepare_write(federation::FederationDirectory& dir, const FountainManifestV1& m,
                                        const std::vector<FountainSymbolV1>& symbols,
                                        const AggregationMetaV1* meta) {
  // This proves only that the keys inside the envelope signed the manifest and that each symbol
  // fits its hash. Whether those keys belong to the named publisher is settled further down by
  // check_publisher, so neither check can stand in for the other.
  if (auto ok = verify_fountain_admission(m, symbols); !ok) return std::unexpected(admission(std::move(ok.error())));
  // Plain content passes null here and skips the provenance checks. An aggregate must pass both:
  // the first verifies the signed inputs, the second ties them to this manifest's content.
  if (meta) {
    if (auto ok = verify_aggregation_meta(*meta, m); !ok) return std::unexpected(aggregation(std::move(ok.error())));
    if (auto ok = check_aggregate_binding(*meta, m); !ok) return std::unexpected(aggregation(std::move(ok.error())));
  }
  if (auto ok = check_publisher(dir, m); !ok) return std::unexpected(std::move(ok.error()));
  // The manifest's length and the aggregate's counts are unsigned 64-bit values, so they are
  // bounded before they reach the store. A value of exactly 9223372036854775807 still passes.
  if (m.original_content_length > kI64Max)
    return std::unexpected(errors::store::Backend{"original_content_length exceeds i64"});
  if (meta && meta->aggregation_level > kI64Max)
    return std::unexpected(errors::store::Backend{"aggregation_level exceeds i64"});
  if (meta && meta->fan_in > kI64Max) return std::unexpected(errors::store::Backend{"fan_in exceeds i64"});
  ContentWrite w;
  // The prepared write borrows the manifest and the symbols instead of copying them. Both must
  // outlive it, which holds here because the callers finish the write before they return.
  w.manifest = &m;
  w.symbols = &symbols;
  json::Writer hashes;
  hashes.begin_array();
  // The order of the hashes must be kept: a symbol's id is its index into this list, so reordering
  // would bind symbols to the wrong hashes.
  for (const auto& h : m.symbol_hashes) hashes.string(h);
  hashes.end_array();
  w.symbol_hashes_json = hashes.take();
  json::Writer envelope;
  envelope.value(m.envelope);
  w.envelope_json = envelope.take();
  // The admission time is taken from the local clock while the write is prepared; it is not
  // something the manifest claims.
  w.admitted_at = time::format_rfc3339(time::now(), time::Suffix::plus_zero, time::Fraction::grouped);
  return w;
}

}  // namespace

// Decides whether a write may join content already stored under the same id. Sending the same
// manifest again with further symbols passes. A different kind, key or hash list is a conflict,
// while a symbol that does not fit the stored hashes is an integrity failure.
std::expected<void, StoreError> check_against_stored(const StoredKind& stored, const ContentWrite& write) {
  const FountainManifestV1& m = *write.manifest;
  // Content ids are the sender's choice and the first manifest keeps its id: another unit under it
  // is not damage to either, and its sender needs to know whose id it is to choose another.
  if (stored.corpus_kind != m.corpus_kind || stored.pqc_key_id != m.pqc_key_id ||
      stored.symbol_hashes != m.symbol_hashes)
    return std::unexpected(errors::store::FountainConflict{
        fmt::format("content_id {} is held by the manifest of key {} under corpus kind {}; choose another content_id",
                    m.content_id, stored.pqc_key_id, stored.corpus_kind)});
  // The range test must come before the indexing. With three stored hashes the valid ids are 0 to
  // 2, so a symbol with id 3 is refused without reading past the end of the list.
  for (const auto& s : *write.symbols)
    if (s.symbol_id >= stored.symbol_hashes.size() || stored.symbol_hashes[s.symbol_id] != sha256_hex(s.symbol_bytes))
      return std::unexpected(errors::store::FountainIntegrity{
          fmt::format("symbol {} does not match the stored manifest of {}", s.symbol_id, m.content_id)});
  return {};
}

StoreResult<void> put_fountain_content(const store::BackendDispatch& db, federation::FederationDirectory& dir,
                                       const FountainManifestV1& manifest,
                                       const std::vector<FountainSymbolV1>& symbols) {
  auto w = prepare_write(dir, manifest, symbols, nullptr);
  if (!w) return std::unexpected(std::move(w.error()));
  return on_backend(db, [&](auto& b) { return write_content(b, *w); });
}

StoreResult<void> put_aggregated_tier(const store::BackendDispatch& db, federation::FederationDirectory& dir,
                                      const FountainManifestV1& manifest, const std::vector<FountainSymbolV1>& symbols,
                                      const AggregationMetaV1& meta, std::int64_t aggregated_at_unix_ms) {
  // Passing the provenance turns on the aggregate checks, so a record that does not match its
  // composite fails before anything is written.
  auto w = prepare_write(dir, manifest, symbols, &meta);
  if (!w) return std::unexpected(std::move(w.error()));
  // The initializers are positional and must follow the field order of AggregationRecordV1. The
  // level and the fan-in are both unsigned 64-bit, so swapping them would still compile.
  const AggregationRecordV1 record{meta.aggregate_content_id, meta.source_corpus_kind, meta.aggregation_level,
                                   meta.fan_in,               meta.member_commitment,  meta.aggregation_meta,
                                   aggregated_at_unix_ms};
  // The write keeps only a pointer to this local record, so the record has to stay in scope until
  // write_content returns.
  w->aggregation = &record;
  return on_backend(db, [&](auto& b) { return write_content(b, *w); });
}

StoreResult<std::optional<FountainRead>> get_fountain_content(const store::BackendDispatch& db,
                                                              federation::FederationDirectory& dir,
                                                              std::string_view content_id,
                                                              std::string_view corpus_kind) {
  auto manifest = dir.read_content_manifest(content_id, corpus_kind);
  if (!manifest) return std::unexpected(from_directory(manifest.error()));
  // Unknown content is an empty result, not an error. The symbols are looked up by content id
  // alone, so this manifest lookup is what holds the caller to the right corpus kind.
  if (!*manifest) return std::nullopt;
  auto symbols = on_backend(db, [&](auto& b) { return read_symbols(b, content_id); });
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  // Stored symbols are hashed again on every read, so a damaged one surfaces as an error instead
  // of reaching the caller. The manifest and symbols are moved in and come back inside the result.
  auto read = classify_fountain_read(std::move(**manifest), std::move(*symbols));
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*read);
}

StoreResult<std::vector<FountainHeldMeta>> list_held_fountain_content(federation::FederationDirectory& dir,
                                                                      std::string_view publisher_key_id) {
  auto held = dir.list_held_fountain_content(publisher_key_id);
  if (!held) return std::unexpected(from_directory(held.error()));
  return std::move(*held);
}

StoreResult<std::uint64_t> evict_fountain_content_to_tier(federation::FederationDirectory& dir,
                                                          std::string_view content_id, std::string_view corpus_kind,
                                                          FountainTier tier) {
  auto n = dir.evict_fountain_content_to_tier(content_id, corpus_kind, tier);
  if (!n) return std::unexpected(from_directory(n.error()));
  return *n;
}

StoreResult<std::uint64_t> evict_fountain_content_hard_delete(federation::FederationDirectory& dir,
                                                              std::string_view content_id,
                                                              std::string_view corpus_kind) {
  auto n = dir.evict_fountain_content_hard_delete(content_id, corpus_kind);
  if (!n) return std::unexpected(from_directory(n.error()));
  return *n;
}

StoreResult<std::uint64_t> sweep_consent_decay_once(const store::BackendDispatch& db,
                                                    federation::FederationDirectory& dir, codec::Instant now) {
  auto candidates = on_backend(db, [](auto& b) { return list_decay_candidates(b); });
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  std::uint64_t total = 0;
  for (const auto& c : *candidates) {
    // The cast drops fractions of a second, so 59.9 seconds counts as 59. If `now` lies before the
    // admission time the age is negative and is passed on as it is.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.admitted_at).count();
    const auto tier = consent_decay_tier(c.envelope, age);
    // Content without a decay schedule is left untouched and adds nothing to the total.
    if (!tier) continue;
    auto n = evict_fountain_content_to_tier(dir, c.content_id, c.corpus_kind, *tier);
    // The first failure ends the pass. Evictions already made stay in place, and their count is
    // not returned.
    if (!n) return std::unexpected(std::move(n.error()));
    total += *n;
  }
  return total;
}

StoreResult<std::optional<AggregationRecordV1>> read_aggregation(const store::BackendDispatch& db,
                                                                 std::string_view aggregate_content_id) {
  return on_backend(db, [&](auto& b) { return read_aggregation_row(b, aggregate_content_id); });
}

StoreResult<std::vector<AggregationRecordV1>> read_aggregations_at_level(const store::BackendDispatch& db,
                                                                         std::int64_t level, std::int64_t limit) {
  return on_backend(db, [&](auto& b) { return read_aggregation_level(b, level, limit); });
}

StoreResult<std::uint64_t> descend_aggregated_sources(const store::BackendDispatch& db,
                                                      federation::FederationDirectory& dir,
                                                      std::string_view aggregate_content_id,
                                                      const std::vector<SourceRef>& sources, Consent consent,
                                                      bool under_capacity_pressure,
                                                      std::optional<FountainTier> target_tier) {
  auto record = read_aggregation(db, aggregate_content_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // Without a record there is no commitment to hold the source list against, so this is an error,
  // whereas evict_aggregated_tier answers 0 in the same case.
  if (!*record)
    return std::unexpected(
        errors::store::Backend{fmt::format("descend: no aggregation record for {}", aggregate_content_id)});
  std::vector<std::string> ids;
  ids.reserve(sources.size());
  // Duplicates are kept because the commitment counts them: a fold of a, b, b is matched by those
  // three ids in any order, but not by a, b.
  for (const auto& [id, kind] : sources) ids.push_back(id);
  auto stored = decode_member_commitment_hex((*record)->member_commitment);
  if (!stored) return std::unexpected(aggregation(std::move(stored.error())));
  // The list must be the complete set of folded sources; a subset gives another root and is
  // refused. This runs before the action is chosen, so a wrong list fails even when nothing would
  // be evicted.
  if (compute_member_commitment(ids) != *stored)
    return std::unexpected(aggregation(errors::aggregation_meta::MemberCommitment{}));

  enum class Action { keep, tier, hard_delete } action = Action::keep;
  // Withdrawn consent outranks everything else and deletes the sources even without capacity
  // pressure. Active and unknown consent are treated alike: sources step down only under pressure
  // and with a target below full, so pressure with a target of t3 evicts to t3, while a missing
  // target or full keeps them.
  if (consent == Consent::withdrawn) action = Action::hard_delete;
  else if (under_capacity_pressure && target_tier && *target_tier != FountainTier::full) action = Action::tier;
  if (action == Action::keep) return 0;

  std::unordered_map<std::string, std::string> kind_of;
  for (const auto& [id, kind] : sources) kind_of[id] = kind;
  // Sorting makes the evictions run in id order however the caller listed the sources. It must
  // come after the commitment check only in the sense that both use the same ids; the root itself
  // does not depend on order.
  std::sort(ids.begin(), ids.end());
  std::uint64_t total = 0;
  for (const auto& id : ids) {
    const std::string& kind = kind_of[id];
    // The target tier can be dereferenced here because the tier action is chosen only when a
    // target is present.
    auto n = action == Action::hard_delete ? evict_fountain_content_hard_delete(dir, id, kind)
                                           : evict_fountain_content_to_tier(dir, id, kind, *target_tier);
    // A failure partway leaves the earlier sources evicted, and the caller receives the error
    // without the partial count.
    if (!n) return std::unexpected(std::move(n.error()));
    total += *n;
  }
  return total;
}

StoreResult<std::uint64_t> evict_aggregated_tier(const store::BackendDispatch& db,
                                                 federation::FederationDirectory& dir,
                                                 std::string_view aggregate_content_id, std::uint32_t level) {
  auto record = read_aggregation(db, aggregate_content_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // The level must match the record, so asking for level 2 of an aggregate recorded at level 3
  // removes nothing and returns 0, as does an unknown id.
  if (!*record || (*record)->aggregation_level != level) return 0;
  // The corpus kind is rebuilt in the form check_aggregate_binding required at admission, so a
  // fold of kind "notes" is found under "aggregate:notes". Only the composite is named here; its
  // sources are left to descend_aggregated_sources.
  return evict_fountain_content_hard_delete(dir, aggregate_content_id, "aggregate:" + (*record)->source_corpus_kind);
}

}  // namespace rodad::fountain
