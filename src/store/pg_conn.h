// A thin owner of one libpq connection, with the statement helpers the store needs and the
// error texts it reports.
//
// Thread-safety: a PgConn is used by one thread at a time (the pool hands each connection to
// one operation).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/process.h"
#include "store/migrations.h"

namespace rodad::store {

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// The statements prepared in one session, by statement text and parameter types. They belong to
// the session: a PgConn holds them and they go with it, so a new or replaced connection starts
// with none. Names are never reused within a session, so a name forgotten while the server may
// still hold it cannot clash with a later one.
struct PgPreparedNames {
  std::unordered_map<std::string, std::string> by_key;
  std::uint64_t issued = 0;
};

class PgConn {
 public:
  PgConn() = default;
  explicit PgConn(PGconn* c) : conn_(c) {}
  PgConn(PgConn&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)), owner_(o.owner_), prepared_(std::exchange(o.prepared_, {})) {}
  PgConn& operator=(PgConn&& o) noexcept;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn();

  // Connects with every parameter of the DSN (URL or key=value form); the error is libpq's text.
  // libpq's own steps run under the host's lock over the environment (logging/environment.h).
  static std::expected<PgConn, std::string> connect(const std::string& dsn);
  // The same, with libpq parameters (keyword, value) that the DSN's own override.
  static std::expected<PgConn, std::string> connect(const std::string& dsn,
                                                    std::span<const std::pair<const char*, const char*>> defaults);

  PGconn* get() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

  // Runs a text of one or more statements (simple query protocol).
  std::expected<void, DbError> exec(std::string_view sql);
  // Runs one statement with text parameters; returns its rows.
  std::expected<PgResult, DbError> query(const char* sql, const std::vector<std::string>& params = {});
  // The connection is known to be dead, or the server has already closed it (checked without a
  // round trip).
  bool is_closed();
  bool idle() const { return conn_ && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

  // The statements prepared on this session (store/pg_statement.h's pg_execute_prepared).
  PgPreparedNames& prepared() { return prepared_; }

 private:
  PGconn* conn_ = nullptr;
  ProcessOwner owner_;  // a forked child must not send the parent's session its Terminate
  PgPreparedNames prepared_;
};

// "ERROR: primary message" of a failed result, with its SQLSTATE.
DbError pg_result_error(const PGresult* result, PGconn* conn);
// libpq's connection error text, without its trailing newline.
std::string pg_conn_error(PGconn* conn);
// Whether `e` is the session ending under the statement (the server shut it down or terminated
// it, or the client lost the connection), rather than the statement's own refusal.
bool pg_connection_lost(const DbError& e, PGconn* conn);

// Parses a DSN the way connect() will; the error is the parser's text, or names the database
// the DSN does not give or the port that is no number.
std::expected<void, std::string> pg_parse_dsn(const std::string& dsn);

}  // namespace rodad::store
