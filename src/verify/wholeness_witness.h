// Wholeness witnesses: a peer's signed statement that at one epoch it holds a set of entries
// whose Merkle root is a given value, under a set of claim namespaces. Here: the root over a set
// of text entries, the bytes a witness is signed over, the check of a witness (namespaces, bound
// hybrid signature, optionally the root), and the admission check that runs before the
// directory stores a witness and builds the row it stores. Only witnesses that carry both
// signature halves and verify are ever admitted; the stored table has no "verified" column, so
// every stored row has passed this check.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "errors/witness_admit_error.h"

namespace rodad::verify {

using errors::WitnessAdmitError;

using WitnessRoot = std::array<std::uint8_t, 32>;

// The only witness format this build admits.
inline constexpr std::uint16_t WITNESS_VERSION = 1;

struct WholenessWitness {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;
  WitnessRoot merkle_root{};
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = 0;
};

// A witness as the directory stores it (its `admitted_at` aside): the root as 64 lowercase
// hexadecimal characters and the signature texts exactly as received.
struct WholenessWitnessRecord {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;
  std::string merkle_root;
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = 0;
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;
  friend bool operator==(const WholenessWitnessRecord&, const WholenessWitnessRecord&) = default;
};

// The root over a set of entries, whatever their order: leaves are SHA-256 of each entry (sorted
// by bytes, repeats kept), inner nodes SHA-256(left || right) with a lone last node paired with
// itself; no prefix bytes. No entries: SHA-256("WW-v1-empty").
WitnessRoot wholeness_witness_root(std::span<const std::string> entries);

// The bytes a witness's producer signs: the tag "WW-PREIMAGE-v1" and two zero bytes, then
// peer_id (u32 length and bytes), epoch_id (u64), merkle_root, leaf_count (u32), the namespaces
// sorted by bytes (u32 count, each u32 length and bytes), observed_at_unix_ms (u64) and
// witness_version (u16), integers big-endian.
std::vector<std::uint8_t> wholeness_witness_preimage(const WholenessWitness& witness);

enum class WitnessCheckOutcome {
  Valid,
  ClassicalInvalid,
  PqcMissingOrInvalid,
  MalformedKey,          // the Ed25519 public key is not 32 bytes
  RejectedNamespace,     // token "ww_namespace"
  RejectedRootMismatch,  // token "ww_root_mismatch"
};

// "ww_namespace" and "ww_root_mismatch" for the two rejections, empty for the rest.
std::string_view witness_rejection_token(WitnessCheckOutcome outcome);

// Namespaces first (none, or one holding "anonymous" or "self" in any ASCII case, is refused),
// then the bound hybrid signature over `preimage`, then, only when entries are given, their root.
WitnessCheckOutcome verify_wholeness_witness(const WholenessWitness& witness, crypto::ByteView preimage,
                                             crypto::ByteView ed25519_signature,
                                             std::optional<crypto::ByteView> mldsa65_signature,
                                             crypto::ByteView ed25519_public_key, crypto::ByteView mldsa65_public_key,
                                             std::optional<std::span<const std::string>> entries);

// The admission check of a witness; on success the row to store. The producer's public keys
// are taken as given: callers must pass the keys the federation directory holds for the
// witness's `peer_id`, never keys that arrive with the witness, or anyone could sign for a peer.
std::expected<WholenessWitnessRecord, WitnessAdmitError> decode_hybrid_keys_and_sigs(
    const WholenessWitness& witness, std::string_view ed25519_signature_base64,
    const std::optional<std::string>& mldsa65_signature_base64, std::string_view pqc_key_id,
    std::string_view ed25519_public_key_base64, const std::optional<std::string>& mldsa65_public_key_base64,
    std::optional<std::span<const std::string>> disclosed_entries);

}  // namespace rodad::verify
