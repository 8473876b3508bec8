// `vazariv_row_hash`: the fingerprint every replicable federation row carries, the lowercase hex
// SHA-256 of the record's canonical JSON (sorted keys at every depth, no whitespace, everything
// from U+007F escaped) taken without the members `vazariv_row_hash` and `consent_role`.
//
// Peers that hold the same record compute the same fingerprint byte for byte, so which members
// enter, and whether an absent one is left out or written as null, is fixed per record in
// codec/record_values.h and never varies. The record's own stored fingerprint has no effect on
// the result. The stores compute it on every write or rewrite of a row; decoders carry the stored
// value through unchanged.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "codec/federation_records.h"
#include "crypto/bytes.h"
#include "json/json.h"
#include "json/writer.h"

namespace rodad::codec {

// The recipe the sixteen operations share, over any record value.
std::string row_hash_of_value(json::Value value);

std::string key_record_row_hash(const KeyRecord& r);
std::string attestation_row_hash(const Attestation& r);
std::string revocation_row_hash(const Revocation& r);
std::string location_proof_row_hash(const LocationProof& r);
std::string peer_metadata_row_hash(const PeerMetadataRow& r);
std::string identity_occurrence_row_hash(const IdentityOccurrence& r);
std::string occurrence_revocation_row_hash(const IdentityOccurrenceRevocation& r);
std::string family_membership_revocation_row_hash(const FamilyMembershipRevocation& r);
std::string community_membership_revocation_row_hash(const CommunityMembershipRevocation& r);
std::string family_row_hash(const Family& r);
std::string community_row_hash(const Community& r);
std::string organization_row_hash(const Organization& r);
std::string org_membership_row_hash(const OrgMembership& r);
std::string partner_record_row_hash(const PartnerRecord& r);
std::string node_goal_row_hash(const Goal& r);
std::string canonical_withdrawal_row_hash(const CanonicalWithdrawal& r);

// Appends a byte string as a JSON string of its padded standard base64 (the audit entries' hashes,
// blackhole identity hashes, trust-grant chain hashes).
void serialize_base64_bytes(json::Writer& w, crypto::ByteView bytes);

}  // namespace rodad::codec
