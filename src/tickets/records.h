// The ticket record and its forms: a work item of a per-SOP queue, with the `TicketStatus`
// vocabulary and the ticket page. The store of tickets reads and writes these; nothing here
// touches it.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/agent_record.h"
#include "codec/vocabulary.h"
#include "errors/record_error.h"
#include "json/json.h"

namespace rodad::tickets {

using Instant = codec::Instant;
using TicketError = errors::RecordErrorOf<errors::RecordDomain::tickets>;

enum class TicketStatus : std::uint8_t {
  pending,
  assigned,
  in_progress,
  blocked,
  deferred,
  completed,
  cancelled,
  failed,
};

}  // namespace rodad::tickets

namespace rodad::codec {
RODAD_WORDS(tickets::TicketStatus,
            "pending", "assigned", "in_progress", "blocked", "deferred", "completed", "cancelled", "failed");
}  // namespace rodad::codec

namespace rodad::tickets {

// The word of a status, the same in JSON, in the status column and at the Python boundary.
inline std::string_view status_text(TicketStatus s) { return codec::token(s); }
// Exact, case-sensitive: no trimming, no other spellings.
std::optional<TicketStatus> parse_ticket_status(std::string_view text);

// The occurrence of a ticket that names none: shared by every occurrence.
inline constexpr std::string_view DEFAULT_TICKET_OCCURRENCE = "__shared__";

struct Ticket {
  std::string ticket_id;
  std::string sop;
  std::string ticket_type;
  TicketStatus status = TicketStatus::pending;
  std::int32_t priority = 5;
  std::string email;
  std::optional<std::string> user_identifier;
  Instant submitted_at{};
  std::optional<Instant> deadline;
  Instant last_updated{};
  std::optional<Instant> completed_at;
  json::Value metadata = json::Value::object();  // always present; JSON null is kept
  std::optional<std::string> notes;
  bool automated = false;
  std::optional<std::string> correlation_id;
  std::string agent_occurrence_id{DEFAULT_TICKET_OCCURRENCE};
  Instant created_at{};
};

// The error is the reader's message with its position, for "Ticket decode: {}".
std::expected<Ticket, json::DecodeError> ticket_from_json(std::string_view text);
void write_ticket(json::Writer& w, const Ticket& ticket);
std::string ticket_json(const Ticket& ticket);

// The listing's conditions; a member left out (or null) sets none, an empty text is a value.
struct TicketFilter {
  std::optional<std::string> sop;
  std::optional<std::string> ticket_type;
  std::optional<TicketStatus> status;
  std::optional<std::string> email;
  std::optional<std::string> agent_occurrence_id;
  std::optional<bool> automated;
  std::optional<Instant> deadline_before;
  std::optional<Instant> last_updated_after;
  std::optional<Instant> last_updated_before;
};

std::expected<TicketFilter, json::DecodeError> ticket_filter_from_json(std::string_view text);

using TicketCursor = codec::agent::RecordCursor;
std::expected<TicketCursor, json::DecodeError> ticket_cursor_from_json(std::string_view text);

using TicketPage = codec::agent::RecordPage<Ticket>;  // last_ts: the last ticket's last_updated
std::string ticket_page_json(const TicketPage& page);

}  // namespace rodad::tickets
