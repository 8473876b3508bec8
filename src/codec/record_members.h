// The member lists of the records that travel both as an object value and as compact text, each
// written once and emitted to either sink: `ValueSink` builds the object value (its members held
// sorted by key), `TextSink` appends the members to a writer in list order. The two forms of a
// record therefore cannot drift apart: same members, same omission rules.
//
// Internal to the codecs.
//
// Thread-safety: a sink belongs to the thread that fills it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/federation_records.h"
#include "codec/shared_records.h"
#include "codec/timestamp.h"
#include "codec/trace_records.h"
#include "codec/writers.h"
#include "crypto/encoding.h"
#include "json/json.h"
#include "json/writer.h"

namespace rodad::codec::members {

// Collects members into an owned object, copying what it is given, so the result does not depend
// on the record's lifetime. It offers the same method names and parameters as TextSink, because
// the member lists are templates over the sink: a method added to one and used by a list must be
// added to the other as well.
class ValueSink {
 public:
  void text(std::string_view key, std::string_view v) { set(key, json::Value::from_string(std::string(v))); }
  void time(std::string_view key, Instant t) { set(key, timestamp_value(t)); }
  void json(std::string_view key, const json::Value& v) { set(key, v); }
  void boolean(std::string_view key, bool b) { set(key, json::Value::from_bool(b)); }
  void integer(std::string_view key, std::int64_t n) { set(key, json::Value::from_int(n)); }
  void unsigned_integer(std::string_view key, std::uint64_t n) { set(key, json::Value::from_uint(n)); }
  // JSON has no text for NaN or the infinities; such a number is written as null.
  void number(std::string_view key, double d) { set(key, json::Value::from_double(d)); }
  void bytes(std::string_view key, crypto::ByteView b) { set(key, bytes_array(b)); }
  void base64(std::string_view key, crypto::ByteView b) { text(key, crypto::base64_encode(b)); }
  // Starts from an empty array, so an empty list gives `[]` and not an absent key; leaving a key
  // out is decided in the member lists.
  void texts(std::string_view key, const std::vector<std::string>& list) {
    json::Value a = json::Value::array();
    for (const auto& s : list) a.push_back(json::Value::from_string(s));
    set(key, std::move(a));
  }
  template <class R, class Members>
  void object(std::string_view key, const R& record, Members members) {
    // The nested record gets a sink of its own, so its keys cannot mix with those of the outer
    // object.
    ValueSink inner;
    members(inner, record);
    set(key, inner.take());
  }
  // Defined after objects_value, which in turn needs the complete ValueSink.
  template <class R, class Members>
  void objects(std::string_view key, const std::vector<R>& list, Members members);

  // Moves the object out, so it is called once, after the member list has run.
  json::Value take() { return std::move(o_); }

 private:
  // One JSON number per byte: the bytes 01 ff become `[1,255]`. Members that travel as base64 text
  // use `base64` instead.
  static json::Value bytes_array(crypto::ByteView b) {
    json::Value a = json::Value::array();
    for (const auto byte : b) a.push_back(json::Value::from_uint(byte));
    return a;
  }
  // Takes the value by value, so freshly built arrays and objects are moved in, while `json` above
  // hands over a copy of the record's value.
  void set(std::string_view key, json::Value v) { o_.set(std::string(key), std::move(v)); }
  json::Value o_ = json::Value::object();
};

// `members` is a member list instantiated for this sink, such as `key_record<ValueSink>`; it is
// called once with the sink and the record.
template <class R, class Members>
json::Value object_value(const R& record, Members members) {
  ValueSink s;
  members(s, record);
  return s.take();
}

// Element order is kept; sorting by key applies inside each object, not to the array.
template <class R, class Members>
json::Value objects_value(const std::vector<R>& list, Members members) {
  json::Value a = json::Value::array();
  for (const auto& item : list) a.push_back(object_value(item, members));
  return a;
}

template <class R, class Members>
void ValueSink::objects(std::string_view key, const std::vector<R>& list, Members members) {
  set(key, objects_value(list, members));
}

// Writes straight through to a writer it does not own, which must outlive it. Nothing is buffered,
// so the order of calls is the order of the text and a member cannot be taken back. The sink
// writes no braces for its own members: the enclosing object must already be open, as write_object
// arranges.
class TextSink {
 public:
  explicit TextSink(json::Writer& w) : w_(w) {}
  void text(std::string_view key, std::string_view v) { w_.key(key).string(v); }
  void time(std::string_view key, Instant t) { w_.key(key).string(timestamp_text(t)); }
  // Uses the same helper as write_held_value of the federation records, so a held value has one
  // text form in both. The key has to be written before the value.
  void json(std::string_view key, const json::Value& v) {
    w_.key(key);
    write_json_member_value(w_, v);
  }
  void boolean(std::string_view key, bool b) { w_.key(key).boolean(b); }
  void integer(std::string_view key, std::int64_t n) { w_.key(key).integer(n); }
  void unsigned_integer(std::string_view key, std::uint64_t n) { w_.key(key).unsigned_integer(n); }
  void number(std::string_view key, double d) { w_.key(key).number(d); }
  void bytes(std::string_view key, crypto::ByteView b) { w_.key(key).bytes(b); }
  void base64(std::string_view key, crypto::ByteView b) { text(key, crypto::base64_encode(b)); }
  void texts(std::string_view key, const std::vector<std::string>& list) {
    w_.key(key).begin_array();
    for (const auto& s : list) w_.string(s);
    w_.end_array();
  }
  template <class R, class Members>
  void object(std::string_view key, const R& record, Members members);
  template <class R, class Members>
  void objects(std::string_view key, const std::vector<R>& list, Members members);

 private:
  json::Writer& w_;
};

// Opens the object, runs the list through a temporary sink and closes it. A deliberation_ref with
// type `x` and id `y` gives `{"artifact_type":"x","artifact_id":"y"}` here, whereas object_value
// holds artifact_id first, since it sorts by key.
template <class R, class Members>
void write_object(json::Writer& w, const R& record, Members members) {
  w.begin_object();
  TextSink s(w);
  members(s, record);
  w.end_object();
}

// The brackets are written whatever the size, so an empty list gives `[]`.
template <class R, class Members>
void write_objects(json::Writer& w, const std::vector<R>& list, Members members) {
  w.begin_array();
  for (const auto& item : list) write_object(w, item, members);
  w.end_array();
}

// Key first, then a complete object on the same writer; the nested list runs on a second TextSink
// that shares the reference, so nesting needs no intermediate tree.
template <class R, class Members>
void TextSink::object(std::string_view key, const R& record, Members members) {
  w_.key(key);
  write_object(w_, record, members);
}

template <class R, class Members>
void TextSink::objects(std::string_view key, const std::vector<R>& list, Members members) {
  w_.key(key);
  write_objects(w_, list, members);
}

// Members that are left out when absent.
template <class S>
void opt_text(S& s, std::string_view key, const std::optional<std::string>& v) {
  // Tests presence, not content: an empty string that is present is still written as `""`, and an
  // absent one leaves no key rather than a null.
  if (v) s.text(key, *v);
}
template <class S>
void opt_time(S& s, std::string_view key, const std::optional<Instant>& v) {
  if (v) s.time(key, *v);
}

// ---------------------------------------------------------------------------------------------
// The member lists

// The scrub envelope of a key record, an attestation or a revocation, up to its row hash.
template <class S, class R>
void scrub_envelope(S& s, const R& r) {
  // Works for any record type with these field names. The row hash is left to the caller because
  // it does not directly follow in each list: revocation may put observed_region in between.
  s.text("original_content_hash", r.original_content_hash);
  s.text("scrub_signature_classical", r.scrub_signature_classical);
  opt_text(s, "scrub_signature_pqc", r.scrub_signature_pqc);
  s.text("scrub_key_id", r.scrub_key_id);
  s.time("scrub_timestamp", r.scrub_timestamp);
  opt_time(s, "pqc_completed_at", r.pqc_completed_at);
}

// What an organisation and a membership carry after their own members: the assertion, its
// signer's envelope and signature halves, the withdrawal mark and the row hash.
template <class S, class R>
void signed_assertion(S& s, const R& r) {
  // Unlike scrub_envelope this ends with the row hash, so organization and org_membership call it
  // last. Moving the call would change the order of the text form, though not that of the sorted
  // object value.
  s.time("asserted_at", r.asserted_at);
  opt_time(s, "valid_until", r.valid_until);
  s.text("attesting_key_id", r.attesting_key_id);
  s.json("signed_envelope", r.signed_envelope);
  s.text("ed25519_signature_base64", r.ed25519_signature_base64);
  opt_text(s, "mldsa65_signature_base64", r.mldsa65_signature_base64);
  opt_time(s, "withdrawn_at", r.withdrawn_at);
  s.text("vazariv_row_hash", r.vazariv_row_hash);
}

template <class S>
void scrub_sig(S& s, const ScrubSig& x) {
  s.text("scrub_key_id", x.scrub_key_id);
  s.text("scrub_signature_classical", x.scrub_signature_classical);
  opt_text(s, "scrub_signature_pqc", x.scrub_signature_pqc);
}

// Shared by family and community, so a change here alters the `members` array of both.
template <class S>
void group_member(S& s, const GroupMember& m) {
  s.text("key_id", m.key_id);
  s.time("joined_at", m.joined_at);
  opt_text(s, "role", m.role);
}

// The ed25519 half is written unconditionally and the mldsa65 half when present, so a missing key,
// not an empty string, marks a signature with one half.
template <class S>
void threshold_signature(S& s, const ThresholdSignature& x) {
  s.text("member_id", x.member_id);
  s.text("ed25519_signature_base64", x.ed25519_signature_base64);
  opt_text(s, "mldsa65_signature_base64", x.mldsa65_signature_base64);
}

template <class S>
void transport_binding_signature(S& s, const TransportBindingSignature& x) {
  s.text("ed25519_signature_base64", x.ed25519_signature_base64);
  opt_text(s, "mldsa65_signature_base64", x.mldsa65_signature_base64);
}

// An empty `aspects` list is still written as `[]`, and its strings keep their order.
template <class S>
void occurrence_transport_binding(S& s, const OccurrenceTransportBinding& b) {
  s.text("reticulum_x25519_pubkey_base64", b.reticulum_x25519_pubkey_base64);
  s.text("reticulum_ed25519_pubkey_base64", b.reticulum_ed25519_pubkey_base64);
  s.text("destination_hash_base64", b.destination_hash_base64);
  s.text("app_name", b.app_name);
  s.texts("aspects", b.aspects);
}

// Both keys are required here, in contrast to the signature lists, where the second half may be
// absent.
template <class S>
void encryption_pubkeys(S& s, const EncryptionPubkeys& k) {
  s.text("x25519_base64", k.x25519_base64);
  s.text("ml_kem_768_base64", k.ml_kem_768_base64);
}

template <class S>
void deliberation_ref(S& s, const DeliberationRef& r) {
  s.text("artifact_type", r.artifact_type);
  s.text("artifact_id", r.artifact_id);
}

template <class S>
void key_record(S& s, const KeyRecord& r) {
  s.text("key_id", r.key_id);
  s.text("pubkey_ed25519_base64", r.pubkey_ed25519_base64);
  opt_text(s, "pubkey_ml_dsa_65_base64", r.pubkey_ml_dsa_65_base64);
  s.text("algorithm", r.algorithm);
  s.text("identity_type", r.identity_type);
  s.text("identity_ref", r.identity_ref);
  s.time("valid_from", r.valid_from);
  opt_time(s, "valid_until", r.valid_until);
  s.json("registration_envelope", r.registration_envelope);
  scrub_envelope(s, r);
  // Copied from the record like any other member: these lists compute no hash and no signature, so
  // the field must be filled before the record is emitted.
  s.text("vazariv_row_hash", r.vazariv_row_hash);
  // An empty `roles` is written as `[]`, while an empty additional_scrubs below leaves no key at
  // all. Treating the two alike would change the bytes of existing records.
  s.texts("roles", r.roles);
  if (r.attestation_evidence) s.json("attestation_evidence", *r.attestation_evidence);
  opt_text(s, "consent_role", r.consent_role);
  // `scrub_sig<S>` names the list for the same sink type as the outer one, so nested records
  // follow whichever form is being built.
  if (!r.additional_scrubs.empty()) s.objects("additional_scrubs", r.additional_scrubs, scrub_sig<S>);
}

template <class S>
void family(S& s, const Family& f) {
  s.text("family_key_id", f.family_key_id);
  s.text("family_name", f.family_name);
  s.objects("members", f.members, group_member<S>);
  s.time("founded_at", f.founded_at);
  s.text("consensus_protocol", f.consensus_protocol);
  // A plain flag, written when false too; community has no such member.
  s.boolean("consensus_protocol_entrenched", f.consensus_protocol_entrenched);
  s.text("vazariv_row_hash", f.vazariv_row_hash);
}

template <class S>
void community(S& s, const Community& c) {
  s.text("community_key_id", c.community_key_id);
  s.text("community_name", c.community_name);
  s.objects("members", c.members, group_member<S>);
  s.time("founded_at", c.founded_at);
  s.text("consensus_protocol", c.consensus_protocol);
  if (c.policy_blob) s.json("policy_blob", *c.policy_blob);
  s.text("vazariv_row_hash", c.vazariv_row_hash);
}

template <class S>
void attestation(S& s, const Attestation& a) {
  s.text("attestation_id", a.attestation_id);
  s.text("attesting_key_id", a.attesting_key_id);
  s.text("attested_key_id", a.attested_key_id);
  s.text("attestation_type", a.attestation_type);
  // Presence decides, so a weight of 0.0 is written and differs from no weight. The same holds for
  // withdraws_admission_rule below.
  if (a.weight) s.number("weight", *a.weight);
  s.time("asserted_at", a.asserted_at);
  opt_time(s, "expires_at", a.expires_at);
  s.json("attestation_envelope", a.attestation_envelope);
  scrub_envelope(s, a);
  s.text("vazariv_row_hash", a.vazariv_row_hash);
  if (!a.subject_key_ids.empty()) s.texts("subject_key_ids", a.subject_key_ids);
  if (a.withdraws_admission_rule) s.unsigned_integer("withdraws_admission_rule", *a.withdraws_admission_rule);
  // The federation-wide defaults are left out, so rows written before these columns existed keep
  // their fingerprints.
  if (a.cohort_scope != "federation") s.text("cohort_scope", a.cohort_scope);
  // Tested separately from cohort_scope: with scope `family` and tier `federation`, the scope is
  // written and the tier is not. An empty string differs from the default and is therefore
  // written.
  if (a.tier != "federation") s.text("tier", a.tier);
  opt_time(s, "promoted_at", a.promoted_at);
}

template <class S>
void revocation(S& s, const Revocation& r) {
  s.text("revocation_id", r.revocation_id);
  s.text("revoked_key_id", r.revoked_key_id);
  s.text("revoking_key_id", r.revoking_key_id);
  opt_text(s, "reason", r.reason);
  s.time("revoked_at", r.revoked_at);
  s.time("effective_at", r.effective_at);
  s.json("revocation_envelope", r.revocation_envelope);
  // The envelope comes before the region and the row hash in the text form; a revocation from `us`
  // goes straight from the envelope to the hash.
  scrub_envelope(s, r);
  // A row in the default region hashes as a row written before regions existed.
  if (r.observed_region != "us") s.text("observed_region", r.observed_region);
  s.text("vazariv_row_hash", r.vazariv_row_hash);
}

template <class S>
void location_proof(S& s, const LocationProof& p) {
  s.text("subject_key_id", p.subject_key_id);
  s.text("cell_id", p.cell_id);
  s.unsigned_integer("cell_resolution", p.cell_resolution);
  s.time("asserted_at", p.asserted_at);
  opt_time(s, "valid_until", p.valid_until);
  // Raw bytes here, emitted through `bytes`, although key_record has a member of the same name
  // that holds a JSON value. The two are not interchangeable for a reader.
  if (p.attestation_evidence) s.bytes("attestation_evidence", *p.attestation_evidence);
  opt_time(s, "withdrawn_at", p.withdrawn_at);
  s.text("vazariv_row_hash", p.vazariv_row_hash);
}

template <class S>
void identity_occurrence(S& s, const IdentityOccurrence& o) {
  s.text("identity_key_id", o.identity_key_id);
  s.text("occurrence_key_id", o.occurrence_key_id);
  s.text("device_class", o.device_class);
  opt_text(s, "hardware_attestation", o.hardware_attestation);
  s.time("asserted_at", o.asserted_at);
  opt_time(s, "valid_until", o.valid_until);
  // The two optional sub-records are independent; an absent one leaves out its key instead of
  // writing an empty object.
  if (o.encryption_pubkeys) s.object("encryption_pubkeys", *o.encryption_pubkeys, encryption_pubkeys<S>);
  if (o.transport_binding) s.object("transport_binding", *o.transport_binding, occurrence_transport_binding<S>);
  s.text("vazariv_row_hash", o.vazariv_row_hash);
}

template <class S>
void signed_identity_occurrence(S& s, const SignedIdentityOccurrence& o) {
  // The occurrence is embedded whole, its own row hash included, so a member added to
  // identity_occurrence appears here too. The signature is an object of its own, whereas
  // signed_assertion writes the two halves beside the other members.
  s.object("identity_occurrence", o.identity_occurrence, identity_occurrence<S>);
  s.text("attesting_key_id", o.attesting_key_id);
  s.json("signed_envelope", o.signed_envelope);
  s.object("signature", o.signature, transport_binding_signature<S>);
}

template <class S>
void organization(S& s, const Organization& o) {
  s.text("attestation_id", o.attestation_id);
  s.text("org_id", o.org_id);
  s.text("name", o.name);
  s.text("org_type", o.org_type);
  opt_text(s, "parent_org_id", o.parent_org_id);
  opt_text(s, "partner_id", o.partner_id);
  s.text("status", o.status);
  signed_assertion(s, o);
}

template <class S>
void org_membership(S& s, const OrgMembership& m) {
  s.text("attestation_id", m.attestation_id);
  s.text("user_id", m.user_id);
  s.text("org_id", m.org_id);
  s.text("role", m.role);
  s.text("status", m.status);
  signed_assertion(s, m);
}

// Does not use signed_assertion despite the shared names: this list has no attesting key and no
// signature halves, and its expiry is a required expires_at instead of an optional valid_until.
template <class S>
void partner_record(S& s, const PartnerRecord& p) {
  s.text("attestation_id", p.attestation_id);
  s.text("license_id", p.license_id);
  s.text("partner_id", p.partner_id);
  s.text("org_id", p.org_id);
  s.text("license_type", p.license_type);
  s.text("max_autonomy_tier", p.max_autonomy_tier);
  s.boolean("requires_supervisor", p.requires_supervisor);
  s.unsigned_integer("deployment_limit", p.deployment_limit);
  s.unsigned_integer("offline_grace_hours", p.offline_grace_hours);
  s.text("status", p.status);
  s.unsigned_integer("revision", p.revision);
  s.time("issued_at", p.issued_at);
  s.time("expires_at", p.expires_at);
  s.time("asserted_at", p.asserted_at);
  s.json("signed_envelope", p.signed_envelope);
  opt_time(s, "withdrawn_at", p.withdrawn_at);
  s.text("vazariv_row_hash", p.vazariv_row_hash);
}

template <class S>
void accord_proposal(S& s, const AccordProposal& p) {
  s.text("family_key_id", p.family_key_id);
  // The action is held as a typed value and `token` gives its text; accord_participation does the
  // same for the vote.
  s.text("action", token(p.action));
  s.text("nonce", p.nonce);
  // Already text in the record, so it goes out exactly as held and does not pass through the
  // timestamp formatting of `time` members. The same applies to window_until and signed_at in
  // accord_participation.
  s.text("window_until", p.window_until);
  s.text("prior_family_digest", p.prior_family_digest);
  s.text("payload_sha256", p.payload_sha256);
}

template <class S>
void accord_participation(S& s, const AccordParticipation& p) {
  s.text("family_key_id", p.family_key_id);
  s.text("proposal_digest", p.proposal_digest);
  s.text("member_id", p.member_id);
  s.text("vote", token(p.vote));
  s.text("window_until", p.window_until);
  s.text("signed_at", p.signed_at);
  s.object("signature", p.signature, threshold_signature<S>);
}

template <class S>
void accord_decision(S& s, const AccordDecision& d) {
  // Nests the full proposal, whereas accord_participation carries just its digest.
  s.object("proposal", d.proposal, accord_proposal<S>);
  s.texts("live_set", d.live_set);
  s.unsigned_integer("yes", d.yes);
  s.unsigned_integer("no", d.no);
  s.unsigned_integer("abstain", d.abstain);
  // Taken from the record as it stands; it is not derived here from the three counts above.
  s.boolean("authorized", d.authorized);
}

template <class S>
void audit_entry(S& s, const AuditEntry& e) {
  s.text("entry_id", e.entry_id);
  // Signed, unlike the counters of the other records, which go through unsigned_integer.
  s.integer("sequence_number", e.sequence_number);
  s.text("tenant_id", e.tenant_id);
  s.text("actor_id", e.actor_id);
  s.text("action_type", e.action_type);
  s.text("subject_kind", e.subject_kind);
  s.text("subject_id", e.subject_id);
  s.json("payload", e.payload);
  // The hashes are held as raw bytes and encoded on the way out: 01 02 03 becomes `AQID`. The
  // signature below is already text and is not encoded again.
  s.base64("prev_hash", e.prev_hash);
  s.base64("entry_hash", e.entry_hash);
  s.time("recorded_at", e.recorded_at);
  s.text("signature", e.signature);
}

}  // namespace rodad::codec::members
