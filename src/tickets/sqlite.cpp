// The ticket bodies on SQLite. Every body runs on the calling thread and holds the engine's
// connection lock for its whole operation. Times are stored as fixed-width RFC 3339 text with six
// fractional digits and "Z", so the listing's text comparisons are time comparisons; the metadata
// is stored as compact text with object keys in byte order.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"
#include "tickets/store.h"

namespace rodad::tickets {
namespace {

using namespace store::sqlite_record_names;

constexpr const auto& sqlite_error = store::record_sqlite_error_of<TicketError>;
constexpr auto commit = store::sqlite_commit<TicketError>;

const std::string kSelectById = fmt::format("SELECT {} FROM reruzuver_tickets WHERE ticket_id = ?1", TICKET_COLUMNS);
const std::string kUpsert = fmt::format(
    "INSERT INTO reruzuver_tickets ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16, ?17) ON CONFLICT(ticket_id) DO UPDATE SET sop = excluded.sop, ticket_type = excluded.ticket_type, "
    "status = excluded.status, priority = excluded.priority, email = excluded.email, "
    "user_identifier = excluded.user_identifier, deadline = excluded.deadline, "
    "last_updated = excluded.last_updated, completed_at = excluded.completed_at, metadata = excluded.metadata, "
    "notes = excluded.notes, automated = excluded.automated, correlation_id = excluded.correlation_id, "
    "agent_occurrence_id = excluded.agent_occurrence_id",
    TICKET_COLUMNS);
constexpr const char* kAssignLookup = "SELECT user_identifier, status FROM reruzuver_tickets WHERE ticket_id = ?1";
constexpr const char* kAssign =
    "UPDATE reruzuver_tickets SET user_identifier = ?1, status = ?2, last_updated = ?3 WHERE ticket_id = ?4";

constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "sop = ?{}",
    "ticket_type = ?{}",
    "status = ?{}",
    "email = ?{}",
    "agent_occurrence_id = ?{}",
    "automated = ?{}",
    "deadline IS NOT NULL AND deadline <= ?{}",
    "last_updated >= ?{}",
    "last_updated <= ?{}",
};
constexpr store::KeysetDialect kListDialect{kListConditions, "(last_updated, ticket_id) < (?{}, ?{})", "1=1"};

std::expected<Ticket, TicketError> ticket_from_row(const SqliteRow& row) {
  codec::SqliteRecordRow<TicketError> rd(row);
  Ticket t;
  t.ticket_id = rd.text("ticket_id");
  t.sop = rd.text("sop");
  t.ticket_type = rd.text("ticket_type");
  t.status = rd.status<TicketStatus>(rd.text("status"));
  t.priority = rd.i32("priority");
  t.email = rd.text("email");
  t.user_identifier = rd.opt_text("user_identifier");
  const std::string submitted_at = rd.text("submitted_at");
  const auto deadline = rd.opt_text("deadline");
  const std::string last_updated = rd.text("last_updated");
  const auto completed_at = rd.opt_text("completed_at");
  const std::string metadata = rd.text("metadata");
  t.notes = rd.opt_text("notes");
  t.automated = rd.flag("automated");
  t.correlation_id = rd.opt_text("correlation_id");
  t.agent_occurrence_id = rd.text("agent_occurrence_id");
  const std::string created_at = rd.text("created_at");
  t.submitted_at = rd.time(submitted_at);
  t.deadline = rd.opt_time(deadline);
  t.last_updated = rd.time(last_updated);
  t.completed_at = rd.opt_time(completed_at);
  if (auto m = rd.json(metadata)) t.metadata = std::move(*m);
  t.created_at = rd.time(created_at);
  if (rd.failed()) return std::unexpected(rd.take());
  return t;
}

std::expected<Ticket, TicketError> read_row(const SqliteStmt& s) { return ticket_from_row(SqliteRow(s.get())); }

// Column n from parameter n.
void bind_ticket(SqliteStmt& s, const Ticket& t) {
  s.bind(1, t.ticket_id);
  s.bind(2, t.sop);
  s.bind(3, t.ticket_type);
  s.bind(4, status_text(t.status));
  s.bind(5, int64_t{t.priority});
  s.bind(6, t.email);
  s.bind(7, t.user_identifier);
  s.bind(8, store::sqlite_time_text(t.submitted_at));
  s.bind(9, store::sqlite_time_column(t.deadline));
  s.bind(10, store::sqlite_time_text(t.last_updated));
  s.bind(11, store::sqlite_time_column(t.completed_at));
  s.bind(12, *agent::encode_json_column(t.metadata));
  s.bind(13, t.notes);
  s.bind(14, int64_t{t.automated ? 1 : 0});
  s.bind(15, t.correlation_id);
  s.bind(16, t.agent_occurrence_id);
  s.bind(17, store::sqlite_time_text(t.created_at));
}

class SqliteTickets final : public TicketStore {
 public:
  explicit SqliteTickets(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<void, TicketError> upsert(const Ticket& ticket) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::in_write_transaction(conn, "upsert_ticket begin", [&]() -> std::expected<void, TicketError> {
        auto s = SqliteStmt::prepare(conn, kUpsert);
        if (!s) return std::unexpected(sqlite_error("upsert_ticket insert", conn, s.error()));
        bind_ticket(*s, ticket);
        if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error("upsert_ticket insert", conn));
        return commit(conn, "upsert_ticket commit");
      });
    });
  }

  std::expected<std::optional<Ticket>, TicketError> get(std::string_view ticket_id) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::sqlite_first<Ticket, TicketError>(
          conn, kSelectById, "get_ticket query", [&](SqliteStmt& s) { s.bind(1, ticket_id); }, read_row);
    });
  }

  std::expected<bool, TicketError> assign(std::string_view ticket_id, std::string_view user,
                                          std::optional<TicketStatus> status, Instant now) override {
    using R = std::expected<bool, TicketError>;
    const std::string last_updated = store::sqlite_time_text(now);
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::in_write_transaction(conn, "assign_ticket begin", [&]() -> R {
        R answer = [&]() -> R {
          constexpr std::string_view kLookup = "assign_ticket lookup";
          auto q = SqliteStmt::prepare(conn, kAssignLookup);
          if (!q) return std::unexpected(sqlite_error(kLookup, conn, q.error()));
          q->bind(1, ticket_id);
          const int rc = q->step();
          if (rc == SQLITE_DONE) return false;
          if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(kLookup, conn));
          const int type = sqlite3_column_type(q->get(), 0);
          if (type != SQLITE_NULL && type != SQLITE_TEXT)
            return std::unexpected(TicketError(r::Backend{fmt::format("{}: user_identifier is not text", kLookup)}));
          const bool same_user = type == SQLITE_TEXT && q->text(0) == user;
          if (same_user && (!status || q->text(1) == status_text(*status))) return true;
          constexpr std::string_view kUpdate = "assign_ticket update";
          auto u = SqliteStmt::prepare(conn, kAssign);
          if (!u) return std::unexpected(sqlite_error(kUpdate, conn, u.error()));
          u->bind(1, user);
          u->bind(2, status_text(status.value_or(TicketStatus::assigned)));
          u->bind(3, last_updated);
          u->bind(4, ticket_id);
          return store::sqlite_changed<TicketError>(conn, *u, kUpdate);
        }();
        if (!answer) return answer;
        if (auto c = commit(conn, "assign_ticket commit"); !c) return std::unexpected(std::move(c.error()));
        return answer;
      });
    });
  }

  std::expected<std::vector<Ticket>, TicketError> list(const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver_tickets WHERE {} ORDER BY last_updated DESC, ticket_id DESC LIMIT ?{}",
        TICKET_COLUMNS, where.where, where.limit_number);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<Ticket>, TicketError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(sqlite_error("list_tickets prepare", conn, s.error()));
      store::bind_list_values(*s, where.values);
      return store::sqlite_rows<Ticket, TicketError>(conn, *s, "list_tickets row", read_row);
    });
  }

  std::expected<bool, TicketError> update_status(std::string_view ticket_id, const StatusChange& change) override {
    const std::string sql =
        fmt::format("UPDATE reruzuver_tickets SET {} WHERE ticket_id = ?1", status_update_assignments(change, '?'));
    const std::string last_updated = store::sqlite_time_text(change.now);
    const std::optional<std::string> completed_at = store::sqlite_time_column(change.completed_at);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, TicketError> {
      return store::sqlite_change<TicketError>(conn, sql, "update_ticket_status exec", [&](SqliteStmt& s) {
        s.bind(1, ticket_id);
        s.bind(2, status_text(change.status));
        s.bind(3, last_updated);
        int next = 4;
        if (completed_at) s.bind(next++, *completed_at);
        if (change.notes) s.bind(next, *change.notes);
      });
    });
  }

 private:
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<TicketStore> sqlite_ticket_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteTickets>(backend);
}

}  // namespace rodad::tickets
