// Governance records: decoding, the signature check, the duty gates and the choice of back-end;
// the statements are in sqlite.cpp and postgres.cpp.
#include "node_ledgers/governance.h"

#include <unordered_set>

#include <fmt/format.h>

#include "codec/hashed_forms.h"
#include "codec/id_bound.h"
#include "codec/timestamp.h"
#include "codec/writers.h"
#include "crypto/uuid.h"
#include "codec/record_json.h"
#include "json/canonical.h"
#include "node_governance/moderation_gate.h"
#include "records/record_forms.h"
#include "verify/hybrid.h"

namespace rodad::node_ledgers {

namespace n = errors::nuvranode;
using json::field;
using G = GovernanceRecord;

namespace {

// What sets one kind of record apart from another. own, second, signer and time are JSON member
// names used both to decode a record and to rebuild the members its signature covers, so changing
// one changes the signed bytes. second_is_id says whether the second member must be a UUID.
struct KindInfo {
  std::string_view type_name, label;
  std::string_view own, second, signer, time;
  bool second_is_id;
};

// Entries are found by the enumerator's value, and decode_governance_record names the same
// positions as 0 to 3, so the order must match GovernanceKind. The second members form a chain: an
// attestation names a request, the request a slashing, and the slashing a moderation event.
constexpr KindInfo kinds[] = {
    {"ModerationEvent", "put_moderation_event", "moderation_id", "target_contributor", "accuser_id", "filed_at", false},
    {"SlashingAttestation", "put_slashing_attestation", "slashing_id", "moderation_id", "adjudicator_id",
     "attested_at", true},
    {"ReconsiderationRequest", "put_reconsideration_request", "request_id", "slashing_id", "requester_id",
     "requested_at", true},
    {"ReconsiderationAttestation", "put_reconsideration_attestation", "reconsideration_id", "request_id",
     "adjudicator_id", "attested_at", true},
};

// There is no range check, so the kind must be one that has an entry in the table.
const KindInfo& info(GovernanceKind k) { return kinds[static_cast<std::size_t>(k)]; }

// The six members in declaration order (the order of the array form).
template <std::size_t K>
constexpr json::Field<G> fields_of[] = {
    {kinds[K].own, true, field<&G::own_id, records::read_text>},
    {kinds[K].second, true, field<&G::second, records::read_text>},
    {kinds[K].signer, true, field<&G::signer, records::read_text>},
    {"payload", true, field<&G::payload, records::read_held_value>},
    {kinds[K].time, true, field<&G::at, records::read_time>},
    {"signature", true, field<&G::signature, records::decode<records::NodeHybridSignature>>},
};

// Ed25519 alone, under the key text the record names; `signed` holds the members the signature
// covers (the record without its signature).
NodeResult<void> verify_governance_record(const json::Value& signed_members, const records::NodeHybridSignature& sig,
                                          std::string_view signer) {
  // Refused by itself, so that an absent signature gets its own message and not that of a failed
  // verification.
  if (sig.ed25519.empty()) return std::unexpected(NodeError(n::Signature{"ed25519 signature missing"}));
  auto bytes = json::canonical_bytes_without_signatures(signed_members);
  if (!bytes) return std::unexpected(NodeError(n::Internal{"canonical form of the record"}));
  std::optional<std::string_view> ml;
  // An ML-DSA signature is passed along when the record has one, but the rows built below keep
  // only the Ed25519 text.
  if (sig.ml_dsa_65) ml = *sig.ml_dsa_65;
  auto verified = verify::verify_hybrid_encoded(crypto::as_bytes(*bytes), sig.ed25519, ml, signer, std::nullopt,
                                                verify::HybridPolicy{verify::Ed25519FallbackPolicy{}}, std::nullopt);
  if (!verified) return std::unexpected(NodeError(n::Signature{verified.error().message()}));
  return {};
}

// Keeps a directory that could not answer apart from other failures: the first stays a Backend
// error, anything else becomes Internal. Neither is reported as a missing right of the signer.
NodeError gate_lookup_error(const errors::FederationError& e) {
  if (e.code() == "federation_backend") return NodeError(n::Backend{e.message()});
  return NodeError(n::Internal{"moderation gate unexpected federation error: " + e.message()});
}

// An adjudication or promotion moves ledgers and canonical state: its signer must be a key the
// directory holds under that very public key text ...
NodeResult<void> registered_signer(federation::FederationDirectory& directory, std::string_view signer,
                                   std::string_view record_kind) {
  auto record = directory.lookup_public_key(signer);
  if (!record) return std::unexpected(gate_lookup_error(record.error()));
  // The signer's text serves as the lookup id and must also equal the key in the record found, so
  // an entry with that id but a different key is refused. The test for an empty answer comes first
  // because the second one dereferences it.
  if (!*record || (*record)->pubkey_ed25519_base64 != signer)
    return std::unexpected(NodeError(n::NotAuthorized{
        fmt::format("signer {} is not a key registered in the federation directory; a {} needs a registered "
                    "holder of the moderate duty",
                    signer, record_kind)}));
  return {};
}

// ... and must hold the moderation duty over what `subject` (a payload naming content_sha256 and
// community_id) concerns.
NodeResult<void> moderate_duty(federation::FederationDirectory& directory, std::string_view signer,
                               const json::Value& subject, std::string_view record_kind) {
  // The subject differs by caller: a moderation event passes its own payload, an adjudication the
  // payload of the stored event, and a promotion its aggregate evidence.
  const auto [content, community] = node_governance::payload_content_and_community(subject);
  return node_governance::moderation_duty_gate({directory, signer, content, community, "moderate", record_kind});
}

// Gives the text kept in the row. Members are written sorted, so their order in the received
// record does not show in the column.
std::string compact(const json::Value& v) {
  std::string out;
  codec::write_compact_sorted(out, v);
  return out;
}

}  // namespace

std::string_view governance_type_name(GovernanceKind kind) { return info(kind).type_name; }
std::string_view governance_label(GovernanceKind kind) { return info(kind).label; }
std::string_view promotion_target_name(PromotionTargetKind kind) { return codec::token(kind); }

std::expected<GovernanceRecord, json::DecodeError> decode_governance_record(GovernanceKind kind, std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  // Each kind has its own table because the member names differ while the C++ members they fill
  // are the same.
  std::span<const json::Field<G>> fields;
  switch (kind) {
    case GovernanceKind::moderation_event: fields = fields_of<0>; break;
    case GovernanceKind::slashing_attestation: fields = fields_of<1>; break;
    case GovernanceKind::reconsideration_request: fields = fields_of<2>; break;
    case GovernanceKind::reconsideration_attestation: fields = fields_of<3>; break;
  }
  auto r = json::decode_struct<G>(*v, info(kind).type_name, fields, json::Origin::text);
  // The text does not carry the kind, so it is set here; the later checks use it to pick the
  // member names and the gates.
  if (r) r->kind = kind;
  return r;
}

std::optional<std::string> hashed_form_refusal(const GovernanceRecord& r) {
  const KindInfo& k = info(r.kind);
  if (auto refused = codec::uuid_form_refusal(k.own, r.own_id)) return refused;
  // The target of a moderation event is free text and has no UUID form to check.
  if (k.second_is_id)
    if (auto refused = codec::uuid_form_refusal(k.second, r.second)) return refused;
  return codec::sub_microsecond_refusal(k.time, r.at);
}

std::optional<std::string> hashed_form_refusal(const PromotionAttestation& p) {
  if (auto refused = codec::uuid_form_refusal("attestation_id", p.attestation_id)) return refused;
  // The index goes into the field name, so a bad third id is reported as target_ids[2].
  for (std::size_t i = 0; i < p.target_ids.size(); ++i)
    if (auto refused = codec::uuid_form_refusal(fmt::format("target_ids[{}]", i), p.target_ids[i])) return refused;
  return codec::sub_microsecond_refusal("attested_at", p.attested_at);
}

// The order matters: the signature shows that the signer made the record, then the signer's
// standing is checked, then the duty the kind calls for, and the row is written last. A refusal at
// any step returns before the insert.
NodeResult<void> put_governance_record(const store::BackendDispatch& backend, federation::FederationDirectory& directory,
                                       const GovernanceRecord& r) {
  const KindInfo& k = info(r.kind);
  // A moderation event's target is indexed as given; the other second members are ids of stored rows.
  if (!k.second_is_id)
    if (auto refusal = codec::id_length_refusal(k.second, r.second))
      return std::unexpected(NodeError(n::InvalidArgument{std::move(*refusal)}));
  // Rebuilds the signed members. The ids go in as received, not in stored form, because the
  // signature covers that text. The time is written out again by timestamp_text, so the signature
  // holds only if the signer used the same form.
  json::Value members = json::Value::object();
  members.set(std::string(k.own), json::Value::from_string(r.own_id));
  members.set(std::string(k.second), json::Value::from_string(r.second));
  members.set(std::string(k.signer), json::Value::from_string(r.signer));
  members.set("payload", r.payload);
  members.set(std::string(k.time), json::Value::from_string(codec::timestamp_text(r.at)));
  if (auto verified = verify_governance_record(members, r.signature, r.signer); !verified) return verified;
  if (auto standing = node_governance::signer_in_force(directory, r.signer, "signer"); !standing) return standing;

  // Only a moderation event is judged by its own payload. A reconsideration request needs no
  // moderation duty and goes on to the insert with its signature and standing checked.
  if (r.kind == GovernanceKind::moderation_event)
    if (auto gate = moderate_duty(directory, r.signer, r.payload, "moderation_event"); !gate) return gate;

  // The id starts empty and the second member as received; the steps below fill in the stored form
  // of the id, and of the second member where it is one.
  GovernanceRow row{r.kind, {}, r.second, r.signer, compact(r.payload), r.at, r.signature.ed25519};
  auto own = stored_uuid(r.own_id);
  if (!own) return std::unexpected(std::move(own.error()));
  row.id = std::move(*own);
  if (k.second_is_id) {
    auto second = stored_uuid(r.second);
    if (!second) return std::unexpected(std::move(second.error()));
    row.second = std::move(*second);
  }

  const bool postgres = backend.kind == store::BackendKind::postgres;
  // Both adjudications need the event they answer. The slashing names it directly, while a
  // reconsideration attestation names a request, so the body is given the kind along with the id.
  // The id is already in stored form here, as the lookup needs.
  if (r.kind == GovernanceKind::slashing_attestation || r.kind == GovernanceKind::reconsideration_attestation) {
    const std::string_view kind_name = r.kind == GovernanceKind::slashing_attestation ? "slashing_attestation"
                                                                                      : "reconsideration_attestation";
    // Checked before the store is read, so an unregistered signer costs no query.
    if (auto registered = registered_signer(directory, r.signer, kind_name); !registered) return registered;
    // The adjudicator answers for the accused event's content and community. An answer to an
    // event that is not stored is left to the table's reference to refuse.
    auto payload = postgres ? postgres_body::adjudicated_payload(*backend.postgres, r.kind, row.second)
                            : sqlite_body::adjudicated_payload(*backend.sqlite, r.kind, row.second);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // Two layers: the error was handled above, and an empty value here means that no event was
    // found.
    if (*payload) {
      // This text comes from the store, so failing to parse it is a Backend error and not a fault
      // in the caller's record.
      auto event_payload = json::parse(**payload);
      if (!event_payload)
        return std::unexpected(NodeError(n::Backend{"stored moderation event payload: " + event_payload.error().to_string()}));
      // Judged on the stored event's payload and not on r.payload, so the content and community
      // are those of the accused event, whatever the adjudicator wrote in the answer.
      if (auto gate = moderate_duty(directory, r.signer, *event_payload, kind_name); !gate) return gate;
    }
  }
  return postgres ? postgres_body::insert_governance(*backend.postgres, row)
                  : sqlite_body::insert_governance(*backend.sqlite, row);
}

std::expected<PromotionAttestation, json::DecodeError> decode_promotion_attestation(std::string_view text) {
  using P = PromotionAttestation;
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  // Built on the first call and shared by later ones; the language makes that initialisation
  // happen once even when threads arrive together.
  static const json::Field<P> fields[] = {
      {"attestation_id", true, field<&P::attestation_id, records::read_text>},
      {"target_kind", true, field<&P::target_kind, records::read_name<PromotionTargetKind>>},
      {"target_ids", true, field<&P::target_ids, records::read_texts>},
      {"attested_by", true, field<&P::attested_by, records::read_text>},
      {"aggregate_evidence", true, field<&P::aggregate_evidence, records::read_held_value>},
      {"signature", true, field<&P::signature, records::decode<records::NodeHybridSignature>>},
      {"attested_at", true, field<&P::attested_at, records::read_time>},
  };
  return json::decode_struct<P>(*v, "PromotionAttestation", fields, json::Origin::text);
}

NodeResult<void> put_promotion_attestation(const store::BackendDispatch& backend,
                                           federation::FederationDirectory& directory, const PromotionAttestation& p) {
  // Refused before the signature is checked, since a promotion without targets would have nothing
  // to promote.
  if (p.target_ids.empty()) return std::unexpected(NodeError(n::InvalidArgument{"target_ids must not be empty"}));
  json::Value members = json::Value::object();
  json::Value targets = json::Value::array();
  // Targets are signed in the order given and with any repeats, so they must not be sorted or
  // reduced before the verification.
  for (const auto& t : p.target_ids) targets.push_back(json::Value::from_string(t));
  members.set("aggregate_evidence", p.aggregate_evidence);
  members.set("attestation_id", json::Value::from_string(p.attestation_id));
  members.set("attested_at", json::Value::from_string(codec::timestamp_text(p.attested_at)));
  members.set("attested_by", json::Value::from_string(p.attested_by));
  members.set("target_ids", std::move(targets));
  members.set("target_kind", json::Value::from_string(std::string(promotion_target_name(p.target_kind))));
  if (auto verified = verify_governance_record(members, p.signature, p.attested_by); !verified) return verified;
  if (auto standing = node_governance::signer_in_force(directory, p.attested_by, "signer"); !standing)
    return standing;
  // Unlike put_governance_record, where only adjudications need it, each promotion must come from
  // a registered key.
  if (auto registered = registered_signer(directory, p.attested_by, "promotion_attestation"); !registered)
    return registered;
  // The content and community are read from the aggregate evidence, so that is where the duty's
  // scope is taken from.
  if (auto gate = moderate_duty(directory, p.attested_by, p.aggregate_evidence, "promotion_attestation"); !gate)
    return gate;

  // The row keeps two lists of targets, both empty at first and filled by the loop below.
  PromotionRow row{{}, p.target_kind, {}, {}, p.attested_by, compact(p.aggregate_evidence), p.attested_at,
                   p.signature.ed25519};
  auto id = stored_uuid(p.attestation_id);
  if (!id) return std::unexpected(std::move(id.error()));
  row.id = std::move(*id);
  // Keyed by the stored form, so two spellings of one id count as the same target. Targets A, B, A
  // give three entries in targets and two in distinct_targets, in order of first appearance.
  std::unordered_set<std::string> seen;
  for (const auto& t : p.target_ids) {
    auto target = stored_uuid(t);
    if (!target) return std::unexpected(std::move(target.error()));
    if (seen.insert(*target).second) row.distinct_targets.push_back(*target);
    // The move must come last, since the set and the distinct list copy the id first.
    row.targets.push_back(std::move(*target));
  }
  // All targets go down in one call with the attestation; nothing has been written before this
  // point.
  if (backend.kind == store::BackendKind::postgres) return postgres_body::promote(*backend.postgres, row);
  return sqlite_body::promote(*backend.sqlite, row);
}

}  // namespace rodad::node_ledgers
