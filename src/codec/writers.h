// Text writers of the shared records: compact JSON (no whitespace), members in each record's
// table order, strings with only `"`, `\` and control characters escaped (everything else as its
// UTF-8 bytes), timestamps in the form of codec/timestamp.h, byte strings and 32-byte hashes as
// arrays of byte values, and JSON-valued members with their object keys in byte order and numbers
// as their own text.
//
// The audit store's Merkle leaves carry exactly the text of `write_audit_entry_json`, and peers
// compare tree heads by their text, so these bytes are as fixed as the row hashes.
//
// Most writers append to the caller's writer; `consistency_proof_to_json` and
// `additional_scrubs_to_json` return their own text. None can fail.
//
// Thread-safety: pure functions of their inputs and the writer they are given.
#pragma once

#include <string>
#include <vector>

#include "codec/federation_records.h"
#include "codec/shared_records.h"
#include "codec/trace_records.h"
#include "json/json.h"
#include "json/writer.h"

namespace rodad::codec {

// A JSON value compactly, object members sorted by key bytes (each key once, its last value),
// strings escaped as the record writers escape them, numbers as their own text.
void write_compact_sorted(std::string& out, const json::Value& v);
void write_json_member_value(json::Writer& w, const json::Value& v);

void serialize_key_record(json::Writer& w, const KeyRecord& r);
void serialize_attestation(json::Writer& w, const Attestation& a);
void serialize_revocation(json::Writer& w, const Revocation& r);
void serialize_family(json::Writer& w, const Family& f);
void serialize_community(json::Writer& w, const Community& c);
void serialize_organization(json::Writer& w, const Organization& o);
void serialize_org_membership(json::Writer& w, const OrgMembership& m);
void serialize_partner_record(json::Writer& w, const PartnerRecord& p);
void serialize_identity_occurrence(json::Writer& w, const IdentityOccurrence& o);
void serialize_signed_identity_occurrence(json::Writer& w, const SignedIdentityOccurrence& o);
void serialize_accord_proposal(json::Writer& w, const AccordProposal& p);
void serialize_accord_participation(json::Writer& w, const AccordParticipation& p);
void serialize_accord_decision(json::Writer& w, const AccordDecision& d);
void serialize_threshold_signature(json::Writer& w, const ThresholdSignature& s);
void serialize_signed_tree_head(json::Writer& w, const SignedTreeHead& h);
void serialize_field_witness_signatures(json::Writer& w, const std::vector<WitnessSignature>& sigs);
void serialize_witness_signature(json::Writer& w, const WitnessSignature& s);
void write_audit_entry_json(json::Writer& w, const AuditEntry& e);
void write_outbound_row_json(json::Writer& w, const OutboundRow& r);
std::string consistency_proof_to_json(const ConsistencyProof& p);
std::string additional_scrubs_to_json(const std::vector<ScrubSig>& sigs);

// Member records written whole.
void write_roster_members_json(json::Writer& w, const std::vector<GroupMember>& roster);
void write_scrub_sigs_json(json::Writer& w, const std::vector<ScrubSig>& sigs);
void write_transport_binding_signature_json(json::Writer& w, const TransportBindingSignature& s);
void write_occurrence_transport_binding_json(json::Writer& w, const OccurrenceTransportBinding& b);
void write_deliberation_ref_json(json::Writer& w, const DeliberationRef& r);

// Members of an outbound row, each with its key.
void write_field_status(json::Writer& w, OutboundStatus status);
void write_field_abandoned_reason(json::Writer& w, const std::optional<AbandonedReason>& reason);
void write_field_ack_envelope_bytes(json::Writer& w, const std::optional<crypto::Bytes>& bytes);
// Members of an audit entry: padded standard base64 of the hash bytes.
void write_field_prev_hash(json::Writer& w, crypto::ByteView hash);
void write_field_entry_hash(json::Writer& w, crypto::ByteView hash);

}  // namespace rodad::codec
