// Vote decoding, signature check and the row both stores write; the inserts are in sqlite.cpp and
// postgres.cpp.
#include "node_ledgers/votes.h"

#include <fmt/format.h>

#include "codec/id_bound.h"
#include "codec/timestamp.h"
#include "codec/agent_record.h"
#include "codec/writers.h"
#include "codec/record_json.h"
#include "common/time.h"
#include "node_governance/moderation_gate.h"
#include "json/canonical.h"
#include "records/record_forms.h"
#include "verify/hybrid.h"

namespace rodad::node_ledgers {

namespace n = errors::nuvranode;
using json::field;
using json::optional_of;

// Text that does not parse returns at once with the parse error; otherwise the table drives the
// decoding. The true or false in each entry says whether the member must be present, so
// contribution_id and rationale may be left out while the other six may not. No signature is
// checked here; cast_vote does that.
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

// Returns the name of the first field whose value would change on storage, or nullopt when none
// would. The ids are signed as text, so an id respelled by a parse and print round trip would no
// longer give the bytes the voter signed.
std::optional<std::string> vote_not_as_stored(const VoteEnvelope& v) {
  const auto stored_form = [](const std::string& id) {
    auto parsed = crypto::uuid_parse(id);
    return !parsed || crypto::uuid_to_string(*parsed) == id;  // a malformed id is refused later
  };
  if (!stored_form(v.vote_id)) return "vote_id";
  if (v.contribution_id && !stored_form(*v.contribution_id)) return "contribution_id";
  // Detects a time finer than a microsecond: a fraction of .1234567 truncates to .123456 and is
  // reported, while .123456 passes.
  if (codec::truncate_to_micros(v.cast_at) != v.cast_at) return "cast_at";
  return std::nullopt;
}

namespace {

// Absent text becomes a default json::Value, so callers set the member in both cases instead of
// skipping it.
json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value::from_string(*s) : json::Value();
}

}  // namespace

// Rebuilds the object the voter signed and checks the signature over its canonical bytes. The
// member names, the nesting of cell and the treatment of absent values are all part of what is
// signed; changing one makes existing votes fail. The signature itself is not put into the object.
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
  // Stays empty when the vote has no ML-DSA-65 part, and the fallback policy passed below covers
  // that case. The view points into v, which outlives the call.
  std::optional<std::string_view> ml;
  if (v.signature.ml_dsa_65) ml = *v.signature.ml_dsa_65;
  auto verified = verify::verify_hybrid_encoded(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), v.signature.ed25519, ml,
      v.voter_id, std::nullopt, verify::HybridPolicy{verify::Ed25519FallbackPolicy{}}, std::nullopt);
  if (!verified) return std::unexpected(NodeError(n::Signature{verified.error().message()}));
  return {};
}

// Checks run from the vote to the store: signature, voter's standing, text lengths, then ids. The
// first refusal returns, and nothing is inserted until all have passed.
NodeResult<void> cast_vote(const store::BackendDispatch& backend, federation::FederationDirectory& directory,
                           const VoteEnvelope& v) {
  if (auto verified = verify_vote_signature(v); !verified) return verified;
  // A vote certifies itself, but a voter the directory holds out of force counts for nothing.
  if (auto standing = node_governance::signer_in_force(directory, v.voter_id, "voter"); !standing) return standing;
  // The cell's texts are indexed; the voter is a key the directory holds.
  if (auto refusal = codec::id_length_refusal({{"cell.domain", v.cell.domain}, {"cell.language", v.cell.language}}))
    return std::unexpected(NodeError(n::InvalidArgument{std::move(*refusal)}));
  // The row carries only the converted ids and the payload. The insert also receives v for the
  // rest.
  VoteRow row;
  auto vote_id = stored_uuid(v.vote_id);
  if (!vote_id) return std::unexpected(std::move(vote_id.error()));
  row.vote_id = std::move(*vote_id);
  if (v.contribution_id) {
    auto contribution = stored_uuid(*v.contribution_id);
    if (!contribution) return std::unexpected(std::move(contribution.error()));
    row.contribution_id = std::move(*contribution);
  }
  // Score and rationale share one JSON text with sorted keys, for example
  // {"rationale":"ok","score":1}. vote_page_json finds them again by these two names, so both
  // places must change together.
  json::Value payload = json::Value::object();
  payload.set("rationale", opt_text(v.rationale));
  payload.set("score", v.score);
  codec::write_compact_sorted(row.payload, payload);
  if (backend.kind == store::BackendKind::postgres) return postgres_body::insert_vote(*backend.postgres, v, row);
  return sqlite_body::insert_vote(*backend.sqlite, v, row);
}

// Every member is optional, so an empty object decodes to a filter that sets no condition.
std::expected<VotesFilter, json::DecodeError> decode_votes_filter(std::string_view text) {
  using F = VotesFilter;
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  static const json::Field<F> fields[] = {
      {"contribution_id", false, field<&F::contribution_id, optional_of<records::read_text>>},
      {"voter_id", false, field<&F::voter_id, optional_of<records::read_text>>},
      {"domain", false, field<&F::domain, optional_of<records::read_text>>},
      {"language", false, field<&F::language, optional_of<records::read_text>>},
      {"is_canonical", false, field<&F::is_canonical, optional_of<records::read_bool>>},
  };
  return json::decode_struct_every_element<F>(*v, "VotesFilter", fields, json::Origin::text);
}

NodeResult<VotePage> list_votes(const store::BackendDispatch& backend, const VotesFilter& f,
                                const std::optional<records::ListCursor>& cursor, std::int64_t limit) {
  if (limit < 1 || limit > 10000)
    return std::unexpected(NodeError(n::InvalidArgument{fmt::format("limit must be in [1, 10000], got {}", limit)}));
  // The members are filled by position, so this order must follow the declaration of VoteQuery.
  // The contribution id and the cursor bound start empty and are set below only once their ids
  // have been accepted.
  VoteQuery q{std::nullopt, f.voter_id, f.domain, f.language, f.is_canonical, std::nullopt, limit};
  if (f.contribution_id) {
    auto id = stored_uuid(*f.contribution_id);
    if (!id) return std::unexpected(std::move(id.error()));
    q.contribution_id = std::move(*id);
  }
  if (cursor) {
    if (auto refusal = records::list_cursor_refusal(*cursor, false))
      return std::unexpected(NodeError(n::InvalidArgument{*refusal}));
    auto id = stored_uuid(cursor->last_id);
    if (!id) return std::unexpected(std::move(id.error()));
    // The bound pairs time with id, so votes cast at the same instant still have a definite place
    // and a page can end between them.
    q.below = std::pair(cursor->last_ts, std::move(*id));
  }
  auto rows = backend.kind == store::BackendKind::postgres ? postgres_body::select_votes(*backend.postgres, q)
                                                             : sqlite_body::select_votes(*backend.sqlite, q);
  if (!rows) return std::unexpected(std::move(rows.error()));
  VotePage page{std::move(*rows), std::nullopt};
  // Only a full page gets a cursor. With a limit of 50, 49 rows end the listing, while exactly 50
  // give a cursor even if nothing follows, and the next call then returns an empty page without
  // one. The rows were moved into page, so the last one is read from there.
  if (static_cast<std::int64_t>(page.items.size()) == limit && !page.items.empty())
    page.next_cursor = records::ListCursor{"v1", page.items.back().cast_at, page.items.back().vote_id};
  return page;
}

std::string vote_page_json(const VotePage& page) {
  json::Writer w;
  w.begin_object().key("items").begin_array();
  for (const auto& v : page.items) {
    // A payload that is not an object leaves both pointers null, and the members are then written
    // as null rather than dropped. The pointers refer into v.payload and are used only within this
    // pass.
    const json::Value* score = v.payload.is_object() ? v.payload.find("score") : nullptr;
    const json::Value* rationale = v.payload.is_object() ? v.payload.find("rationale") : nullptr;
    w.begin_object();
    w.key("vote_id").string(v.vote_id).key("voter_id").string(v.voter_id);
    w.key("contribution_id");
    if (v.contribution_id) w.string(*v.contribution_id);
    else w.null();
    records::write_cell_member(w, "cell", records::Cell{v.domain, v.language, std::nullopt});
    w.key("score");
    if (score) codec::agent::write_json(w, *score);
    else w.null();
    w.key("rationale");
    // Absent rationale was stored as a non-string value, so finding the key is not enough and the
    // type is tested too. The score has no such test and is written as whatever JSON value it
    // holds.
    if (rationale && rationale->is_string()) w.string(rationale->as_string());
    else w.null();
    // The row supplies one signature text, so the second part is passed as absent, and cast_at
    // serves as the time that goes with the signature.
    records::write_signature_member(w, records::NodeHybridSignature{v.signature, std::nullopt, v.cast_at});
    w.key("cast_at").string(codec::timestamp_text(v.cast_at));
    w.end_object();
  }
  w.end_array();
  records::write_next_cursor(w, page.next_cursor);
  w.end_object();
  return w.take();
}

}  // namespace rodad::node_ledgers
