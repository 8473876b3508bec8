// The credits and expertise ledgers: one balance per (contributor, domain, language, subject) and
// one expertise with its active-tier flag per (contributor, domain, language). The host computes
// every value; the engine checks it, replaces the row with it and stamps the time. Each update is
// one upsert statement, so it takes effect whole or not at all.
//
// Failures are node errors ("nuvranode_" codes). The update's JSON is decoded by the caller
// (decode_* below) while it still holds the interpreter lock; the rest runs on the engine's
// back-end: on SQLite under the engine's connection lock, on PostgreSQL with one pool client taken
// in a single checkout.
//
// Thread-safety: callable from any thread except the runtime's workers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/timestamp.h"
#include "crypto/uuid.h"
#include "errors/nuvranode_error.h"
#include "json/decode.h"
#include "node_governance/contribution.h"
#include "store/backend.h"

namespace rodad::node_ledgers {

using errors::NodeError;
using Instant = codec::Instant;

template <class T>
using NodeResult = std::expected<T, NodeError>;

struct CreditsUpdate {
  std::string contributor_id, domain, language, subject;
  double new_balance = 0;
  std::string source_contribution;
};

struct CreditsLedgerEntry {
  std::string contributor_id, domain, language, subject;
  double balance = 0;
  std::optional<std::string> last_update_contribution;
  Instant last_updated_at{}, created_at{};
};

struct ExpertiseUpdate {
  std::string contributor_id, domain, language;
  double new_expertise = 0;
  bool new_active_tier = false;
  std::string source_contribution;
};

struct ExpertiseLedgerEntry {
  std::string contributor_id, domain, language;
  double expertise = 0;
  bool is_active = false;
  Instant last_updated_at{};
  std::optional<std::string> last_update_contribution;
  Instant created_at{};
};

std::expected<CreditsUpdate, json::DecodeError> decode_credits_update(std::string_view text);
std::expected<ExpertiseUpdate, json::DecodeError> decode_expertise_update(std::string_view text);

// Compact JSON, keys in the entries' declared order.
std::string credits_entry_json(const CreditsLedgerEntry& e);
std::string expertise_entry_json(const ExpertiseLedgerEntry& e);

// The four texts that name a credits row (and, without the subject, an expertise row).
struct LedgerKeyText {
  std::string contributor_id, domain, language, subject;
};

NodeResult<void> update_credits_ledger(const store::BackendDispatch& backend, const CreditsUpdate& u);
NodeResult<std::optional<CreditsLedgerEntry>> get_credits_ledger(const store::BackendDispatch& backend,
                                                                  std::string_view contributor_id,
                                                                  std::string_view domain, std::string_view language,
                                                                  std::string_view subject);
NodeResult<void> update_expertise_ledger(const store::BackendDispatch& backend, const ExpertiseUpdate& u);
NodeResult<std::optional<ExpertiseLedgerEntry>> get_expertise_ledger(const store::BackendDispatch& backend,
                                                                      std::string_view contributor_id,
                                                                      std::string_view domain,
                                                                      std::string_view language);

// A vote's weight in a cell for a subject: the credits balance scaled by the expertise and the
// active-tier multipliers.
struct VoteWeight {
  std::string contributor_id, domain, language, subject;
  double credits = 0, expertise_multiplier = 1, active_tier_multiplier = 0.5, weight = 0;
};
struct RoutableContributor {
  std::string contributor_id;
  double expertise = 0;
};

// The ledger values a weight is made of; none when the contributor has no standing at all.
struct Standing {
  double credits = 0, expertise = 0;
  bool active = false;
};
std::optional<VoteWeight> weigh(const LedgerKeyText& k, const Standing& s);

std::string vote_weight_json(const VoteWeight& w);
std::string routable_contributors_json(const std::vector<RoutableContributor>& list);

NodeResult<std::optional<VoteWeight>> read_vote_weight(const store::BackendDispatch& backend,
                                                       const LedgerKeyText& key);
// Active contributors of the cell with expertise above zero, most expert first.
NodeResult<std::vector<RoutableContributor>> routable_contributors(const store::BackendDispatch& backend,
                                                                   std::string_view domain,
                                                                   std::string_view language);

// ---------------------------------------------------------------------------------------------
// What the back-end bodies share.

// A failed database step under its label, classified as the contribution log classifies its own.
using node_governance::node_pg_error;
using node_governance::node_sqlite_error;

// An id in the form both stores keep (lower-case hyphenated), or the caller's text refused with
// "id parse: {} (id={}) — expected UUID".
NodeResult<std::string> stored_uuid(std::string_view given);

// "contribution {id}": the record a ledger or vote row refers to, named in the refusal of a write
// whose contribution is not stored.
std::string contribution_named(std::string_view contribution_id);
// "announcement {id}", the same for a delivery attestation's announcement.
std::string announcement_named(std::string_view announcement_id);

// The contribution id a ledger row names, stored as lowercase hyphenated text.
struct LedgerKey {
  std::string_view contributor_id, domain, language;
  std::optional<std::string_view> subject;  // credits only
};

namespace sqlite_body {
NodeResult<void> update_credits(store::SqliteBackend& b, const CreditsUpdate& u, const std::string& contribution,
                                const std::string& now);
NodeResult<std::optional<CreditsLedgerEntry>> get_credits(store::SqliteBackend& b, const LedgerKey& k);
NodeResult<void> update_expertise(store::SqliteBackend& b, const ExpertiseUpdate& u, const std::string& contribution,
                                  const std::string& now);
NodeResult<std::optional<ExpertiseLedgerEntry>> get_expertise(store::SqliteBackend& b, const LedgerKey& k);
NodeResult<std::optional<Standing>> standing(store::SqliteBackend& b, const LedgerKey& k);
NodeResult<std::vector<RoutableContributor>> routable(store::SqliteBackend& b, std::string_view domain,
                                                      std::string_view language);
}  // namespace sqlite_body

namespace postgres_body {
NodeResult<void> update_credits(store::PostgresBackend& b, const CreditsUpdate& u, const std::string& contribution);
NodeResult<std::optional<CreditsLedgerEntry>> get_credits(store::PostgresBackend& b, const LedgerKey& k);
NodeResult<void> update_expertise(store::PostgresBackend& b, const ExpertiseUpdate& u,
                                  const std::string& contribution);
NodeResult<std::optional<ExpertiseLedgerEntry>> get_expertise(store::PostgresBackend& b, const LedgerKey& k);
NodeResult<std::optional<Standing>> standing(store::PostgresBackend& b, const LedgerKey& k);
NodeResult<std::vector<RoutableContributor>> routable(store::PostgresBackend& b, std::string_view domain,
                                                      std::string_view language);
}  // namespace postgres_body

}  // namespace rodad::node_ledgers
