// Method rows of the location and coordination checks: the coordination constants, region check
// and merge order (static: no engine needed), the age band and capacity state of a key read from
// its federation attestations, the locale Merkle tree and the skill-import manifest check (pure:
// they use nothing of the engine and answer on a closed one).
#include <fmt/format.h>

#include "common/time.h"
#include "coordination/coordination.h"
#include "coordination/locale_merkle.h"
#include "coordination/skill_import.h"
#include "crypto/encoding.h"
#include "crypto/pqc/ml_dsa_65.h"
#include "engine/key_directory.h"
#include "federation/admission/capacity_age.h"
#include "federation/admission/envelope.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"

namespace rodad::ffi {
namespace {

namespace adm = federation::admission;
namespace co = coordination;
using errors::FederationError;
using CheckFailure = std::variant<ValueErrorText, RuntimeErrorText>;

// ---------------------------------------------------------------------------------------------
// Coordination constants and checks

std::string verify_coord_constants_json_body(NoSelf) { return co::coord_constants_json(); }

// The text goes to the check as received, with no trimming or change of case. A refusal stays a
// FederationError, unlike the other checks here, which wrap their failures in ValueErrorText or
// RuntimeErrorText.
std::expected<void, FederationError> verify_coord_check_observed_region_body(NoSelf, std::string observed_region) {
  return adm::check_observed_region(observed_region);
}

std::expected<int64_t, ValueErrorText> verify_coord_compare_for_merge_body(NoSelf, std::string a_json,
                                                                           std::string b_json) {
  // Both ballots are handed over as raw text, so decoding and ordering happen in one call. Its
  // error text is moved out without a prefix, and a tie is the value 0, not a failure. The sign
  // depends on argument order: swapping the ballots turns -1 into 1.
  auto order = co::compare_for_merge(a_json, b_json);
  if (!order) return std::unexpected(ValueErrorText{std::move(order.error())});
  return *order;
}

// ---------------------------------------------------------------------------------------------
// Age bands and capacity state

// A word of a closed vocabulary as a JSON string.
std::string json_word(std::string_view word) { return fmt::format("\"{}\"", word); }

// The clock is read once per call and handed to the resolver, so the verdict holds for the moment
// of the call and should not be kept as a lasting fact about the key.
std::expected<std::string, FederationError> age_band_json_body(const engine::Handle& h, std::string key_id) {
  auto verdict = adm::resolve_age_band(*engine::directory_of(h), key_id, time::now());
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  // json_word adds the quotes and escapes nothing, so it suits only names from a fixed vocabulary:
  // adult becomes the seven characters "adult", quotes included. Text from a caller would need the
  // JSON writer instead.
  return json_word(adm::age_verdict_name(*verdict));
}

// The same path as age_band_json_body with a finer resolver and its own name table. The two share
// no verdict type, so a new band has to be dealt with in each vocabulary separately.
std::expected<std::string, FederationError> age_band_fine_json_body(const engine::Handle& h, std::string key_id) {
  auto band = adm::resolve_age_band_fine(*engine::directory_of(h), key_id, time::now());
  if (!band) return std::unexpected(std::move(band.error()));
  return json_word(adm::age_band_fine_name(*band));
}

// The domain is passed on as the caller wrote it. An undecided state is a value with its own word,
// so an error from here means the lookup itself failed, not that capacity is unknown.
std::expected<std::string, FederationError> capacity_state_json_body(const engine::Handle& h, std::string key_id,
                                                                     std::string domain) {
  auto state = adm::resolve_capacity_state(*engine::directory_of(h), key_id, domain, time::now());
  if (!state) return std::unexpected(std::move(state.error()));
  return json_word(adm::capacity_state_name(*state));
}

// ---------------------------------------------------------------------------------------------
// Locale Merkle tree

std::expected<records::LocaleLeaf, CheckFailure> leaf_arg(std::string_view leaf_json) {
  // Shared by the leaf hash and the inclusion check, so a malformed leaf gives the same error text
  // in both.
  auto leaf = federation::decode_json<records::LocaleLeaf>(leaf_json);
  if (!leaf) return std::unexpected(ValueErrorText{"LocaleLeaf decode: " + leaf.error().to_string()});
  // The decoder's expected has another error type than this function's, so the leaf is moved out
  // and wrapped anew; without the move its strings would be copied.
  return std::move(*leaf);
}

// Works on the argument alone; the engine object is not named because nothing of it is used. The
// error is rewrapped since the two expected types differ in their value.
std::expected<std::string, CheckFailure> locale_leaf_hash_hex_body(EngineObject*, std::string leaf_json) {
  auto leaf = leaf_arg(leaf_json);
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  return crypto::hex_encode(co::locale_leaf_hash(*leaf));
}

// Builds the root in three steps: decode the whole array, hash each leaf, fold the hashes. One
// leaf that does not decode fails the call before any hashing.
std::expected<std::string, CheckFailure> locale_merkle_root_hex_body(EngineObject*, std::string leaves_json) {
  auto leaves = federation::decode_json_list<records::LocaleLeaf>(leaves_json);
  if (!leaves) return std::unexpected(ValueErrorText{"leaves array decode: " + leaves.error().to_string()});
  // An empty array is answered here as a ValueErrorText, the caller's mistake. Without this test
  // it would go on to locale_merkle_root, whose refusals are reported as RuntimeErrorText.
  if (leaves->empty())
    return std::unexpected(ValueErrorText{"leaves array must be non-empty (§3.2.1.2 forbids empty trees)"});
  std::vector<co::MerkleHash> hashes;
  hashes.reserve(leaves->size());
  // The hashes keep the array's order, and that order decides each leaf's place in the tree, so
  // the list must not be sorted or thinned of duplicates. Three leaves give three hashes here; the
  // padding to four that the row describes is left to locale_merkle_root.
  for (const auto& leaf : *leaves) hashes.push_back(co::locale_leaf_hash(leaf));
  auto root = co::locale_merkle_root(hashes);
  if (!root) return std::unexpected(RuntimeErrorText{root.error().to_string()});
  return crypto::hex_encode(*root);
}

// Turns the caller's root text into a fixed-size hash. Each failure is a ValueErrorText naming the
// argument, so a badly written root can be told from a proof that does not lead to it.
std::expected<co::MerkleHash, CheckFailure> expected_root_arg(std::string_view text) {
  constexpr std::string_view kLabel = "expected_root_hex";
  // The prefix is taken off before decoding, so the length test below counts only the bytes of the
  // hash.
  auto bytes = crypto::hex_decode(co::strip_sha256_prefix(text));
  if (!bytes) return std::unexpected(ValueErrorText{fmt::format("{} hex decode: {}", kLabel, bytes.error().to_string())});
  // This test has to stand before the copy. The target has a fixed size and is declared without a
  // starting value, so a longer input would be written past its end and a shorter one would leave
  // the tail unset. For example, 62 hex digits decode to 31 bytes and end here with "got 31".
  if (bytes->size() != 32)
    return std::unexpected(
        ValueErrorText{fmt::format("{} must be 32 bytes (64 hex chars), got {}", kLabel, bytes->size())});
  co::MerkleHash root;
  std::copy(bytes->begin(), bytes->end(), root.begin());
  return root;
}

// The arguments are decoded in the order leaf, proof, root, and the first that fails is the one
// reported. Verification starts only when all three are well formed.
std::expected<std::string, CheckFailure> verify_locale_inclusion_json_body(EngineObject*, std::string leaf_json,
                                                                          std::string proof_json,
                                                                          std::string expected_root_hex) {
  auto leaf = leaf_arg(leaf_json);
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  auto proof = federation::decode_json<records::LocaleInclusionProof>(proof_json);
  if (!proof) return std::unexpected(ValueErrorText{"LocaleInclusionProof decode: " + proof.error().to_string()});
  auto root = expected_root_arg(expected_root_hex);
  if (!root) return std::unexpected(std::move(root.error()));
  // A proof that does not hold leaves here as a RuntimeErrorText, while the decoding failures
  // above are ValueErrorText; callers can tell the two apart by exception class.
  if (auto verified = co::verify_locale_inclusion(*leaf, *proof, *root); !verified)
    return std::unexpected(RuntimeErrorText{"locale_inclusion verify failed: " + verified.error().to_string()});
  json::Writer w;
  w.begin_object();
  // Language and target are taken from the leaf the caller gave, not from the proof, which carries
  // a lang_code of its own.
  w.key("lang_code").string(leaf->lang_code);
  w.key("target").string(leaf->target);
  // The value is a constant because this point is reached only after a successful check. The
  // answer never says false; a failed check raises.
  w.key("valid").boolean(true);
  w.end_object();
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Skill-import manifests

std::expected<crypto::Bytes, CheckFailure> base64_arg(std::string_view text, std::string_view name) {
  // The name is the Python argument's, put in front of the decoder's message. Three base64
  // arguments pass through here, and without it the caller could not tell which one was at fault.
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return std::unexpected(ValueErrorText{fmt::format("{} decode: {}", name, bytes.error().to_string())});
  return std::move(*bytes);
}

// The cheap checks come first: each argument is decoded, and each key's length is tested right
// after its decoding. With several bad arguments only the first in this order is reported.
std::expected<std::string, CheckFailure> verify_skill_import_manifest_b64_body(EngineObject*,
                                                                              std::string manifest_bytes_b64,
                                                                              std::string steward_ed25519_pub_b64,
                                                                              std::string steward_ml_dsa_65_pub_b64) {
  auto manifest = base64_arg(manifest_bytes_b64, "manifest_bytes_b64");
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto ed25519 = base64_arg(steward_ed25519_pub_b64, "steward_ed25519_pub_b64");
  if (!ed25519) return std::unexpected(std::move(ed25519.error()));
  // The length must be known before the copy below, because the Ed25519 key goes into a fixed-size
  // array. A key that decodes to 33 bytes stops here with "got 33" instead of running over the
  // end.
  if (ed25519->size() != crypto::ED25519_PUBLIC_KEY_LEN)
    return std::unexpected(
        ValueErrorText{fmt::format("steward_ed25519_pub_b64 must be 32 bytes, got {}", ed25519->size())});
  auto ml_dsa_65 = base64_arg(steward_ml_dsa_65_pub_b64, "steward_ml_dsa_65_pub_b64");
  if (!ml_dsa_65) return std::unexpected(std::move(ml_dsa_65.error()));
  // This key is passed on in its decoded buffer and not copied into an array, so this test is the
  // only place in this body where its length is settled. The expected size is printed from the
  // constant, keeping message and test in step.
  if (ml_dsa_65->size() != crypto::MLDSA65_PUBLIC_KEY_BYTES)
    return std::unexpected(ValueErrorText{fmt::format("steward_ml_dsa_65_pub_b64 must be {} bytes, got {}",
                                                      crypto::MLDSA65_PUBLIC_KEY_BYTES, ml_dsa_65->size())});
  crypto::Ed25519PublicKey steward{};
  std::copy(ed25519->begin(), ed25519->end(), steward.begin());
  // The manifest goes in as the decoded bytes, not parsed or re-encoded beforehand: a signature
  // covers exact bytes, and even a change of spacing would break it.
  auto verified = co::verify_skill_import_manifest(*manifest, steward, *ml_dsa_65);
  // From here on a failure is a RuntimeErrorText: the arguments were well formed and the
  // verification itself said no.
  if (!verified) return std::unexpected(RuntimeErrorText{"skill_import verify failed: " + verified.error().to_string()});
  const auto source = co::skill_import_source_type(*verified);
  json::Writer w;
  w.begin_object();
  // The reported fields are read from the verifier's result, not picked out of the raw manifest,
  // so there is nothing to report unless verification succeeded.
  w.key("import_timestamp").string(verified->import_timestamp);
  w.key("signer_identity").string(verified->signer_identity);
  w.key("skill_manifest_sha256").string(verified->skill_manifest_sha256);
  w.key("source").string(co::source_type_name(*source));
  w.key("valid").boolean(true);
  w.end_object();
  return w.take();
}

}  // namespace

// The first parameter of each body goes with its row. NoSelf bodies have a signature text without
// $self; EngineObject* bodies have $self and are unchecked; engine::Handle bodies have $self and
// are checked. A body that starts to use the directory must change its parameter and its marker
// together.
std::vector<PyMethodDef> engine_coordination_methods() {
  return {
      RODAD_METHOD(Engine, verify_coord_constants_json, "",
                   "The coordination constants of revocations across regions as compact JSON.",
                   verify_coord_constants_json_body, unchecked),
      RODAD_METHOD(Engine, verify_coord_check_observed_region, "observed_region",
                   "None when observed_region is one of us, eu, apac (exact bytes); otherwise raises "
                   "ValueError('federation_region_rejected').",
                   verify_coord_check_observed_region_body, unchecked),
      RODAD_METHOD(Engine, verify_coord_compare_for_merge, "a_json, b_json",
                   "Order two revocation ballots: -1 when a wins, 1 when b wins, 0 on a tie. Higher quorum_weight "
                   "wins, then the later signed_timestamp, then the smaller canonical_bytes_hash."
                   "\n\na_json: a WireBallot object — required: quorum_weight, signed_timestamp, canonical_bytes_hash."
                   "\nb_json: the same form.",
                   verify_coord_compare_for_merge_body, unchecked),
      RODAD_METHOD(Engine, age_band_json, "$self, key_id",
                   "The key holder's age band from its live federation attestations, as a JSON string: "
                   "\"minor\", \"adult\" or \"unknown\". A witness assurance outranks self-declarations; a "
                   "self-declared adult and a key's assurances about itself are ignored.",
                   age_band_json_body, checked),
      RODAD_METHOD(Engine, age_band_fine_json, "$self, key_id",
                   "The fine age band as a JSON string: \"under_13\", \"13_15\", \"16_17\", \"adult\" or "
                   "\"unknown\".",
                   age_band_fine_json_body, checked),
      RODAD_METHOD(Engine, capacity_state_json, "$self, key_id, domain",
                   "Whether the key holder is recorded as having capacity for the decision domain, as a JSON "
                   "string: \"capacitated\", \"incapacitated\" or \"unknown\". The newest live assurance for the "
                   "domain by another key decides; assurances a key issued about itself never count.",
                   capacity_state_json_body, checked),
      RODAD_METHOD(Engine, locale_leaf_hash_hex, "$self, leaf_json",
                   "The hash of one locale leaf as 64 lowercase hex digits."
      "\n\nleaf_json: a LocaleLeaf object — required: target, lang_code, files_root, build_id, "
      "signer_identity.",
      locale_leaf_hash_hex_body, unchecked),
      RODAD_METHOD(Engine, locale_merkle_root_hex, "$self, leaves_json",
                   "The Merkle root over a non-empty JSON array of locale leaves, in tree order, padded to a power "
                   "of two with the last leaf."
                   "\n\nleaves_json: a JSON array of LocaleLeaf objects — required: target, lang_code, "
                   "files_root, build_id, signer_identity.",
                   locale_merkle_root_hex_body, unchecked),
      RODAD_METHOD(Engine, verify_locale_inclusion_json, "$self, leaf_json, proof_json, expected_root_hex",
                   "Check that the leaf's inclusion proof leads to the expected root; returns "
                   "{\"lang_code\",\"target\",\"valid\":true} or raises."
                   "\n\nleaf_json: a LocaleLeaf object — required: target, lang_code, files_root, build_id, "
                   "signer_identity."
                   "\nproof_json: a LocaleInclusionProof object — required: leaf_hash, lang_code, "
                   "sibling_hashes, leaf_index, tree_size.",
                   verify_locale_inclusion_json_body, unchecked),
      RODAD_METHOD(Engine, verify_skill_import_manifest_b64, "$self, manifest_bytes_b64, steward_ed25519_pub_b64, "
                   "steward_ml_dsa_65_pub_b64",
                   "Verify a signed skill-import manifest against the steward's Ed25519 and ML-DSA-65 public keys "
                   "(both halves required); returns its hash, signer, timestamp and source type, or raises.",
                   verify_skill_import_manifest_b64_body, unchecked),
  };
}

}  // namespace rodad::ffi
