/*
 * Reads roster seats and hybrid signatures from JSON and counts how many distinct seats signed one
 * message. The decoders run the field tables below through `json::decode_struct`, but keys and
 * signatures stay base64 text until `verify_threshold` decodes them, so bad base64 shows up as a
 * signature that does not count rather than as a decode error. `verify_founder_quorum` narrows the
 * roster and hands it to `verify_threshold`, so both apply the same counting rules. The
 * bookkeeping is local to each call.
 */
#include "verify/threshold.h"

#include <algorithm>
#include <array>

#include "crypto/encoding.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::verify {

namespace {

using json::DecodeError;
using json::Field;
using json::Origin;
using json::Value;

// The order matters: `optional_role` takes index 0 as founder and any other index as member, so
// adding or moving an entry means changing that lambda too.
constexpr std::array<std::string_view, 2> kRoles{"founder", "member"};

std::expected<std::optional<std::string>, DecodeError> optional_text(const Value& v, Origin o) {
  return json::read_optional(v, o, json::read_string);
}

std::expected<std::optional<SeatRole>, DecodeError> optional_role(const Value& v, Origin o) {
  return json::read_optional(v, o, [](const Value& x, Origin y) -> std::expected<SeatRole, DecodeError> {
    auto r = json::read_unit_variant(x, kRoles, y);
    if (!r) return std::unexpected(r.error());
    return *r == 0 ? SeatRole::founder : SeatRole::member;
  });
}

// The ML-DSA-65 key and the role are read as optional, so a seat can be held without either. Such
// a seat is then limited later: `decode_seat_keys` gives nothing without the second key, and
// `verify_founder_quorum` drops a seat without a role.
const std::array<Field<ThresholdMember>, 4> kMemberFields{{
    {"member_id", true, json::read_text_into<&ThresholdMember::member_id, ThresholdMember>},
    {"ed25519_public_key_base64", true, json::read_text_into<&ThresholdMember::ed25519_public_key_base64, ThresholdMember>},
    {"mldsa65_public_key_base64", false,
     [](const Value& v, Origin o, ThresholdMember& m) {
       return json::read_into<&ThresholdMember::mldsa65_public_key_base64>(v, o, m, optional_text);
     }},
    {"role", false,
     [](const Value& v, Origin o, ThresholdMember& m) { return json::read_into<&ThresholdMember::role>(v, o, m, optional_role); }},
}};

const std::array<Field<ThresholdSignature>, 3> kSignatureFields{{
    {"member_id", true, json::read_text_into<&ThresholdSignature::member_id, ThresholdSignature>},
    {"ed25519_signature_base64", true,
     json::read_text_into<&ThresholdSignature::ed25519_signature_base64, ThresholdSignature>},
    {"mldsa65_signature_base64", false,
     [](const Value& v, Origin o, ThresholdSignature& s) {
       return json::read_into<&ThresholdSignature::mldsa65_signature_base64>(v, o, s, optional_text);
     }},
}};

// Whether the seat's hybrid signature verifies; any malformed part is simply a no.
struct SeatKeys {
  // Decoded bytes, not base64 text, so the duplicate-key test in `verify_threshold` compares the
  // keys themselves.
  crypto::Bytes ed25519;
  crypto::Bytes mldsa65;
};

// An Ed25519-only seat yields nothing here. It still counts towards the roster size in
// `verify_threshold`, but no signature can ever count for it.
std::optional<SeatKeys> decode_seat_keys(const ThresholdMember& seat) {
  auto ed = crypto::base64_decode(seat.ed25519_public_key_base64);
  if (!ed || !seat.mldsa65_public_key_base64) return std::nullopt;
  auto pq = crypto::base64_decode(*seat.mldsa65_public_key_base64);
  if (!pq) return std::nullopt;
  return SeatKeys{std::move(*ed), std::move(*pq)};
}

bool hybrid_signature_verifies(crypto::ByteView message, const SeatKeys& keys, const ThresholdSignature& sig) {
  const auto ed_sig = crypto::base64_decode(sig.ed25519_signature_base64);
  if (!ed_sig || !sig.mldsa65_signature_base64) return false;
  const auto pq_sig = crypto::base64_decode(*sig.mldsa65_signature_base64);
  if (!pq_sig) return false;
  // Anything short of `BothValid` is a no, so one good half never makes up for a bad or missing
  // other half.
  return verify_core::verify_bound_hybrid(message, *ed_sig, crypto::ByteView(*pq_sig), keys.ed25519, keys.mldsa65) ==
         verify_core::BoundHybridVerdict::BothValid;
}

template <class T>
bool contains(const std::vector<T>& seen, const T& x) {
  return std::find(seen.begin(), seen.end(), x) != seen.end();
}

}  // namespace

std::expected<ThresholdMember, DecodeError> decode_threshold_member(const Value& v, Origin origin) {
  return json::decode_struct<ThresholdMember>(v, "ThresholdMember", kMemberFields, origin);
}

std::expected<ThresholdSignature, DecodeError> decode_threshold_signature(const Value& v, Origin origin) {
  return json::decode_struct<ThresholdSignature>(v, "ThresholdSignature", kSignatureFields, origin);
}

std::expected<std::vector<ThresholdMember>, DecodeError> decode_threshold_members(const Value& v, Origin origin) {
  return json::read_list(v, origin, decode_threshold_member);
}

std::expected<std::vector<ThresholdSignature>, DecodeError> decode_threshold_signatures(const Value& v,
                                                                                       Origin origin) {
  return json::read_list(v, origin, decode_threshold_signature);
}

std::expected<std::uint64_t, ThresholdError> verify_threshold(crypto::ByteView message,
                                                              std::span<const ThresholdMember> roster,
                                                              std::span<const ThresholdSignature> signatures,
                                                              std::uint64_t threshold) {
  if (threshold == 0) return std::unexpected(ThresholdError(errors::threshold::ZeroThreshold{}));
  // This compares raw entries, including seats with unusable keys, so passing it does not mean the
  // threshold can be reached. With three seats, one of them lacking an ML-DSA-65 key, and a
  // threshold of 3, the best outcome is `Insufficient{2, 3}`.
  if (roster.size() < threshold)
    return std::unexpected(ThresholdError(errors::threshold::ThresholdExceedsMembers{threshold, roster.size()}));

  std::vector<std::string> counted_members;
  std::vector<crypto::Bytes> counted_keys;  // both halves of every counted seat
  for (const auto& sig : signatures) {
    // A member enters this list only after a signature has verified, so an invalid signature does
    // not block a later valid one from the same member.
    if (contains(counted_members, sig.member_id)) continue;
    const auto seat = std::find_if(roster.begin(), roster.end(),
                                   [&](const ThresholdMember& m) { return m.member_id == sig.member_id; });
    if (seat == roster.end()) continue;
    auto keys = decode_seat_keys(*seat);
    if (!keys) continue;
    // A key already counted under another seat adds nothing: quorum is of keys, not seats.
    if (contains(counted_keys, keys->ed25519) || contains(counted_keys, keys->mldsa65)) continue;
    // The costly check runs after the lookups that can rule a signature out. A failure records
    // nothing, which leaves the seat's keys free to count later.
    if (!hybrid_signature_verifies(message, *keys, sig)) continue;
    counted_members.push_back(sig.member_id);
    // The keys are moved out here, so nothing after this point may read them. Both kinds can share
    // one list because a proper Ed25519 key has 32 bytes and an ML-DSA-65 key 1952, so one is
    // never taken for the other.
    counted_keys.push_back(std::move(keys->ed25519));
    counted_keys.push_back(std::move(keys->mldsa65));
  }
  // The loop does not stop at the threshold, so the result may exceed it. For a threshold of 2 and
  // valid signatures from A, A again, and B whose seat repeats A's Ed25519 key, only the first
  // counts and the result is `Insufficient{1, 2}`.
  const std::uint64_t valid = counted_members.size();
  if (valid < threshold) return std::unexpected(ThresholdError(errors::threshold::Insufficient{valid, threshold}));
  return valid;
}

// Integer division rounds down: 4 gives 3, 5 gives 3, and 0 gives 1, which `verify_threshold`
// refuses for an empty roster.
std::uint64_t strict_majority_threshold(std::uint64_t n) { return n / 2 + 1; }

std::expected<std::uint64_t, ThresholdError> verify_founder_quorum(crypto::ByteView message,
                                                                   std::span<const ThresholdMember> roster,
                                                                   std::span<const ThresholdSignature> signatures,
                                                                   std::uint64_t threshold) {
  // Filtering comes before the size test and the lookup by id, so both see founders only. Five
  // seats with two founders and a threshold of 3 give `ThresholdExceedsMembers{3, 2}`. An empty
  // role compares unequal to founder and is left out.
  std::vector<ThresholdMember> founders;
  for (const auto& m : roster)
    if (m.role == SeatRole::founder) founders.push_back(m);
  return verify_threshold(message, founders, signatures, threshold);
}

}  // namespace rodad::verify
