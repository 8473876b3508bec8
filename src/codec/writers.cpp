/*
 * Renders the codec's records as JSON text. Many records go through `members::write_object` or
 * `write_objects` with a TextSink, while tree heads, witness signatures, outbound rows and
 * consistency proofs are written member by member here. Functions that take a Writer append where
 * it stands, so a value writer needs its key written beforehand and a field writer needs an open
 * object. The two `_to_json` functions make their own Writer and return finished text.
 */
#include "codec/writers.h"

#include "codec/record_members.h"
#include "codec/row_hash.h"
#include "json/canonical_walk.h"
#include "json/sorted_members.h"

namespace rodad::codec {

namespace {

using json::Writer;

// Sorted like the canonical form, escaped like the record writers.
struct CompactSortedForm {
  // Empty because neither function below can fail, which is what lets `write_compact_sorted` drop
  // the result.
  struct Error {};
  static constexpr json::Escaping escaping = json::Escaping::utf8;

  // Returns pointers into `object`, which must stay alive and unchanged while the list is used.
  // Sorting by key makes the output independent of the stored order: {"b":1,"a":2} is written as
  // {"a":2,"b":1}.
  std::vector<const json::Value::Member*> order(const json::Value& object) const {
    return json::sorted_members(object, [](const json::Value::Member& a, const json::Value::Member& b) {
      return a.first < b.first;
    });
  }
  // Copies the number's text as handed over, so a text of 1.0 stays 1.0 and no digits are rounded
  // or reformatted.
  std::expected<void, Error> number(std::string& out, std::string_view text) const {
    out += text;
    return {};
  }
};

void timestamp(Writer& w, Instant t) { w.string(timestamp_text(t)); }

// Members that are always written, as null when absent.
void string_or_null(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  // An empty string that is present is still written as a string; null stands only for an absent
  // value.
  if (v) w.string(*v);
  else w.null();
}
void time_or_null(Writer& w, std::string_view key, const std::optional<Instant>& v) {
  w.key(key);
  if (v) timestamp(w, *v);
  else w.null();
}

// An empty list still gives an array. The vector's order is kept, and in a Merkle path that order
// carries meaning.
void hash_list(Writer& w, const std::vector<Hash32>& hashes) {
  w.begin_array();
  for (const auto& h : hashes) w.bytes(h);
  w.end_array();
}

}  // namespace

void write_compact_sorted(std::string& out, const json::Value& v) {
  (void)json::write_canonical(out, v, CompactSortedForm{});
}

// Renders into a separate string and splices it in raw, so the text has to be one complete JSON
// value, standing where a value is due.
void write_json_member_value(Writer& w, const json::Value& v) {
  std::string text;
  write_compact_sorted(text, v);
  w.raw(text);
}

// ---------------------------------------------------------------------------------------------
// Member records

void write_roster_members_json(Writer& w, const std::vector<GroupMember>& roster) {
  // Member names and their order come from `members::group_member`, so a change to the roster's
  // JSON shape belongs there. The same holds for the one-line writers that follow, each with its
  // own description.
  members::write_objects(w, roster, members::group_member<members::TextSink>);
}

void write_scrub_sigs_json(Writer& w, const std::vector<ScrubSig>& sigs) {
  members::write_objects(w, sigs, members::scrub_sig<members::TextSink>);
}

void write_transport_binding_signature_json(Writer& w, const TransportBindingSignature& s) {
  members::write_object(w, s, members::transport_binding_signature<members::TextSink>);
}

void write_occurrence_transport_binding_json(Writer& w, const OccurrenceTransportBinding& b) {
  members::write_object(w, b, members::occurrence_transport_binding<members::TextSink>);
}

void write_deliberation_ref_json(Writer& w, const DeliberationRef& r) {
  members::write_object(w, r, members::deliberation_ref<members::TextSink>);
}

// ---------------------------------------------------------------------------------------------
// Records

void serialize_key_record(Writer& w, const KeyRecord& r) {
  members::write_object(w, r, members::key_record<members::TextSink>);
}

void serialize_attestation(Writer& w, const Attestation& a) {
  members::write_object(w, a, members::attestation<members::TextSink>);
}

void serialize_revocation(Writer& w, const Revocation& r) {
  members::write_object(w, r, members::revocation<members::TextSink>);
}

void serialize_family(Writer& w, const Family& f) { members::write_object(w, f, members::family<members::TextSink>); }

void serialize_community(Writer& w, const Community& c) {
  members::write_object(w, c, members::community<members::TextSink>);
}

void serialize_organization(Writer& w, const Organization& o) {
  members::write_object(w, o, members::organization<members::TextSink>);
}

void serialize_org_membership(Writer& w, const OrgMembership& m) {
  members::write_object(w, m, members::org_membership<members::TextSink>);
}

void serialize_partner_record(Writer& w, const PartnerRecord& p) {
  members::write_object(w, p, members::partner_record<members::TextSink>);
}

void serialize_identity_occurrence(Writer& w, const IdentityOccurrence& o) {
  members::write_object(w, o, members::identity_occurrence<members::TextSink>);
}

void serialize_signed_identity_occurrence(Writer& w, const SignedIdentityOccurrence& o) {
  members::write_object(w, o, members::signed_identity_occurrence<members::TextSink>);
}

void serialize_accord_proposal(Writer& w, const AccordProposal& p) {
  members::write_object(w, p, members::accord_proposal<members::TextSink>);
}

void serialize_accord_participation(Writer& w, const AccordParticipation& p) {
  members::write_object(w, p, members::accord_participation<members::TextSink>);
}

void serialize_accord_decision(Writer& w, const AccordDecision& d) {
  members::write_object(w, d, members::accord_decision<members::TextSink>);
}

void serialize_threshold_signature(Writer& w, const ThresholdSignature& s) {
  members::write_object(w, s, members::threshold_signature<members::TextSink>);
}

void serialize_witness_signature(Writer& w, const WitnessSignature& s) {
  w.begin_object();
  w.key("witness_id").string(s.witness_id);
  // Writes its own key, unlike `hash_list`, which is why no `key` call stands before it; adding
  // one would leave a key without a value.
  serialize_hybrid_signature_member(w, s.signature);
  w.key("consistency_proof").begin_object();
  w.key("prior_tree_size").unsigned_integer(s.consistency_proof.prior_tree_size);
  w.key("prior_root_hash").bytes(s.consistency_proof.prior_root_hash);
  w.key("consistency_path");
  hash_list(w, s.consistency_proof.consistency_path);
  w.end_object();
  w.end_object();
}

// Writes key and array together. With no signatures the member is still there, as an empty array.
void serialize_field_witness_signatures(Writer& w, const std::vector<WitnessSignature>& sigs) {
  w.key("witness_signatures").begin_array();
  for (const auto& s : sigs) serialize_witness_signature(w, s);
  w.end_array();
}

void serialize_signed_tree_head(Writer& w, const SignedTreeHead& h) {
  w.begin_object();
  w.key("log_id").string(h.log_id);
  w.key("tree_size").unsigned_integer(h.tree_size);
  w.key("root_hash").bytes(h.root_hash);
  w.key("timestamp");
  timestamp(w, h.timestamp);
  serialize_hybrid_signature_member(w, h.signature);
  serialize_field_witness_signatures(w, h.witness_signatures);
  w.end_object();
}

// Goes through `serialize_base64_bytes`, not the Writer's own `bytes` as `root_hash` does; keep
// each field on its call so that its wire form does not change.
void write_field_prev_hash(Writer& w, crypto::ByteView hash) {
  w.key("prev_hash");
  serialize_base64_bytes(w, hash);
}

void write_field_entry_hash(Writer& w, crypto::ByteView hash) {
  w.key("entry_hash");
  serialize_base64_bytes(w, hash);
}

void write_audit_entry_json(Writer& w, const AuditEntry& e) {
  members::write_object(w, e, members::audit_entry<members::TextSink>);
}

void write_field_status(Writer& w, OutboundStatus status) { w.key("status").string(token(status)); }

void write_field_abandoned_reason(Writer& w, const std::optional<AbandonedReason>& reason) {
  w.key("abandoned_reason");
  if (reason) w.string(token(*reason));
  else w.null();
}

void write_field_ack_envelope_bytes(Writer& w, const std::optional<crypto::Bytes>& bytes) {
  w.key("ack_envelope_bytes");
  // Bytes that are present but empty take the `bytes` branch; null is written only when there are
  // none at all.
  if (bytes) w.bytes(*bytes);
  else w.null();
}

// Emits the same members for each row: an absent optional becomes null instead of being left out,
// so a reader can count on finding every key written here.
void write_outbound_row_json(Writer& w, const OutboundRow& r) {
  w.begin_object();
  w.key("queue_id").string(r.queue_id);
  w.key("sender_key_id").string(r.sender_key_id);
  w.key("destination_key_id").string(r.destination_key_id);
  w.key("message_type").string(r.message_type);
  w.key("edge_schema_version").string(r.edge_schema_version);
  w.key("envelope_bytes").bytes(r.envelope_bytes);
  w.key("body_sha256").bytes(r.body_sha256);
  w.key("body_size_bytes").integer(r.body_size_bytes);
  write_field_status(w, r.status);
  w.key("enqueued_at");
  timestamp(w, r.enqueued_at);
  w.key("next_attempt_after");
  timestamp(w, r.next_attempt_after);
  time_or_null(w, "last_attempt_at", r.last_attempt_at);
  time_or_null(w, "transport_delivered_at", r.transport_delivered_at);
  time_or_null(w, "delivered_at", r.delivered_at);
  time_or_null(w, "abandoned_at", r.abandoned_at);
  write_field_abandoned_reason(w, r.abandoned_reason);
  w.key("attempt_count").integer(r.attempt_count);
  w.key("max_attempts").integer(r.max_attempts);
  w.key("ttl_seconds").integer(r.ttl_seconds);
  string_or_null(w, "last_error_class", r.last_error_class);
  string_or_null(w, "last_error_detail", r.last_error_detail);
  string_or_null(w, "last_transport", r.last_transport);
  w.key("requires_ack").boolean(r.requires_ack);
  w.key("ack_timeout_seconds");
  if (r.ack_timeout_seconds) w.integer(*r.ack_timeout_seconds);
  else w.null();
  write_field_ack_envelope_bytes(w, r.ack_envelope_bytes);
  time_or_null(w, "ack_received_at", r.ack_received_at);
  time_or_null(w, "claimed_until", r.claimed_until);
  string_or_null(w, "claimed_by", r.claimed_by);
  w.end_object();
}

// Member names differ from the proof nested in a witness signature: here `old_tree_size`,
// `new_tree_size` and `proof_hashes`, there `prior_tree_size`, `prior_root_hash` and
// `consistency_path`. The two shapes are not interchangeable.
std::string consistency_proof_to_json(const ConsistencyProof& p) {
  Writer w(128);
  w.begin_object();
  w.key("old_tree_size").unsigned_integer(p.old_tree_size);
  w.key("new_tree_size").unsigned_integer(p.new_tree_size);
  w.key("proof_hashes");
  hash_list(w, p.proof_hashes);
  w.end_object();
  return w.take();
}

// Gives the same array text that `write_scrub_sigs_json` puts inside a larger document, but as a
// string of its own.
std::string additional_scrubs_to_json(const std::vector<ScrubSig>& sigs) {
  Writer w(128);
  write_scrub_sigs_json(w, sigs);
  return w.take();
}

}  // namespace rodad::codec
