// Method rows of fountain content and aggregation: admission, the degraded read, the held
// listing, the evictions and the consent-decay sweep, aggregated tiers, their records, the descent
// of a fold's sources and the shedding of one stratum.
#include <fmt/format.h>

#include "codec/id_bound.h"
#include "common/time.h"
#include "engine/key_directory.h"
#include "errors/render.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "fountain/fountain.h"
#include "json/decode.h"
#include "json/writer.h"

// The fountain unit both admission rows take.
#define RODAD_FOUNTAIN_UNIT_SHAPE                                                                                   \
  "\n\nmanifest_json: a FountainManifestV1 object — required: content_id, corpus_kind, manifest_version, "          \
  "n_source, k_repair, symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, "       \
  "signature, signature_ml_dsa_65, pqc_key_id."                                                                    \
  "\nsymbols_json: a JSON array of FountainSymbolV1 objects — required: content_id, symbol_id, retention_priority, " \
  "symbol_bytes (a JSON array of byte values)."

namespace rodad::ffi {
namespace {

using errors::StoreError;
using FountainFailure = std::variant<ValueErrorText, RuntimeErrorText, StoreError>;
// The helpers and the bodies share one failure type, so a body can move a helper's error straight
// into its own result although the two value types differ.
template <class T>
using FountainCall = std::expected<T, FountainFailure>;

// For input the caller got wrong. The return type is std::unexpected and not a FountainCall,
// because it then converts to a FountainCall of whatever value type the calling function returns.
std::unexpected<FountainFailure> refused(std::string text) {
  return std::unexpected(FountainFailure(ValueErrorText{std::move(text)}));
}
// The counterpart of refused for errors of the fountain domain. The StoreError is kept whole
// inside the variant and not flattened to text, so its details survive until the error is turned
// into a Python exception.
std::unexpected<FountainFailure> failed(StoreError e) { return std::unexpected(FountainFailure(std::move(e))); }

// append_quoted writes onto an existing string; this wrapper hands back a fresh one, so that the
// quoted caller text can be used as an argument of fmt::format.
std::string debug_quoted(std::string_view text) {
  std::string out;
  errors::append_quoted(out, text);
  return out;
}

// Both admission bodies start here. The manifest is decoded first, then the lengths of its two ids
// are tested, then the symbols are decoded; the first failure ends the work, so with two bad
// arguments only the manifest is reported. This step does not compare the symbols with the
// manifest: a symbol naming another content_id still decodes, and that question is left to the put
// call.
FountainCall<std::pair<records::FountainManifestV1, std::vector<records::FountainSymbolV1>>> decode_unit(
    const std::string& manifest_json, const std::string& symbols_json) {
  auto manifest = federation::decode_json<records::FountainManifestV1>(manifest_json);
  if (!manifest) return refused("decode manifest_json: " + manifest.error().to_string());
  // The manifest's table is keyed by both texts; an aggregate's own id must be its manifest's.
  if (auto refusal = codec::id_length_refusal({{"content_id", manifest->content_id},
                                               {"corpus_kind", manifest->corpus_kind}}))
    return refused("decode manifest_json: " + *refusal);
  auto symbols = records::fountain_symbols_from_json(symbols_json);
  if (!symbols) return refused("decode symbols_json: " + symbols.error().to_string());
  // The explicit moves matter: both names are lvalues here, and without the moves the pair would
  // copy the manifest and the bytes of every symbol.
  return std::pair{std::move(*manifest), std::move(*symbols)};
}

// Turns a caller's tier word into the enum or a ValueError text. The what argument names the
// parameter in the message and extra is appended after the list of choices: called with
// "target_tier" and " or null (floor)", a bad word yields a message that starts "unknown
// target_tier" and ends "t5 or null (floor)".
FountainCall<fountain::FountainTier> tier_of(const std::string& text, std::string_view what,
                                             std::string_view extra = "") {
  auto tier = fountain::parse_fountain_tier(text);
  if (!tier) return refused(fmt::format("unknown {} {} — one of full|t2|t3|t4|t5{}", what, debug_quoted(text), extra));
  return *tier;
}

// Success carries no data, so the value type is std::monostate and the caller gets None. Decoding
// is finished before the put starts, so malformed JSON writes nothing.
FountainCall<std::monostate> put_fountain_content_body(const engine::Handle& h, std::string manifest_json,
                                                       std::string symbols_json) {
  auto unit = decode_unit(manifest_json, symbols_json);
  if (!unit) return std::unexpected(std::move(unit.error()));
  // The directory is fetched inside the call expression, so a temporary returned by directory_of
  // lives until the put has returned. Taking a reference to it beforehand could shorten that
  // lifetime.
  if (auto r = fountain::put_fountain_content(h.backend, *engine::directory_of(h), unit->first, unit->second); !r)
    return failed(std::move(r.error()));
  return std::monostate{};
}

// There are three outcomes to keep apart: a failed read is an error, a successful read without a
// manifest is None, and anything else is JSON text.
FountainCall<std::optional<std::string>> get_fountain_content_body(const engine::Handle& h, std::string content_id,
                                                                   std::string corpus_kind) {
  auto read = fountain::get_fountain_content(h.backend, *engine::directory_of(h), content_id, corpus_kind);
  if (!read) return failed(std::move(read.error()));
  // The outer test on read must come first, because dereferencing an expected that holds an error
  // is undefined behaviour. This one tests the optional inside it, and the double dereference
  // below unwraps both layers.
  if (!*read) return std::nullopt;
  return fountain::fountain_read_json(**read);
}

// This listing works from the key directory alone, while the single read above also needs the
// backend. A publisher_key_id is passed on as given, with no format check at this level.
FountainCall<std::string> list_held_fountain_content_body(const engine::Handle& h, std::string publisher_key_id) {
  auto held = fountain::list_held_fountain_content(*engine::directory_of(h), publisher_key_id);
  if (!held) return failed(std::move(held.error()));
  return fountain::write_held_fountain_content_json(*held);
}

// The tier word is parsed before the eviction is called, so a misspelt tier deletes nothing and
// comes back as a ValueError instead of falling back to some default tier.
FountainCall<std::uint64_t> evict_fountain_content_to_tier_body(const engine::Handle& h, std::string content_id,
                                                                std::string corpus_kind, std::string tier) {
  auto parsed = tier_of(tier, "fountain tier");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto n = fountain::evict_fountain_content_to_tier(*engine::directory_of(h), content_id, corpus_kind, *parsed);
  if (!n) return failed(std::move(n.error()));
  return *n;
}

// Takes no tier and decodes nothing, so the one failure this body can produce is a StoreError.
FountainCall<std::uint64_t> evict_fountain_content_hard_delete_body(const engine::Handle& h, std::string content_id,
                                                                    std::string corpus_kind) {
  auto n = fountain::evict_fountain_content_hard_delete(*engine::directory_of(h), content_id, corpus_kind);
  if (!n) return failed(std::move(n.error()));
  return *n;
}

FountainCall<std::uint64_t> sweep_consent_decay_once_body(const engine::Handle& h) {
  // The clock is read once and handed in, so the pass has one given instant to measure ages
  // against, and the caller cannot choose another.
  auto n = fountain::sweep_consent_decay_once(h.backend, *engine::directory_of(h), time::now());
  if (!n) return failed(std::move(n.error()));
  return *n;
}

// Three JSON arguments have to decode before the put is called: manifest, symbols, then metadata.
// A fault in agg_json is therefore reported only when the other two are sound. The aggregation
// time is the caller's value in Unix milliseconds, unlike the sweep above, which takes the present
// time itself.
FountainCall<std::monostate> put_aggregated_tier_body(const engine::Handle& h, std::string manifest_json,
                                                      std::string symbols_json, std::string agg_json,
                                                      std::int64_t aggregated_at_unix_ms) {
  auto unit = decode_unit(manifest_json, symbols_json);
  if (!unit) return std::unexpected(std::move(unit.error()));
  auto meta = fountain::aggregation_meta_from_json(agg_json);
  if (!meta) return refused("decode agg_json: " + meta.error().to_string());
  // The unit and the metadata go down in one call, so agreement between them is settled there and
  // not by this body.
  if (auto r = fountain::put_aggregated_tier(h.backend, *engine::directory_of(h), unit->first, unit->second, *meta,
                                             aggregated_at_unix_ms);
      !r)
    return failed(std::move(r.error()));
  return std::monostate{};
}

// Reads through the backend alone, without the key directory. An id with no record gives None and
// not an error.
FountainCall<std::optional<std::string>> get_aggregation_body(const engine::Handle& h,
                                                              std::string aggregate_content_id) {
  auto record = fountain::read_aggregation(h.backend, aggregate_content_id);
  if (!record) return failed(std::move(record.error()));
  if (!*record) return std::nullopt;
  // The record function appends to a writer and returns no text of its own. That lets the same
  // function serve this single record and the array in the level listing below, which keeps the
  // two shapes alike.
  json::Writer w;
  fountain::write_aggregation_record_json(w, **record);
  return w.take();
}

// Both numbers are handed on unaltered, so a negative or very large level or limit is answered by
// the read call and not here.
FountainCall<std::string> list_aggregations_at_level_body(const engine::Handle& h, std::int64_t level,
                                                          std::int64_t limit) {
  auto records = fountain::read_aggregations_at_level(h.backend, level, limit);
  if (!records) return failed(std::move(records.error()));
  json::Writer w;
  // The array is opened and closed outside the loop, so a level without records gives an empty
  // array and not None. The loop writes no separators itself; they are the writer's concern.
  w.begin_array();
  for (const auto& r : *records) fountain::write_aggregation_record_json(w, r);
  w.end_array();
  return w.take();
}

// Turns text such as [["c1","k1"],["c2","k2"]] into two SourceRef values, c1 with k1 and c2 with
// k2, in the order given. No lower bound is set on the number of pairs and duplicates are not
// looked for.
FountainCall<std::vector<fountain::SourceRef>> decode_sources(const std::string& text) {
  auto v = federation::parse_record_text(text);
  if (!v) return refused("decode sources_json: " + v.error().to_string());
  // The reader for one element, which the outer read_list applies to the items of the array. Its
  // return type is written out because its branches return different types, from which a lambda
  // cannot deduce one.
  const auto pair = [](const json::Value& item, json::Origin origin) -> std::expected<fountain::SourceRef, json::DecodeError> {
    auto texts = json::read_list(item, origin, json::read_string);
    if (!texts) return std::unexpected(texts.error());
    // Exactly two texts are required: ["c1"] has size 1 and ["c1","k1","x"] has size 3, and both
    // are refused with the position of the item. The test also guards the indexing below, which
    // would read past the end of a shorter list.
    if (texts->size() != 2)
      return std::unexpected(json::invalid_length(texts->size(), "a content id and a corpus kind",
                                                  json::type_error_position(item, origin)));
    // The meaning comes from position alone: the content id is first and the corpus kind second.
    // Swapped texts still decode, since both are strings.
    return fountain::SourceRef{std::move((*texts)[0]), std::move((*texts)[1])};
  };
  auto list = json::read_list(*v, json::Origin::text, pair);
  if (!list) return refused("decode sources_json: " + list.error().to_string());
  return std::move(*list);
}

// This call can delete rows, so the sources, the consent and the tier are all parsed before the
// domain is reached; a mistake in one of them leaves the held symbols untouched.
FountainCall<std::uint64_t> descend_aggregated_sources_body(const engine::Handle& h, std::string aggregate_content_id,
                                                            std::string sources_json, std::string consent,
                                                            bool under_capacity_pressure,
                                                            std::optional<std::string> target_tier) {
  auto sources = decode_sources(sources_json);
  if (!sources) return std::unexpected(std::move(sources.error()));
  // "unknown" is itself an accepted consent and differs from a word that does not parse: "unknown"
  // goes on to the domain, while "revoked" is refused.
  auto parsed_consent = fountain::parse_consent(consent);
  if (!parsed_consent)
    return refused(fmt::format("unknown consent {} — one of active|withdrawn|unknown", debug_quoted(consent)));
  // Python's None leaves this empty, which the domain receives as a request for the floor. A tier
  // that is given is parsed even when under_capacity_pressure is false, so a misspelt one is
  // refused even in a call that would not use it.
  std::optional<fountain::FountainTier> tier;
  if (target_tier) {
    auto parsed = tier_of(*target_tier, "target_tier", " or null (floor)");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    tier = *parsed;
  }
  auto n = fountain::descend_aggregated_sources(h.backend, *engine::directory_of(h), aggregate_content_id, *sources,
                                                *parsed_consent, under_capacity_pressure, tier);
  if (!n) return failed(std::move(n.error()));
  return *n;
}

// Here tier is a number, the level the composite sits at, and not one of the words full to t5, so
// tier_of has no part in it. A result of 0 is an ordinary answer and not a failure.
FountainCall<std::uint64_t> evict_aggregated_tier_body(const engine::Handle& h, std::string aggregate_content_id,
                                                       std::uint32_t tier) {
  auto n = fountain::evict_aggregated_tier(h.backend, *engine::directory_of(h), aggregate_content_id, tier);
  if (!n) return failed(std::move(n.error()));
  return *n;
}

}  // namespace

// The parameter text of each row must follow its body's parameters after the handle. The default
// target_tier=None belongs with the std::optional parameter of its body; making that parameter a
// plain string would break the default. RODAD_FOUNTAIN_UNIT_SHAPE is a string literal joined to
// its neighbours, so no comma may stand before it.
std::vector<PyMethodDef> engine_fountain_methods() {
  return {
      RODAD_METHOD(Engine, put_fountain_content, "$self, manifest_json, symbols_json",
                   "Admit fountain-coded content: a hybrid-signed manifest, whose envelope keys must be the "
                   "registered keys of its pqc_key_id, and any subset of its symbols, each bound to its signed "
                   "SHA-256. A content id keeps one manifest's symbols. Returns None."
                   RODAD_FOUNTAIN_UNIT_SHAPE,
                   put_fountain_content_body, checked),
      RODAD_METHOD(Engine, get_fountain_content, "$self, content_id, corpus_kind",
                   "The stored manifest and held symbols as JSON with the state full, partial or envelope_only; "
                   "every symbol is re-checked against its signed hash. None without a manifest.",
                   get_fountain_content_body, checked),
      RODAD_METHOD(Engine, list_held_fountain_content, "$self, publisher_key_id",
                   "The publisher's content as a JSON array: counts, held symbols, bytes and recoverability, "
                   "newest admission first.",
                   list_held_fountain_content_body, checked),
      RODAD_METHOD(Engine, evict_fountain_content_to_tier, "$self, content_id, corpus_kind, tier",
                   "Keep only the symbols the tier (full, t2, t3, t4, t5) allows, highest retention_priority "
                   "first out; returns the rows deleted. The manifest stays.",
                   evict_fountain_content_to_tier_body, checked),
      RODAD_METHOD(Engine, evict_fountain_content_hard_delete, "$self, content_id, corpus_kind",
                   "Delete every symbol of the content; returns the rows deleted. The manifest stays.",
                   evict_fountain_content_hard_delete_body, checked),
      RODAD_METHOD(Engine, sweep_consent_decay_once, "$self",
                   "One consent-decay pass now: content whose envelope carries a decay schedule is evicted to "
                   "the tier its age has reached. Returns the rows deleted.",
                   sweep_consent_decay_once_body, checked),
      RODAD_METHOD(Engine, put_aggregated_tier, "$self, manifest_json, symbols_json, agg_json, aggregated_at_unix_ms",
                   "Admit a composite with its signed aggregation metadata: the composite, the record and the "
                   "signed inputs must name one content id, filed under \"aggregate:\" and the source kind. "
                   "Returns None."
                   RODAD_FOUNTAIN_UNIT_SHAPE
                   "\nagg_json: an AggregationMetaV1 object — required: aggregate_content_id, source_corpus_kind, "
                   "aggregation_level, fan_in, member_commitment, aggregation_meta (base64), verification (an "
                   "AggregationMetaVerifyInputsV1: version, content_id, corpus_kind, tier, aggregation_algorithm_id, "
                   "source_count, n_eff?, member_commitment_hex, noise_floor_descriptor, sig_ed25519_b64, "
                   "sig_ml_dsa_65_b64).",
                   put_aggregated_tier_body, checked),
      RODAD_METHOD(Engine, get_aggregation, "$self, aggregate_content_id",
                   "The aggregation record of a composite as JSON, or None.", get_aggregation_body, checked),
      RODAD_METHOD(Engine, list_aggregations_at_level, "$self, level, limit",
                   "The aggregation records of one level as a JSON array, oldest first, at most limit.",
                   list_aggregations_at_level_body, checked),
      RODAD_METHOD(Engine, descend_aggregated_sources,
                   "$self, aggregate_content_id, sources_json, consent, under_capacity_pressure, target_tier=None",
                   "Prove the sources are the composite's committed set, then keep, evict to target_tier "
                   "(under capacity pressure) or hard-delete (consent withdrawn) their symbols. Returns the rows "
                   "deleted."
                   "\n\nsources_json: a JSON array of [content_id, corpus_kind] pairs, each two texts.",
                   descend_aggregated_sources_body, checked),
      RODAD_METHOD(Engine, evict_aggregated_tier, "$self, aggregate_content_id, tier",
                   "Delete the symbols of a composite that sits at level `tier`; returns the rows deleted, 0 "
                   "for an unknown composite or another level.",
                   evict_aggregated_tier_body, checked),
  };
}

}  // namespace rodad::ffi
