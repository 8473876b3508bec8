// The installed storage budget: one row per owner node, the budget that governs it once
// verified. The revision per node only grows, and the database statement itself refuses an equal
// or lower one, so concurrent installs cannot move a node backwards. The blob store's eviction
// sweep reads every row.
//
// A budget is installed only when it verifies with the keys the federation directory holds for
// its node: keys the caller merely names prove nothing, and anyone could otherwise install any
// node's budget (and, with the highest revision, lock its owner out for good).
//
// Thread-safety: each operation is self-contained: on SQLite it holds the engine's connection
// lock for each statement, on PostgreSQL it takes one pooled client per statement.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/timestamp.h"
#include "errors/store_error.h"
#include "federation/directory/directory.h"
#include "records/budget_json.h"
#include "store/backend.h"

namespace rodad::storage_budget {

using errors::StoreError;

struct InstalledStorageBudget {
  std::string node_id;
  std::string epoch_id;
  std::vector<records::ScopeBudgetWire> scopes;
  std::vector<std::string> pinned_class;
  std::string wire;  // the signed wire as accepted
  std::uint64_t revision = 0;
  codec::Instant installed_at{};
  friend bool operator==(const InstalledStorageBudget&, const InstalledStorageBudget&) = default;
};

// Inserts a new node's row or replaces one of a strictly lower revision; false when the stored
// revision is equal or higher (nothing written).
std::expected<bool, StoreError> put_installed_storage_budget(const store::BackendDispatch& db,
                                                             const InstalledStorageBudget& budget);
std::expected<std::optional<InstalledStorageBudget>, StoreError> get_installed_storage_budget(
    const store::BackendDispatch& db, std::string_view node_id);
// Every row, ascending node id.
std::expected<std::vector<InstalledStorageBudget>, StoreError> list_installed_storage_budgets(
    const store::BackendDispatch& db);

// Verifies the wire against the given keys and against the node's registered keys, then installs
// it under the anti-rollback rule. Returns the revision now installed.
std::expected<std::uint64_t, StoreError> install_storage_budget(const store::BackendDispatch& db,
                                                                federation::FederationDirectory& dir,
                                                                std::string_view wire_json,
                                                                std::string_view ed25519_pubkey_base64,
                                                                std::string_view ml_dsa_65_pubkey_base64,
                                                                codec::Instant now);

}  // namespace rodad::storage_budget
