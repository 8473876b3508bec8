// The ticket store as the engine's methods reach it: the whole-ticket upsert, the point lookup,
// the assignment, keyset-paged listing and the status update, each on the engine's back-end.
//
// Each operation checks its arguments first (nothing touches the store before they pass), reads
// the engine's clock where it stamps a time (never the database's, and before the connection
// lock or a pool client is taken), then runs the body of the engine's back-end kind. Failures are
// ticket errors ("tickets_" codes).
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/backend.h"
#include "tickets/records.h"

namespace rodad::tickets {

std::expected<void, TicketError> upsert_ticket(const store::BackendDispatch& backend, const Ticket& ticket);
std::expected<std::optional<Ticket>, TicketError> get_ticket(const store::BackendDispatch& backend,
                                                             std::string_view ticket_id);
// Hands the ticket to `user` with `status` (assigned when none); true when the ticket exists.
std::expected<bool, TicketError> assign_ticket(const store::BackendDispatch& backend, std::string_view ticket_id,
                                               std::string_view user, std::optional<TicketStatus> status);
std::expected<TicketPage, TicketError> list_tickets(const store::BackendDispatch& backend, const TicketFilter& filter,
                                                    const std::optional<TicketCursor>& cursor, std::int64_t limit);
// Sets the status and last_updated, and completed_at and notes when given; false when no ticket
// has the id.
std::expected<bool, TicketError> update_ticket_status(const store::BackendDispatch& backend,
                                                      std::string_view ticket_id, TicketStatus status,
                                                      std::optional<Instant> completed_at,
                                                      std::optional<std::string> notes);

}  // namespace rodad::tickets
