// Vote decoding, signature check and the row both stores write; the inserts are in sqlite.cpp and
// postgres.cpp.
#include "node_ledgers/votes.h"

#include <fmt/format.h>

#include "codec/timestamp.h"
#include "codec/writers.h"
#include "federation/records/record_json.h"
#include "json/canonical.h"
#include "records/record_forms.h"
#include "verify/hybrid.h"

namespace rodad::node_ledgers {

namespace n = errors::nuvranode;
using json::field;
using json::optional_of;

std::expected<VoteEnvelope, json::DecodeError> decode_vote_envelope(std::string_view text) {
  using V = VoteEnvelope;
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  static const json::Field<V> fields[] = {
      {"vote_id", true, field<&V::vote_id, records::read_text>},
      {"voter_id", true, field<&V::voter_id, records::read_text>},
      {"contribution_id", false, field<&V::contribution_id, optional_of<records::read_text>>},
      {"cell", true, field<&V::cell, records::decode<records::Cell>>},
      {"score", true, field<&V::score, records::read_held_value>},
      {"rationale", false, field<&V::rationale, optional_of<records::read_text>>},
      {"signature", true, field<&V::signature, records::decode<records::NodeHybridSignature>>},
      {"cast_at", true, field<&V::cast_at, records::read_time>},
  };
  return json::decode_struct<V>(*v, "VoteEnvelope", fields, json::Origin::text);
}

std::optional<std::string> vote_not_as_stored(const VoteEnvelope& v) {
  const auto stored_form = [](const std::string& id) {
    auto parsed = crypto::uuid_parse(id);
    return !parsed || crypto::uuid_to_string(*parsed) == id;  // a malformed id is refused later
  };
  if (!stored_form(v.vote_id)) return "vote_id";
  if (v.contribution_id && !stored_form(*v.contribution_id)) return "contribution_id";
  if (codec::truncate_to_micros(v.cast_at) != v.cast_at) return "cast_at";
  return std::nullopt;
}

namespace {

json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value::from_string(*s) : json::Value();
}

}  // namespace

NodeResult<void> verify_vote_signature(const VoteEnvelope& v) {
  if (v.signature.ed25519.empty()) return std::unexpected(NodeError(n::Signature{"ed25519 signature missing"}));
  json::Value o = json::Value::object();
  o.set("vote_id", json::Value::from_string(v.vote_id));
  o.set("voter_id", json::Value::from_string(v.voter_id));
  o.set("contribution_id", opt_text(v.contribution_id));
  json::Value cell = json::Value::object();
  cell.set("domain", json::Value::from_string(v.cell.domain));
  cell.set("language", json::Value::from_string(v.cell.language));
  cell.set("subject", opt_text(v.cell.subject));
  o.set("cell", std::move(cell));
  o.set("score", v.score);
  o.set("rationale", opt_text(v.rationale));
  o.set("cast_at", json::Value::from_string(codec::timestamp_text(v.cast_at)));
  auto bytes = json::canonical_bytes_without_signatures(o);
  if (!bytes) return std::unexpected(NodeError(n::Internal{"canonical form of the vote"}));
  std::optional<std::string_view> ml;
  if (v.signature.ml_dsa_65) ml = *v.signature.ml_dsa_65;
  auto verified = verify::verify_hybrid_encoded(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), v.signature.ed25519, ml,
      v.voter_id, std::nullopt, verify::HybridPolicy{verify::Ed25519FallbackPolicy{}}, std::nullopt);
  if (!verified) return std::unexpected(NodeError(n::Signature{verified.error().message()}));
  return {};
}

NodeResult<void> cast_vote(const store::BackendDispatch& backend, const VoteEnvelope& v) {
  if (auto verified = verify_vote_signature(v); !verified) return verified;
  const auto id = [](const std::string& text) -> NodeResult<std::string> {
    auto parsed = crypto::uuid_parse(text);
    if (!parsed)
      return std::unexpected(
          NodeError(n::InvalidArgument{fmt::format("id parse: {} (id={}) — expected UUID", parsed.error(), text)}));
    return crypto::uuid_to_string(*parsed);
  };
  VoteRow row;
  auto vote_id = id(v.vote_id);
  if (!vote_id) return std::unexpected(std::move(vote_id.error()));
  row.vote_id = std::move(*vote_id);
  if (v.contribution_id) {
    auto contribution = id(*v.contribution_id);
    if (!contribution) return std::unexpected(std::move(contribution.error()));
    row.contribution_id = std::move(*contribution);
  }
  json::Value payload = json::Value::object();
  payload.set("rationale", opt_text(v.rationale));
  payload.set("score", v.score);
  codec::write_compact_sorted(row.payload, payload);
  if (backend.kind == store::BackendKind::postgres) return postgres_body::insert_vote(*backend.postgres, v, row);
  return sqlite_body::insert_vote(*backend.sqlite, v, row);
}

}  // namespace rodad::node_ledgers
