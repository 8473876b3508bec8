// The one interface behind which each back-end keeps its maintenance SQL: sqlite.cpp implements
// it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. Checks
// and decisions that do not depend on the dialect stay outside (records.h, maintenance.cpp); the
// bodies here assume their arguments passed them.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation; the PostgreSQL bodies take
// one pool client with a single checkout and hold no other at the same time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "maintenance/records.h"
#include "store/backend.h"

namespace rodad::maintenance {

// A failure of a retention pass: an error of the domain, or a computation the engine reports
// through its panic path (a cutoff beyond the representable dates).
struct SweepPanic {
  std::string text;
};
using SweepError = std::variant<MaintenanceError, SweepPanic>;

// What a pass needs of the back-end while it holds the connection or the client.
class SweepSession {
 public:
  virtual ~SweepSession() = default;
  virtual std::expected<uint64_t, MaintenanceError> database_size() = 0;
  // Refuses a policy whose DELETE could never run or would misread its column, as set time does
  // (check_time_column): a table stored before that check, or changed since, must not reach it.
  virtual std::expected<ColumnType, MaintenanceError> check_target(std::string_view table,
                                                                   std::string_view column) = 0;
  // DELETE every row of `table` whose `column` lies strictly before the cutoff; both names have
  // passed the identifier rule and `type` is what check_target found.
  virtual std::expected<uint64_t, MaintenanceError> delete_before(std::string_view table, std::string_view column,
                                                                  const ColumnType& type, const Cutoff& cutoff) = 0;
};
using SweepPass = std::function<std::expected<void, SweepError>(SweepSession&)>;

class MaintenanceStore {
 public:
  virtual ~MaintenanceStore() = default;

  // Takes, takes over or refreshes the lock; none when another holder's claim is still live.
  virtual std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> try_acquire_lock(
      const LockClaim& claim) = 0;
  virtual std::expected<bool, MaintenanceLockError> release_lock(std::string_view lock_key,
                                                                 std::string_view locked_by) = 0;
  virtual std::expected<std::optional<MaintenanceLock>, MaintenanceLockError> get_lock(std::string_view lock_key) = 0;

  // Refuses, before storing, a policy that check_time_column refuses.
  virtual std::expected<void, MaintenanceError> set_retention(const RetentionPolicyRow& row) = 0;
  virtual std::expected<std::optional<RetentionPolicy>, MaintenanceError> get_retention(
      std::string_view table_name) = 0;
  // Ordered by table_name as the database sorts text.
  virtual std::expected<std::vector<RetentionPolicyRow>, MaintenanceError> list_retention() = 0;
  // Runs `pass` with the connection lock, or one pool client, held from start to end.
  virtual std::expected<void, SweepError> sweep(const SweepPass& pass) = 0;

  virtual std::expected<VacuumReport, MaintenanceError> vacuum() = 0;
  virtual std::expected<ArchiveReport, MaintenanceError> archive_expired(const ArchiveWindow& window) = 0;
};

std::unique_ptr<MaintenanceStore> sqlite_maintenance_store(store::SqliteBackend& backend);
std::unique_ptr<MaintenanceStore> postgres_maintenance_store(store::PostgresBackend& backend);

}  // namespace rodad::maintenance
