/*
 * Puts one path under all five ticket operations: the arguments are checked, a store is made for
 * the back-end's kind, and a single call on it does the work. A refused argument comes back as an
 * InvalidArgument error before a store exists. A listing takes two more steps, turning the filter
 * into a keyset query beforehand and deriving the next page's cursor from the returned rows.
 */
#include "tickets/tickets.h"

#include <fmt/format.h>

#include "tickets/store.h"

namespace rodad::tickets {
namespace {

namespace agent = codec::agent;
namespace r = errors::record;

// Every kind but postgres falls through to SQLite. The pointer belonging to the chosen kind must
// be set, since it is dereferenced unchecked.
std::unique_ptr<TicketStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_ticket_store(*backend.postgres);
  return sqlite_ticket_store(*backend.sqlite);
}

std::unexpected<TicketError> refuse(std::string detail) {
  return std::unexpected(TicketError(r::InvalidArgument{std::move(detail)}));
}

// The first failing check decides the message. Text is tested for emptiness alone, so a single
// space passes; priority bounds are inclusive, so 1 and 10 pass while 0 and 11 are refused.
std::expected<void, TicketError> validate_ticket(const Ticket& t) {
  if (t.ticket_id.empty()) return refuse("ticket_id required");
  if (t.sop.empty()) return refuse("sop required");
  if (t.ticket_type.empty()) return refuse("ticket_type required");
  if (t.email.empty()) return refuse("email required");
  if (t.agent_occurrence_id.empty()) return refuse("agent_occurrence_id required");
  if (t.priority < 1 || t.priority > 10) return refuse(fmt::format("priority must be in [1, 10], got {}", t.priority));
  return {};
}

// The calls follow the order of ListCondition, which the dialects' condition names follow too; a
// new condition needs its place in the enum, its count and here.
store::KeysetQuery list_query(const TicketFilter& f, const std::optional<TicketCursor>& cursor, std::int64_t limit) {
  store::KeysetQuery q;
  q.filter(ListCondition::sop, f.sop);
  q.filter(ListCondition::ticket_type, f.ticket_type);
  q.filter(ListCondition::status, f.status ? std::optional(std::string(status_text(*f.status))) : std::nullopt);
  q.filter(ListCondition::email, f.email);
  q.filter(ListCondition::agent_occurrence_id, f.agent_occurrence_id);
  q.filter(ListCondition::automated, f.automated);
  q.filter(ListCondition::deadline_before, f.deadline_before);
  q.filter(ListCondition::last_updated_after, f.last_updated_after);
  q.filter(ListCondition::last_updated_before, f.last_updated_before);
  q.page(cursor, limit);
  return q;
}

}  // namespace

// Numbering starts at 2, leaving 1 free for the rest of the statement. With mark '?', both
// optionals give completed_at = ?4 and notes = ?5, but notes alone becomes ?4, so values must be
// bound in this same order with absent ones left out.
std::string status_update_assignments(const StatusChange& change, char mark) {
  std::string set = fmt::format("status = {0}2, last_updated = {0}3", mark);
  int next = 4;
  if (change.completed_at) set += fmt::format(", completed_at = {}{}", mark, next++);
  if (change.notes) set += fmt::format(", notes = {}{}", mark, next);
  return set;
}

std::expected<void, TicketError> upsert_ticket(const store::BackendDispatch& backend, const Ticket& ticket) {
  if (auto ok = validate_ticket(ticket); !ok) return ok;
  return store_of(backend)->upsert(ticket);
}

std::expected<std::optional<Ticket>, TicketError> get_ticket(const store::BackendDispatch& backend,
                                                             std::string_view ticket_id) {
  if (ticket_id.empty()) return refuse("ticket_id required");
  return store_of(backend)->get(ticket_id);
}

std::expected<bool, TicketError> assign_ticket(const store::BackendDispatch& backend, std::string_view ticket_id,
                                               std::string_view user, std::optional<TicketStatus> status) {
  if (ticket_id.empty()) return refuse("ticket_id required");
  if (user.empty()) return refuse("user_identifier required");
  return store_of(backend)->assign(ticket_id, user, status, time::now());
}

std::expected<TicketPage, TicketError> list_tickets(const store::BackendDispatch& backend, const TicketFilter& filter,
                                                    const std::optional<TicketCursor>& cursor, std::int64_t limit) {
  if (auto refusal = agent::listing_refusal(limit, cursor, "TicketCursor")) return refuse(*refusal);
  auto rows = store_of(backend)->list(list_query(filter, cursor, limit));
  if (!rows) return std::unexpected(std::move(rows.error()));
  TicketPage page{std::move(*rows), std::nullopt};
  // The cursor key must match the store's sort, (last_updated, ticket_id): the id separates
  // tickets updated at the same instant, which could otherwise be skipped or repeated between
  // pages.
  page.next_cursor = agent::next_cursor(page.items, limit, [](const Ticket& t) {
    return std::pair(t.last_updated, t.ticket_id);
  });
  return page;
}

std::expected<bool, TicketError> update_ticket_status(const store::BackendDispatch& backend,
                                                      std::string_view ticket_id, TicketStatus status,
                                                      std::optional<Instant> completed_at,
                                                      std::optional<std::string> notes) {
  if (ticket_id.empty()) return refuse("ticket_id required");
  // An empty notes string still counts as given and overwrites the stored notes; only an absent
  // one keeps them.
  return store_of(backend)->update_status(ticket_id, StatusChange{status, time::now(), completed_at, std::move(notes)});
}

}  // namespace rodad::tickets
