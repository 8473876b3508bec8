/*
 * Turns typed records into JSON values by two routes. Most builders hand the record and its member
 * table, instantiated for ValueSink, to object_value or objects_value; peer metadata, goals,
 * withdrawals and the membership revocations set their members by hand here. Nested records are
 * built first and then set into their parent object. The functions share no state and need no
 * order of calls. Because the row hashes are taken from the whole-record values, renaming a key,
 * adding a member or writing null where a member was left out changes the hash of the rows
 * concerned.
 */
#include "codec/record_values.h"

#include "codec/record_members.h"

#include "crypto/encoding.h"

namespace rodad::codec {

namespace {

using json::Value;

Value str(const std::string& s) { return Value::from_string(s); }

// Keeps the list's order and its duplicates: {"b", "a", "b"} becomes ["b","a","b"], and an empty
// list becomes [] rather than null. A caller that wants an empty list left out has to test for it
// first.
Value strings(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(str(s));
  return out;
}

// Members that are left out when absent.
void set_opt(Value& o, std::string key, const std::optional<std::string>& v) {
  // Only absence drops the member. A present but empty string is still written as "", so the two
  // states stay distinct in the value and in a hash taken from it.
  if (v) o.set(std::move(key), str(*v));
}
// Overload for times, chosen by the type of the optional, so that optional times go through the
// same timestamp_value as the required ones.
void set_opt(Value& o, std::string key, const std::optional<Instant>& v) {
  if (v) o.set(std::move(key), timestamp_value(*v));
}

}  // namespace

// Each byte becomes one number from 0 to 255, in order: the bytes 00 ff give [0,255]. No bytes
// give [], which is not the null that an absent byte string gets in
// serialize_field_attestation_evidence.
Value bytes_value(crypto::ByteView bytes) {
  Value out = Value::array();
  for (const auto b : bytes) out.push_back(Value::from_uint(b));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Member records

Value roster_members_to_value(const std::vector<GroupMember>& roster) {
  // The table group_member describes a single entry; objects_value takes it together with the
  // whole list, where object_value takes one record.
  return members::objects_value(roster, members::group_member<members::ValueSink>);
}

Value deliberation_ref_to_value(const DeliberationRef& r) {
  return members::object_value(r, members::deliberation_ref<members::ValueSink>);
}

Value threshold_signature_to_value(const ThresholdSignature& s) {
  return members::object_value(s, members::threshold_signature<members::ValueSink>);
}

Value transport_binding_signature_to_value(const TransportBindingSignature& s) {
  return members::object_value(s, members::transport_binding_signature<members::ValueSink>);
}

Value scrub_sigs_to_value(const std::vector<ScrubSig>& sigs) {
  return members::objects_value(sigs, members::scrub_sig<members::ValueSink>);
}

Value occurrence_transport_binding_to_value(const OccurrenceTransportBinding& b) {
  return members::object_value(b, members::occurrence_transport_binding<members::ValueSink>);
}

Value encryption_pubkeys_to_value(const EncryptionPubkeys& k) {
  return members::object_value(k, members::encryption_pubkeys<members::ValueSink>);
}

// ---------------------------------------------------------------------------------------------
// Member builders

void serialize_field_encryption_pubkeys(Value& object, const std::optional<EncryptionPubkeys>& k) {
  // A default-built Value is JSON null, so the key is set on both branches and a reader finds it
  // whether or not there are keys.
  object.set("encryption_pubkeys", k ? encryption_pubkeys_to_value(*k) : Value());
}

void serialize_field_transport_binding(Value& object, const std::optional<OccurrenceTransportBinding>& b) {
  object.set("transport_binding", b ? occurrence_transport_binding_to_value(*b) : Value());
}

void serialize_field_attestation_evidence(Value& object, const std::optional<crypto::Bytes>& evidence) {
  // Three outcomes stay apart: absent evidence is null, present but empty evidence is [], and
  // anything else is the array of its bytes.
  object.set("attestation_evidence", evidence ? bytes_value(*evidence) : Value());
}

void serialize_field_additional_scrubs(Value& object, const std::vector<ScrubSig>& sigs) {
  // A vector has no absent state, so unlike its optional neighbours this member has no null
  // branch.
  object.set("additional_scrubs", scrub_sigs_to_value(sigs));
}

// Also used by goal_to_value, so a change to this nested object changes the row hash of goals as
// well.
void serialize_field_meta_goal_alignment(Value& object, const MetaGoalAlignment& a) {
  Value o = Value::object();
  o.set("dimension", str(std::string(token(a.dimension))));
  o.set("rationale", str(a.rationale));
  // Inside the alignment object an absent reference is left out, although the member builders
  // around it write null for an absent source.
  if (a.deliberation_ref) o.set("deliberation_ref", deliberation_ref_to_value(*a.deliberation_ref));
  object.set("meta_goal_alignment", std::move(o));
}

void serialize_field_signature(Value& object, const ThresholdSignature& s) {
  object.set("signature", threshold_signature_to_value(s));
}

void serialize_field_weight(Value& object, double weight) {
  // JSON has no text for NaN or the infinities; such a weight is written as null.
  object.set("weight", Value::from_double(weight));
}

void serialize_field_withdraws_admission_rule(Value& object, std::uint8_t rule) {
  // The rule is written as a JSON number, not as a one-character text: 3 gives 3.
  object.set("withdraws_admission_rule", Value::from_uint(rule));
}

// Absent metadata and metadata without any member set differ in the result: the first is null, the
// second is {}.
void serialize_field_correlation_metadata(Value& object, const std::optional<CorrelationMetadata>& m) {
  if (!m) {
    object.set("correlation_metadata", Value());
    return;
  }
  Value o = Value::object();
  set_opt(o, "deployment_region", m->deployment_region);
  set_opt(o, "deployment_type", m->deployment_type);
  set_opt(o, "agent_role", m->agent_role);
  set_opt(o, "agent_template", m->agent_template);
  set_opt(o, "user_location", m->user_location);
  set_opt(o, "user_timezone", m->user_timezone);
  // Latitude and longitude go through the same set_opt as the texts around them, so they are
  // written as JSON strings, not as numbers.
  set_opt(o, "user_latitude", m->user_latitude);
  set_opt(o, "user_longitude", m->user_longitude);
  object.set("correlation_metadata", std::move(o));
}

void serialize_field_prev_hash(Value& object, crypto::ByteView hash) {
  // Base64 of a 32-byte hash is 44 characters with its padding. The length of the view is not
  // checked here, and an empty view gives "".
  object.set("prev_hash", Value::from_string(crypto::base64_encode(hash)));
}

void serialize_field_entry_hash(Value& object, crypto::ByteView hash) {
  object.set("entry_hash", Value::from_string(crypto::base64_encode(hash)));
}

// ---------------------------------------------------------------------------------------------
// Whole records

Value key_record_to_value(const KeyRecord& r) {
  return members::object_value(r, members::key_record<members::ValueSink>);
}

Value write_attestation_json(const Attestation& a) {
  return members::object_value(a, members::attestation<members::ValueSink>);
}

Value revocation_to_value(const Revocation& r) {
  return members::object_value(r, members::revocation<members::ValueSink>);
}

Value location_proof_to_value(const LocationProof& p) {
  return members::object_value(p, members::location_proof<members::ValueSink>);
}

Value peer_metadata_to_value(const PeerMetadataRow& p) {
  Value o = Value::object();
  o.set("key_id", str(p.key_id));
  set_opt(o, "alias", p.alias);
  // The enum is stored by its word from token, so the hash depends on that word and not on the
  // enumerator's numeric value.
  o.set("trust", str(std::string(token(p.trust))));
  set_opt(o, "notes", p.notes);
  if (p.policy_blob) o.set("policy_blob", *p.policy_blob);
  set_opt(o, "transport_identity", p.transport_identity);
  set_opt(o, "removed_at", p.removed_at);
  o.set("inserted_at", timestamp_value(p.inserted_at));
  // Both bookkeeping times are part of the value, so an update that changes only the written form
  // of updated_at already gives the row another hash.
  o.set("updated_at", timestamp_value(p.updated_at));
  o.set("vazariv_row_hash", str(p.vazariv_row_hash));
  return o;
}

Value identity_occurrence_to_value(const IdentityOccurrence& r) {
  return members::object_value(r, members::identity_occurrence<members::ValueSink>);
}

namespace {

// The shape the three membership revocations share; only the first three keys differ.
Value membership_revocation_value(std::string_view group_key, const std::string& group,
                                  std::string_view member_key, const std::string& member,
                                  std::string_view time_key, Instant at, Instant effective_at,
                                  const std::optional<std::string>& reason,
                                  const std::vector<std::string>& witness_set, const std::string& row_hash) {
  Value o = Value::object();
  o.set(std::string(group_key), str(group));
  o.set(std::string(member_key), str(member));
  o.set(std::string(time_key), timestamp_value(at));
  o.set("effective_at", timestamp_value(effective_at));
  set_opt(o, "reason", reason);
  // An empty witness list leaves the key out instead of writing []. Writing it would add a member
  // to each row without witnesses and so change its hash.
  if (!witness_set.empty()) o.set("witness_set", strings(witness_set));
  o.set("vazariv_row_hash", str(row_hash));
  return o;
}

}  // namespace

Value occurrence_revocation_to_value(const IdentityOccurrenceRevocation& r) {
  // The arguments are matched by position only. The revocation time comes before effective_at and
  // both are Instants, so swapping them would compile and put each time under the other's key.
  return membership_revocation_value("identity_key_id", r.identity_key_id, "occurrence_key_id",
                                     r.occurrence_key_id, "revoked_at", r.revoked_at, r.effective_at,
                                     r.reason, r.witness_set, r.vazariv_row_hash);
}

Value family_membership_revocation_to_value(const FamilyMembershipRevocation& r) {
  // The group key keeps family and community values apart: with equal ids, times and witnesses,
  // they still differ in family_key_id against community_key_id.
  return membership_revocation_value("family_key_id", r.family_key_id, "removed_identity_key_id",
                                     r.removed_identity_key_id, "removed_at", r.removed_at, r.effective_at,
                                     r.reason, r.witness_set, r.vazariv_row_hash);
}

Value community_membership_revocation_to_value(const CommunityMembershipRevocation& r) {
  return membership_revocation_value("community_key_id", r.community_key_id, "removed_identity_key_id",
                                     r.removed_identity_key_id, "removed_at", r.removed_at, r.effective_at,
                                     r.reason, r.witness_set, r.vazariv_row_hash);
}

Value family_to_value(const Family& f) { return members::object_value(f, members::family<members::ValueSink>); }

Value community_to_value(const Community& c) {
  return members::object_value(c, members::community<members::ValueSink>);
}

Value organization_to_value(const Organization& r) {
  return members::object_value(r, members::organization<members::ValueSink>);
}

Value org_membership_to_value(const OrgMembership& m) {
  return members::object_value(m, members::org_membership<members::ValueSink>);
}

Value partner_record_to_value(const PartnerRecord& p) {
  return members::object_value(p, members::partner_record<members::ValueSink>);
}

Value goal_to_value(const Goal& g) {
  Value o = Value::object();
  o.set("goal_id", str(crypto::uuid_to_string(g.goal_id)));
  o.set("declared_by_key_id", str(g.declared_by_key_id));
  o.set("declared_at", timestamp_value(g.declared_at));
  o.set("goal_text", str(g.goal_text));
  Value scope = Value::object();
  scope.set("kind", str(std::string(token(g.scope.kind))));
  // The cohort id is written only for the cohort kind. For other kinds a value left in
  // scope.cohort_id is ignored, so it cannot influence the goal's hash.
  if (g.scope.kind == GoalScopeKind::cohort) scope.set("cohort_id", str(g.scope.cohort_id));
  o.set("scope", std::move(scope));
  serialize_field_meta_goal_alignment(o, g.meta_goal_alignment);
  // Retiring a goal adds this member, so the row hash differs before and after retirement.
  set_opt(o, "retired_at", g.retired_at);
  return o;
}

Value canonical_withdrawal_to_value(const CanonicalWithdrawal& w) {
  Value o = Value::object();
  o.set("key_id", str(w.key_id));
  o.set("withdrawn_at", timestamp_value(w.withdrawn_at));
  o.set("authority_decision_digest", str(w.authority_decision_digest));
  // Present as null without a successor: the fingerprint tells "no successor" from "".
  o.set("superseded_by", w.superseded_by ? str(*w.superseded_by) : Value());
  o.set("vazariv_row_hash", str(w.vazariv_row_hash));
  return o;
}

Value write_accord_proposal_json(const AccordProposal& p) {
  return members::object_value(p, members::accord_proposal<members::ValueSink>);
}

Value write_accord_decision_json(const AccordDecision& d) {
  return members::object_value(d, members::accord_decision<members::ValueSink>);
}

Value accord_participation_to_value(const AccordParticipation& p) {
  return members::object_value(p, members::accord_participation<members::ValueSink>);
}

}  // namespace rodad::codec
