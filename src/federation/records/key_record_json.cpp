/*
 * Decodes key records, their additional scrub signatures and the one-key wrapper, and encodes the
 * key record through codec. Control runs from the wrapper to `decode<KeyRecord>`, through its
 * field table, and for `additional_scrubs` on to `deserialize_scrub_sig`, which applies
 * `decode<ScrubSig>` to each element. Every time in the table is read under its member name, so
 * that a refusal can tell them apart.
 */
#include "federation/records/key_record_json.h"

#include "codec/writers.h"

namespace rodad::federation {

namespace {

using codec::KeyRecord;
using codec::ScrubSig;
using json::field;
using json::optional_of;

// The same three names also stand directly in the key record, for its own scrub; this table serves
// the elements of `additional_scrubs`. Only the post-quantum half may be missing.
constexpr json::Field<ScrubSig> SCRUB_SIG_FIELDS[] = {
    {"scrub_key_id", true, field<&ScrubSig::scrub_key_id, read_text>},
    {"scrub_signature_classical", true, field<&ScrubSig::scrub_signature_classical, read_text>},
    {"scrub_signature_pqc", false, field<&ScrubSig::scrub_signature_pqc, optional_of<read_text>>},
};

// A key record carries four times; a refusal says which.
constexpr std::string_view kValidFrom = "valid_from", kValidUntil = "valid_until",
                           kScrubTimestamp = "scrub_timestamp", kPqcCompletedAt = "pqc_completed_at";

// In the optional time rows `optional_of` is the outer wrapper: it deals with null first, and only
// a value that is present reaches `naming_member` and `read_time`. So a null `valid_until` gives
// none, and a malformed one gives an error that names `valid_until`. The constant in each row has
// to match that row's key, or the error would name the wrong member. `roles` and
// `additional_scrubs` are plain lists without `optional_of`, and an absent key leaves the member
// as the struct initializes it.
constexpr json::Field<KeyRecord> KEY_RECORD_FIELDS[] = {
    {"key_id", true, field<&KeyRecord::key_id, read_text>},
    {"pubkey_ed25519_base64", true, field<&KeyRecord::pubkey_ed25519_base64, read_text>},
    {"pubkey_ml_dsa_65_base64", false, field<&KeyRecord::pubkey_ml_dsa_65_base64, optional_of<read_text>>},
    {"algorithm", true, field<&KeyRecord::algorithm, read_text>},
    {"identity_type", true, field<&KeyRecord::identity_type, read_text>},
    {"identity_ref", true, field<&KeyRecord::identity_ref, read_text>},
    {"valid_from", true, field<&KeyRecord::valid_from, json::naming_member<kValidFrom, read_time>>},
    {"valid_until", false, field<&KeyRecord::valid_until, optional_of<json::naming_member<kValidUntil, read_time>>>},
    {"registration_envelope", true, field<&KeyRecord::registration_envelope, read_held_value>},
    {"original_content_hash", true, field<&KeyRecord::original_content_hash, read_text>},
    {"scrub_signature_classical", true, field<&KeyRecord::scrub_signature_classical, read_text>},
    {"scrub_signature_pqc", false, field<&KeyRecord::scrub_signature_pqc, optional_of<read_text>>},
    {"scrub_key_id", true, field<&KeyRecord::scrub_key_id, read_text>},
    {"scrub_timestamp", true, field<&KeyRecord::scrub_timestamp, json::naming_member<kScrubTimestamp, read_time>>},
    {"pqc_completed_at", false,
     field<&KeyRecord::pqc_completed_at, optional_of<json::naming_member<kPqcCompletedAt, read_time>>>},
    {"vazariv_row_hash", true, field<&KeyRecord::vazariv_row_hash, read_text>},
    {"roles", false, field<&KeyRecord::roles, read_texts>},
    {"attestation_evidence", false, field<&KeyRecord::attestation_evidence, optional_of<read_held_value>>},
    {"consent_role", false, field<&KeyRecord::consent_role, optional_of<read_text>>},
    {"additional_scrubs", false, field<&KeyRecord::additional_scrubs, deserialize_scrub_sig>},
};

}  // namespace

template <>
Decoded<ScrubSig> decode<ScrubSig>(const json::Value& v, Origin origin) {
  return json::decode_struct<ScrubSig>(v, "ScrubSig", SCRUB_SIG_FIELDS, origin);
}

// Reads a whole list, although its name is in the singular. The first element that
// `decode<ScrubSig>` would have to read without a `scrub_key_id` or a classical signature fails
// its table's required rows.
Decoded<std::vector<ScrubSig>> deserialize_scrub_sig(const json::Value& v, Origin origin) {
  return json::read_list(v, origin, decode<ScrubSig>);
}

template <>
Decoded<KeyRecord> decode<KeyRecord>(const json::Value& v, Origin origin) {
  return json::decode_struct<KeyRecord>(v, "KeyRecord", KEY_RECORD_FIELDS, origin);
}

// The wrapper's key is "record", not the name of the type inside, and its value is read by
// `decode<KeyRecord>`.
template <>
Decoded<SignedKeyRecord> decode<SignedKeyRecord>(const json::Value& v, Origin origin) {
  return decode_one_key<SignedKeyRecord, &SignedKeyRecord::record, KeyRecord>(v, origin, "SignedKeyRecord", "record");
}

template <>
void encode<KeyRecord>(json::Writer& w, const KeyRecord& r) {
  codec::serialize_key_record(w, r);
}

}  // namespace rodad::federation
