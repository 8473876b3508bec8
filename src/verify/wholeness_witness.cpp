/*
 * Takes a signed witness from base64 text to a row ready to store, or to a typed refusal.
 * Admission starts in decode_hybrid_keys_and_sigs, which gates on the version and on both
 * post-quantum texts, decodes the keys and signatures, rebuilds the signed bytes from the
 * witness's own fields and hands everything to verify_wholeness_witness. The outcome of that check
 * is then mapped to an admission error or to the finished record. The root and the preimage both
 * sort their texts first, so the order in which a caller lists them does not change the bytes.
 */
#include "verify/wholeness_witness.h"

#include <algorithm>
#include <cstring>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::verify {

namespace {

namespace wa = errors::witness_admit;

// Writes the top byte first: v = 0x0102 with width 2 shifts by 8, then by 0, and appends 01 02.
// Bits above the width are dropped, and the width must not exceed 8, because shifting a 64-bit
// value by 64 or more is undefined.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Lengths and counts are written as their low 32 bits.
void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  // The length in front keeps neighbouring texts apart: "ab","c" and "a","bc" join to the same
  // letters but give different bytes here.
  put_be(out, static_cast<std::uint32_t>(s.size()), 4);
  out.insert(out.end(), s.begin(), s.end());
}

// Sorts pointers so that no string is copied. They point into the caller's storage and are valid
// only as long as it is. Comparison is by unsigned byte, so "Z" comes before "a".
std::vector<const std::string*> sorted_refs(std::span<const std::string> texts) {
  std::vector<const std::string*> refs;
  refs.reserve(texts.size());
  for (const auto& t : texts) refs.push_back(&t);
  std::sort(refs.begin(), refs.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  return refs;
}

// This is a substring match, not a whole-word one: "Myself-notes" folds to "myself-notes",
// contains "self" and is caught. Folding by hand keeps the result independent of the locale.
bool names_self_or_anonymous(std::string_view ns) {
  std::string folded(ns);
  for (auto& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded.find("anonymous") != std::string::npos || folded.find("self") != std::string::npos;
}

}  // namespace

WitnessRoot wholeness_witness_root(std::span<const std::string> entries) {
  // The empty set needs a value of its own, since level.front() at the end would be undefined on
  // an empty vector.
  if (entries.empty()) return crypto::sha256(crypto::as_bytes("WW-v1-empty"));
  std::vector<WitnessRoot> level;
  level.reserve(entries.size());
  // Leaves follow the order of the entry texts, not of their digests. Sorting after hashing would
  // give a different root.
  for (const std::string* e : sorted_refs(entries)) level.push_back(crypto::sha256(crypto::as_bytes(*e)));
  // Each pass halves the level, rounding up: 5 nodes become 3, then 2, then 1. A single entry
  // skips the loop, so its root is simply its leaf hash.
  while (level.size() > 1) {
    std::vector<WitnessRoot> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const WitnessRoot& left = level[i];
      const WitnessRoot& right = i + 1 < level.size() ? level[i + 1] : level[i];
      std::array<std::uint8_t, 64> pair;
      std::memcpy(pair.data(), left.data(), 32);
      std::memcpy(pair.data() + 32, right.data(), 32);
      next.push_back(crypto::sha256(pair));
    }
    // Replaced only after the pass, because left and right refer to elements of the old level.
    level = std::move(next);
  }
  return level.front();
}

// Field order and widths are part of what is signed, so changing either makes existing signatures
// fail. Fixed-width fields need no length. With an empty peer_id and no namespaces the result is
// 78 bytes: 16 + 4 + 8 + 32 + 4 + 4 + 8 + 2.
std::vector<std::uint8_t> wholeness_witness_preimage(const WholenessWitness& w) {
  std::vector<std::uint8_t> out;
  out.reserve(16);
  constexpr std::string_view kTag = "WW-PREIMAGE-v1";
  out.insert(out.end(), kTag.begin(), kTag.end());
  out.insert(out.end(), {0, 0});
  put_text(out, w.peer_id);
  put_be(out, w.epoch_id, 8);
  out.insert(out.end(), w.merkle_root.begin(), w.merkle_root.end());
  put_be(out, w.leaf_count, 4);
  put_be(out, static_cast<std::uint32_t>(w.claim_namespaces.size()), 4);
  // Repeats are kept and counted, so a namespace listed twice signs differently from one listed
  // once.
  for (const std::string* ns : sorted_refs(w.claim_namespaces)) put_text(out, *ns);
  put_be(out, w.observed_at_unix_ms, 8);
  put_be(out, w.witness_version, 2);
  return out;
}

// An empty token does not mean the witness passed: Valid, ClassicalInvalid, PqcMissingOrInvalid
// and MalformedKey all give one.
std::string_view witness_rejection_token(WitnessCheckOutcome outcome) {
  switch (outcome) {
    case WitnessCheckOutcome::RejectedNamespace: return "ww_namespace";
    case WitnessCheckOutcome::RejectedRootMismatch: return "ww_root_mismatch";
    default: return "";
  }
}

// The preimage is used as given and is not compared with the witness. The caller must build it
// with wholeness_witness_preimage from this same witness, or the signature says nothing about the
// fields checked here.
WitnessCheckOutcome verify_wholeness_witness(const WholenessWitness& witness, crypto::ByteView preimage,
                                             crypto::ByteView ed25519_signature,
                                             std::optional<crypto::ByteView> mldsa65_signature,
                                             crypto::ByteView ed25519_public_key, crypto::ByteView mldsa65_public_key,
                                             std::optional<std::span<const std::string>> entries) {
  // The test for an empty list is needed because any_of over no elements is false and would let it
  // through.
  if (witness.claim_namespaces.empty() ||
      std::any_of(witness.claim_namespaces.begin(), witness.claim_namespaces.end(), names_self_or_anonymous))
    return WitnessCheckOutcome::RejectedNamespace;
  switch (verify_core::verify_bound_hybrid(preimage, ed25519_signature, mldsa65_signature, ed25519_public_key, mldsa65_public_key)) {
    case verify_core::BoundHybridVerdict::BothValid: break;
    case verify_core::BoundHybridVerdict::ClassicalKeyLength: return WitnessCheckOutcome::MalformedKey;
    case verify_core::BoundHybridVerdict::ClassicalInvalid: return WitnessCheckOutcome::ClassicalInvalid;
    case verify_core::BoundHybridVerdict::PqcInvalid: return WitnessCheckOutcome::PqcMissingOrInvalid;
  }
  // Absent entries skip this comparison, while a present but empty span is still compared, against
  // the root of the empty set.
  if (entries && wholeness_witness_root(*entries) != witness.merkle_root) return WitnessCheckOutcome::RejectedRootMismatch;
  return WitnessCheckOutcome::Valid;
}

std::expected<WholenessWitnessRecord, WitnessAdmitError> decode_hybrid_keys_and_sigs(
    const WholenessWitness& witness, std::string_view ed25519_signature_base64,
    const std::optional<std::string>& mldsa65_signature_base64, std::string_view pqc_key_id,
    std::string_view ed25519_public_key_base64, const std::optional<std::string>& mldsa65_public_key_base64,
    std::optional<std::span<const std::string>> disclosed_entries) {
  // Must come before the preimage is built, since that layout belongs to this version. It also
  // lets the record below use the constant.
  if (witness.witness_version != WITNESS_VERSION)
    return std::unexpected(WitnessAdmitError(wa::UnsupportedVersion{witness.witness_version, WITNESS_VERSION}));
  // Classical-only witnesses are never admitted, whatever else they carry.
  if (!mldsa65_signature_base64 || mldsa65_signature_base64->empty() || !mldsa65_public_key_base64 ||
      mldsa65_public_key_base64->empty())
    return std::unexpected(WitnessAdmitError(wa::HybridRequired{}));

  // Keys are decoded before signatures, so when several texts are malformed the error names the
  // first in this order.
  const auto ed_key = crypto::base64_decode(ed25519_public_key_base64);
  if (!ed_key) return std::unexpected(WitnessAdmitError(wa::MalformedKey{"ed25519 pubkey: " + ed_key.error().to_string()}));
  const auto pq_key = crypto::base64_decode(*mldsa65_public_key_base64);
  if (!pq_key) return std::unexpected(WitnessAdmitError(wa::MalformedKey{"ml_dsa_65 pubkey: " + pq_key.error().to_string()}));
  const auto ed_sig = crypto::base64_decode(ed25519_signature_base64);
  if (!ed_sig)
    return std::unexpected(WitnessAdmitError(wa::MalformedSignature{"ed25519 sig: " + ed_sig.error().to_string()}));
  const auto pq_sig = crypto::base64_decode(*mldsa65_signature_base64);
  if (!pq_sig)
    return std::unexpected(WitnessAdmitError(wa::MalformedSignature{"ml_dsa_65 sig: " + pq_sig.error().to_string()}));

  const auto preimage = wholeness_witness_preimage(witness);
  // A post-quantum signature that fails gets the same HybridRequired error as one that is absent.
  // A new outcome needs a case of its own here, or it would drop through to the return that builds
  // the record.
  switch (verify_wholeness_witness(witness, preimage, *ed_sig, crypto::ByteView(*pq_sig), *ed_key, *pq_key,
                                   disclosed_entries)) {
    case WitnessCheckOutcome::Valid: break;
    case WitnessCheckOutcome::PqcMissingOrInvalid: return std::unexpected(WitnessAdmitError(wa::HybridRequired{}));
    case WitnessCheckOutcome::MalformedKey:
      return std::unexpected(WitnessAdmitError(wa::HybridVerify{"malformed key or signature"}));
    case WitnessCheckOutcome::ClassicalInvalid:
      return std::unexpected(WitnessAdmitError(wa::HybridVerify{"classical signature invalid"}));
    case WitnessCheckOutcome::RejectedNamespace: return std::unexpected(WitnessAdmitError(wa::NamespaceInvalid{}));
    case WitnessCheckOutcome::RejectedRootMismatch: return std::unexpected(WitnessAdmitError(wa::RootMismatch{}));
  }

  // Values are matched to members by position, so they must follow the declaration order.
  // Namespaces keep the witness's own order and repeats; they are normalised only when witnesses
  // are compared.
  return WholenessWitnessRecord{witness.peer_id,
                                witness.epoch_id,
                                witness.observed_at_unix_ms,
                                witness.claim_namespaces,
                                crypto::hex_encode(witness.merkle_root),
                                witness.leaf_count,
                                WITNESS_VERSION,
                                std::string(ed25519_signature_base64),
                                *mldsa65_signature_base64,
                                std::string(pqc_key_id)};
}

}  // namespace rodad::verify
