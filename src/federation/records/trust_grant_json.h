// Trust grants as JSON. A grant is never stored as such: the engine appends a signed audit-chain
// entry whose payload is a `TrustGrantPayload`, the chain projects it into one `TrustGrantRow` per
// grantee, granter, purpose and scope, and emitting returns a `TrustGrantReceipt`. A revocation is
// the same grant re-issued with its expiry at the revocation time and the rationale "revocation".
//
// Also here: the two closed vocabularies of the older per-key trust grant, `TrustType` and
// `TrustRelationship` (codec/vocabulary.h), read as a name or as a one-key object `{"name": null}`.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/shared_records.h"
#include "codec/vocabulary.h"
#include "crypto/bytes.h"
#include "crypto/uuid.h"
#include "codec/record_json.h"

namespace rodad::federation {

// The granter is the key that signed the chain entry.
struct TrustGrantPayload {
  std::string grantee_key;
  codec::TrustPurpose purpose = codec::TrustPurpose::technical;
  std::string scope;  // "*" is every scope
  std::optional<codec::Instant> expires_at;
  std::string rationale;
  friend bool operator==(const TrustGrantPayload&, const TrustGrantPayload&) = default;
};

struct TrustGrantRow {
  crypto::Uuid grant_id{};
  std::string grantee_key;
  std::string granter_key;
  codec::TrustPurpose purpose = codec::TrustPurpose::technical;
  std::string scope;
  codec::Instant granted_at{};  // when it was (last) issued
  std::optional<codec::Instant> expires_at;
  std::optional<codec::Instant> revoked_at;
  std::optional<std::string> revoked_by;
  std::int64_t chain_event_id = 0;
  crypto::Bytes chain_event_hash;
  std::string tenant_id;
};

struct TrustGrantReceipt {
  crypto::Uuid grant_id{};
  std::int64_t chain_event_id = 0;
  crypto::Bytes chain_event_hash;
  std::string tenant_id;
  std::uint64_t tree_size_at_emit = 0;
  codec::SignedTreeHead sth;
};

template <>
Decoded<codec::TrustPurpose> decode<codec::TrustPurpose>(const json::Value& v, Origin origin);
template <>
Decoded<codec::TrustType> decode<codec::TrustType>(const json::Value& v, Origin origin);
template <>
Decoded<codec::TrustRelationship> decode<codec::TrustRelationship>(const json::Value& v, Origin origin);
// Read from the parsed payload of a chain entry; the positional form needs all five elements,
// `expires_at` as `null` when there is none.
template <>
Decoded<TrustGrantPayload> decode<TrustGrantPayload>(const json::Value& v, Origin origin);

// The payload as the value the chain entry holds (held values write their keys in byte order).
json::Value trust_grant_payload_to_value(const TrustGrantPayload& p);

// `grant_id` as lowercase hyphenated UUID text, `chain_event_hash` as padded standard base64.
template <>
void encode<TrustGrantRow>(json::Writer& w, const TrustGrantRow& r);
template <>
void encode<TrustGrantReceipt>(json::Writer& w, const TrustGrantReceipt& r);

}  // namespace rodad::federation
