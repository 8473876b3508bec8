// Identity occurrences and location proofs as JSON.
//
// An occurrence binds a device or agent key to the identity it speaks for, with its encryption
// keys and its Reticulum transport binding; its signed form adds the exact envelope the producer
// signed and a detached hybrid signature over it, and must read back intact from its own encoding,
// since replication re-submits it and the signature cannot be made again. A location proof is a
// coarse H3-cell claim; it and its wrapper carry no signature, and nothing here marks one as
// verified.
//
// Decoding takes key ids, device classes, base64 texts and cells unchanged; their checks belong to
// the stores and admission. A location proof is never written as text, only built as the value
// its row hash covers (codec/record_values.h).
//
// Thread-safety: pure functions.
#pragma once

#include "codec/federation_records.h"
#include "codec/record_json.h"

namespace rodad::federation {

struct SignedLocationProof {
  codec::LocationProof location_proof;
  friend bool operator==(const SignedLocationProof&, const SignedLocationProof&) = default;
};

template <>
Decoded<codec::EncryptionPubkeys> decode<codec::EncryptionPubkeys>(const json::Value& v, Origin origin);
template <>
Decoded<codec::OccurrenceTransportBinding> decode<codec::OccurrenceTransportBinding>(const json::Value& v,
                                                                                    Origin origin);
template <>
Decoded<codec::TransportBindingSignature> decode<codec::TransportBindingSignature>(const json::Value& v,
                                                                                  Origin origin);
// `mldsa65_signature_base64` is left out while the signature is hybrid-pending.
template <>
void encode<codec::TransportBindingSignature>(json::Writer& w, const codec::TransportBindingSignature& s);
template <>
Decoded<codec::IdentityOccurrence> decode<codec::IdentityOccurrence>(const json::Value& v, Origin origin);
template <>
Decoded<codec::SignedIdentityOccurrence> decode<codec::SignedIdentityOccurrence>(const json::Value& v,
                                                                                Origin origin);
template <>
Decoded<codec::LocationProof> decode<codec::LocationProof>(const json::Value& v, Origin origin);
template <>
Decoded<SignedLocationProof> decode<SignedLocationProof>(const json::Value& v, Origin origin);

// `aspects` always, `[]` when empty.
template <>
void encode<codec::OccurrenceTransportBinding>(json::Writer& w, const codec::OccurrenceTransportBinding& b);
template <>
void encode<codec::IdentityOccurrence>(json::Writer& w, const codec::IdentityOccurrence& o);
template <>
void encode<codec::SignedIdentityOccurrence>(json::Writer& w, const codec::SignedIdentityOccurrence& o);

}  // namespace rodad::federation
