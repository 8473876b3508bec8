// The one interface behind which each back-end keeps its incident SQL: sqlite.cpp implements it
// over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The argument
// checks are made outside (incidents.cpp), except the id test of a recording on PostgreSQL, which
// only the insert needs.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation (their whole transaction);
// the PostgreSQL bodies take one pool client with a single checkout and hold no other.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/incident_error.h"
#include "errors/record_error.h"
#include "incident/records.h"
#include "store/backend.h"
#include "store/keyset.h"

namespace rodad::incident {

using IncidentError = errors::IncidentError;

// The listing's conditions in the order they enter the query; the key condition repeats, once
// per key the filter names.
enum class ListCondition : std::size_t {
  tenant_id,
  state,
  severity,
  category,
  correlation_key,
  first_seen_after,
  first_seen_before,
};
inline constexpr std::size_t LIST_CONDITION_COUNT = 7;

class IncidentStore {
 public:
  virtual ~IncidentStore() = default;

  // Bumps the latest open or investigating incident of the tenant and category that shares a key
  // with the report, else inserts the report; the id of the row written. `now` stamps the bump
  // and the new row's created_at.
  virtual std::expected<std::string, IncidentError> record(const Incident& incident, Instant now) = 0;
  // Moves the incident `incident_id` (as the back-end binds it) to the target under a row lock;
  // the stored state decides (check_transition in incidents.h).
  virtual std::expected<void, IncidentError> transition(std::string_view incident_id, IncidentState target,
                                                        const std::optional<std::string>& notes) = 0;
  // The tenant's incidents naming the key, latest last_seen_at first.
  virtual std::expected<std::vector<IncidentRef>, IncidentError> correlate(std::string_view tenant_id,
                                                                           std::string_view key) = 0;
  // Newest first by (first_seen_at, incident_id), at most `query.limit` rows.
  virtual std::expected<std::vector<Incident>, IncidentError> list(const store::KeysetQuery& query) = 0;
};

std::unique_ptr<IncidentStore> sqlite_incident_store(store::SqliteBackend& backend);
std::unique_ptr<IncidentStore> postgres_incident_store(store::PostgresBackend& backend);

// A row that did not read, as the incident family's back-end error with the reader's detail.
IncidentError row_error(errors::RecordError failure);

// The refusal of a report that would raise an incident's count past the 32-bit field, in the same
// words on both back-ends; nothing of the report is stored.
IncidentError occurrences_at_top(std::string_view incident_id);

// Shared by both bodies: the stored state text against the target, after the row is locked.
// Backend "unknown current state: {}" or InvalidTransition "{} → {} is not a legal forward
// transition".
std::expected<IncidentState, IncidentError> check_transition(std::string_view stored, IncidentState target);

}  // namespace rodad::incident
