// The ticket bodies on PostgreSQL. Each takes one client from the pool with a single checkout (a
// failure is reported at once, never retried) and runs its statements in autocommit; the
// assignment's lookup and update are two statements on that one client.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "tickets/store.h"

namespace rodad::tickets {
namespace {

using namespace store::pg_record_names;

TicketError pg_error(std::string_view label, const DbError& e) { return store::record_pg_error<TicketError>(label, e); }

const std::string kSelectById = fmt::format("SELECT {} FROM reruzuver.tickets WHERE ticket_id = $1", TICKET_COLUMNS);
const std::string kUpsert = fmt::format(
    "INSERT INTO reruzuver.tickets ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
    "$16, $17) ON CONFLICT (ticket_id) DO UPDATE SET sop = EXCLUDED.sop, ticket_type = EXCLUDED.ticket_type, "
    "status = EXCLUDED.status, priority = EXCLUDED.priority, email = EXCLUDED.email, "
    "user_identifier = EXCLUDED.user_identifier, deadline = EXCLUDED.deadline, "
    "last_updated = EXCLUDED.last_updated, completed_at = EXCLUDED.completed_at, metadata = EXCLUDED.metadata, "
    "notes = EXCLUDED.notes, automated = EXCLUDED.automated, correlation_id = EXCLUDED.correlation_id, "
    "agent_occurrence_id = EXCLUDED.agent_occurrence_id",
    TICKET_COLUMNS);
constexpr const char* kAssignLookup = "SELECT user_identifier, status FROM reruzuver.tickets WHERE ticket_id = $1";
constexpr const char* kAssign =
    "UPDATE reruzuver.tickets SET user_identifier = $1, status = $2, last_updated = $3 WHERE ticket_id = $4";

constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "sop = ${}",
    "ticket_type = ${}",
    "status = ${}",
    "email = ${}",
    "agent_occurrence_id = ${}",
    "automated = ${}",
    "deadline IS NOT NULL AND deadline <= ${}",
    "last_updated >= ${}",
    "last_updated <= ${}",
};
constexpr store::KeysetDialect kListDialect{kListConditions, "(last_updated, ticket_id) < (${}, ${})", "TRUE"};

std::expected<Ticket, TicketError> ticket_from_row(const PgRow& row) {
  codec::PgRecordRow<TicketError> rd(row);
  Ticket t;
  t.status = rd.status<TicketStatus>(rd.get<std::string>("status"));
  t.ticket_id = rd.get<std::string>("ticket_id");
  t.sop = rd.get<std::string>("sop");
  t.ticket_type = rd.get<std::string>("ticket_type");
  t.priority = rd.get<std::int32_t>("priority");
  t.email = rd.get<std::string>("email");
  t.user_identifier = rd.get<std::optional<std::string>>("user_identifier");
  t.submitted_at = rd.get<Instant>("submitted_at");
  t.deadline = rd.get<std::optional<Instant>>("deadline");
  t.last_updated = rd.get<Instant>("last_updated");
  t.completed_at = rd.get<std::optional<Instant>>("completed_at");
  t.metadata = rd.get<json::Value>("metadata");
  t.notes = rd.get<std::optional<std::string>>("notes");
  t.automated = rd.get<bool>("automated");
  t.correlation_id = rd.get<std::optional<std::string>>("correlation_id");
  t.agent_occurrence_id = rd.get<std::string>("agent_occurrence_id");
  t.created_at = rd.get<Instant>("created_at");
  if (rd.failed()) return std::unexpected(rd.take());
  return t;
}

std::expected<Ticket, TicketError> read_row(const PGresult* result, int i) { return ticket_from_row({result, i}); }

// Parameter n for column n.
PgParams ticket_params(const Ticket& t) {
  PgParams p;
  p.text(t.ticket_id).text(t.sop).text(t.ticket_type).text(status_text(t.status));
  p.integer(t.priority, pg_type::int4);
  p.text(t.email);
  store::pg_optional_text(p, t.user_identifier);
  p.text(store::pg_time_text(t.submitted_at), pg_type::timestamptz);
  store::pg_optional_time(p, t.deadline);
  p.text(store::pg_time_text(t.last_updated), pg_type::timestamptz);
  store::pg_optional_time(p, t.completed_at);
  p.text(*agent::encode_json_column(t.metadata), pg_type::jsonb);
  store::pg_optional_text(p, t.notes);
  p.boolean(t.automated);
  store::pg_optional_text(p, t.correlation_id);
  p.text(t.agent_occurrence_id);
  p.text(store::pg_time_text(t.created_at), pg_type::timestamptz);
  return p;
}

class PostgresTickets final : public TicketStore {
 public:
  explicit PostgresTickets(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<void, TicketError> upsert(const Ticket& ticket) override {
    const PgParams params = ticket_params(ticket);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    if (auto written = store::pg_write(**client, kUpsert.c_str(), params, "upsert_ticket", pg_error); !written)
      return std::unexpected(std::move(written.error()));
    return {};
  }

  std::expected<std::optional<Ticket>, TicketError> get(std::string_view ticket_id) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, kSelectById.c_str(), PgParams().text(ticket_id));
    if (!result) return std::unexpected(pg_error("get_ticket", result.error()));
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto ticket = ticket_from_row({result->get(), 0});
    if (!ticket) return std::unexpected(std::move(ticket.error()));
    return std::move(*ticket);
  }

  std::expected<bool, TicketError> assign(std::string_view ticket_id, std::string_view user,
                                          std::optional<TicketStatus> status, Instant now) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto found = store::pg_execute(**client, kAssignLookup, PgParams().text(ticket_id));
    if (!found) return std::unexpected(pg_error("assign_ticket lookup", found.error()));
    if (PQntuples(found->get()) == 0) return false;
    const PgRow row{found->get(), 0};
    codec::PgRecordRow<TicketError> rd(row);
    const auto stored_user = rd.get<std::optional<std::string>>("user_identifier");
    const auto stored_status = rd.get<std::string>("status");
    if (rd.failed()) return std::unexpected(rd.take());
    if (stored_user == user && (!status || stored_status == status_text(*status))) return true;
    PgParams params;
    params.text(user).text(status_text(status.value_or(TicketStatus::assigned)));
    params.text(store::pg_time_text(now), pg_type::timestamptz).text(ticket_id);
    auto updated = store::pg_write(**client, kAssign, params, "assign_ticket update", pg_error);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return store::pg_affected_rows(updated->get()) > 0;
  }

  std::expected<std::vector<Ticket>, TicketError> list(const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.tickets WHERE {} ORDER BY last_updated DESC, ticket_id DESC LIMIT ${}",
        TICKET_COLUMNS, where.where, where.limit_number);
    return store::pg_select<Ticket, TicketError>(pool_, sql.c_str(), store::pg_list_params(where.values),
                                                 "list_tickets", pg_error, read_row);
  }

  std::expected<bool, TicketError> update_status(std::string_view ticket_id, const StatusChange& change) override {
    const std::string sql =
        fmt::format("UPDATE reruzuver.tickets SET {} WHERE ticket_id = $1", status_update_assignments(change, '$'));
    PgParams params;
    params.text(ticket_id).text(status_text(change.status)).text(store::pg_time_text(change.now), pg_type::timestamptz);
    if (change.completed_at) params.text(store::pg_time_text(*change.completed_at), pg_type::timestamptz);
    if (change.notes) params.text(*change.notes);
    return store::pg_changed<TicketError>(pool_, sql.c_str(), params, "update_ticket_status", pg_error);
  }

 private:
  std::expected<store::PooledClient, TicketError> checkout() { return store::record_checkout<TicketError>(pool_); }

  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<TicketStore> postgres_ticket_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresTickets>(backend);
}

}  // namespace rodad::tickets
