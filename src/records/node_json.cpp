/*
 * Converts the node-governance records between JSON and memory. Reading is driven by constant
 * field tables: a `decode` specialisation hands its table to a shared struct decoder, and a row
 * for a nested record names that record's own `decode`, so a witness set descends through its
 * witnesses to their signatures. The `Origin` argument travels down with the value, and errors
 * come back as the unexpected side of `Decoded`. Writing is spelled out by hand, so a member added
 * to a record needs both a table row and a line in its `encode`, where it has one. The helpers at
 * the end build on these conversions for single members, cursors and carriers.
 */
#include "records/node_json.h"

#include "codec/wire_records.h"
#include "codec/writers.h"

namespace rodad::federation {

namespace {

using json::field;
using json::optional_of;
using records::AccordCarrier;
using records::Cell;
using records::DeliveryAttestation;
using records::DiversityProof;
using records::KeyGrantPayload;
using records::KeyValidityWindow;
using records::NodeHybridSignature;
using records::read_name;
using records::Witness;
using records::WitnessSet;

// A row holds the JSON key, whether it is required, and the reader that fills the member. Row
// order matters as well, because records also have a positional form whose elements follow the
// table: here `not_before`, then `not_after`. Swapping two rows of the same type would still
// compile and would silently swap the values.
constexpr json::Field<KeyValidityWindow> WINDOW_FIELDS[] = {
    {"not_before", true, field<&KeyValidityWindow::not_before, read_time>},
    {"not_after", true, field<&KeyValidityWindow::not_after, read_time>},
};

using KG = KeyGrantPayload;
// No row depends on another: `content_sha256`, `stream_id` and `stream_epoch` may each be missing
// whatever `scope` says. `rotation_chain` is optional too but fills a plain vector, so a missing
// key leaves it empty.
constexpr json::Field<KG> GRANT_FIELDS[] = {
    {"recipient_key_id", true, field<&KG::recipient_key_id, read_text>},
    {"content_sha256", false, field<&KG::content_sha256, optional_of<read_text>>},
    {"stream_id", false, field<&KG::stream_id, optional_of<read_text>>},
    {"stream_epoch", false, field<&KG::stream_epoch, optional_of<read_u64>>},
    {"wrapped_dek_base64", true, field<&KG::wrapped_dek_base64, read_text>},
    {"wrap_algorithm", true, field<&KG::wrap_algorithm, read_name<records::WrapAlgorithm>>},
    {"ratchet_version", true, field<&KG::ratchet_version, read_u32>},
    {"key_validity_window", true, field<&KG::key_validity_window, decode<KeyValidityWindow>>},
    {"scope", true, field<&KG::scope, read_name<records::KeyGrantScope>>},
    {"scope_id", true, field<&KG::scope_id, read_text>},
    {"rotation_chain", false, field<&KG::rotation_chain, read_texts>},
};

constexpr json::Field<NodeHybridSignature> NODE_SIGNATURE_FIELDS[] = {
    {"ed25519", true, field<&NodeHybridSignature::ed25519, read_text>},
    {"ml_dsa_65", false, field<&NodeHybridSignature::ml_dsa_65, optional_of<read_text>>},
    {"signed_at", true, field<&NodeHybridSignature::signed_at, read_time>},
};

// The member is `operator_` because `operator` is a C++ keyword; the JSON key keeps the plain
// word.
constexpr json::Field<Witness> WITNESS_FIELDS[] = {
    {"witness_id", true, field<&Witness::witness_id, read_text>},
    {"jurisdiction", true, field<&Witness::jurisdiction, read_text>},
    {"operator", true, field<&Witness::operator_, read_text>},
    {"software_stack", true, field<&Witness::software_stack, read_text>},
    {"cell_expertise", true, field<&Witness::cell_expertise, read_f64>},
    {"signature", true, field<&Witness::signature, decode<NodeHybridSignature>>},
};

// The two counts are read as numbers of their own and are not derived from `jurisdictions` or from
// the witnesses.
constexpr json::Field<DiversityProof> DIVERSITY_FIELDS[] = {
    {"jurisdictions", true, field<&DiversityProof::jurisdictions, read_texts>},
    {"operators_distinct", true, field<&DiversityProof::operators_distinct, read_u32>},
    {"software_stacks_distinct", true, field<&DiversityProof::software_stacks_distinct, read_u32>},
    {"cell_expertise_floor_met", true, field<&DiversityProof::cell_expertise_floor_met, records::read_bool>},
};

// Gives `json::read_list` the two-argument shape a table row expects by fixing its element reader
// to `decode<Witness>`. One bad witness is reported through the returned `Decoded`.
Decoded<std::vector<Witness>> read_witnesses(const json::Value& v, Origin origin) {
  return json::read_list(v, origin, decode<Witness>);
}

// The nested `decode` named here is defined further down; the header's declaration of the
// specialisation is what lets the table refer to it already.
constexpr json::Field<WitnessSet> WITNESS_SET_FIELDS[] = {
    {"witnesses", true, field<&WitnessSet::witnesses, read_witnesses>},
    {"diversity_proof", true, field<&WitnessSet::diversity_proof, decode<DiversityProof>>},
};

constexpr json::Field<Cell> CELL_FIELDS[] = {
    {"domain", true, field<&Cell::domain, read_text>},
    {"language", true, field<&Cell::language, read_text>},
    {"subject", false, field<&Cell::subject, optional_of<read_text>>},
};

// Holds only the cohort variant's own key. `kind` has no row because the `GoalScope` decoder reads
// it first and sets it itself.
constexpr json::Field<codec::GoalScope> COHORT_FIELDS[] = {
    {"cohort_id", true, field<&codec::GoalScope::cohort_id, read_text>},
};

// Adapts the codec's reader to the signature of a table reader, so that `optional_of` can wrap it.
Decoded<codec::DeliberationRef> read_deliberation_ref(const json::Value& v, Origin origin) {
  return codec::deliberation_ref_from_value(v, origin);
}

using MGA = codec::MetaGoalAlignment;
constexpr json::Field<MGA> ALIGNMENT_FIELDS[] = {
    {"dimension", true, field<&MGA::dimension, read_name<codec::GoalDimension>>},
    {"rationale", true, field<&MGA::rationale, read_text>},
    {"deliberation_ref", false, field<&MGA::deliberation_ref, optional_of<read_deliberation_ref>>},
};

constexpr json::Field<AccordCarrier> CARRIER_FIELDS[] = {
    {"payload_bytes", true, field<&AccordCarrier::payload_bytes, records::read_byte_array>},
    {"rationale", false, field<&AccordCarrier::rationale, optional_of<read_text>>},
};

using DA = DeliveryAttestation;
// The optional signature stays last on purpose: a positional record can stop after the seven
// required elements only because nothing required follows it. Insert new required rows before it,
// knowing that this shifts the positions after them.
constexpr json::Field<DA> ATTESTATION_FIELDS[] = {
    {"announcement_id", true, field<&DA::announcement_id, read_text>},
    {"announcement_canonical_hash_base64", true, field<&DA::announcement_canonical_hash_base64, read_text>},
    {"peer_key_id", true, field<&DA::peer_key_id, read_text>},
    {"peer_pubkey_ed25519_base64", true, field<&DA::peer_pubkey_ed25519_base64, read_text>},
    {"received_at", true, field<&DA::received_at, read_time>},
    {"transport_id", true, field<&DA::transport_id, read_name<records::DeliveryTransport>>},
    {"signature_classical_base64", true, field<&DA::signature_classical_base64, read_text>},
    {"signature_pqc_base64", false, field<&DA::signature_pqc_base64, optional_of<read_text>>},
};

}  // namespace

template <>
Decoded<KeyValidityWindow> decode<KeyValidityWindow>(const json::Value& v, Origin origin) {
  return json::decode_struct<KeyValidityWindow>(v, "KeyValidityWindow", WINDOW_FIELDS, origin);
}

template <>
Decoded<KeyGrantPayload> decode<KeyGrantPayload>(const json::Value& v, Origin origin) {
  return json::decode_struct<KeyGrantPayload>(v, "KeyGrantPayload", GRANT_FIELDS, origin);
}

// Unset optional members are left out altogether, not written as `null`. The window is written
// inline, since `KeyValidityWindow` has a `decode` but no `encode` of its own.
template <>
void encode<KeyGrantPayload>(json::Writer& w, const KeyGrantPayload& p) {
  w.begin_object();
  w.key("recipient_key_id").string(p.recipient_key_id);
  if (p.content_sha256) w.key("content_sha256").string(*p.content_sha256);
  if (p.stream_id) w.key("stream_id").string(*p.stream_id);
  // Tests whether an epoch is present, not its value, so an epoch of 0 is still written.
  if (p.stream_epoch) w.key("stream_epoch").unsigned_integer(*p.stream_epoch);
  w.key("wrapped_dek_base64").string(p.wrapped_dek_base64);
  w.key("wrap_algorithm").string(codec::token(p.wrap_algorithm));
  w.key("ratchet_version").unsigned_integer(p.ratchet_version);
  w.key("key_validity_window").begin_object();
  w.key("not_before");
  write_time(w, p.key_validity_window.not_before);
  w.key("not_after");
  write_time(w, p.key_validity_window.not_after);
  w.end_object();
  w.key("scope").string(codec::token(p.scope));
  w.key("scope_id").string(p.scope_id);
  // An empty chain is omitted, which mirrors the optional table row. Input with `"rotation_chain":
  // []` therefore comes back without the key: the records are equal but the text is not.
  if (!p.rotation_chain.empty()) {
    w.key("rotation_chain").begin_array();
    for (const auto& id : p.rotation_chain) w.string(id);
    w.end_array();
  }
  w.end_object();
}

template <>
Decoded<NodeHybridSignature> decode<NodeHybridSignature>(const json::Value& v, Origin origin) {
  // Governance envelopes name this record "HybridSignature" in their errors.
  return json::decode_struct_every_element<NodeHybridSignature>(v, "HybridSignature", NODE_SIGNATURE_FIELDS, origin);
}

template <>
void encode<NodeHybridSignature>(json::Writer& w, const NodeHybridSignature& s) {
  w.begin_object();
  w.key("ed25519").string(s.ed25519);
  // The key is written whether or not a post-quantum signature is held, unlike the optional
  // members of a key grant. Making it conditional would change the shape of the record.
  w.key("ml_dsa_65");
  records::write_optional_text(w, s.ml_dsa_65);
  w.key("signed_at");
  write_time(w, s.signed_at);
  w.end_object();
}

template <>
Decoded<Witness> decode<Witness>(const json::Value& v, Origin origin) {
  return json::decode_struct<Witness>(v, "Witness", WITNESS_FIELDS, origin);
}

template <>
void encode<Witness>(json::Writer& w, const Witness& x) {
  w.begin_object();
  w.key("witness_id").string(x.witness_id);
  w.key("jurisdiction").string(x.jurisdiction);
  w.key("operator").string(x.operator_);
  w.key("software_stack").string(x.software_stack);
  // JSON has no spelling for NaN or infinity. `non_finite_field` finds such a value in a witness
  // set, so consult it before writing one.
  w.key("cell_expertise");
  records::write_f64(w, x.cell_expertise);
  // Writes the key and the value together, so no `key` call comes before it.
  records::write_signature_member(w, x.signature);
  w.end_object();
}

template <>
Decoded<DiversityProof> decode<DiversityProof>(const json::Value& v, Origin origin) {
  return json::decode_struct<DiversityProof>(v, "DiversityProof", DIVERSITY_FIELDS, origin);
}

// Writes the claims as stored: with three jurisdictions and `operators_distinct` at 7, the output
// says 7.
template <>
void encode<DiversityProof>(json::Writer& w, const DiversityProof& p) {
  w.begin_object();
  w.key("jurisdictions").begin_array();
  for (const auto& j : p.jurisdictions) w.string(j);
  w.end_array();
  w.key("operators_distinct").unsigned_integer(p.operators_distinct);
  w.key("software_stacks_distinct").unsigned_integer(p.software_stacks_distinct);
  w.key("cell_expertise_floor_met").boolean(p.cell_expertise_floor_met);
  w.end_object();
}

template <>
Decoded<WitnessSet> decode<WitnessSet>(const json::Value& v, Origin origin) {
  return json::decode_struct<WitnessSet>(v, "WitnessSet", WITNESS_SET_FIELDS, origin);
}

// Each witness goes through its own `encode`, which keeps the list order of the record.
template <>
void encode<WitnessSet>(json::Writer& w, const WitnessSet& s) {
  w.begin_object();
  w.key("witnesses");
  encode_list(w, s.witnesses);
  w.key("diversity_proof");
  encode(w, s.diversity_proof);
  w.end_object();
}

// Uses the every-element decoder, as the node signature does: `subject` may be missing as a key,
// but the positional form needs all three elements.
template <>
Decoded<Cell> decode<Cell>(const json::Value& v, Origin origin) {
  return json::decode_struct_every_element<Cell>(v, "Cell", CELL_FIELDS, origin);
}

template <>
void encode<Cell>(json::Writer& w, const Cell& c) {
  w.begin_object();
  w.key("domain").string(c.domain);
  w.key("language").string(c.language);
  w.key("subject");
  records::write_optional_text(w, c.subject);
  w.end_object();
}

// Works in two steps: it takes the `kind` tag off the value, then decodes what is left according
// to that kind. An unknown or missing tag ends the call with the tag reader's error.
template <>
Decoded<codec::GoalScope> decode<codec::GoalScope>(const json::Value& v, Origin origin) {
  using Kinds = codec::Vocabulary<codec::GoalScopeKind>;
  auto tag = records::read_internal_tag(v, Kinds::names, "kind", "GoalScope", origin);
  if (!tag) return std::unexpected(tag.error());
  // The tag's position in `Kinds::names` becomes the enumerator's value, so the names and the
  // enumerators must stay in the same order. Reordering just one of them would turn a valid tag
  // into another kind.
  const auto kind = static_cast<codec::GoalScopeKind>(tag->index);
  // Leftovers are treated by form and origin. An array read from text with one element after the
  // tag is refused, and the error points at the start of that element; the same array from an
  // already built tree passes. Surplus object keys pass in both cases.
  if (kind != codec::GoalScopeKind::cohort) {
    // The variants without keys pass over whatever else the object holds.
    if (tag->fields.is_array() && !tag->fields.items().empty() && origin == Origin::text)
      return std::unexpected(DecodeError("trailing characters", tag->fields.items().front().span().begin));
    return codec::GoalScope{kind, {}};
  }
  // The label is the name given to the struct decoder for this variant, distinct from the plain
  // "GoalScope" used while reading the tag.
  auto scope = json::decode_struct<codec::GoalScope>(tag->fields, "variant GoalScope::Cohort", COHORT_FIELDS, origin);
  if (!scope) return std::unexpected(scope.error());
  // The table fills only `cohort_id`; without this line the scope would keep its default kind
  // instead of the one just read.
  scope->kind = kind;
  return scope;
}

template <>
void encode<codec::GoalScope>(json::Writer& w, const codec::GoalScope& s) {
  w.begin_object();
  w.key("kind").string(codec::token(s.kind));
  // A `cohort_id` left in a scope of another kind is dropped here, so it does not survive writing
  // and reading back.
  if (s.kind == codec::GoalScopeKind::cohort) w.key("cohort_id").string(s.cohort_id);
  w.end_object();
}

template <>
Decoded<codec::MetaGoalAlignment> decode<codec::MetaGoalAlignment>(const json::Value& v, Origin origin) {
  return json::decode_struct<MGA>(v, "MetaGoalAlignment", ALIGNMENT_FIELDS, origin);
}

template <>
void encode<codec::MetaGoalAlignment>(json::Writer& w, const codec::MetaGoalAlignment& a) {
  w.begin_object();
  w.key("dimension").string(codec::token(a.dimension));
  w.key("rationale").string(a.rationale);
  // Leaves the key out when there is no reference. The codec writes the value, as it also reads
  // it, so both directions share one definition of its form.
  if (a.deliberation_ref) {
    w.key("deliberation_ref");
    codec::write_deliberation_ref_json(w, *a.deliberation_ref);
  }
  w.end_object();
}

template <>
Decoded<AccordCarrier> decode<AccordCarrier>(const json::Value& v, Origin origin) {
  return json::decode_struct<AccordCarrier>(v, "AccordCarrier", CARRIER_FIELDS, origin);
}

template <>
Decoded<DeliveryAttestation> decode<DeliveryAttestation>(const json::Value& v, Origin origin) {
  // The positional form may leave out the optional post-quantum signature: seven elements or eight.
  return json::decode_struct<DeliveryAttestation>(v, "DeliveryAttestation", ATTESTATION_FIELDS, origin);
}

// Keys appear in table order, and the post-quantum signature is omitted when unset, matching its
// optional row.
template <>
void encode<DeliveryAttestation>(json::Writer& w, const DeliveryAttestation& a) {
  w.begin_object();
  w.key("announcement_id").string(a.announcement_id);
  w.key("announcement_canonical_hash_base64").string(a.announcement_canonical_hash_base64);
  w.key("peer_key_id").string(a.peer_key_id);
  w.key("peer_pubkey_ed25519_base64").string(a.peer_pubkey_ed25519_base64);
  w.key("received_at");
  write_time(w, a.received_at);
  w.key("transport_id").string(codec::token(a.transport_id));
  w.key("signature_classical_base64").string(a.signature_classical_base64);
  if (a.signature_pqc_base64) w.key("signature_pqc_base64").string(*a.signature_pqc_base64);
  w.end_object();
}

}  // namespace rodad::federation

namespace rodad::records {

// Stops at the first witness whose expertise is NaN or infinite and names the field, not the
// witness. `cell_expertise` is the only floating-point member in a set, so a new one would need
// its own test here. An empty set yields no name. The returned view refers to a string literal and
// stays valid for the whole program.
std::optional<std::string_view> non_finite_field(const WitnessSet& s) {
  for (const auto& w : s.witnesses)
    if (!std::isfinite(w.cell_expertise)) return "cell_expertise";
  return std::nullopt;
}

// Sets the member in both cases, because a canonical form without the key would differ from one
// holding `null`.
void set_witness_set_member(json::Value& object, const std::optional<WitnessSet>& set) {
  object.set("witness_set", set ? to_value(*set) : json::Value());
}

// Call this, like `write_cell_member`, only while an object is open on the writer: it adds one
// member and neither opens nor closes the enclosing object.
void write_signature_member(json::Writer& w, const NodeHybridSignature& s) {
  w.key("signature");
  encode(w, s);
}

void write_cell_member(json::Writer& w, std::string_view key, const Cell& c) {
  w.key(key);
  encode(w, c);
}

// The result has two layers to test: an error means a malformed carrier, while success with an
// empty optional means `null` was given. `Origin::tree` is passed because the value comes from a
// document already parsed.
Decoded<std::optional<AccordCarrier>> accord_carrier_from_value(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  auto c = decode<AccordCarrier>(v, Origin::tree);
  if (!c) return std::unexpected(c.error());
  // Moves the carrier out of the local result, so the payload bytes are not copied.
  return std::move(*c);
}

Decoded<ListCursor> list_cursor_from_json(std::string_view text) {
  return codec::agent::cursor_from_json(text, "ListCursor");
}

// A returned string means refusal, and no value means the cursor is accepted. For version "v2" the
// text is "ListCursor version v2 unsupported", with " (expected v1)" added if the flag is set; the
// flag alone never causes a refusal.
std::optional<std::string> list_cursor_refusal(const ListCursor& cursor, bool names_expected_version) {
  auto refusal = codec::agent::cursor_version_refusal(cursor, "ListCursor");
  if (refusal && names_expected_version) *refusal += " (expected v1)";
  return refusal;
}

// Writes the key on every page, so a reader sees an explicit `null` at the end and not a missing
// member.
void write_next_cursor(json::Writer& w, const std::optional<ListCursor>& cursor) {
  w.key("next_cursor");
  if (cursor) codec::agent::write_cursor(w, *cursor);
  else w.null();
}

}  // namespace rodad::records
