#include "tickets/records.h"

#include "codec/record_members.h"

namespace rodad::tickets {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;

constexpr json::Field<Ticket> TICKET_FIELDS[] = {
    {"ticket_id", true, agent::id<&Ticket::ticket_id, "ticket_id">},
    {"sop", true, agent::id<&Ticket::sop, "sop">},
    {"ticket_type", true, agent::text<&Ticket::ticket_type>},
    {"status", false, agent::word<&Ticket::status, TicketStatus>},
    {"priority", false, agent::i32<&Ticket::priority>},
    {"email", true, agent::id<&Ticket::email, "email">},
    {"user_identifier", false, agent::opt_text<&Ticket::user_identifier>},
    {"submitted_at", true, agent::time<&Ticket::submitted_at, "submitted_at">},
    {"deadline", false, agent::opt_time<&Ticket::deadline, "deadline">},
    {"last_updated", true, agent::time<&Ticket::last_updated, "last_updated">},
    {"completed_at", false, agent::opt_time<&Ticket::completed_at, "completed_at">},
    {"metadata", false, agent::any_json<&Ticket::metadata>},
    {"notes", false, agent::opt_text<&Ticket::notes>},
    {"automated", false, agent::boolean<&Ticket::automated>},
    {"correlation_id", false, agent::opt_id<&Ticket::correlation_id, "correlation_id">},
    {"agent_occurrence_id", false, agent::id<&Ticket::agent_occurrence_id, "agent_occurrence_id">},
    {"created_at", true, agent::time<&Ticket::created_at, "created_at">},
};

template <auto M>
std::expected<void, json::DecodeError> opt_flag(const json::Value& v, json::Origin o, auto& into) {
  return json::field<M, &json::optional_of<json::read_bool>>(v, o, into);
}

constexpr json::Field<TicketFilter> FILTER_FIELDS[] = {
    {"sop", false, agent::opt_text<&TicketFilter::sop>},
    {"ticket_type", false, agent::opt_text<&TicketFilter::ticket_type>},
    {"status", false, agent::opt_word<&TicketFilter::status, TicketStatus>},
    {"email", false, agent::opt_text<&TicketFilter::email>},
    {"agent_occurrence_id", false, agent::opt_text<&TicketFilter::agent_occurrence_id>},
    {"automated", false, opt_flag<&TicketFilter::automated>},
    {"deadline_before", false, agent::opt_time<&TicketFilter::deadline_before, "deadline_before">},
    {"last_updated_after", false, agent::opt_time<&TicketFilter::last_updated_after, "last_updated_after">},
    {"last_updated_before", false, agent::opt_time<&TicketFilter::last_updated_before, "last_updated_before">},
};

}  // namespace

std::optional<TicketStatus> parse_ticket_status(std::string_view text) {
  return agent::parse_word<TicketStatus>(text);
}

std::expected<TicketFilter, json::DecodeError> ticket_filter_from_json(std::string_view text) {
  return agent::record_from_text<TicketFilter>(text, "TicketFilter", FILTER_FIELDS);
}

std::expected<Ticket, json::DecodeError> ticket_from_json(std::string_view text) {
  return agent::record_from_text<Ticket>(text, "Ticket", TICKET_FIELDS);
}

void write_ticket(json::Writer& w, const Ticket& t) {
  w.begin_object();
  members::TextSink s(w);
  s.text("ticket_id", t.ticket_id);
  s.text("sop", t.sop);
  s.text("ticket_type", t.ticket_type);
  s.text("status", codec::token(t.status));
  s.integer("priority", t.priority);
  s.text("email", t.email);
  members::opt_text(s, "user_identifier", t.user_identifier);
  s.time("submitted_at", t.submitted_at);
  members::opt_time(s, "deadline", t.deadline);
  s.time("last_updated", t.last_updated);
  members::opt_time(s, "completed_at", t.completed_at);
  s.json("metadata", t.metadata);
  members::opt_text(s, "notes", t.notes);
  s.boolean("automated", t.automated);
  members::opt_text(s, "correlation_id", t.correlation_id);
  s.text("agent_occurrence_id", t.agent_occurrence_id);
  s.time("created_at", t.created_at);
  w.end_object();
}

std::string ticket_json(const Ticket& ticket) {
  json::Writer w;
  write_ticket(w, ticket);
  return w.take();
}

std::expected<TicketCursor, json::DecodeError> ticket_cursor_from_json(std::string_view text) {
  return agent::cursor_from_json(text, "TicketCursor");
}

std::string ticket_page_json(const TicketPage& page) {
  return agent::page_json(page, write_ticket);
}

}  // namespace rodad::tickets
