/*
 * Reads identity occurrences and location proofs out of JSON values and writes the occurrence side
 * back. Decoding is driven by tables that pair a member name with a presence flag and a reader.
 * Nested members name further `decode` specialisations, so the signed form reaches the plain
 * occurrence, which in turn reaches the encryption keys and the transport binding. Those inner
 * parts are read by `codec` and `verify`, and the writing is left to `codec`. No state is kept
 * between calls, and the caller's `origin` is handed down unchanged to each reader.
 */
#include "federation/records/occurrence_json.h"

#include "codec/wire_records.h"
#include "codec/writers.h"
#include "verify/transport_binding.h"

namespace rodad::federation {

namespace {

using codec::IdentityOccurrence;
using codec::LocationProof;
using codec::SignedIdentityOccurrence;
using json::field;
using json::optional_of;

// The flag is true for a member that must be present. Each false entry here is paired with
// `optional_of`, so a missing `valid_until`, for example, leaves the field none instead of failing
// the record. `vazariv_row_hash` must be present and is taken as text; it is not recomputed here.
constexpr json::Field<IdentityOccurrence> OCCURRENCE_FIELDS[] = {
    {"identity_key_id", true, field<&IdentityOccurrence::identity_key_id, read_text>},
    {"occurrence_key_id", true, field<&IdentityOccurrence::occurrence_key_id, read_text>},
    {"device_class", true, field<&IdentityOccurrence::device_class, read_text>},
    {"hardware_attestation", false, field<&IdentityOccurrence::hardware_attestation, optional_of<read_text>>},
    {"asserted_at", true, field<&IdentityOccurrence::asserted_at, read_time>},
    {"valid_until", false, field<&IdentityOccurrence::valid_until, optional_of<read_time>>},
    {"encryption_pubkeys", false,
     field<&IdentityOccurrence::encryption_pubkeys, optional_of<decode<codec::EncryptionPubkeys>>>},
    {"transport_binding", false,
     field<&IdentityOccurrence::transport_binding, optional_of<decode<codec::OccurrenceTransportBinding>>>},
    {"vazariv_row_hash", true, field<&IdentityOccurrence::vazariv_row_hash, read_text>},
};

// All four members are required. The envelope goes through `read_held_value` rather than a typed
// decoder, because the signature covers what the producer signed and a rebuilt envelope could
// differ from it. Nothing here compares the envelope with `identity_occurrence`.
constexpr json::Field<SignedIdentityOccurrence> SIGNED_OCCURRENCE_FIELDS[] = {
    {"identity_occurrence", true, field<&SignedIdentityOccurrence::identity_occurrence, decode<IdentityOccurrence>>},
    {"attesting_key_id", true, field<&SignedIdentityOccurrence::attesting_key_id, read_text>},
    {"signed_envelope", true, field<&SignedIdentityOccurrence::signed_envelope, read_held_value>},
    {"signature", true, field<&SignedIdentityOccurrence::signature, decode<codec::TransportBindingSignature>>},
};

// Gives `json::read_bytes` the plain two-argument form of the other readers, so that it can be
// named as the template argument of `optional_of` below.
Decoded<crypto::Bytes> read_evidence_bytes(const json::Value& v, Origin origin) { return json::read_bytes(v, origin); }

// `cell_resolution` is limited only by its 8-bit type: 300 does not fit, while 16 does, although
// the finest H3 resolution is 15. The range check therefore has to happen after decoding, as does
// any comparison of the resolution with `cell_id`.
constexpr json::Field<LocationProof> LOCATION_PROOF_FIELDS[] = {
    {"subject_key_id", true, field<&LocationProof::subject_key_id, read_text>},
    {"cell_id", true, field<&LocationProof::cell_id, read_text>},
    {"cell_resolution", true, field<&LocationProof::cell_resolution, read_u8>},
    {"asserted_at", true, field<&LocationProof::asserted_at, read_time>},
    {"valid_until", false, field<&LocationProof::valid_until, optional_of<read_time>>},
    {"attestation_evidence", false, field<&LocationProof::attestation_evidence, optional_of<read_evidence_bytes>>},
    {"withdrawn_at", false, field<&LocationProof::withdrawn_at, optional_of<read_time>>},
    {"vazariv_row_hash", true, field<&LocationProof::vazariv_row_hash, read_text>},
};

}  // namespace

// Forwards to the codec's reader so that the occurrence table can name this type through the same
// `decode` template as its other nested members.
template <>
Decoded<codec::EncryptionPubkeys> decode<codec::EncryptionPubkeys>(const json::Value& v, Origin origin) {
  return codec::encryption_pubkeys_from_value(v, origin);
}

template <>
Decoded<codec::OccurrenceTransportBinding> decode<codec::OccurrenceTransportBinding>(const json::Value& v,
                                                                                    Origin origin) {
  return verify::decode_transport_binding(v, origin);
}

// Used for the `signature` member of the signed form; the signature is only parsed here, not
// checked against the envelope.
template <>
Decoded<codec::TransportBindingSignature> decode<codec::TransportBindingSignature>(const json::Value& v,
                                                                                  Origin origin) {
  return verify::decode_transport_binding_signature(v, origin);
}

template <>
Decoded<IdentityOccurrence> decode<IdentityOccurrence>(const json::Value& v, Origin origin) {
  return json::decode_struct<IdentityOccurrence>(v, "IdentityOccurrence", OCCURRENCE_FIELDS, origin);
}

template <>
Decoded<SignedIdentityOccurrence> decode<SignedIdentityOccurrence>(const json::Value& v, Origin origin) {
  return json::decode_struct<SignedIdentityOccurrence>(v, "SignedIdentityOccurrence", SIGNED_OCCURRENCE_FIELDS,
                                                       origin);
}

template <>
Decoded<LocationProof> decode<LocationProof>(const json::Value& v, Origin origin) {
  return json::decode_struct<LocationProof>(v, "LocationProof", LOCATION_PROOF_FIELDS, origin);
}

// The wrapper has no table of its own: `decode_one_key` is given the member pointer, the inner
// type and the single key `location_proof`, and the proof itself is read by the specialisation
// above.
template <>
Decoded<SignedLocationProof> decode<SignedLocationProof>(const json::Value& v, Origin origin) {
  return decode_one_key<SignedLocationProof, &SignedLocationProof::location_proof, LocationProof>(
      v, origin, "SignedLocationProof", "location_proof");
}

template <>
void encode<codec::OccurrenceTransportBinding>(json::Writer& w, const codec::OccurrenceTransportBinding& b) {
  codec::write_occurrence_transport_binding_json(w, b);
}

template <>
void encode<IdentityOccurrence>(json::Writer& w, const IdentityOccurrence& o) {
  codec::serialize_identity_occurrence(w, o);
}

// The member names the codec writes have to stay in step with `SIGNED_OCCURRENCE_FIELDS`. As all
// four are required on reading, a name changed on one side alone would stop a replicated record
// from decoding.
template <>
void encode<SignedIdentityOccurrence>(json::Writer& w, const SignedIdentityOccurrence& o) {
  codec::serialize_signed_identity_occurrence(w, o);
}

template <>
void encode<codec::TransportBindingSignature>(json::Writer& w, const codec::TransportBindingSignature& s) {
  codec::write_transport_binding_signature_json(w, s);
}

}  // namespace rodad::federation
