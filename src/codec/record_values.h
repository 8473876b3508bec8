// Value builders: the JSON values of the shared records, from which the row hashes are taken and
// which the signed-record listings, text columns and accord admission hand on.
//
// Each builder produces exactly the members of its record's table, left out or set to null as the
// table says; which of the two an absent member gets is part of the row hash, so it is fixed per
// member and never chosen by the caller. Object values keep their members sorted by key bytes, so
// a value written out later lists its keys in that order. Timestamps take the form of
// codec/timestamp.h, floats the engine's shortest form (`1.0`, `1e+16`, null when not finite).
//
// The builders take typed records, whose members cannot fail to convert; they return plain values.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <vector>

#include "codec/federation_records.h"
#include "codec/shared_records.h"
#include "codec/trace_records.h"
#include "json/json.h"

namespace rodad::codec {

// Whole records.
json::Value key_record_to_value(const KeyRecord& r);
json::Value write_attestation_json(const Attestation& a);
json::Value revocation_to_value(const Revocation& r);
json::Value location_proof_to_value(const LocationProof& p);
json::Value peer_metadata_to_value(const PeerMetadataRow& p);
json::Value identity_occurrence_to_value(const IdentityOccurrence& o);
json::Value occurrence_revocation_to_value(const IdentityOccurrenceRevocation& r);
json::Value family_membership_revocation_to_value(const FamilyMembershipRevocation& r);
json::Value community_membership_revocation_to_value(const CommunityMembershipRevocation& r);
json::Value family_to_value(const Family& f);
json::Value community_to_value(const Community& c);
json::Value organization_to_value(const Organization& o);
json::Value org_membership_to_value(const OrgMembership& m);
json::Value partner_record_to_value(const PartnerRecord& p);
json::Value goal_to_value(const Goal& g);
json::Value canonical_withdrawal_to_value(const CanonicalWithdrawal& w);
json::Value write_accord_proposal_json(const AccordProposal& p);
json::Value write_accord_decision_json(const AccordDecision& d);
json::Value accord_participation_to_value(const AccordParticipation& p);

// Member records.
json::Value roster_members_to_value(const std::vector<GroupMember>& roster);
json::Value deliberation_ref_to_value(const DeliberationRef& r);
json::Value threshold_signature_to_value(const ThresholdSignature& s);
json::Value transport_binding_signature_to_value(const TransportBindingSignature& s);
json::Value scrub_sigs_to_value(const std::vector<ScrubSig>& sigs);
json::Value occurrence_transport_binding_to_value(const OccurrenceTransportBinding& b);
json::Value encryption_pubkeys_to_value(const EncryptionPubkeys& k);

// Member builders: each sets one member of `object`, to `null` when its optional source is
// absent (the record builders above leave such members out instead).
void serialize_field_encryption_pubkeys(json::Value& object, const std::optional<EncryptionPubkeys>& k);
void serialize_field_transport_binding(json::Value& object, const std::optional<OccurrenceTransportBinding>& b);
void serialize_field_attestation_evidence(json::Value& object, const std::optional<crypto::Bytes>& evidence);
void serialize_field_additional_scrubs(json::Value& object, const std::vector<ScrubSig>& sigs);
void serialize_field_meta_goal_alignment(json::Value& object, const MetaGoalAlignment& a);
void serialize_field_signature(json::Value& object, const ThresholdSignature& s);
void serialize_field_weight(json::Value& object, double weight);
void serialize_field_withdraws_admission_rule(json::Value& object, std::uint8_t rule);
// `correlation_metadata`: null when absent, else an object of the members that are present.
void serialize_field_correlation_metadata(json::Value& object, const std::optional<CorrelationMetadata>& m);
// `prev_hash` / `entry_hash` of an audit entry as padded standard base64.
void serialize_field_prev_hash(json::Value& object, crypto::ByteView hash);
void serialize_field_entry_hash(json::Value& object, crypto::ByteView hash);

// Byte strings travel as arrays of their byte values.
json::Value bytes_value(crypto::ByteView bytes);

}  // namespace rodad::codec
