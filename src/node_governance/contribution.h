// The node-governance contribution: the signed record that travels, its JSON forms, the canonical
// bytes its author signs, and the checks every back-end runs before a contribution becomes a row.
// Also the helpers every node-governance store shares: classifying a database failure into a
// NodeError, decoding a stored JSON column, and reading the stored contribution type.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/vocabulary.h"
#include "errors/nuvranode_error.h"
#include "json/json.h"
#include "records/node_json.h"
#include "store/backend.h"
#include "store/migrations.h"
#include "verify/trust_gate.h"

namespace rodad::node_governance {

using errors::NodeError;
using Instant = codec::Instant;
template <class T>
using NodeResult = std::expected<T, NodeError>;

enum class ContributionType : std::uint8_t {
  deferral_request,
  deferral_response,
  proposal,
  wa_candidacy,
  expertise_attestation,
  moderation_event,
  reconsideration_request,
};

struct ContributionEnvelope {
  std::string contribution_id;
  ContributionType contribution_type = ContributionType::proposal;
  std::string author_id;
  records::Cell subject;
  json::Value payload;
  std::optional<records::WitnessSet> witness_set;
  records::NodeHybridSignature signature;
  Instant submitted_at{};
};

std::expected<ContributionEnvelope, json::DecodeError> contribution_from_json(std::string_view text);

// The bytes the author signs: the envelope without its signature, keys sorted at every depth,
// times rendered afresh from the parsed instants.
NodeResult<std::string> contribution_canonical_bytes(const ContributionEnvelope& e);
// Ed25519 under the author's own key; a post-quantum half is always refused, since a
// contribution names no ML-DSA-65 key.
NodeResult<void> verify_contribution_signature(const ContributionEnvelope& e);

// What must hold before a contribution is stored, so that what the store gives back verifies
// again: a submitted_at with no digits below the microsecond and an id in the lower-case
// hyphenated form. The refusal names the field.
std::optional<std::string> stored_form_refusal(const ContributionEnvelope& e);

// What admission derives for the row beside the envelope's own members.
struct AdmittedContribution {
  std::string stored_id;  // lower-case hyphenated
  std::optional<std::string> announcement_priority;
  std::optional<std::string> announcement_authority_class;
  // Filled from a takedown notice or a key grant; the epoch is turned into the dialect's signed
  // column by the store, which names its own column type when it does not fit.
  std::optional<std::string> media_content_sha256;
  std::optional<std::string> key_grant_recipient_key_id;
  std::optional<std::string> takedown_legal_basis;
  std::optional<std::string> key_grant_stream_id;
  std::optional<std::uint64_t> key_grant_stream_epoch;
  // Set on a retirement's supersession only: the grant it retires, which one supersession at most
  // may name, whatever runs at the same time.
  std::optional<std::string> superseded_grant_id;
};

// The checks before the row, in their order: trust gate (when one is installed), signature, id,
// subject kind, announcement payload.
NodeResult<AdmittedContribution> admit_contribution(const ContributionEnvelope& e, const verify::AdmissionGate* gate);

// The compact JSON array of contributions, members in declaration order.
void write_contribution(json::Writer& w, const ContributionEnvelope& e);

struct ContributionsFilter {
  std::optional<ContributionType> contribution_type;
  std::optional<std::string> domain;
  std::optional<std::string> language;
  std::optional<std::string> subject_kind;
  std::optional<std::string> author_id;
  std::optional<bool> is_canonical;
  std::optional<std::string> priority;
  std::optional<std::string> authority_class;
  std::optional<json::Value> kind;  // the announcement kind's JSON value
};
std::expected<ContributionsFilter, json::DecodeError> contributions_filter_from_json(std::string_view text);

struct ContributionPage {
  std::vector<ContributionEnvelope> items;
  std::optional<records::ListCursor> next_cursor;
};
std::string contribution_page_json(const ContributionPage& page);

// Shared row helpers.
// PostgreSQL's json type (not jsonb): signed JSON is bound as json so that its text is kept as
// written and reads back as what was signed.
inline constexpr unsigned int PG_SIGNED_JSON_TYPE = 114;
// A failed statement under `label`. `missing` names the record a foreign key of the write refers
// to ("contribution {id}"), for the text of a refusal when that record is not stored.
NodeError node_pg_error(std::string_view label, const store::DbError& e, std::string_view missing = {});
NodeError node_sqlite_error(std::string_view label, int extended_code, std::string_view text,
                            std::string_view missing = {});
NodeResult<json::Value> decode_json_column_node(std::string_view raw);
NodeResult<ContributionType> parse_contribution_type(std::string_view text);
std::string_view contribution_type_name(ContributionType t);

// One stored row, every column as text (witness_set may be NULL), in the order the listings select.
struct ContributionRow {
  std::string contribution_id, contribution_type, domain, language, subject_kind, author_id, payload;
  std::optional<std::string> witness_set;
  std::string submitted_at, signature;
};
NodeResult<ContributionEnvelope> contribution_from_row(const ContributionRow& row, store::BackendKind dialect);

}  // namespace rodad::node_governance

namespace rodad::codec {
template <>
struct Vocabulary<node_governance::ContributionType> {
  static constexpr std::string_view type_name = "ContributionType";
  static constexpr std::array<std::string_view, 7> names = {
      "deferral_request", "deferral_response",       "proposal", "wa_candidacy", "expertise_attestation",
      "moderation_event", "reconsideration_request"};
};
}  // namespace rodad::codec
