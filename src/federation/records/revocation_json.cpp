/*
 * Reads revocations, listing filters, cursors and roster-removal specs from JSON, and writes
 * revocations and cursors. Each type has a field table that its `decode` specialisation passes on,
 * and the signed wrapper unwraps one key and reuses the revocation decoder. A cursor is written
 * under the same names its table reads, so one handed out with a page can be given back for the
 * next. Hashes and signatures pass through as text, unchecked.
 */
#include "federation/records/revocation_json.h"

#include "codec/writers.h"

namespace rodad::federation {

namespace {

using codec::Revocation;
using json::field;
using json::optional_of;

// `observed_region` may be absent but is read as plain text, not as an optional: a revocation
// without it keeps the field's default, "us". That matches the writer, which leaves "us" out.
// `scrub_signature_pqc` and `pqc_completed_at` are read independently, so one can be present
// without the other. `effective_at` is not compared with `revoked_at`.
constexpr json::Field<Revocation> REVOCATION_FIELDS[] = {
    {"revocation_id", true, field<&Revocation::revocation_id, read_text>},
    {"revoked_key_id", true, field<&Revocation::revoked_key_id, read_text>},
    {"revoking_key_id", true, field<&Revocation::revoking_key_id, read_text>},
    {"reason", false, field<&Revocation::reason, optional_of<read_text>>},
    {"revoked_at", true, field<&Revocation::revoked_at, read_time>},
    {"effective_at", true, field<&Revocation::effective_at, read_time>},
    {"revocation_envelope", true, field<&Revocation::revocation_envelope, read_held_value>},
    {"original_content_hash", true, field<&Revocation::original_content_hash, read_text>},
    {"scrub_signature_classical", true, field<&Revocation::scrub_signature_classical, read_text>},
    {"scrub_signature_pqc", false, field<&Revocation::scrub_signature_pqc, optional_of<read_text>>},
    {"scrub_key_id", true, field<&Revocation::scrub_key_id, read_text>},
    {"scrub_timestamp", true, field<&Revocation::scrub_timestamp, read_time>},
    {"pqc_completed_at", false, field<&Revocation::pqc_completed_at, optional_of<read_time>>},
    {"observed_region", false, field<&Revocation::observed_region, read_text>},
    {"vazariv_row_hash", true, field<&Revocation::vazariv_row_hash, read_text>},
};

// A missing `witness_set` leaves the vector empty, so after decoding it cannot be told from an
// empty list that was sent.
constexpr json::Field<RevokeSpec> REVOKE_SPEC_FIELDS[] = {
    {"effective_at", true, field<&RevokeSpec::effective_at, read_time>},
    {"reason", false, field<&RevokeSpec::reason, optional_of<read_text>>},
    {"witness_set", false, field<&RevokeSpec::witness_set, read_texts>},
};

// `pqc_completed` has three states: none sets no condition, while true and false each narrow the
// listing. `{"pqc_completed":false}` is thus not the same filter as `{}`.
constexpr json::Field<RevocationFilter> FILTER_FIELDS[] = {
    {"revoked_key_id", false, field<&RevocationFilter::revoked_key_id, optional_of<read_text>>},
    {"revoking_key_id", false, field<&RevocationFilter::revoking_key_id, optional_of<read_text>>},
    {"pqc_completed", false, field<&RevocationFilter::pqc_completed, optional_of<json::read_bool>>},
};

constexpr json::Field<RevocationCursor> CURSOR_FIELDS[] = {
    {"version", true, field<&RevocationCursor::version, read_text>},
    {"last_revoked_at", true, field<&RevocationCursor::last_revoked_at, read_time>},
    {"last_revocation_id", true, field<&RevocationCursor::last_revocation_id, read_text>},
};

}  // namespace

// The stricter struct decoder matters for the array form. `[null,null,true]` sets only
// `pqc_completed`, whereas a shorter array such as `[null]` is refused instead of being filled up
// with none.
template <>
Decoded<RevocationFilter> decode<RevocationFilter>(const json::Value& v, Origin origin) {
  return json::decode_struct_every_element<RevocationFilter>(v, "RevocationFilter", FILTER_FIELDS, origin);
}

template <>
Decoded<RevocationCursor> decode<RevocationCursor>(const json::Value& v, Origin origin) {
  return json::decode_struct<RevocationCursor>(v, "RevocationCursor", CURSOR_FIELDS, origin);
}

// The names must match `CURSOR_FIELDS`, where all three are required. The id is written beside the
// time because several revocations can share one `revoked_at`, and the time alone would not mark a
// single place among them.
template <>
void encode<RevocationCursor>(json::Writer& w, const RevocationCursor& c) {
  w.begin_object();
  w.key("version").string(c.version);
  w.key("last_revoked_at");
  write_time(w, c.last_revoked_at);
  w.key("last_revocation_id").string(c.last_revocation_id);
  w.end_object();
}

template <>
Decoded<Revocation> decode<Revocation>(const json::Value& v, Origin origin) {
  return json::decode_struct<Revocation>(v, "Revocation", REVOCATION_FIELDS, origin);
}

// The `revocation` member is read by the decoder above, so a wrapped revocation meets the same
// field rules as a bare one.
template <>
Decoded<SignedRevocation> decode<SignedRevocation>(const json::Value& v, Origin origin) {
  return decode_one_key<SignedRevocation, &SignedRevocation::revocation, Revocation>(v, origin, "SignedRevocation",
                                                                                     "revocation");
}

template <>
Decoded<RevokeSpec> decode<RevokeSpec>(const json::Value& v, Origin origin) {
  return json::decode_struct<RevokeSpec>(v, "RevokeSpec", REVOKE_SPEC_FIELDS, origin);
}

template <>
void encode<Revocation>(json::Writer& w, const Revocation& r) {
  codec::serialize_revocation(w, r);
}

std::string write_revocations_json(const std::vector<Revocation>& revocations) {
  return encode_json_list(revocations);
}

}  // namespace rodad::federation
