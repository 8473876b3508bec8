/*
 * Writes a peer row member by member in a fixed order, and brings a policy value into its held
 * form by writing it out and parsing it again. `peer_row_json` runs `encode_peer_row` on a fresh
 * writer, so both give the same text.
 */
#include "federation/records/peer_json.h"

#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "codec/writers.h"

namespace rodad::federation {

void encode_peer_row(json::Writer& w, const codec::PeerMetadataRow& r) {
  // Skips an absent value altogether; an empty string that is present is still written.
  const auto opt = [&w](std::string_view key, const std::optional<std::string>& v) {
    if (v) w.key(key).string(*v);
  };
  w.begin_object().key("key_id").string(r.key_id);
  opt("alias", r.alias);
  w.key("trust").string(codec::token(r.trust));
  opt("notes", r.notes);
  if (r.policy_blob) {
    w.key("policy_blob");
    codec::write_json_member_value(w, *r.policy_blob);
  }
  opt("transport_identity", r.transport_identity);
  if (r.removed_at) w.key("removed_at").string(codec::timestamp_text(*r.removed_at));
  w.key("inserted_at").string(codec::timestamp_text(r.inserted_at));
  w.key("updated_at").string(codec::timestamp_text(r.updated_at));
  w.key("vazariv_row_hash").string(r.vazariv_row_hash);
  w.end_object();
}

std::string peer_row_json(const codec::PeerMetadataRow& row) {
  json::Writer w;
  encode_peer_row(w, row);
  return w.take();
}

// Sorting happens in the text, and the parse keeps that order: `{"b":1,"a":2,"b":3}` becomes
// `{"a":2,"b":3}`.
json::Value held_policy(const json::Value& v) {
  std::string text;
  codec::write_compact_sorted(text, v);
  return *json::parse(text);  // our own compact output always parses
}

}  // namespace rodad::federation
