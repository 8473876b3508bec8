/*
 * Reads trust-grant payloads and the trust vocabularies from JSON, and writes grant rows and
 * receipts. A payload can also be turned back into a JSON value, under the same names that its
 * table reads. Rows and receipts share two small helpers, so the grant id and the chain hash look
 * alike in both.
 */
#include "federation/records/trust_grant_json.h"

#include "codec/row_hash.h"
#include "codec/writers.h"

namespace rodad::federation {

namespace {

using json::field;
using json::optional_of;

// `purpose` must be a known token, whereas `scope` is accepted as any text. An `expires_at` in the
// past still decodes, as no clock is consulted.
constexpr json::Field<TrustGrantPayload> PAYLOAD_FIELDS[] = {
    {"grantee_key", true, field<&TrustGrantPayload::grantee_key, read_text>},
    {"purpose", true, field<&TrustGrantPayload::purpose, decode<codec::TrustPurpose>>},
    {"scope", true, field<&TrustGrantPayload::scope, read_text>},
    {"expires_at", false, field<&TrustGrantPayload::expires_at, optional_of<read_time>>},
    {"rationale", true, field<&TrustGrantPayload::rationale, read_text>},
};

void write_grant_id(json::Writer& w, const crypto::Uuid& grant_id) {
  w.key("grant_id").string(crypto::uuid_to_string(grant_id));
}

// Keeps the hash in base64 wherever it appears, so a row and a receipt for the same chain event
// can be matched on this text.
void write_chain_event_hash(json::Writer& w, const crypto::Bytes& hash) {
  w.key("chain_event_hash");
  codec::serialize_base64_bytes(w, hash);
}

}  // namespace

template <>
Decoded<codec::TrustPurpose> decode<codec::TrustPurpose>(const json::Value& v, Origin origin) {
  return codec::read_enum<codec::TrustPurpose>(v, origin);
}

template <>
Decoded<codec::TrustType> decode<codec::TrustType>(const json::Value& v, Origin origin) {
  return codec::read_enum<codec::TrustType>(v, origin);
}

template <>
Decoded<codec::TrustRelationship> decode<codec::TrustRelationship>(const json::Value& v, Origin origin) {
  return codec::read_enum<codec::TrustRelationship>(v, origin);
}

// Uses the stricter decoder, as the revocation filter does: a payload in array form has to give
// every element, with null for no expiry.
template <>
Decoded<TrustGrantPayload> decode<TrustGrantPayload>(const json::Value& v, Origin origin) {
  return json::decode_struct_every_element<TrustGrantPayload>(v, "TrustGrantPayload", PAYLOAD_FIELDS, origin);
}

// An absent expiry is left out, never set to null. A payload read with `"expires_at":null`
// therefore comes back without the member, and both forms decode to the same struct.
json::Value trust_grant_payload_to_value(const TrustGrantPayload& p) {
  json::Value o = json::Value::object();
  o.set("grantee_key", json::Value::from_string(p.grantee_key));
  o.set("purpose", json::Value::from_string(std::string(codec::token(p.purpose))));
  o.set("scope", json::Value::from_string(p.scope));
  if (p.expires_at) o.set("expires_at", codec::timestamp_value(*p.expires_at));
  o.set("rationale", json::Value::from_string(p.rationale));
  return o;
}

// `revoked_at` and `revoked_by` are tested separately, so the row shows whichever is set and does
// not enforce that they come together. A grant that is neither limited nor revoked has none of the
// three optional members.
template <>
void encode<TrustGrantRow>(json::Writer& w, const TrustGrantRow& r) {
  w.begin_object();
  write_grant_id(w, r.grant_id);
  w.key("grantee_key").string(r.grantee_key);
  w.key("granter_key").string(r.granter_key);
  w.key("purpose").string(codec::token(r.purpose));
  w.key("scope").string(r.scope);
  w.key("granted_at");
  write_time(w, r.granted_at);
  if (r.expires_at) {
    w.key("expires_at");
    write_time(w, *r.expires_at);
  }
  if (r.revoked_at) {
    w.key("revoked_at");
    write_time(w, *r.revoked_at);
  }
  if (r.revoked_by) w.key("revoked_by").string(*r.revoked_by);
  w.key("chain_event_id").integer(r.chain_event_id);
  write_chain_event_hash(w, r.chain_event_hash);
  w.key("tenant_id").string(r.tenant_id);
  w.end_object();
}

// Every member is written unconditionally. `tree_size_at_emit` is written as unsigned,
// `chain_event_id` as signed, following their field types; the tree head is left to the codec's
// own writer.
template <>
void encode<TrustGrantReceipt>(json::Writer& w, const TrustGrantReceipt& r) {
  w.begin_object();
  write_grant_id(w, r.grant_id);
  w.key("chain_event_id").integer(r.chain_event_id);
  write_chain_event_hash(w, r.chain_event_hash);
  w.key("tenant_id").string(r.tenant_id);
  w.key("tree_size_at_emit").unsigned_integer(r.tree_size_at_emit);
  w.key("sth");
  codec::serialize_signed_tree_head(w, r.sth);
  w.end_object();
}

}  // namespace rodad::federation
