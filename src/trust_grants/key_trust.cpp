/*
 * Reads trust grants and list filters from JSON text and writes trust rows back as JSON. Both
 * decoders parse the text and then let a field table drive the struct decoding. A filter takes two
 * steps, decode_trust_filter_wire and then parse_trust_filter, which turns its vocabulary texts
 * into enum values. The row writers share one encoder, so a row looks the same alone or in a list.
 */
#include "trust_grants/key_trust.h"

#include "codec/writers.h"
#include "codec/record_json.h"
#include "federation/records/trust_grant_json.h"
#include "json/writer.h"

namespace rodad::trust_grants {
namespace {

using federation::TrustGrant;
using federation::TrustRow;

constexpr json::Field<TrustGrant> GRANT_FIELDS[] = {
    {"key", true, json::field<&TrustGrant::key, federation::read_text>},
    {"trust_type", true, json::field<&TrustGrant::trust_type, federation::decode<codec::TrustType>>},
    {"trust_relationship", true,
     json::field<&TrustGrant::trust_relationship, federation::decode<codec::TrustRelationship>>},
    {"trust_domains", false, json::field<&TrustGrant::trust_domains, json::optional_of<federation::read_texts>>},
    {"trusted_by", false, json::field<&TrustGrant::trusted_by, federation::read_text>},
    {"expires_at", false, json::field<&TrustGrant::expires_at, json::optional_of<federation::read_time>>},
};

// Both vocabulary fields are read as plain text here, unlike in the grant table, so an unknown
// word passes decoding and is refused by parse_trust_filter with its own message.
constexpr json::Field<TrustFilterWire> FILTER_FIELDS[] = {
    {"trust_type", false, json::field<&TrustFilterWire::trust_type, json::optional_of<federation::read_text>>},
    {"trust_relationship", false,
     json::field<&TrustFilterWire::trust_relationship, json::optional_of<federation::read_text>>},
    {"domain", false, json::field<&TrustFilterWire::domain, json::optional_of<federation::read_text>>},
    {"include_expired", false, json::field<&TrustFilterWire::include_expired, json::read_bool>},
};

void encode_row(json::Writer& w, const TrustRow& r) {
  w.begin_object();
  w.key("key").string(r.key_id);
  w.key("trust_type").string(codec::token(r.trust_type));
  w.key("trust_relationship").string(codec::token(r.trust_relationship));
  // An absent list omits the key, while a list that is present but empty is written as [].
  if (r.trust_domains) {
    w.key("trust_domains").begin_array();
    for (const auto& d : *r.trust_domains) w.string(d);
    w.end_array();
  }
  w.key("trusted_by").string(r.trusted_by);
  w.key("trusted_at");
  federation::write_time(w, r.trusted_at);
  if (r.expires_at) {
    w.key("expires_at");
    federation::write_time(w, *r.expires_at);
  }
  w.end_object();
}

}  // namespace

std::expected<KeyTrustGrantRequest, json::DecodeError> decode_key_trust_grant(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  auto grant = json::decode_struct<TrustGrant>(*v, "TrustGrant", GRANT_FIELDS, json::Origin::text);
  if (!grant) return std::unexpected(std::move(grant.error()));
  // Presence is taken from the parsed JSON because the decoded grant cannot show it: trusted_by is
  // empty both when left out and when given as "". Only the second sets names_truster.
  return KeyTrustGrantRequest{std::move(*grant), v->find("trusted_by") != nullptr};
}

std::expected<TrustFilterWire, json::DecodeError> decode_trust_filter_wire(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<TrustFilterWire>(*v, "TrustFilterWire", FILTER_FIELDS, json::Origin::text);
}

// Stops at the first unknown word, so with both texts wrong only trust_type is reported. A text
// that is absent leaves its filter member at the default.
std::expected<federation::TrustFilter, std::string> parse_trust_filter(const TrustFilterWire& wire) {
  federation::TrustFilter f;
  if (wire.trust_type) {
    auto t = codec::identify_name<codec::TrustType>(*wire.trust_type);
    if (!t) return std::unexpected("unknown trust_type: " + *wire.trust_type);
    f.trust_type = *t;
  }
  if (wire.trust_relationship) {
    auto r = codec::identify_name<codec::TrustRelationship>(*wire.trust_relationship);
    if (!r) return std::unexpected("unknown trust_relationship: " + *wire.trust_relationship);
    f.trust_relationship = *r;
  }
  // The domain is copied unchecked, since it has no fixed vocabulary to be matched against here.
  f.domain = wire.domain;
  f.include_expired = wire.include_expired;
  return f;
}

std::string write_trust_row(const TrustRow& row) {
  json::Writer w;
  encode_row(w, row);
  return w.take();
}

// An empty vector gives [], not an empty text.
std::string write_trust_rows(const std::vector<TrustRow>& rows) {
  json::Writer w;
  w.begin_array();
  for (const auto& r : rows) encode_row(w, r);
  w.end_array();
  return w.take();
}

}  // namespace rodad::trust_grants
