// Storage budgets, corpus wants and the corpus-shape report, as JSON.
//
// A wire form is its payload followed by the two signature halves (standard base64). The
// signatures cover a binary preimage of the payload that the budget domain builds; the JSON text
// and its key order play no part in signing. The records check no values: forbidden scopes,
// reserves above budget, ordering of lists and the signatures are the budget domain's checks.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/vocabulary.h"
#include "records/record_forms.h"
#include "records/signature_json.h"

namespace rodad::records {

struct ScopeBudgetWire {
  std::string cohort_scope;
  std::uint64_t budget_bytes = 0;
  std::uint64_t pin_reserve_bytes = 0;
  friend bool operator==(const ScopeBudgetWire&, const ScopeBudgetWire&) = default;
};

struct StorageBudgetPayload {
  std::string node_id;
  std::string epoch_id;
  std::uint64_t revision = 0;
  std::vector<ScopeBudgetWire> scopes;
  std::vector<std::string> pinned_class;
  friend bool operator==(const StorageBudgetPayload&, const StorageBudgetPayload&) = default;
};

// The payload followed by its signature halves.
struct StorageBudgetWire : StorageBudgetPayload {
  std::string signature_ed25519_base64;
  std::string signature_ml_dsa_65_base64;
  friend bool operator==(const StorageBudgetWire&, const StorageBudgetWire&) = default;
};

struct CorpusWantPayload {
  std::string node_id;
  std::string epoch_id;
  std::string cohort_scope;
  std::uint64_t size_cap_bytes = 0;
  std::uint64_t remaining_budget_bytes = 0;
  std::vector<std::string> want;
  friend bool operator==(const CorpusWantPayload&, const CorpusWantPayload&) = default;
};

struct CorpusWantWire : CorpusWantPayload {
  std::string signature_ed25519_base64;
  std::string signature_ml_dsa_65_base64;
  friend bool operator==(const CorpusWantWire&, const CorpusWantWire&) = default;
};

// Only ever written. The maps are written in their own order, which readers must not rely on.
struct CorpusShape {
  TimeWindow window;
  std::int64_t total_traces = 0;
  std::map<codec::TaskClass, std::int64_t> by_task_class;
  std::map<std::string, std::int64_t> by_qa_language;
  std::map<std::int32_t, std::int64_t> by_qa_question_num;
  std::map<std::string, std::int64_t> by_agent_name;
  std::map<std::string, std::int64_t> by_agent_version;
  std::map<std::string, std::int64_t> by_primary_model;
  std::map<std::string, std::int64_t> by_deployment_region;
  std::optional<double> stationarity_z_score;  // null also when not finite
};

// The scopes column of a stored budget: text under SQLite, a JSON value under PostgreSQL.
Decoded<std::vector<ScopeBudgetWire>> scope_budgets_from_json(std::string_view text);
Decoded<std::vector<ScopeBudgetWire>> scope_budgets_from_value(const json::Value& v);
std::string scope_budgets_to_json(const std::vector<ScopeBudgetWire>& scopes);

StorageBudgetWire signed_budget(const StorageBudgetPayload& p, std::string ed25519_b64, std::string ml_dsa_65_b64);
StorageBudgetPayload payload_of(const StorageBudgetWire& w);
CorpusWantWire signed_want(const CorpusWantPayload& p, std::string ed25519_b64, std::string ml_dsa_65_b64);
CorpusWantPayload payload_of(const CorpusWantWire& w);

}  // namespace rodad::records

namespace rodad::federation {
template <>
Decoded<records::ScopeBudgetWire> decode<records::ScopeBudgetWire>(const json::Value& v, Origin origin);
template <>
void encode<records::ScopeBudgetWire>(json::Writer& w, const records::ScopeBudgetWire& s);
template <>
Decoded<records::StorageBudgetPayload> decode<records::StorageBudgetPayload>(const json::Value& v, Origin origin);
template <>
Decoded<records::StorageBudgetWire> decode<records::StorageBudgetWire>(const json::Value& v, Origin origin);
template <>
void encode<records::StorageBudgetWire>(json::Writer& w, const records::StorageBudgetWire& b);
template <>
Decoded<records::CorpusWantPayload> decode<records::CorpusWantPayload>(const json::Value& v, Origin origin);
template <>
Decoded<records::CorpusWantWire> decode<records::CorpusWantWire>(const json::Value& v, Origin origin);
template <>
void encode<records::CorpusWantWire>(json::Writer& w, const records::CorpusWantWire& c);
template <>
void encode<records::CorpusShape>(json::Writer& w, const records::CorpusShape& s);
}  // namespace rodad::federation
