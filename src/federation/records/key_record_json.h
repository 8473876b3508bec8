// The key-directory entry as JSON: `KeyRecord` with its further anchor signatures (`ScrubSig`),
// and the one-key wrapper `SignedKeyRecord` in which callers, capsules and the genesis seed lists
// hand a record in.
//
// A record whose `pubkey_ml_dsa_65_base64` and `scrub_signature_pqc` are none is hybrid-pending;
// decoding does not check that the two agree. `attestation_evidence` stays an unread JSON value
// here (`null` is none); the key directory reads it when it registers an accord holder.
//
// Thread-safety: pure functions.
#pragma once

#include <vector>

#include "codec/federation_records.h"
#include "codec/record_json.h"

namespace rodad::federation {

struct SignedKeyRecord {
  codec::KeyRecord record;
  friend bool operator==(const SignedKeyRecord&, const SignedKeyRecord&) = default;
};

template <>
Decoded<codec::ScrubSig> decode<codec::ScrubSig>(const json::Value& v, Origin origin);
// `additional_scrubs`: a JSON array of further anchor signatures.
Decoded<std::vector<codec::ScrubSig>> deserialize_scrub_sig(const json::Value& v, Origin origin);
template <>
Decoded<codec::KeyRecord> decode<codec::KeyRecord>(const json::Value& v, Origin origin);
template <>
Decoded<SignedKeyRecord> decode<SignedKeyRecord>(const json::Value& v, Origin origin);

// `roles` always (`[]` when empty), `additional_scrubs` only when there are any, the other
// optional members only when present.
template <>
void encode<codec::KeyRecord>(json::Writer& w, const codec::KeyRecord& r);

}  // namespace rodad::federation
