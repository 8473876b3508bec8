// The signed governance records around contributions: moderation events (accusations), slashing
// attestations (adjudications of an event), reconsideration requests and attestations, and
// promotion attestations that make named rows canonical. Each record is verified on its Ed25519
// signature alone, by the key its signer member carries, over its canonical form without the
// signature; then it is stored once, marked verified.
//
// Who may write: an accusation needs the moderation duty over its content or community. An
// adjudication (slashing, reconsideration outcome) and a promotion move ledgers and canonical
// state, so they need more than a valid signature: the signer must be a key registered in the
// federation directory under its own public key text and hold the same duty, over the accused
// event's content and community (adjudications) or over what the promotion's evidence names.
//
// Thread-safety: callable from any thread except the runtime's workers. SQLite holds the engine's
// connection lock per statement (a promotion for its whole transaction); PostgreSQL takes one pool
// client with a single checkout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.h"
#include "node_ledgers/ledgers.h"
#include "records/node_json.h"

namespace rodad::node_ledgers {

// The four records of one shape: own id, a second text (the accused contributor, or the id of the
// record it answers), the signer's public key text, a payload, a time and the signature.
enum class GovernanceKind : std::uint8_t {
  moderation_event,
  slashing_attestation,
  reconsideration_request,
  reconsideration_attestation
};

struct GovernanceRecord {
  GovernanceKind kind = GovernanceKind::moderation_event;
  std::string own_id;
  std::string second;
  std::string signer;
  json::Value payload;
  Instant at{};
  records::NodeHybridSignature signature;
};

std::expected<GovernanceRecord, json::DecodeError> decode_governance_record(GovernanceKind kind, std::string_view text);
// "ModerationEvent", "SlashingAttestation", ...: the name the decode failure carries.
std::string_view governance_type_name(GovernanceKind kind);

// The signature covers the ids and the time as the record writes them, and the row keeps them as
// the store gives them back (ids lowercase hyphenated, times to the microsecond): a record in any
// other form would be stored as verified yet fail a check from its own row. The refusal detail
// names the field; nullopt when the record is in the stored forms.
std::optional<std::string> hashed_form_refusal(const GovernanceRecord& r);

NodeResult<void> put_governance_record(const store::BackendDispatch& backend, federation::FederationDirectory& directory,
                                       const GovernanceRecord& r);

enum class PromotionTargetKind : std::uint8_t {
  contribution,
  vote,
  moderation_event,
  slashing_attestation,
  reconsideration_attestation
};

struct PromotionAttestation {
  std::string attestation_id;
  PromotionTargetKind target_kind = PromotionTargetKind::contribution;
  std::vector<std::string> target_ids;
  std::string attested_by;
  json::Value aggregate_evidence;
  records::NodeHybridSignature signature;
  Instant attested_at{};
};

std::expected<PromotionAttestation, json::DecodeError> decode_promotion_attestation(std::string_view text);

std::optional<std::string> hashed_form_refusal(const PromotionAttestation& p);

NodeResult<void> put_promotion_attestation(const store::BackendDispatch& backend,
                                           federation::FederationDirectory& directory, const PromotionAttestation& p);

// ---------------------------------------------------------------------------------------------
// What the back-end bodies take.

// A governance row as both stores write it; ids in stored form (lower-case hyphenated).
struct GovernanceRow {
  GovernanceKind kind;
  std::string id;
  std::string second;  // stored id, or the accused contributor as received
  std::string signer;
  std::string payload;  // compact, keys sorted
  Instant at{};
  std::string ed25519;
};

struct PromotionRow {
  std::string id;
  PromotionTargetKind kind;
  std::vector<std::string> targets;  // stored ids, in the order named, repeats kept
  // Rows named, each once: a row named twice is promoted once, and on both back-ends the update
  // must reach every one of them.
  std::vector<std::string> distinct_targets;
  std::string signer;
  std::string evidence;  // compact, keys sorted
  Instant at{};
  std::string ed25519;
};

std::string_view governance_label(GovernanceKind kind);  // "put_moderation_event", ...
std::string_view promotion_target_name(PromotionTargetKind kind);

namespace sqlite_body {
NodeResult<void> insert_governance(store::SqliteBackend& b, const GovernanceRow& row);
// The payload of the moderation event an adjudication answers (kind: slashing attestation, by
// moderation id; reconsideration attestation, by request id); none when the chain is not stored.
NodeResult<std::optional<std::string>> adjudicated_payload(store::SqliteBackend& b, GovernanceKind kind,
                                                           const std::string& referenced_id);
NodeResult<void> promote(store::SqliteBackend& b, const PromotionRow& row);
}  // namespace sqlite_body
namespace postgres_body {
NodeResult<void> insert_governance(store::PostgresBackend& b, const GovernanceRow& row);
NodeResult<std::optional<std::string>> adjudicated_payload(store::PostgresBackend& b, GovernanceKind kind,
                                                           const std::string& referenced_id);
NodeResult<void> promote(store::PostgresBackend& b, const PromotionRow& row);
}  // namespace postgres_body

}  // namespace rodad::node_ledgers

namespace rodad::codec {
template <>
struct Vocabulary<node_ledgers::PromotionTargetKind> {
  static constexpr std::string_view type_name = "PromotionTargetKind";
  static constexpr std::array<std::string_view, 5> names = {"contribution", "vote", "moderation_event",
                                                            "slashing_attestation", "reconsideration_attestation"};
};
}  // namespace rodad::codec
