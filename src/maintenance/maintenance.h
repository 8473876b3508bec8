// Storage maintenance as the engine's methods reach it: named maintenance locks shared by every
// process on the database, retention policies and their size-gated sweeps, vacuum, the removal
// of expired rows from four record families, the audit-chain prune, and `maintain`, which runs
// the vacuum and then the archive pass with the default cutoffs.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. The locks keep no state in memory: the row in
// `maintenance_locks` is the lock, and the database's clock decides when a claim goes stale.
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client
// at a time.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "maintenance/records.h"
#include "maintenance/store.h"
#include "store/backend.h"

namespace rodad::maintenance {

std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> lock_try_acquire(
    const store::BackendDispatch& backend, const LockClaim& claim);
std::expected<bool, MaintenanceLockError> lock_release(const store::BackendDispatch& backend,
                                                       std::string_view lock_key, std::string_view locked_by);
std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> lock_get(const store::BackendDispatch& backend,
                                                                             std::string_view lock_key);

std::expected<void, MaintenanceError> set_retention(const store::BackendDispatch& backend,
                                                    const RetentionPolicyRow& row);
std::expected<std::optional<RetentionPolicy>, MaintenanceError> get_retention(const store::BackendDispatch& backend,
                                                                              std::string_view table_name);
std::expected<std::vector<RetentionPolicyRow>, MaintenanceError> list_retention(
    const store::BackendDispatch& backend);
// One pass over every stored policy, in table_name order, with `now` fixed for the whole pass.
// The DELETEs commit one by one, and a policy that fails leaves the others to run: the pass then
// fails naming every failed policy, under a kind that says whether a retry can help (only a
// back-end failure may pass on a later try), and what the other policies removed stays removed.
std::expected<std::vector<RetentionReport>, SweepError> run_retention(const store::BackendDispatch& backend,
                                                                       time::Instant now);

std::expected<VacuumReport, MaintenanceError> vacuum(const store::BackendDispatch& backend);
std::expected<ArchiveReport, MaintenanceError> archive_expired(const store::BackendDispatch& backend,
                                                               const ArchiveWindow& window);
// Validates nothing further and removes nothing: the report always says 0 and no anchor.
PruneReport prune_audit_chain(const store::BackendDispatch& backend, std::string_view tenant, time::Instant before);
std::expected<MaintenanceReport, MaintenanceError> maintain(const store::BackendDispatch& backend);

}  // namespace rodad::maintenance
