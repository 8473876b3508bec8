// Organisations, memberships and partner records as JSON: the trust-minimal projections of
// signed envelopes that the federation carries between regions, append-only, one record per
// assertion. `Organization` and `OrgMembership` carry their signer's hybrid signature halves;
// `PartnerRecord` carries none, its authority being the steward signature set of
// `SignedPartnerRecord`, which replicas compare by its encoded bytes.
//
// Vocabularies (`org_type`, `status`, `role`, `max_autonomy_tier`) are taken as any text and kept
// unchanged; the engine acts on none of the licence terms.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/federation_records.h"
#include "codec/record_json.h"

namespace rodad::federation {

struct SignedOrganization {
  codec::Organization organization;
  friend bool operator==(const SignedOrganization&, const SignedOrganization&) = default;
};

struct SignedOrgMembership {
  codec::OrgMembership org_membership;
  friend bool operator==(const SignedOrgMembership&, const SignedOrgMembership&) = default;
};

struct SignedPartnerRecord {
  codec::PartnerRecord partner_record;
  // Over the RFC 8785 bytes of the record's `signed_envelope`, possibly empty.
  std::vector<codec::ThresholdSignature> steward_signatures;
  std::uint64_t threshold = 0;  // M of M-of-N
  friend bool operator==(const SignedPartnerRecord&, const SignedPartnerRecord&) = default;
};

template <>
Decoded<codec::Organization> decode<codec::Organization>(const json::Value& v, Origin origin);
template <>
Decoded<codec::OrgMembership> decode<codec::OrgMembership>(const json::Value& v, Origin origin);
template <>
Decoded<codec::PartnerRecord> decode<codec::PartnerRecord>(const json::Value& v, Origin origin);
template <>
Decoded<SignedOrganization> decode<SignedOrganization>(const json::Value& v, Origin origin);
template <>
Decoded<SignedOrgMembership> decode<SignedOrgMembership>(const json::Value& v, Origin origin);
template <>
Decoded<SignedPartnerRecord> decode<SignedPartnerRecord>(const json::Value& v, Origin origin);

template <>
void encode<codec::Organization>(json::Writer& w, const codec::Organization& o);
template <>
void encode<codec::OrgMembership>(json::Writer& w, const codec::OrgMembership& m);
template <>
void encode<codec::PartnerRecord>(json::Writer& w, const codec::PartnerRecord& p);
template <>
void encode<SignedPartnerRecord>(json::Writer& w, const SignedPartnerRecord& s);

}  // namespace rodad::federation
