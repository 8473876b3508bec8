// The M-of-N check that a roster of pinned keys has jointly signed one message, and its
// founder-only variant. Every caller pins the roster itself (from a group, the accord holders, a
// steward list or one attesting key); nothing here looks a key up.
//
// A signature counts only as a whole hybrid signature: the Ed25519 half over the message and the
// ML-DSA-65 half over the message followed by the 64 Ed25519 signature bytes. A malformed or
// invalid signature never raises an error of its own, it only fails to count.
//
// Quorum counts distinct keys, not seats: a member counts once, and a seat whose Ed25519 or
// ML-DSA-65 key has already been counted under another seat adds nothing, so one holder of one
// key pair cannot fill several seats.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/federation_records.h"
#include "crypto/bytes.h"
#include "errors/threshold_error.h"
#include "json/decode.h"
#include "json/json.h"

namespace rodad::verify {

using errors::ThresholdError;

enum class SeatRole { founder, member };

// One seat of a roster. Only the first entry of a repeated `member_id` is ever used.
struct ThresholdMember {
  std::string member_id;
  std::string ed25519_public_key_base64;
  std::optional<std::string> mldsa65_public_key_base64;
  std::optional<SeatRole> role;
  friend bool operator==(const ThresholdMember&, const ThresholdMember&) = default;
};

// One member's hybrid signature: the shared record, which the codecs write.
using ThresholdSignature = codec::ThresholdSignature;

// The JSON forms: unknown keys ignored, a missing or repeated known key refused by name, the
// record called "struct ThresholdMember" / "struct ThresholdSignature" in type errors.
std::expected<ThresholdMember, json::DecodeError> decode_threshold_member(const json::Value& v, json::Origin origin);
std::expected<ThresholdSignature, json::DecodeError> decode_threshold_signature(const json::Value& v,
                                                                               json::Origin origin);
std::expected<std::vector<ThresholdMember>, json::DecodeError> decode_threshold_members(const json::Value& v,
                                                                                       json::Origin origin);
std::expected<std::vector<ThresholdSignature>, json::DecodeError> decode_threshold_signatures(const json::Value& v,
                                                                                             json::Origin origin);

// The number of distinct members whose signature counted (at least `threshold`), or: threshold
// 0 → ZeroThreshold; fewer roster entries than the threshold → ThresholdExceedsMembers (no
// signature is looked at); too few counted → Insufficient.
std::expected<std::uint64_t, ThresholdError> verify_threshold(crypto::ByteView message,
                                                              std::span<const ThresholdMember> roster,
                                                              std::span<const ThresholdSignature> signatures,
                                                              std::uint64_t threshold);

// ⌊n/2⌋ + 1, the smallest M with 2·M > n.
std::uint64_t strict_majority_threshold(std::uint64_t n);

// `verify_threshold` over the founders of the roster alone: entries whose role is member, or
// that have none, hold no seat (and do not count towards the roster size either).
std::expected<std::uint64_t, ThresholdError> verify_founder_quorum(crypto::ByteView message,
                                                                   std::span<const ThresholdMember> roster,
                                                                   std::span<const ThresholdSignature> signatures,
                                                                   std::uint64_t threshold);

}  // namespace rodad::verify
