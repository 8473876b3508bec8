#include "store/pg_conn.h"
#include "store/statement_count.h"
#include "store/commit_outcome.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "logging/environment.h"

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

namespace {
DbError result_error(const PGresult* result, PGconn* conn) {
  if (!result) return {pg_conn_error(conn), {}};
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
  if (!primary) return {trimmed(PQresultErrorMessage(result)), state ? state : ""};
  return {fmt::format("{}: {}", severity ? severity : "ERROR", primary), state ? state : "", primary,
          constraint ? constraint : ""};
}
}  // namespace

DbError pg_result_error(const PGresult* result, PGconn* conn) {
  DbError e = result_error(result, conn);
  e.connection_lost = pg_connection_lost(e, conn);
  return e;
}

namespace {

// A port as libpq reads one at connect time: blanks around an optional plus sign and digits, 1 to
// 65535; an empty one is the default port.
bool readable_port(std::string_view port) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!port.empty() && blank(port.front())) port.remove_prefix(1);
  while (!port.empty() && blank(port.back())) port.remove_suffix(1);
  if (port.starts_with('+')) port.remove_prefix(1);
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// What libpq parses but no connection can use: no database (libpq would quietly take the user's
// name for it) or a port that is no number, found only as a connection is tried.
std::optional<std::string> unusable_option(const PQconninfoOption* opts) {
  bool dbname = false;
  for (const auto* o = opts; o->keyword; ++o) {
    const std::string_view keyword(o->keyword);
    if (!o->val) continue;
    if (keyword == "dbname" && *o->val) dbname = true;
    if (keyword != "port" || !*o->val) continue;
    // One port per host, comma-separated; an empty place keeps the default.
    std::string_view ports(o->val);
    for (std::size_t at = 0; at <= ports.size();) {
      const std::size_t comma = std::min(ports.find(',', at), ports.size());
      const std::string_view port = ports.substr(at, comma - at);
      if (!port.empty() && !readable_port(port))
        return fmt::format("the port \"{}\" is not a number from 1 to 65535", port);
      at = comma + 1;
    }
  }
  if (!dbname)
    return std::string("the DSN names no database: give its name (postgresql://user@host/dbname, or "
                       "postgresql://user@host/?dbname=…)");
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> pg_parse_dsn(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    std::string msg = err ? trimmed(err) : "out of memory";
    PQfreemem(err);
    return std::unexpected(std::move(msg));
  }
  auto unusable = unusable_option(opts);
  PQconninfoFree(opts);
  if (unusable) return std::unexpected(std::move(*unusable));
  return {};
}

namespace {

// connect_timeout as libpq reads it (the DSN's, else PGCONNECT_TIMEOUT's): whole seconds, and
// under 2 taken as 2; none when absent or 0.
std::optional<std::chrono::seconds> connect_timeout_of(PGconn* conn) {
  PQconninfoOption* options = PQconninfo(conn);
  std::optional<std::chrono::seconds> timeout;
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || !o->val) continue;
    const long seconds = std::strtol(o->val, nullptr, 10);
    if (seconds > 0) timeout = std::chrono::seconds(std::max(seconds, 2L));
  }
  PQconninfoFree(options);
  return timeout;
}

}  // namespace

std::expected<PgConn, std::string> PgConn::connect(const std::string& dsn) { return connect(dsn, {}); }

std::expected<PgConn, std::string> PgConn::connect(const std::string& dsn,
                                                   std::span<const std::pair<const char*, const char*>> defaults) {
  // libpq reads the environment while it opens a session (its PG* settings, the Kerberos
  // library's under its GSS probe, the resolver's), so each of its steps runs under the host's
  // lock over the environment; the waits for the server between them do not.
  PGconn* started = nullptr;
  {
    environment::Hold hold;
    if (defaults.empty()) {
      started = PQconnectStart(dsn.c_str());
    } else {
      // The DSN comes last, as the expanded dbname: what it sets overrides the defaults before it.
      std::vector<const char*> keywords, values;
      for (const auto& [keyword, value] : defaults) {
        keywords.push_back(keyword);
        values.push_back(value);
      }
      keywords.insert(keywords.end(), {"dbname", nullptr});
      values.insert(values.end(), {dsn.c_str(), nullptr});
      started = PQconnectStartParams(keywords.data(), values.data(), 1);
    }
  }
  PgConn c(started);
  if (!c.conn_ || PQstatus(c.conn_) == CONNECTION_BAD) return std::unexpected(pg_conn_error(c.conn_));
  const auto timeout = connect_timeout_of(c.conn_);
  auto deadline = std::chrono::steady_clock::time_point::max();
  int socket = -1;
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) return std::unexpected(pg_conn_error(c.conn_));
    // Each server address libpq tries has its own socket and, as libpq counts it, its own time.
    if (const int now_socket = PQsocket(c.conn_); now_socket != socket) {
      socket = now_socket;
      if (socket < 0) return std::unexpected(pg_conn_error(c.conn_));
      if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    }
    pollfd p{socket, static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("connection to server failed: timeout expired"));
      wait_ms = static_cast<int>(left.count());
    }
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR)
      return std::unexpected(fmt::format("connection to server failed: poll: {}", std::strerror(errno)));
    environment::Hold hold;
    state = PQconnectPoll(c.conn_);
  }
  // Notices (a migration's "already exists, skipping") are not the caller's business.
  PQsetNoticeProcessor(c.conn_, [](void*, const char*) {}, nullptr);
  return c;
}

std::expected<void, DbError> PgConn::exec(std::string_view sql) {
  const std::string text(sql);
  const bool in_transaction = pg_in_transaction(conn_);
  count_statement();
  PgResult r(PQexec(conn_, text.c_str()));
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return {};
  DbError e = pg_result_error(r.get(), conn_);
  pg_mark_unanswered_commit(e, text, in_transaction, conn_);
  return std::unexpected(std::move(e));
}

std::expected<PgResult, DbError> PgConn::query(const char* sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  const bool in_transaction = pg_in_transaction(conn_);
  count_statement();
  PgResult r(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  DbError e = pg_result_error(r.get(), conn_);
  pg_mark_unanswered_commit(e, sql, in_transaction, conn_);
  return std::unexpected(std::move(e));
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
