// The occurrence registry: which running occurrences of an identity are alive. An occurrence
// registers with a time to live, renews it by heartbeat and deregisters on a clean shutdown; one
// that crashes stops renewing and counts as dead once its `expires_at` has passed. Nothing sweeps
// expired rows: they stay until their occurrence deregisters.
//
// Times are the engine's clock, never the server's. An expiry must stay within what the engine's
// time arithmetic holds (up to 2262-04-11T23:47:16.854775807Z): a time to live that would carry
// it further is refused as an invalid argument before anything is written, so every stored
// expiry reads back and sorts in time order on SQLite as well, where times are text.
//
// Failures are occurrence errors ("occurrence_" codes).
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its one statement, on PostgreSQL it borrows one pool
// client.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "errors/record_error.h"
#include "json/json.h"
#include "store/backend.h"

namespace rodad::occurrence_registry {

using Instant = time::Instant;
using OccurrenceError = errors::RecordErrorOf<errors::RecordDomain::occurrence>;

// One live row as `list_live_occurrences` answers it; `metadata` absent for a NULL column, a
// present JSON null for a stored null.
struct OccurrenceRecord {
  std::string occurrence_id;
  std::string identity;
  Instant registered_at{};
  Instant last_heartbeat{};
  Instant expires_at{};
  std::optional<json::Value> metadata;
};

// Compact array of objects in row order; times in UTC with "Z" and the fewest of 0, 3, 6 or 9
// fraction digits, metadata with object keys in byte order.
std::string write_occurrence_records_json(const std::vector<OccurrenceRecord>& records);

// Inserts the occurrence or replaces every column of its row, metadata included (none clears it).
std::expected<void, OccurrenceError> register_occurrence(const store::BackendDispatch& backend,
                                                         std::string_view occurrence_id, std::string_view identity,
                                                         std::int64_t ttl_seconds,
                                                         const std::optional<json::Value>& metadata);
// Renews last_heartbeat and expires_at, expired rows too; false when no row has the id.
std::expected<bool, OccurrenceError> heartbeat_occurrence(const store::BackendDispatch& backend,
                                                          std::string_view occurrence_id, std::int64_t ttl_seconds);
// False when no row has the id.
std::expected<bool, OccurrenceError> deregister_occurrence(const store::BackendDispatch& backend,
                                                           std::string_view occurrence_id);
// The identity's rows whose expires_at is later than now, by occurrence_id.
std::expected<std::vector<OccurrenceRecord>, OccurrenceError> list_live_occurrences(
    const store::BackendDispatch& backend, std::string_view identity);

// The one interface behind which each back-end keeps its statements; sqlite.cpp and
// postgres.cpp implement it. The checks and the clock are the caller's.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  virtual std::expected<void, OccurrenceError> upsert(std::string_view occurrence_id, std::string_view identity,
                                                      Instant now, Instant expires_at,
                                                      const std::optional<json::Value>& metadata) = 0;
  virtual std::expected<bool, OccurrenceError> renew(std::string_view occurrence_id, Instant now,
                                                     Instant expires_at) = 0;
  virtual std::expected<bool, OccurrenceError> remove(std::string_view occurrence_id) = 0;
  virtual std::expected<std::vector<OccurrenceRecord>, OccurrenceError> live(std::string_view identity,
                                                                             Instant now) = 0;
};

std::unique_ptr<RegistryStore> sqlite_registry_store(store::SqliteBackend& backend);
std::unique_ptr<RegistryStore> postgres_registry_store(store::PostgresBackend& backend);

}  // namespace rodad::occurrence_registry
