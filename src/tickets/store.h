// The one interface behind which each back-end keeps its ticket SQL: sqlite.cpp implements it
// over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The argument
// checks, the clock readings and the listing's conditions are decided outside (tickets.cpp); the
// bodies here assume their arguments passed them.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation (their whole transaction);
// the PostgreSQL bodies take one pool client with a single checkout and hold no other.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend.h"
#include "store/keyset.h"
#include "tickets/records.h"

namespace rodad::tickets {

// The 17 columns in table order; every statement that reads or writes whole rows lists them so.
inline constexpr std::string_view TICKET_COLUMNS =
    "ticket_id, sop, ticket_type, status, priority, email, user_identifier, submitted_at, deadline, last_updated, "
    "completed_at, metadata, notes, automated, correlation_id, agent_occurrence_id, created_at";

// The listing's conditions in the order they enter the query; each dialect names them in this
// order.
enum class ListCondition : std::size_t {
  sop,
  ticket_type,
  status,
  email,
  agent_occurrence_id,
  automated,
  deadline_before,
  last_updated_after,
  last_updated_before,
};
inline constexpr std::size_t LIST_CONDITION_COUNT = 9;

// A status update's optional columns; an absent one keeps its stored value.
struct StatusChange {
  TicketStatus status = TicketStatus::pending;
  Instant now{};
  std::optional<Instant> completed_at;
  std::optional<std::string> notes;
};

class TicketStore {
 public:
  virtual ~TicketStore() = default;

  // Inserts, or overwrites every column but the key, submitted_at and created_at.
  virtual std::expected<void, TicketError> upsert(const Ticket& ticket) = 0;
  virtual std::expected<std::optional<Ticket>, TicketError> get(std::string_view ticket_id) = 0;
  // Reads the assignee and status, then writes assignee, status and last_updated = `now` unless
  // the ticket already names that user and `status` is none or already the stored one. False
  // when no ticket has the id.
  virtual std::expected<bool, TicketError> assign(std::string_view ticket_id, std::string_view user,
                                                  std::optional<TicketStatus> status, Instant now) = 0;
  // Newest first by (last_updated, ticket_id), at most `query.limit` rows.
  virtual std::expected<std::vector<Ticket>, TicketError> list(const store::KeysetQuery& query) = 0;
  virtual std::expected<bool, TicketError> update_status(std::string_view ticket_id, const StatusChange& change) = 0;
};

std::unique_ptr<TicketStore> sqlite_ticket_store(store::SqliteBackend& backend);
std::unique_ptr<TicketStore> postgres_ticket_store(store::PostgresBackend& backend);

// The SET list of a status update in the statement's own numbering ("status = ?2, ..."), the
// mark before each number being the dialect's.
std::string status_update_assignments(const StatusChange& change, char mark);

}  // namespace rodad::tickets
