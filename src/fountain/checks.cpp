// The pure parts of fountain content and aggregation: the admission checks, the read's
// classification, the tier and consent vocabularies, the decay schedule, the aggregation
// preimage, and the JSON forms of what the methods return.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "fountain/fountain.h"
#include "json/canonical.h"
#include "json/decode.h"
#include "json/writer.h"
#include "verify/hybrid.h"
#include "verify/wholeness_witness.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::fountain {

namespace fa = errors::fountain_admit;
namespace am = errors::aggregation_meta;

namespace {

// The one manifest version that admission accepts, and the value written into the signed preimage.
constexpr std::uint16_t kManifestVersion = 1;

// A top-level text member of an object envelope; none for any other shape.
std::optional<std::string_view> envelope_text(const json::Value& envelope, std::string_view key) {
  // A missing member and a member that is not a string give the same empty answer, so callers
  // cannot tell them apart.
  if (!envelope.is_object()) return std::nullopt;
  const json::Value* v = envelope.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  // This is a view into the envelope rather than a copy, so it may be used only while the envelope
  // lives.
  return std::string_view(v->as_string());
}

// Big-endian, whatever the machine's own byte order: 0x01020304 is appended as 01 02 03 04.
void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length in bytes goes first, so neighbouring texts cannot run together: "ab" then "c" gives
// other bytes than "a" then "bc".
void put_text(crypto::Bytes& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Folds only A to Z and ignores the locale, which is enough for comparing hex text.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Takes either letter case; -1 marks a character that is not a hex digit, so callers test the
// sign.
int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

json::DecodeError base64_refused(const crypto::Base64Error& e) { return json::DecodeError(e.to_string()); }

// Fails with the text reader's error when the member is not text, and with the base64 decoder's
// message when the text does not decode.
federation::Decoded<crypto::Bytes> read_base64(const json::Value& v, json::Origin origin) {
  auto text = federation::read_text(v, origin);
  if (!text) return std::unexpected(text.error());
  auto bytes = crypto::base64_decode(*text);
  if (!bytes) return std::unexpected(base64_refused(bytes.error()));
  return std::move(*bytes);
}

using AM = AggregationMetaV1;
// Drives decode_struct in aggregation_meta_from_json. `aggregation_meta` arrives as base64 text
// and is kept as raw bytes; write_aggregation_record_json encodes such bytes again on the way out.
constexpr json::Field<AM> AGGREGATION_META_FIELDS[] = {
    {"aggregate_content_id", true, json::field<&AM::aggregate_content_id, federation::read_text>},
    {"source_corpus_kind", true, json::field<&AM::source_corpus_kind, federation::read_text>},
    {"aggregation_level", true, json::field<&AM::aggregation_level, federation::read_u64>},
    {"fan_in", true, json::field<&AM::fan_in, federation::read_u64>},
    {"member_commitment", true, json::field<&AM::member_commitment, federation::read_text>},
    {"aggregation_meta", true, json::field<&AM::aggregation_meta, read_base64>},
    {"verification", true,
     json::field<&AM::verification, federation::decode<records::AggregationMetaVerifyInputsV1>>},
};

}  // namespace

std::string sha256_hex(crypto::ByteView data) { return crypto::hex_encode(crypto::sha256(data)); }

// Signer and verifier must build the same bytes, so the manifest is encoded, parsed back into a
// tree, edited there and written canonically. An empty string means that the encoded form did not
// parse back.
std::string fountain_manifest_preimage(const FountainManifestV1& m) {
  // The manifest's own JSON form without its signatures and key id, keys sorted at every depth.
  json::Writer w;
  federation::encode(w, m);
  auto tree = json::parse(w.str());
  std::string out;
  if (!tree) return out;
  // The signatures cannot be part of the text they sign.
  for (std::string_view unsigned_key : {"signature", "signature_ml_dsa_65", "pqc_key_id"}) tree->erase(unsigned_key);
  // Writes the constant rather than the manifest's own number; verify_fountain_admission has
  // refused any other version before it asks for the preimage.
  tree->set("manifest_version", json::Value::from_uint(kManifestVersion));
  json::write_canonical_json(out, *tree);
  return out;
}

// The signature is checked before the symbols, because the symbols are judged against the hash
// list the manifest carries. The symbols may be a subset of those the manifest names, and an empty
// list passes; what is given must belong to this content, be in range, appear once and match its
// hash. The first failure ends the check.
std::expected<void, FountainAdmitError> verify_fountain_admission(const FountainManifestV1& m,
                                                                  const std::vector<FountainSymbolV1>& symbols) {
  const auto ed_key = envelope_text(m.envelope, "pubkey_ed25519");
  if (!ed_key) return std::unexpected(fa::HybridVerify{"manifest envelope missing pubkey_ed25519"});
  // An absent ML-DSA key is not refused here; it is handed on as absent and the strict
  // verification decides.
  const auto ml_key = envelope_text(m.envelope, "pubkey_ml_dsa_65");
  if (m.manifest_version != kManifestVersion)
    return std::unexpected(fa::UnsupportedVersion{m.manifest_version, kManifestVersion});
  if (m.signature_ml_dsa_65.empty()) return std::unexpected(fa::HybridRequired{});
  const std::string preimage = fountain_manifest_preimage(m);
  auto verdict = verify::verify_hybrid_encoded(crypto::as_bytes(preimage), m.signature,
                                               std::string_view(m.signature_ml_dsa_65), *ed_key, ml_key,
                                               verify::StrictPolicy{}, std::nullopt);
  if (!verdict) return std::unexpected(fa::HybridVerify{std::string(verdict.error().code())});
  // A verdict without an error is not enough: any outcome other than the full hybrid one is
  // refused as well.
  if (verdict->kind != verify::HybridVerifyOutcome::Kind::HybridVerified)
    return std::unexpected(fa::HybridRequired{});
  // Widened before the addition so that the sum cannot wrap at 32 bits. With n_source 10 and
  // k_repair 4 the list must hold 14 hashes, for ids 0 to 13.
  const std::uint64_t total = std::uint64_t{m.n_source} + m.k_repair;
  if (m.symbol_hashes.size() != total) return std::unexpected(fa::SymbolHashesLen{m.symbol_hashes.size(), total});
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(symbols.size());
  for (const auto& s : symbols) {
    if (s.content_id != m.content_id) return std::unexpected(fa::SymbolContentId{s.content_id, m.content_id});
    // Must come before the hash lookup below, which indexes the list with this id.
    if (s.symbol_id >= m.symbol_hashes.size())
      return std::unexpected(fa::SymbolIdRange{s.symbol_id, m.symbol_hashes.size()});
    // insert reports false for an id it already holds, so the second copy is refused even when its
    // bytes are identical.
    if (!seen.insert(s.symbol_id).second) return std::unexpected(fa::DuplicateSymbolId{s.symbol_id});
    std::string computed = sha256_hex(s.symbol_bytes);
    // Compared as exact text, so a listed hash must use the same letter case that hex_encode
    // writes.
    if (computed != m.symbol_hashes[s.symbol_id])
      return std::unexpected(fa::SymbolHash{s.symbol_id, std::move(computed), m.symbol_hashes[s.symbol_id]});
  }
  return {};
}

// Matches whole words exactly, case included; "Full" gives none, and so does "t1", which is not in
// the table.
std::optional<FountainTier> parse_fountain_tier(std::string_view text) {
  static constexpr std::pair<std::string_view, FountainTier> kTiers[] = {
      {"full", FountainTier::full}, {"t2", FountainTier::t2}, {"t3", FountainTier::t3},
      {"t4", FountainTier::t4},     {"t5", FountainTier::t5}};
  for (const auto& [word, tier] : kTiers)
    if (word == text) return tier;
  return std::nullopt;
}

// "unknown" is a consent state of its own, while an empty result means the text is not in the
// vocabulary.
std::optional<Consent> parse_consent(std::string_view text) {
  if (text == "active") return Consent::active;
  if (text == "withdrawn") return Consent::withdrawn;
  if (text == "unknown") return Consent::unknown;
  return std::nullopt;
}

// Hashes each stored symbol again on the way out. One bad symbol fails the whole read instead of
// lowering the count. `present` is the length of the list, so the caller must pass each symbol
// once.
StoreResult<FountainRead> classify_fountain_read(FountainManifestV1 manifest, std::vector<FountainSymbolV1> symbols) {
  for (const auto& s : symbols) {
    if (s.symbol_id >= manifest.symbol_hashes.size())
      return std::unexpected(errors::store::FountainIntegrity{fmt::format(
          "symbol_id {} has no signed hash (symbol_hashes len {})", s.symbol_id, manifest.symbol_hashes.size())});
    const std::string computed = sha256_hex(s.symbol_bytes);
    if (computed != manifest.symbol_hashes[s.symbol_id])
      return std::unexpected(errors::store::FountainIntegrity{fmt::format(
          "stored symbol {} sha256 {} != signed hash {}", s.symbol_id, computed, manifest.symbol_hashes[s.symbol_id])});
  }
  FountainRead r;
  r.present = static_cast<std::uint32_t>(std::min<std::size_t>(symbols.size(), UINT32_MAX));
  // With n_source 10 and min_viable_symbols 6, ten or more symbols are full, six to nine partial,
  // and five or fewer envelope_only.
  if (r.present >= manifest.n_source) r.state = FountainRead::State::full;
  else if (r.present >= manifest.min_viable_symbols) r.state = FountainRead::State::partial;
  else r.state = FountainRead::State::envelope_only;
  // Below the minimum the symbols are dropped and the count is reported as 0, even if five were
  // stored.
  if (r.state == FountainRead::State::envelope_only) r.present = 0;
  else r.symbols = std::move(symbols);
  // Moved last, since the steps above still read the manifest's hashes and thresholds.
  r.manifest = std::move(manifest);
  return r;
}

std::string fountain_read_json(const FountainRead& read) {
  // Indexed by the numeric value of FountainRead::State, so the words must stay in the enum's
  // order.
  static constexpr std::string_view kStates[] = {"full", "partial", "envelope_only"};
  json::Writer w;
  w.begin_object();
  w.key("state").string(kStates[static_cast<int>(read.state)]);
  w.key("present").unsigned_integer(read.present);
  w.key("n_source").unsigned_integer(read.manifest.n_source);
  w.key("min_viable_symbols").unsigned_integer(read.manifest.min_viable_symbols);
  w.key("manifest");
  federation::encode(w, read.manifest);
  // An envelope_only read has no `symbols` member at all, rather than an empty list.
  if (read.state != FountainRead::State::envelope_only) {
    w.key("symbols").begin_array();
    for (const auto& s : read.symbols) federation::encode(w, s);
    w.end_array();
  }
  w.end_object();
  // Parsed back only to be written in canonical form; the result is empty if that parse fails.
  auto tree = json::parse(w.str());
  std::string out;
  if (tree) json::write_canonical_json(out, *tree);
  return out;
}

// Written straight from the rows in the member order below, without the canonical pass that
// fountain_read_json makes.
std::string write_held_fountain_content_json(const std::vector<FountainHeldMeta>& held) {
  json::Writer w;
  w.begin_array();
  for (const auto& h : held) {
    w.begin_object();
    w.key("content_id").string(h.content_id);
    w.key("corpus_kind").string(h.corpus_kind);
    w.key("pqc_key_id").string(h.pqc_key_id);
    w.key("original_content_length").unsigned_integer(h.original_content_length);
    w.key("n_source").unsigned_integer(h.n_source);
    w.key("k_repair").unsigned_integer(h.k_repair);
    w.key("min_viable_symbols").unsigned_integer(h.min_viable_symbols);
    w.key("symbol_size").unsigned_integer(h.symbol_size);
    w.key("held_symbols").unsigned_integer(h.held_symbols);
    w.key("content_bytes").unsigned_integer(h.content_bytes);
    // An absent scope leaves the member out instead of writing null.
    if (h.cohort_scope) w.key("cohort_scope").string(*h.cohort_scope);
    w.key("recoverable").boolean(h.recoverable);
    w.key("admitted_at").string(h.admitted_at);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// Picks the tier from the share of the decay window that has passed. None means that no decay
// applies: the envelope names no known schedule, or less than a quarter of the window is over.
std::optional<FountainTier> consent_decay_tier(const json::Value& envelope, std::int64_t age_seconds) {
  // In seconds, like the age: 14 days and 90 days.
  constexpr double kTemporary = 1'209'600.0, kLong = 7'776'000.0;
  if (!envelope.is_object()) return std::nullopt;
  double window = 0;
  // The class wins over `decay_protocol`: an unknown class word ends in none even if a protocol is
  // present. A class that is not text counts as absent and falls through to the protocol.
  if (const auto cls = envelope_text(envelope, "consent_decay_class")) {
    if (*cls == "temporary") window = kTemporary;
    else if (*cls == "pattern" || *cls == "standard") window = kLong;
    else return std::nullopt;
  } else if (envelope_text(envelope, "decay_protocol")) {
    // Only the presence of a text `decay_protocol` counts; its value is not read.
    window = kLong;
  } else {
    return std::nullopt;
  }
  // Also covers a negative age, as when the start lies in the future.
  if (age_seconds <= 0) return std::nullopt;
  const double f = static_cast<double>(age_seconds) / window;
  // Each bound belongs to the later tier. With the 14-day window, 302400 seconds (3.5 days) gives
  // exactly 0.25 and so t2, 7 days gives t3, 10.5 days t4, and 14 days or more t5.
  if (f < 0.25) return std::nullopt;
  if (f < 0.5) return FountainTier::t2;
  if (f < 0.75) return FountainTier::t3;
  if (f < 1.0) return FountainTier::t4;
  return FountainTier::t5;
}

// --- Aggregation ----------------------------------------------------------------------------

federation::Decoded<AggregationMetaV1> aggregation_meta_from_json(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<AggregationMetaV1>(*v, "AggregationMetaV1", AGGREGATION_META_FIELDS, json::Origin::text);
}

std::expected<std::array<std::uint8_t, 32>, AggregationMetaError> decode_member_commitment_hex(std::string_view hex) {
  // Keeps the pair loop from reading past the end. 63 digits are reported as "not hex", while 62
  // valid digits decode to 31 bytes and are reported as "not 32 bytes".
  if (hex.size() % 2 != 0) return std::unexpected(am::Invalid{"member_commitment_hex not hex"});
  if (hex.empty()) return std::unexpected(am::Invalid{"member_commitment_hex not 32 bytes"});
  crypto::Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_nibble(hex[i]), lo = hex_nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(am::Invalid{"member_commitment_hex not hex"});
    // The first digit is the high half: "4f" becomes 4 * 16 + 15 = 79.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (out.size() != 32) return std::unexpected(am::Invalid{"member_commitment_hex not 32 bytes"});
  std::array<std::uint8_t, 32> bytes{};
  std::copy(out.begin(), out.end(), bytes.begin());
  return bytes;
}

// Only the commitment can fail here, as it turns from hex text into 32 bytes; the other members
// are taken over unchecked.
std::expected<AggregationMetaInputs, AggregationMetaError> aggregation_meta_inputs_from_wire(
    const records::AggregationMetaVerifyInputsV1& wire) {
  auto commitment = decode_member_commitment_hex(wire.member_commitment_hex);
  if (!commitment) return std::unexpected(std::move(commitment.error()));
  AggregationMetaInputs in;
  in.content_id = wire.content_id;
  in.corpus_kind = wire.corpus_kind;
  in.aggregation_algorithm_id = wire.aggregation_algorithm_id;
  in.noise_floor_descriptor = wire.noise_floor_descriptor;
  in.member_commitment = *commitment;
  in.version = wire.version;
  in.tier = wire.tier;
  in.source_count = wire.source_count;
  in.n_eff = wire.n_eff;
  return in;
}

// The exact bytes that both signatures cover. Order, widths and prefixes are part of the format:
// changing any of them makes existing signatures fail.
crypto::Bytes aggregation_meta_preimage(const AggregationMetaInputs& in) {
  crypto::Bytes out;
  constexpr std::string_view kTag = "AGG-META-v1";
  out.insert(out.end(), kTag.begin(), kTag.end());
  // The tag has 11 bytes, so five zero bytes fill it up to a fixed 16-byte header.
  out.resize(16, 0);
  put_u32(out, in.version);
  put_text(out, in.content_id);
  put_text(out, in.corpus_kind);
  put_u32(out, in.tier);
  put_text(out, in.aggregation_algorithm_id);
  put_u32(out, in.source_count);
  // Needs no length prefix, because the commitment is 32 bytes long in every preimage.
  out.insert(out.end(), in.member_commitment.begin(), in.member_commitment.end());
  put_text(out, in.noise_floor_descriptor);
  // Below version 2 the preimage leaves n_eff out, so the signatures say nothing about it;
  // verify_aggregation_meta refuses those versions.
  if (in.version >= 2) put_u32(out, in.n_eff);
  return out;
}

// Checks the signed commitment, keys and signatures first, and only then the signed counts.
// Version 2 is the least accepted, since n_eff is unsigned before it. A zero source_count is
// refused explicitly because 0 < 0 would let it through. With source_count 7 the half is 3.5, so
// n_eff 3 is refused as dominated and 4 passes.
std::expected<void, AggregationMetaError> verify_aggregation_meta(const AggregationMetaV1& meta,
                                                                  const FountainManifestV1& manifest) {
  const auto& v = meta.verification;
  // Ties the outer commitment to the signed one. Letter case may differ because the preimage holds
  // the decoded bytes, not the hex text.
  if (!ascii_case_equal(meta.member_commitment, v.member_commitment_hex))
    return std::unexpected(am::MemberCommitment{});
  const auto ed_text = envelope_text(manifest.envelope, "pubkey_ed25519");
  if (!ed_text) return std::unexpected(am::MissingPubkey{"pubkey_ed25519"});
  const auto ml_text = envelope_text(manifest.envelope, "pubkey_ml_dsa_65");
  if (!ml_text) return std::unexpected(am::HybridRequired{});
  auto ed_key = crypto::base64_decode(*ed_text);
  if (!ed_key) return std::unexpected(am::Invalid{"pubkey_ed25519 base64"});
  auto ml_key = crypto::base64_decode(*ml_text);
  if (!ml_key) return std::unexpected(am::Invalid{"pubkey_ml_dsa_65 base64"});
  auto ed_sig = crypto::base64_decode(v.sig_ed25519_b64);
  if (!ed_sig) return std::unexpected(am::Invalid{"sig_ed25519 base64"});
  // Tested before decoding so that a missing signature is reported as HybridRequired and not as
  // bad base64.
  if (v.sig_ml_dsa_65_b64.empty()) return std::unexpected(am::HybridRequired{});
  auto ml_sig = crypto::base64_decode(v.sig_ml_dsa_65_b64);
  if (!ml_sig) return std::unexpected(am::Invalid{"sig_ml_dsa_65 base64"});
  auto inputs = aggregation_meta_inputs_from_wire(v);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  const crypto::Bytes preimage = aggregation_meta_preimage(*inputs);
  // One valid signature is not enough; each verdict but BothValid ends in HybridRequired.
  if (verify_core::verify_bound_hybrid(preimage, *ed_sig, crypto::ByteView(*ml_sig), *ed_key, *ml_key) !=
      verify_core::BoundHybridVerdict::BothValid)
    return std::unexpected(am::HybridRequired{});
  // Exact for 32-bit inputs: 2 * n_eff >= source_count.
  if (v.version < 2 || v.source_count == 0 ||
      static_cast<double>(v.n_eff) < static_cast<double>(v.source_count) * 0.5)
    return std::unexpected(am::Dominated{});
  return {};
}

// Verifies no signature itself; it ties the signed inputs, the outer record and the composite
// manifest to one content id. It complements verify_aggregation_meta, which does not compare these
// ids.
std::expected<void, AggregationMetaError> check_aggregate_binding(const AggregationMetaV1& meta,
                                                                  const FountainManifestV1& manifest) {
  if (meta.verification.content_id != meta.aggregate_content_id)
    return std::unexpected(am::Invalid{"signed content_id is not aggregate_content_id"});
  if (manifest.content_id != meta.aggregate_content_id)
    return std::unexpected(am::Invalid{"composite manifest content_id is not aggregate_content_id"});
  // A source kind of "logs" requires the composite kind "aggregate:logs", compared exactly.
  if (manifest.corpus_kind != "aggregate:" + meta.source_corpus_kind)
    return std::unexpected(am::Invalid{"composite corpus_kind is not aggregate: and source_corpus_kind"});
  return {};
}

std::array<std::uint8_t, 32> compute_member_commitment(const std::vector<std::string>& content_ids) {
  return verify::wholeness_witness_root(content_ids);
}

// Appends one object to the caller's writer, so it can also stand inside a larger document.
void write_aggregation_record_json(json::Writer& w, const AggregationRecordV1& r) {
  w.begin_object();
  w.key("aggregate_content_id").string(r.aggregate_content_id);
  w.key("source_corpus_kind").string(r.source_corpus_kind);
  w.key("aggregation_level").unsigned_integer(r.aggregation_level);
  w.key("fan_in").unsigned_integer(r.fan_in);
  w.key("member_commitment").string(r.member_commitment);
  w.key("aggregation_meta").string(crypto::base64_encode(r.aggregation_meta));
  w.key("aggregated_at_unix_ms").integer(r.aggregated_at_unix_ms);
  w.end_object();
}

// The two counts come as signed 64-bit columns and are checked before the cast, which would turn
// -1 into 18446744073709551615. The record's other members pass through unchanged.
StoreResult<AggregationRecordV1> aggregation_record_from_columns(AggregationRecordV1 r, std::int64_t level,
                                                                 std::int64_t fan_in) {
  if (level < 0) return std::unexpected(errors::store::Backend{"aggregation_level out of u64 range"});
  if (fan_in < 0) return std::unexpected(errors::store::Backend{"fan_in out of u64 range"});
  r.aggregation_level = static_cast<std::uint64_t>(level);
  r.fan_in = static_cast<std::uint64_t>(fan_in);
  return r;
}

}  // namespace rodad::fountain
