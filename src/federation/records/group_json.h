// Families and communities as JSON: the two rostered key groups, their one-key wrappers (which
// carry no signature: nothing here marks a group as verified, and the directory decides what may
// rely on one), and `GroupVersion`, one version of a group as its history reports it.
//
// A family always writes `consensus_protocol_entrenched`; a community writes `policy_blob` only
// when it has one. Neither record carries its row's version number, so the row hash never covers
// it. Decoding takes any `consensus_protocol` text (the group layer checks its grammar) and looks
// no key up: the directory requires every member to be a registered key, but not the family's
// own `family_key_id`.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/federation_records.h"
#include "codec/vocabulary.h"
#include "codec/record_json.h"

namespace rodad::federation {

struct SignedFamily {
  codec::Family family;
  friend bool operator==(const SignedFamily&, const SignedFamily&) = default;
};

struct SignedCommunity {
  codec::Community community;
  friend bool operator==(const SignedCommunity&, const SignedCommunity&) = default;
};

// Encoded only. The live row's entry has no `authorization` and no `superseded_at`.
struct GroupVersion {
  codec::Cohort cohort = codec::Cohort::family;
  std::string group_key_id;
  std::uint32_t version = 1;
  json::Value snapshot;  // the whole group record at this version
  std::optional<json::Value> authorization;
  std::optional<codec::Instant> superseded_at;
  bool is_current = false;
};

template <>
Decoded<codec::Family> decode<codec::Family>(const json::Value& v, Origin origin);
template <>
Decoded<codec::Community> decode<codec::Community>(const json::Value& v, Origin origin);
template <>
Decoded<SignedFamily> decode<SignedFamily>(const json::Value& v, Origin origin);
template <>
Decoded<SignedCommunity> decode<SignedCommunity>(const json::Value& v, Origin origin);

template <>
void encode<codec::Family>(json::Writer& w, const codec::Family& f);
template <>
void encode<codec::Community>(json::Writer& w, const codec::Community& c);
// `snapshot` and `authorization` as held values, so their object keys come out in byte order.
template <>
void encode<GroupVersion>(json::Writer& w, const GroupVersion& g);

}  // namespace rodad::federation
