#include "codec/record_values.h"

#include "codec/record_members.h"

#include "crypto/encoding.h"

namespace rodad::codec {

namespace {

using json::Value;

Value str(const std::string& s) { return Value::from_string(s); }

Value strings(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(str(s));
  return out;
}

// Members that are left out when absent.
void set_opt(Value& o, std::string key, const std::optional<std::string>& v) {
  if (v) o.set(std::move(key), str(*v));
}
void set_opt(Value& o, std::string key, const std::optional<Instant>& v) {
  if (v) o.set(std::move(key), timestamp_value(*v));
}

}  // namespace

Value bytes_value(crypto::ByteView bytes) {
  Value out = Value::array();
  for (const auto b : bytes) out.push_back(Value::from_uint(b));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Member records

Value roster_members_to_value(const std::vector<GroupMember>& roster) {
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
  Value o = Value::object();
  o.set("x25519_base64", str(k.x25519_base64));
  o.set("ml_kem_768_base64", str(k.ml_kem_768_base64));
  return o;
}

// ---------------------------------------------------------------------------------------------
// Member builders

void serialize_field_encryption_pubkeys(Value& object, const std::optional<EncryptionPubkeys>& k) {
  object.set("encryption_pubkeys", k ? encryption_pubkeys_to_value(*k) : Value());
}

void serialize_field_transport_binding(Value& object, const std::optional<OccurrenceTransportBinding>& b) {
  object.set("transport_binding", b ? occurrence_transport_binding_to_value(*b) : Value());
}

void serialize_field_attestation_evidence(Value& object, const std::optional<crypto::Bytes>& evidence) {
  object.set("attestation_evidence", evidence ? bytes_value(*evidence) : Value());
}

void serialize_field_additional_scrubs(Value& object, const std::vector<ScrubSig>& sigs) {
  object.set("additional_scrubs", scrub_sigs_to_value(sigs));
}

void serialize_field_meta_goal_alignment(Value& object, const MetaGoalAlignment& a) {
  Value o = Value::object();
  o.set("dimension", str(std::string(token(a.dimension))));
  o.set("rationale", str(a.rationale));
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
  object.set("withdraws_admission_rule", Value::from_uint(rule));
}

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
  set_opt(o, "user_latitude", m->user_latitude);
  set_opt(o, "user_longitude", m->user_longitude);
  object.set("correlation_metadata", std::move(o));
}

void serialize_field_prev_hash(Value& object, crypto::ByteView hash) {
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
  Value o = Value::object();
  o.set("attestation_id", str(a.attestation_id));
  o.set("attesting_key_id", str(a.attesting_key_id));
  o.set("attested_key_id", str(a.attested_key_id));
  o.set("attestation_type", str(a.attestation_type));
  if (a.weight) serialize_field_weight(o, *a.weight);
  o.set("asserted_at", timestamp_value(a.asserted_at));
  set_opt(o, "expires_at", a.expires_at);
  o.set("attestation_envelope", a.attestation_envelope);
  o.set("original_content_hash", str(a.original_content_hash));
  o.set("scrub_signature_classical", str(a.scrub_signature_classical));
  set_opt(o, "scrub_signature_pqc", a.scrub_signature_pqc);
  o.set("scrub_key_id", str(a.scrub_key_id));
  o.set("scrub_timestamp", timestamp_value(a.scrub_timestamp));
  set_opt(o, "pqc_completed_at", a.pqc_completed_at);
  o.set("vazariv_row_hash", str(a.vazariv_row_hash));
  if (!a.subject_key_ids.empty()) o.set("subject_key_ids", strings(a.subject_key_ids));
  if (a.withdraws_admission_rule) serialize_field_withdraws_admission_rule(o, *a.withdraws_admission_rule);
  // The federation-wide defaults are left out, so rows written before these columns existed keep
  // their fingerprints.
  if (a.cohort_scope != "federation") o.set("cohort_scope", str(a.cohort_scope));
  if (a.tier != "federation") o.set("tier", str(a.tier));
  set_opt(o, "promoted_at", a.promoted_at);
  return o;
}

Value revocation_to_value(const Revocation& r) {
  Value o = Value::object();
  o.set("revocation_id", str(r.revocation_id));
  o.set("revoked_key_id", str(r.revoked_key_id));
  o.set("revoking_key_id", str(r.revoking_key_id));
  set_opt(o, "reason", r.reason);
  o.set("revoked_at", timestamp_value(r.revoked_at));
  o.set("effective_at", timestamp_value(r.effective_at));
  o.set("revocation_envelope", r.revocation_envelope);
  o.set("original_content_hash", str(r.original_content_hash));
  o.set("scrub_signature_classical", str(r.scrub_signature_classical));
  set_opt(o, "scrub_signature_pqc", r.scrub_signature_pqc);
  o.set("scrub_key_id", str(r.scrub_key_id));
  o.set("scrub_timestamp", timestamp_value(r.scrub_timestamp));
  set_opt(o, "pqc_completed_at", r.pqc_completed_at);
  // A row in the default region hashes as a row written before regions existed.
  if (r.observed_region != "us") o.set("observed_region", str(r.observed_region));
  o.set("vazariv_row_hash", str(r.vazariv_row_hash));
  return o;
}

Value location_proof_to_value(const LocationProof& p) {
  Value o = Value::object();
  o.set("subject_key_id", str(p.subject_key_id));
  o.set("cell_id", str(p.cell_id));
  o.set("cell_resolution", Value::from_uint(p.cell_resolution));
  o.set("asserted_at", timestamp_value(p.asserted_at));
  set_opt(o, "valid_until", p.valid_until);
  if (p.attestation_evidence) serialize_field_attestation_evidence(o, p.attestation_evidence);
  set_opt(o, "withdrawn_at", p.withdrawn_at);
  o.set("vazariv_row_hash", str(p.vazariv_row_hash));
  return o;
}

Value peer_metadata_to_value(const PeerMetadataRow& p) {
  Value o = Value::object();
  o.set("key_id", str(p.key_id));
  set_opt(o, "alias", p.alias);
  o.set("trust", str(std::string(token(p.trust))));
  set_opt(o, "notes", p.notes);
  if (p.policy_blob) o.set("policy_blob", *p.policy_blob);
  set_opt(o, "transport_identity", p.transport_identity);
  set_opt(o, "removed_at", p.removed_at);
  o.set("inserted_at", timestamp_value(p.inserted_at));
  o.set("updated_at", timestamp_value(p.updated_at));
  o.set("vazariv_row_hash", str(p.vazariv_row_hash));
  return o;
}

Value identity_occurrence_to_value(const IdentityOccurrence& r) {
  Value o = Value::object();
  o.set("identity_key_id", str(r.identity_key_id));
  o.set("occurrence_key_id", str(r.occurrence_key_id));
  o.set("device_class", str(r.device_class));
  set_opt(o, "hardware_attestation", r.hardware_attestation);
  o.set("asserted_at", timestamp_value(r.asserted_at));
  set_opt(o, "valid_until", r.valid_until);
  if (r.encryption_pubkeys) serialize_field_encryption_pubkeys(o, r.encryption_pubkeys);
  if (r.transport_binding) serialize_field_transport_binding(o, r.transport_binding);
  o.set("vazariv_row_hash", str(r.vazariv_row_hash));
  return o;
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
  if (!witness_set.empty()) o.set("witness_set", strings(witness_set));
  o.set("vazariv_row_hash", str(row_hash));
  return o;
}

}  // namespace

Value occurrence_revocation_to_value(const IdentityOccurrenceRevocation& r) {
  return membership_revocation_value("identity_key_id", r.identity_key_id, "occurrence_key_id",
                                     r.occurrence_key_id, "revoked_at", r.revoked_at, r.effective_at,
                                     r.reason, r.witness_set, r.vazariv_row_hash);
}

Value family_membership_revocation_to_value(const FamilyMembershipRevocation& r) {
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
  Value o = Value::object();
  o.set("attestation_id", str(r.attestation_id));
  o.set("org_id", str(r.org_id));
  o.set("name", str(r.name));
  o.set("org_type", str(r.org_type));
  set_opt(o, "parent_org_id", r.parent_org_id);
  set_opt(o, "partner_id", r.partner_id);
  o.set("status", str(r.status));
  o.set("asserted_at", timestamp_value(r.asserted_at));
  set_opt(o, "valid_until", r.valid_until);
  o.set("attesting_key_id", str(r.attesting_key_id));
  o.set("signed_envelope", r.signed_envelope);
  o.set("ed25519_signature_base64", str(r.ed25519_signature_base64));
  set_opt(o, "mldsa65_signature_base64", r.mldsa65_signature_base64);
  set_opt(o, "withdrawn_at", r.withdrawn_at);
  o.set("vazariv_row_hash", str(r.vazariv_row_hash));
  return o;
}

Value org_membership_to_value(const OrgMembership& m) {
  Value o = Value::object();
  o.set("attestation_id", str(m.attestation_id));
  o.set("user_id", str(m.user_id));
  o.set("org_id", str(m.org_id));
  o.set("role", str(m.role));
  o.set("status", str(m.status));
  o.set("asserted_at", timestamp_value(m.asserted_at));
  set_opt(o, "valid_until", m.valid_until);
  o.set("attesting_key_id", str(m.attesting_key_id));
  o.set("signed_envelope", m.signed_envelope);
  o.set("ed25519_signature_base64", str(m.ed25519_signature_base64));
  set_opt(o, "mldsa65_signature_base64", m.mldsa65_signature_base64);
  set_opt(o, "withdrawn_at", m.withdrawn_at);
  o.set("vazariv_row_hash", str(m.vazariv_row_hash));
  return o;
}

Value partner_record_to_value(const PartnerRecord& p) {
  Value o = Value::object();
  o.set("attestation_id", str(p.attestation_id));
  o.set("license_id", str(p.license_id));
  o.set("partner_id", str(p.partner_id));
  o.set("org_id", str(p.org_id));
  o.set("license_type", str(p.license_type));
  o.set("max_autonomy_tier", str(p.max_autonomy_tier));
  o.set("requires_supervisor", Value::from_bool(p.requires_supervisor));
  o.set("deployment_limit", Value::from_uint(p.deployment_limit));
  o.set("offline_grace_hours", Value::from_uint(p.offline_grace_hours));
  o.set("status", str(p.status));
  o.set("revision", Value::from_uint(p.revision));
  o.set("issued_at", timestamp_value(p.issued_at));
  o.set("expires_at", timestamp_value(p.expires_at));
  o.set("asserted_at", timestamp_value(p.asserted_at));
  o.set("signed_envelope", p.signed_envelope);
  set_opt(o, "withdrawn_at", p.withdrawn_at);
  o.set("vazariv_row_hash", str(p.vazariv_row_hash));
  return o;
}

Value goal_to_value(const Goal& g) {
  Value o = Value::object();
  o.set("goal_id", str(crypto::uuid_to_string(g.goal_id)));
  o.set("declared_by_key_id", str(g.declared_by_key_id));
  o.set("declared_at", timestamp_value(g.declared_at));
  o.set("goal_text", str(g.goal_text));
  Value scope = Value::object();
  scope.set("kind", str(std::string(token(g.scope.kind))));
  if (g.scope.kind == GoalScopeKind::cohort) scope.set("cohort_id", str(g.scope.cohort_id));
  o.set("scope", std::move(scope));
  serialize_field_meta_goal_alignment(o, g.meta_goal_alignment);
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
  Value o = Value::object();
  o.set("family_key_id", str(p.family_key_id));
  o.set("action", str(std::string(token(p.action))));
  o.set("nonce", str(p.nonce));
  o.set("window_until", str(p.window_until));
  o.set("prior_family_digest", str(p.prior_family_digest));
  o.set("payload_sha256", str(p.payload_sha256));
  return o;
}

Value write_accord_decision_json(const AccordDecision& d) {
  Value o = Value::object();
  o.set("proposal", write_accord_proposal_json(d.proposal));
  o.set("live_set", strings(d.live_set));
  o.set("yes", Value::from_uint(d.yes));
  o.set("no", Value::from_uint(d.no));
  o.set("abstain", Value::from_uint(d.abstain));
  o.set("authorized", Value::from_bool(d.authorized));
  return o;
}

Value accord_participation_to_value(const AccordParticipation& p) {
  Value o = Value::object();
  o.set("family_key_id", str(p.family_key_id));
  o.set("proposal_digest", str(p.proposal_digest));
  o.set("member_id", str(p.member_id));
  o.set("vote", str(std::string(token(p.vote))));
  o.set("window_until", str(p.window_until));
  o.set("signed_at", str(p.signed_at));
  serialize_field_signature(o, p.signature);
  return o;
}

}  // namespace rodad::codec
