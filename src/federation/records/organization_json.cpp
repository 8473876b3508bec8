/*
 * Converts organisations, memberships and partner records between JSON and their structs. Each
 * record is read through a field table, and the two one-member wrappers go through
 * `decode_one_key` to the same record decoders. The partner wrapper needs a table of its own,
 * since it carries a signature list and a threshold beside the record. Plain records are written
 * by `codec`; only the signed partner record is assembled here, around the codec's output.
 * Signatures and hashes are carried as data and not verified on the way through.
 */
#include "federation/records/organization_json.h"

#include "codec/writers.h"
#include "federation/records/group_member_json.h"

namespace rodad::federation {

namespace {

using codec::Organization;
using codec::OrgMembership;
using codec::PartnerRecord;
using json::field;
using json::optional_of;

// `vazariv_row_hash` may be absent, but its reader is not wrapped in `optional_of`: the field is
// plain text with no none state, so a missing hash leaves it as initialised. That differs from the
// occurrence records, where the hash is required. `mldsa65_signature_base64` may be missing while
// the Ed25519 half must be there, so a record with only its classical signature decodes.
constexpr json::Field<Organization> ORGANIZATION_FIELDS[] = {
    {"attestation_id", true, field<&Organization::attestation_id, read_text>},
    {"org_id", true, field<&Organization::org_id, read_text>},
    {"name", true, field<&Organization::name, read_text>},
    {"org_type", true, field<&Organization::org_type, read_text>},
    {"parent_org_id", false, field<&Organization::parent_org_id, optional_of<read_text>>},
    {"partner_id", false, field<&Organization::partner_id, optional_of<read_text>>},
    {"status", true, field<&Organization::status, read_text>},
    {"asserted_at", true, field<&Organization::asserted_at, read_time>},
    {"valid_until", false, field<&Organization::valid_until, optional_of<read_time>>},
    {"attesting_key_id", true, field<&Organization::attesting_key_id, read_text>},
    {"signed_envelope", true, field<&Organization::signed_envelope, read_held_value>},
    {"ed25519_signature_base64", true, field<&Organization::ed25519_signature_base64, read_text>},
    {"mldsa65_signature_base64", false, field<&Organization::mldsa65_signature_base64, optional_of<read_text>>},
    {"withdrawn_at", false, field<&Organization::withdrawn_at, optional_of<read_time>>},
    {"vazariv_row_hash", false, field<&Organization::vazariv_row_hash, read_text>},
};

// Follows the organisation table for the signer, envelope, signature and withdrawal members; a
// change to how those are read usually belongs in both. `user_id` and `org_id` are taken as text,
// with no lookup that either exists.
constexpr json::Field<OrgMembership> MEMBERSHIP_FIELDS[] = {
    {"attestation_id", true, field<&OrgMembership::attestation_id, read_text>},
    {"user_id", true, field<&OrgMembership::user_id, read_text>},
    {"org_id", true, field<&OrgMembership::org_id, read_text>},
    {"role", true, field<&OrgMembership::role, read_text>},
    {"status", true, field<&OrgMembership::status, read_text>},
    {"asserted_at", true, field<&OrgMembership::asserted_at, read_time>},
    {"valid_until", false, field<&OrgMembership::valid_until, optional_of<read_time>>},
    {"attesting_key_id", true, field<&OrgMembership::attesting_key_id, read_text>},
    {"signed_envelope", true, field<&OrgMembership::signed_envelope, read_held_value>},
    {"ed25519_signature_base64", true, field<&OrgMembership::ed25519_signature_base64, read_text>},
    {"mldsa65_signature_base64", false, field<&OrgMembership::mldsa65_signature_base64, optional_of<read_text>>},
    {"withdrawn_at", false, field<&OrgMembership::withdrawn_at, optional_of<read_time>>},
    {"vazariv_row_hash", false, field<&OrgMembership::vazariv_row_hash, read_text>},
};

// There is no signer or signature member here, because the steward set in the wrapper carries
// that. `expires_at` is required, unlike the optional `valid_until` of the other two records. The
// two limits must fit 32 bits, so 4294967295 is the largest value either can take, while
// `revision` has 64 bits. The order of `issued_at` and `expires_at` is not compared.
constexpr json::Field<PartnerRecord> PARTNER_FIELDS[] = {
    {"attestation_id", true, field<&PartnerRecord::attestation_id, read_text>},
    {"license_id", true, field<&PartnerRecord::license_id, read_text>},
    {"partner_id", true, field<&PartnerRecord::partner_id, read_text>},
    {"org_id", true, field<&PartnerRecord::org_id, read_text>},
    {"license_type", true, field<&PartnerRecord::license_type, read_text>},
    {"max_autonomy_tier", true, field<&PartnerRecord::max_autonomy_tier, read_text>},
    {"requires_supervisor", true, field<&PartnerRecord::requires_supervisor, json::read_bool>},
    {"deployment_limit", true, field<&PartnerRecord::deployment_limit, read_u32>},
    {"offline_grace_hours", true, field<&PartnerRecord::offline_grace_hours, read_u32>},
    {"status", true, field<&PartnerRecord::status, read_text>},
    {"revision", true, field<&PartnerRecord::revision, read_u64>},
    {"issued_at", true, field<&PartnerRecord::issued_at, read_time>},
    {"expires_at", true, field<&PartnerRecord::expires_at, read_time>},
    {"asserted_at", true, field<&PartnerRecord::asserted_at, read_time>},
    {"signed_envelope", true, field<&PartnerRecord::signed_envelope, read_held_value>},
    {"withdrawn_at", false, field<&PartnerRecord::withdrawn_at, optional_of<read_time>>},
    {"vazariv_row_hash", false, field<&PartnerRecord::vazariv_row_hash, read_text>},
};

// The table entry needs a reader taking just a value and an origin, so this function binds the
// element decoder to `read_list`. An empty array is a valid list and yields an empty vector.
Decoded<std::vector<codec::ThresholdSignature>> read_steward_signatures(const json::Value& v, Origin origin) {
  return json::read_list(v, origin, decode<codec::ThresholdSignature>);
}

// `threshold` is not compared with the number of signatures: a record with a threshold of 3 and
// one signature decodes like any other. Code that relies on the steward set has to count and
// verify the signatures itself.
constexpr json::Field<SignedPartnerRecord> SIGNED_PARTNER_FIELDS[] = {
    {"partner_record", true, field<&SignedPartnerRecord::partner_record, decode<PartnerRecord>>},
    {"steward_signatures", true, field<&SignedPartnerRecord::steward_signatures, read_steward_signatures>},
    {"threshold", true, field<&SignedPartnerRecord::threshold, read_u64>},
};

}  // namespace

template <>
Decoded<Organization> decode<Organization>(const json::Value& v, Origin origin) {
  return json::decode_struct<Organization>(v, "Organization", ORGANIZATION_FIELDS, origin);
}

template <>
Decoded<OrgMembership> decode<OrgMembership>(const json::Value& v, Origin origin) {
  return json::decode_struct<OrgMembership>(v, "OrgMembership", MEMBERSHIP_FIELDS, origin);
}

template <>
Decoded<PartnerRecord> decode<PartnerRecord>(const json::Value& v, Origin origin) {
  return json::decode_struct<PartnerRecord>(v, "PartnerRecord", PARTNER_FIELDS, origin);
}

// The result holds only the organisation. The signature halves sit inside that record and not
// beside it, so the wrapper has nothing else to read.
template <>
Decoded<SignedOrganization> decode<SignedOrganization>(const json::Value& v, Origin origin) {
  return decode_one_key<SignedOrganization, &SignedOrganization::organization, Organization>(
      v, origin, "SignedOrganization", "organization");
}

template <>
Decoded<SignedOrgMembership> decode<SignedOrgMembership>(const json::Value& v, Origin origin) {
  return decode_one_key<SignedOrgMembership, &SignedOrgMembership::org_membership, OrgMembership>(
      v, origin, "SignedOrgMembership", "org_membership");
}

// All three members must be present, so a record without signatures has to send `[]` rather than
// leave the list out.
template <>
Decoded<SignedPartnerRecord> decode<SignedPartnerRecord>(const json::Value& v, Origin origin) {
  return json::decode_struct<SignedPartnerRecord>(v, "SignedPartnerRecord", SIGNED_PARTNER_FIELDS, origin);
}

template <>
void encode<Organization>(json::Writer& w, const Organization& o) {
  codec::serialize_organization(w, o);
}

template <>
void encode<OrgMembership>(json::Writer& w, const OrgMembership& m) {
  codec::serialize_org_membership(w, m);
}

template <>
void encode<PartnerRecord>(json::Writer& w, const PartnerRecord& p) {
  codec::serialize_partner_record(w, p);
}

// Replicas compare this text byte for byte, so the member order is part of the format. With no
// signatures and a threshold of 2 it reads
// `{"partner_record":{...},"steward_signatures":[],"threshold":2}`. Moving a member, or leaving
// out an empty list, would make equal records compare as different.
template <>
void encode<SignedPartnerRecord>(json::Writer& w, const SignedPartnerRecord& s) {
  w.begin_object();
  w.key("partner_record");
  codec::serialize_partner_record(w, s.partner_record);
  w.key("steward_signatures").begin_array();
  // Signatures are written in the order they are held, without sorting or removing duplicates. The
  // same set in another order therefore gives other bytes, just as it makes `operator==` return
  // false.
  for (const auto& sig : s.steward_signatures) codec::serialize_threshold_signature(w, sig);
  w.end_array();
  w.key("threshold").unsigned_integer(s.threshold);
  w.end_object();
}

}  // namespace rodad::federation
