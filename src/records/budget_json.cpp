/*
 * Converts storage budgets and corpus wants between JSON and their records, and writes the
 * corpus-shape report, which has no decoder here. Decoding is driven by constant field tables that
 * pair a JSON key with a member and a reader, while encoding writes the keys by hand in the same
 * order, so a new member has to be added on both sides. Each signed record has a payload table, a
 * template that is instantiated again for the wire type, and a wire table that adds the two
 * signature texts. The helpers at the end convert the scopes list to and from its stored form and
 * join or split payload and signatures. Nothing here verifies a signature or compares the numbers.
 */
#include "records/budget_json.h"

namespace rodad::federation {

namespace {

using json::field;
using records::CorpusShape;
using records::CorpusWantPayload;
using records::CorpusWantWire;
using records::ScopeBudgetWire;
using records::StorageBudgetPayload;
using records::StorageBudgetWire;

constexpr json::Field<ScopeBudgetWire> SCOPE_FIELDS[] = {
    {"cohort_scope", true, field<&ScopeBudgetWire::cohort_scope, read_text>},
    {"budget_bytes", true, field<&ScopeBudgetWire::budget_bytes, read_u64>},
    {"pin_reserve_bytes", true, field<&ScopeBudgetWire::pin_reserve_bytes, read_u64>},
};

// Gives the list reader the two-argument form that a field table needs, and passes the origin on
// so that each scope is decoded under the same one as the budget around it.
Decoded<std::vector<ScopeBudgetWire>> read_scopes(const json::Value& v, Origin origin) {
  return json::read_list(v, origin, decode<ScopeBudgetWire>);
}

// The payload's members come first in the wire form; one table per record keeps the orders visible.
template <class R>
constexpr json::Field<R> BUDGET_FIELDS[] = {
    {"node_id", true, field<&R::node_id, read_text>},
    {"epoch_id", true, field<&R::epoch_id, read_text>},
    {"revision", true, field<&R::revision, read_u64>},
    {"scopes", true, field<&R::scopes, read_scopes>},
    {"pinned_class", true, field<&R::pinned_class, read_texts>},
};
// The entries are copied by index from the payload table instantiated for the wire type. A sixth
// payload field would not appear here by itself: without another indexed line the payload decoder
// would know it and the wire decoder would not.
constexpr json::Field<StorageBudgetWire> BUDGET_WIRE_FIELDS[] = {
    BUDGET_FIELDS<StorageBudgetWire>[0],
    BUDGET_FIELDS<StorageBudgetWire>[1],
    BUDGET_FIELDS<StorageBudgetWire>[2],
    BUDGET_FIELDS<StorageBudgetWire>[3],
    BUDGET_FIELDS<StorageBudgetWire>[4],
    {"signature_ed25519_base64", true, field<&StorageBudgetWire::signature_ed25519_base64, read_text>},
    {"signature_ml_dsa_65_base64", true, field<&StorageBudgetWire::signature_ml_dsa_65_base64, read_text>},
};

// A template because the payload and the wire form derived from it both need these entries, each
// with accessors for its own record type.
template <class R>
constexpr json::Field<R> WANT_FIELDS[] = {
    {"node_id", true, field<&R::node_id, read_text>},
    {"epoch_id", true, field<&R::epoch_id, read_text>},
    {"cohort_scope", true, field<&R::cohort_scope, read_text>},
    {"size_cap_bytes", true, field<&R::size_cap_bytes, read_u64>},
    {"remaining_budget_bytes", true, field<&R::remaining_budget_bytes, read_u64>},
    {"want", true, field<&R::want, read_texts>},
};
// As with the budget, each payload entry is taken over by index, so this list must grow along with
// WANT_FIELDS and keep its order.
constexpr json::Field<CorpusWantWire> WANT_WIRE_FIELDS[] = {
    WANT_FIELDS<CorpusWantWire>[0],
    WANT_FIELDS<CorpusWantWire>[1],
    WANT_FIELDS<CorpusWantWire>[2],
    WANT_FIELDS<CorpusWantWire>[3],
    WANT_FIELDS<CorpusWantWire>[4],
    WANT_FIELDS<CorpusWantWire>[5],
    {"signature_ed25519_base64", true, field<&CorpusWantWire::signature_ed25519_base64, read_text>},
    {"signature_ml_dsa_65_base64", true, field<&CorpusWantWire::signature_ml_dsa_65_base64, read_text>},
};

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

// JSON object keys are text, so key_text turns each map key into a string or a view. A string it
// returns is a temporary that lives to the end of the statement, long enough for the key to be
// written. An empty map still gives an empty object under its key.
template <class Map, class KeyText>
void write_counts(json::Writer& w, std::string_view key, const Map& counts, KeyText key_text) {
  w.key(key).begin_object();
  for (const auto& [k, n] : counts) w.key(key_text(k)).integer(n);
  w.end_object();
}

// Returns a view of the map's own key, which avoids a copy and stays valid because the map is not
// changed while it is written.
std::string_view same(const std::string& s) { return s; }

}  // namespace

template <>
Decoded<ScopeBudgetWire> decode<ScopeBudgetWire>(const json::Value& v, Origin origin) {
  return json::decode_struct<ScopeBudgetWire>(v, "ScopeBudgetWire", SCOPE_FIELDS, origin);
}

template <>
void encode<ScopeBudgetWire>(json::Writer& w, const ScopeBudgetWire& s) {
  w.begin_object();
  w.key("cohort_scope").string(s.cohort_scope);
  // Byte counts use the unsigned writer because they are 64-bit unsigned: a value of 2^63 or more
  // would turn negative if it went through the signed integer call.
  w.key("budget_bytes").unsigned_integer(s.budget_bytes);
  w.key("pin_reserve_bytes").unsigned_integer(s.pin_reserve_bytes);
  w.end_object();
}

template <>
Decoded<StorageBudgetPayload> decode<StorageBudgetPayload>(const json::Value& v, Origin origin) {
  return json::decode_struct<StorageBudgetPayload>(v, "StorageBudgetPayload", BUDGET_FIELDS<StorageBudgetPayload>,
                                                   origin);
}

template <>
Decoded<StorageBudgetWire> decode<StorageBudgetWire>(const json::Value& v, Origin origin) {
  return json::decode_struct<StorageBudgetWire>(v, "StorageBudgetWire", BUDGET_WIRE_FIELDS, origin);
}

// The payload members are reached through inheritance and written first, then the signatures, in
// the order of BUDGET_WIRE_FIELDS. The keys are repeated here as literals, so renaming one in the
// table alone would produce text that the decoder no longer matches.
template <>
void encode<StorageBudgetWire>(json::Writer& w, const StorageBudgetWire& b) {
  w.begin_object();
  w.key("node_id").string(b.node_id);
  w.key("epoch_id").string(b.epoch_id);
  w.key("revision").unsigned_integer(b.revision);
  w.key("scopes");
  encode_list(w, b.scopes);
  w.key("pinned_class");
  write_texts(w, b.pinned_class);
  w.key("signature_ed25519_base64").string(b.signature_ed25519_base64);
  w.key("signature_ml_dsa_65_base64").string(b.signature_ml_dsa_65_base64);
  w.end_object();
}

template <>
Decoded<CorpusWantPayload> decode<CorpusWantPayload>(const json::Value& v, Origin origin) {
  return json::decode_struct<CorpusWantPayload>(v, "CorpusWantPayload", WANT_FIELDS<CorpusWantPayload>, origin);
}

template <>
Decoded<CorpusWantWire> decode<CorpusWantWire>(const json::Value& v, Origin origin) {
  return json::decode_struct<CorpusWantWire>(v, "CorpusWantWire", WANT_WIRE_FIELDS, origin);
}

// Keeps to the keys and order of WANT_WIRE_FIELDS; the two must be changed together for a written
// want to decode again.
template <>
void encode<CorpusWantWire>(json::Writer& w, const CorpusWantWire& c) {
  w.begin_object();
  w.key("node_id").string(c.node_id);
  w.key("epoch_id").string(c.epoch_id);
  w.key("cohort_scope").string(c.cohort_scope);
  w.key("size_cap_bytes").unsigned_integer(c.size_cap_bytes);
  w.key("remaining_budget_bytes").unsigned_integer(c.remaining_budget_bytes);
  w.key("want");
  write_texts(w, c.want);
  w.key("signature_ed25519_base64").string(c.signature_ed25519_base64);
  w.key("signature_ml_dsa_65_base64").string(c.signature_ml_dsa_65_base64);
  w.end_object();
}

// total_traces is written as given and is not compared with the sums of the maps.
template <>
void encode<CorpusShape>(json::Writer& w, const CorpusShape& s) {
  w.begin_object();
  w.key("window");
  encode(w, s.window);
  w.key("total_traces").integer(s.total_traces);
  write_counts(w, "by_task_class", s.by_task_class, [](codec::TaskClass c) { return codec::token(c); });
  write_counts(w, "by_qa_language", s.by_qa_language, same);
  // The map sorts its keys as numbers before they become text, so question 2 is written ahead of
  // question 10, although as strings "10" would sort first.
  write_counts(w, "by_qa_question_num", s.by_qa_question_num, [](std::int32_t n) { return std::to_string(n); });
  write_counts(w, "by_agent_name", s.by_agent_name, same);
  write_counts(w, "by_agent_version", s.by_agent_version, same);
  write_counts(w, "by_primary_model", s.by_primary_model, same);
  write_counts(w, "by_deployment_region", s.by_deployment_region, same);
  // The key is written in either case; a missing score shows as null and not as a missing member.
  w.key("stationarity_z_score");
  if (s.stationarity_z_score) w.number(*s.stationarity_z_score);  // null when not finite
  else w.null();
  w.end_object();
}

}  // namespace rodad::federation

namespace rodad::records {

Decoded<std::vector<ScopeBudgetWire>> scope_budgets_from_json(std::string_view text) {
  return decode_json_list<ScopeBudgetWire>(text);
}

// For a caller that already holds a parsed value; it uses the same element decoder as the text
// form, so both accept the same scope members.
Decoded<std::vector<ScopeBudgetWire>> scope_budgets_from_value(const json::Value& v) {
  return json::read_list(v, Origin::tree, decode<ScopeBudgetWire>);
}

std::string scope_budgets_to_json(const std::vector<ScopeBudgetWire>& scopes) { return encode_json_list(scopes); }

// Aggregate initialisation fills the base payload first and then the two strings in declaration
// order. Both are plain strings, so swapping them would compile and put each signature under the
// other's key.
StorageBudgetWire signed_budget(const StorageBudgetPayload& p, std::string ed25519_b64, std::string ml_dsa_65_b64) {
  return {p, std::move(ed25519_b64), std::move(ml_dsa_65_b64)};
}

// Returning the wire form as its base type copies the payload part and drops the signatures on
// purpose. It undoes signed_budget: the payload passed in there comes back equal.
StorageBudgetPayload payload_of(const StorageBudgetWire& w) {
  return w;
}

// The order of the signature arguments matters here as it does in signed_budget, and the payload
// is copied, so the caller's want is left unchanged.
CorpusWantWire signed_want(const CorpusWantPayload& p, std::string ed25519_b64, std::string ml_dsa_65_b64) {
  return {p, std::move(ed25519_b64), std::move(ml_dsa_65_b64)};
}

// Slices down to the base in the same way, leaving just the six members that WANT_FIELDS lists.
CorpusWantPayload payload_of(const CorpusWantWire& w) {
  return w;
}

}  // namespace rodad::records
