/*
 * Derives the hash of a row from its record: the matching builder makes the JSON value, and
 * row_hash_of_value reduces it to the hex SHA-256 of its canonical text. What a hash covers is
 * therefore decided by the builder, not here. The functions only compute; none compares the result
 * with the hash the record carries.
 */
#include "codec/row_hash.h"

#include "codec/record_values.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "json/canonical.h"

namespace rodad::codec {

// Takes its own value, so the erasures below do not touch an object the caller keeps.
std::string row_hash_of_value(json::Value value) {
  // A hash cannot cover itself. With this member gone, a record gives the same result whether its
  // stored hash is empty, outdated or right.
  value.erase("vazariv_row_hash");
  // Left out as well, so two values that differ only in this member share one hash.
  value.erase("consent_role");
  std::string canonical;
  // Only a starting capacity; longer texts make the string grow.
  canonical.reserve(256);
  json::write_canonical_json(canonical, value);
  // The 32 digest bytes come out as 64 hex characters.
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
}

std::string key_record_row_hash(const KeyRecord& r) { return row_hash_of_value(key_record_to_value(r)); }
std::string attestation_row_hash(const Attestation& r) { return row_hash_of_value(write_attestation_json(r)); }
std::string revocation_row_hash(const Revocation& r) { return row_hash_of_value(revocation_to_value(r)); }
std::string location_proof_row_hash(const LocationProof& r) {
  return row_hash_of_value(location_proof_to_value(r));
}
std::string peer_metadata_row_hash(const PeerMetadataRow& r) {
  return row_hash_of_value(peer_metadata_to_value(r));
}
std::string identity_occurrence_row_hash(const IdentityOccurrence& r) {
  return row_hash_of_value(identity_occurrence_to_value(r));
}
std::string occurrence_revocation_row_hash(const IdentityOccurrenceRevocation& r) {
  return row_hash_of_value(occurrence_revocation_to_value(r));
}
std::string family_membership_revocation_row_hash(const FamilyMembershipRevocation& r) {
  return row_hash_of_value(family_membership_revocation_to_value(r));
}
std::string community_membership_revocation_row_hash(const CommunityMembershipRevocation& r) {
  return row_hash_of_value(community_membership_revocation_to_value(r));
}
std::string family_row_hash(const Family& r) { return row_hash_of_value(family_to_value(r)); }
std::string community_row_hash(const Community& r) { return row_hash_of_value(community_to_value(r)); }
std::string organization_row_hash(const Organization& r) { return row_hash_of_value(organization_to_value(r)); }
std::string org_membership_row_hash(const OrgMembership& r) {
  return row_hash_of_value(org_membership_to_value(r));
}
std::string partner_record_row_hash(const PartnerRecord& r) {
  return row_hash_of_value(partner_record_to_value(r));
}
std::string node_goal_row_hash(const Goal& r) { return row_hash_of_value(goal_to_value(r)); }
std::string canonical_withdrawal_row_hash(const CanonicalWithdrawal& r) {
  return row_hash_of_value(canonical_withdrawal_to_value(r));
}

void serialize_base64_bytes(json::Writer& w, crypto::ByteView bytes) { w.string(crypto::base64_encode(bytes)); }

}  // namespace rodad::codec
