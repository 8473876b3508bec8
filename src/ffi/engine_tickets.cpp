// Method rows of the ticket store. The entries decode what the caller sent (the ticket, the
// list's filter and cursor, the status words and the completion time) and encode the results;
// everything else is the ticket domain's.
#include "common/rfc3339_error.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "tickets/tickets.h"

namespace rodad::ffi {
namespace {

using tickets::TicketError;
using TicketFailure = std::variant<TicketError, ValueErrorText>;

// Turns the parser's empty answer into an error that repeats the word. Both entries that accept a
// status word go through here, so their wording cannot drift apart. Matching is left wholly to the
// parser; the word is not trimmed or changed to lower case first.
std::expected<tickets::TicketStatus, ValueErrorText> ticket_status(const std::string& word) {
  const auto status = tickets::parse_ticket_status(word);
  if (!status) return std::unexpected(ValueErrorText{"unknown TicketStatus: " + word});
  return *status;
}

// The ticket is decoded in full before the store sees it. Optional members left out of the JSON
// are cleared in an existing row, so a caller that wants to change one member has to send the
// others again; the narrower assign and status entries below avoid that.
std::expected<void, TicketFailure> ticket_upsert_body(const engine::Handle& h, std::string ticket_json) {
  auto ticket = tickets::ticket_from_json(ticket_json);
  if (!ticket) return std::unexpected(ValueErrorText{"Ticket decode: " + ticket.error().to_string()});
  // Only the failure needs handling, as a successful upsert has no value to pass on. The early
  // return keeps the store's error in its own type within TicketFailure.
  if (auto stored = tickets::upsert_ticket(h.backend, *ticket); !stored)
    return std::unexpected(std::move(stored.error()));
  return {};
}

// Nothing is decoded here, so the error type is TicketError alone. The optional inside the success
// is what separates an unknown ticket from a lookup that failed.
std::expected<std::optional<std::string>, TicketError> ticket_get_body(const engine::Handle& h,
                                                                       std::string ticket_id) {
  auto ticket = tickets::get_ticket(h.backend, ticket_id);
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  // Read only after the error test above, since the star is valid only on success. An empty
  // optional becomes None and not an exception.
  if (!*ticket) return std::nullopt;
  return tickets::ticket_json(**ticket);
}

// Checks run from the cheapest mistake to the store call: filter, cursor, query. Members of the
// filter that the decoder does not know are ignored, so a listing that is wider than expected can
// come from a misspelt name without any error here.
std::expected<std::string, TicketFailure> ticket_list_body(const engine::Handle& h, std::string filter_json,
                                                           std::optional<std::string> cursor_json, int64_t limit) {
  auto filter = tickets::ticket_filter_from_json(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"TicketFilter decode: " + filter.error().to_string()});
  std::optional<tickets::TicketCursor> cursor;
  // None skips the decoding and leaves the cursor empty for the first page. A present text has to
  // be the next_cursor object written as JSON, not the whole page it came in.
  if (cursor_json) {
    auto decoded = tickets::ticket_cursor_from_json(*cursor_json);
    if (!decoded) return std::unexpected(ValueErrorText{"TicketCursor decode: " + decoded.error().to_string()});
    cursor = std::move(*decoded);
  }
  auto page = tickets::list_tickets(h.backend, *filter, cursor, limit);
  if (!page) return std::unexpected(std::move(page.error()));
  return tickets::ticket_page_json(*page);
}

// The user identifier is passed on as plain text, without a check in this body. The only argument
// that can fail before the store is called is the status word.
std::expected<bool, TicketFailure> ticket_assign_body(const engine::Handle& h, std::string ticket_id,
                                                      std::string user_identifier,
                                                      std::optional<std::string> new_status) {
  // Empty here means that no status was asked for, and it is passed on like that instead of being
  // filled in with "assigned". The domain needs the difference: a ticket that already names the
  // user is left unwritten only when no other status is requested.
  std::optional<tickets::TicketStatus> status;
  if (new_status) {
    auto parsed = ticket_status(*new_status);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Unwraps one container into another: parsed holds a status or an error, and once the error is
    // ruled out the bare status fills the optional.
    status = *parsed;
  }
  auto assigned = tickets::assign_ticket(h.backend, ticket_id, user_identifier, status);
  if (!assigned) return std::unexpected(std::move(assigned.error()));
  // True says that the ticket exists, not that a row was written: assigning the same user twice
  // with no status gives true both times, though the second call writes nothing.
  return *assigned;
}

// The status and the time are both checked before the update, so a valid status with an unreadable
// time moves nothing. The two are not compared with each other: a completion time is accepted with
// any status.
std::expected<bool, TicketFailure> ticket_update_status_body(const engine::Handle& h, std::string ticket_id,
                                                             std::string new_status,
                                                             std::optional<std::string> completed_at_iso,
                                                             std::optional<std::string> notes) {
  auto status = ticket_status(new_status);
  if (!status) return std::unexpected(std::move(status.error()));
  std::optional<tickets::Instant> completed_at;
  if (completed_at_iso) {
    // The parser returns only an instant or nothing. The result goes straight into completed_at,
    // so the test that follows must stay inside this block: in here an empty value means
    // unreadable text, while after the block it means that no time was given.
    completed_at = time::parse_rfc3339(*completed_at_iso);
    // Without this return an unreadable time would look the same as a missing one, and the update
    // would quietly keep the old completed_at. Since the parser gives no reason, the message is
    // worked out from the same text by a second function.
    if (!completed_at)
      return std::unexpected(
          ValueErrorText{"completed_at_iso parse: " + time::rfc3339_error_text(*completed_at_iso)});
  }
  // This is the last use of notes, so it can be moved. An empty string is still a present value
  // and differs from None: the first overwrites the stored notes, the second keeps them.
  auto updated = tickets::update_ticket_status(h.backend, ticket_id, *status, completed_at, std::move(notes));
  if (!updated) return std::unexpected(std::move(updated.error()));
  return *updated;
}

}  // namespace

// Here new_status, completed_at_iso and notes are written with =None, matching std::optional
// parameters at the end of their bodies, while cursor_json is optional in its body but has no
// default in its row. A parameter given a default must also be optional in the body, and Python
// requires it to come after those without one.
std::vector<PyMethodDef> engine_ticket_methods() {
  return {
      RODAD_METHOD(Engine, ticket_upsert, "$self, ticket_json",
                   "Store a ticket whole. The first call for a ticket_id inserts it; a later one overwrites every "
                   "column but created_at and submitted_at, which keep their first values, and clears the optional "
                   "members it leaves out."
                   "\n\nticket_json: a Ticket object — required: ticket_id, sop, ticket_type, email, "
                   "submitted_at, last_updated, created_at; optional: status, priority, user_identifier, "
                   "deadline, completed_at, metadata, notes, automated, correlation_id, agent_occurrence_id. "
                   "status is pending, assigned, in_progress, blocked, deferred, completed, cancelled or "
                   "failed.",
                   ticket_upsert_body, checked),
      RODAD_METHOD(Engine, ticket_get, "$self, ticket_id",
                   "Point lookup: the ticket's JSON, or None when no ticket has the id. No occurrence filter.",
                   ticket_get_body, checked),
      RODAD_METHOD(Engine, ticket_list, "$self, filter_json, cursor_json, limit",
                   "One page of tickets, newest last_updated first (ties by ticket_id, descending), under a filter "
                   "(\"{}\" for none). A page holding `limit` tickets carries next_cursor; pass it back as "
                   "cursor_json for the next page. limit must lie in [1, 10000]."
                   "\n\nfilter_json: a TicketFilter object — optional: sop, ticket_type, status, email, "
                   "agent_occurrence_id, automated, deadline_before, last_updated_after, last_updated_before. "
                   "Other members are ignored: a misspelt one filters nothing."
                   "\n\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first "
                   "page.",
                   ticket_list_body, checked),
      RODAD_METHOD(Engine, ticket_assign, "$self, ticket_id, user_identifier, new_status=None",
                   "Assign a ticket to a user and set its status (new_status, lower-case, else \"assigned\"), "
                   "stamping last_updated with the engine's clock. Nothing is written when the ticket already names "
                   "that user and no other status is asked for. True when the ticket exists, False when no ticket "
                   "has the id.",
                   ticket_assign_body, checked),
      RODAD_METHOD(Engine, ticket_update_status, "$self, ticket_id, new_status, completed_at_iso=None, notes=None",
                   "Move a ticket to new_status (lower-case) and stamp last_updated with the engine's clock; "
                   "completed_at_iso (RFC 3339, expected on terminal statuses but not enforced) and notes overwrite "
                   "their columns when given, None keeps them. True when a row was updated, False when no ticket "
                   "has the id.",
                   ticket_update_status_body, checked),
  };
}

}  // namespace rodad::ffi
