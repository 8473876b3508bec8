#include "store/pg_conn.h"
#include "store/statement_count.h"

#include <poll.h>

#include <fmt/format.h>

namespace rodad::store {
namespace {

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

PgConn& PgConn::operator=(PgConn&& o) noexcept {
  if (this != &o) {
    if (conn_ && owner_.owned_here()) PQfinish(conn_);
    conn_ = std::exchange(o.conn_, nullptr);
    owner_ = o.owner_;
    prepared_ = std::exchange(o.prepared_, {});
  }
  return *this;
}

PgConn::~PgConn() {
  if (conn_ && owner_.owned_here()) PQfinish(conn_);
}

std::string pg_conn_error(PGconn* conn) { return trimmed(conn ? PQerrorMessage(conn) : "out of memory"); }

bool pg_connection_lost(const DbError& e, PGconn* conn) {
  // 57P01..57P03: administrator, crash or start-up shutdown; class 08: connection exceptions. A
  // failure of the client's own carries no SQLSTATE.
  if (e.sqlstate.starts_with("08") || e.sqlstate == "57P01" || e.sqlstate == "57P02" || e.sqlstate == "57P03")
    return true;
  return e.sqlstate.empty() && (!conn || PQstatus(conn) == CONNECTION_BAD);
}

DbError pg_result_error(const PGresult* result, PGconn* conn) {
  if (!result) return {pg_conn_error(conn), {}};
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
  if (!primary) return {trimmed(PQresultErrorMessage(result)), state ? state : ""};
  return {fmt::format("{}: {}", severity ? severity : "ERROR", primary), state ? state : "", primary,
          constraint ? constraint : ""};
}

std::expected<void, std::string> pg_parse_dsn(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    std::string msg = err ? trimmed(err) : "out of memory";
    PQfreemem(err);
    return std::unexpected(std::move(msg));
  }
  PQconninfoFree(opts);
  return {};
}

std::expected<PgConn, std::string> PgConn::connect(const std::string& dsn) {
  PgConn c(PQconnectdb(dsn.c_str()));
  if (!c.conn_ || PQstatus(c.conn_) != CONNECTION_OK) return std::unexpected(pg_conn_error(c.conn_));
  // Notices (a migration's "already exists, skipping") are not the caller's business.
  PQsetNoticeProcessor(c.conn_, [](void*, const char*) {}, nullptr);
  return c;
}

std::expected<void, DbError> PgConn::exec(std::string_view sql) {
  const std::string text(sql);
  count_statement();
  PgResult r(PQexec(conn_, text.c_str()));
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return {};
  return std::unexpected(pg_result_error(r.get(), conn_));
}

std::expected<PgResult, DbError> PgConn::query(const char* sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  count_statement();
  PgResult r(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  return std::unexpected(pg_result_error(r.get(), conn_));
}

bool PgConn::is_closed() {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return true;
  // An idle connection of ours has nothing to read: the engine never LISTENs. Input on it means
  // the server has spoken on its own, which for an idle session is its goodbye (a termination
  // notice, then EOF). poll() with no wait costs no round trip.
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (p.fd < 0) return true;
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace rodad::store
