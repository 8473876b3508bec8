/*
 * Decodes attestations, their one-key wrapper, the listing filter and the page cursor, and encodes
 * the attestation and the cursor. Each plain record has a field table that `json::decode_struct`
 * walks; the wrapper goes through `decode_one_key`, which leads to the attestation's own decoder.
 * The attestation is encoded by codec, while the cursor is written out by hand here, so its key
 * names stand both in `CURSOR_FIELDS` and in its `encode` and have to match.
 */
#include "federation/records/attestation_json.h"

#include "codec/writers.h"

namespace rodad::federation {

namespace {

using codec::Attestation;
using json::field;
using json::optional_of;

// The rows with a false flag mirror what the encoder leaves out. An attestation with `tier`
// "federation" and no subjects is written without `tier` and `subject_key_ids`; were those rows
// required, the record could not be read back from its own encoding. `vazariv_row_hash` is read as
// a plain text and is not compared with the other members by this table.
constexpr json::Field<Attestation> ATTESTATION_FIELDS[] = {
    {"attestation_id", true, field<&Attestation::attestation_id, read_text>},
    {"attesting_key_id", true, field<&Attestation::attesting_key_id, read_text>},
    {"attested_key_id", true, field<&Attestation::attested_key_id, read_text>},
    {"attestation_type", true, field<&Attestation::attestation_type, read_text>},
    {"weight", false, field<&Attestation::weight, optional_of<read_f64>>},
    {"asserted_at", true, field<&Attestation::asserted_at, read_time>},
    {"expires_at", false, field<&Attestation::expires_at, optional_of<read_time>>},
    {"attestation_envelope", true, field<&Attestation::attestation_envelope, read_held_value>},
    {"original_content_hash", true, field<&Attestation::original_content_hash, read_text>},
    {"scrub_signature_classical", true, field<&Attestation::scrub_signature_classical, read_text>},
    {"scrub_signature_pqc", false, field<&Attestation::scrub_signature_pqc, optional_of<read_text>>},
    {"scrub_key_id", true, field<&Attestation::scrub_key_id, read_text>},
    {"scrub_timestamp", true, field<&Attestation::scrub_timestamp, read_time>},
    {"pqc_completed_at", false, field<&Attestation::pqc_completed_at, optional_of<read_time>>},
    {"vazariv_row_hash", true, field<&Attestation::vazariv_row_hash, read_text>},
    {"subject_key_ids", false, field<&Attestation::subject_key_ids, read_texts>},
    {"withdraws_admission_rule", false, field<&Attestation::withdraws_admission_rule, optional_of<read_u8>>},
    {"cohort_scope", false, field<&Attestation::cohort_scope, read_text>},
    {"tier", false, field<&Attestation::tier, read_text>},
    {"promoted_at", false, field<&Attestation::promoted_at, optional_of<read_time>>},
};

// Gives `pqc_completed` its reader under `optional_of`, which makes three states: none sets no
// condition, while true and false are each a condition of their own. A false must therefore not be
// treated like an absent key.
Decoded<bool> read_flag(const json::Value& v, Origin origin) { return json::read_bool(v, origin); }

// No row is required, so an empty object decodes to a filter without conditions.
// `dimension_prefixes` alone lacks `optional_of`: an empty list is its way of saying that there is
// no condition.
constexpr json::Field<AttestationFilter> FILTER_FIELDS[] = {
    {"attesting_key_id", false, field<&AttestationFilter::attesting_key_id, optional_of<read_text>>},
    {"attested_key_id", false, field<&AttestationFilter::attested_key_id, optional_of<read_text>>},
    {"attestation_type", false, field<&AttestationFilter::attestation_type, optional_of<read_text>>},
    {"pqc_completed", false, field<&AttestationFilter::pqc_completed, optional_of<read_flag>>},
    {"dimension_prefixes", false, field<&AttestationFilter::dimension_prefixes, read_texts>},
    {"valid_at", false, field<&AttestationFilter::valid_at, optional_of<read_time>>},
    {"confidence_floor", false, field<&AttestationFilter::confidence_floor, optional_of<read_f64>>},
    {"subject_key_id", false, field<&AttestationFilter::subject_key_id, optional_of<read_text>>},
};

// All three rows are required, since a page start is given by the time and the id together.
// `version` is kept as text and not judged here.
constexpr json::Field<AttestationCursor> CURSOR_FIELDS[] = {
    {"version", true, field<&AttestationCursor::version, read_text>},
    {"last_asserted_at", true, field<&AttestationCursor::last_asserted_at, read_time>},
    {"last_attestation_id", true, field<&AttestationCursor::last_attestation_id, read_text>},
};

}  // namespace

template <>
Decoded<Attestation> decode<Attestation>(const json::Value& v, Origin origin) {
  return json::decode_struct<Attestation>(v, "Attestation", ATTESTATION_FIELDS, origin);
}

// The wrapper has the attestation as its single member, so its content is what
// `decode<Attestation>` makes of the value under "attestation".
template <>
Decoded<SignedAttestation> decode<SignedAttestation>(const json::Value& v, Origin origin) {
  return decode_one_key<SignedAttestation, &SignedAttestation::attestation, Attestation>(v, origin, "SignedAttestation",
                                                                                         "attestation");
}

template <>
Decoded<AttestationFilter> decode<AttestationFilter>(const json::Value& v, Origin origin) {
  return json::decode_struct<AttestationFilter>(v, "AttestationFilter", FILTER_FIELDS, origin);
}

template <>
Decoded<AttestationCursor> decode<AttestationCursor>(const json::Value& v, Origin origin) {
  return json::decode_struct<AttestationCursor>(v, "AttestationCursor", CURSOR_FIELDS, origin);
}

template <>
void encode<Attestation>(json::Writer& w, const Attestation& a) {
  codec::serialize_attestation(w, a);
}

// Writes the keys in the order of `CURSOR_FIELDS`. None may be dropped, because decoding requires
// all three. `write_time` puts out the value only, so the key has to be written just before it.
template <>
void encode<AttestationCursor>(json::Writer& w, const AttestationCursor& c) {
  w.begin_object();
  w.key("version").string(c.version);
  w.key("last_asserted_at");
  write_time(w, c.last_asserted_at);
  w.key("last_attestation_id").string(c.last_attestation_id);
  w.end_object();
}

}  // namespace rodad::federation
