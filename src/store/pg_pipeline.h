// Statements sent to the server without waiting for each answer (libpq's pipeline mode). A hot
// path that runs several statements in one transaction queues them and reads their outcomes, in
// order, when it next needs an answer: each sync is one round trip for the whole batch instead of
// one per statement.
//
// The server runs a batch's statements in order and skips every one after the first that fails;
// a statement the client refuses (a parameter holding NUL) is never sent, and nothing queued after
// it in the same batch is sent either, so a batch stops at its first failure as statements run one
// by one would.
//
// Thread-safety: a PgPipeline belongs to the thread that holds its PgConn.
#pragma once

#include <libpq-fe.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "store/pg_conn.h"
#include "store/pg_statement.h"

namespace rodad::store {

class PgPipeline {
 public:
  using Outcome = std::expected<PgResult, DbError>;

  // Puts the connection into pipeline mode; the error is libpq's text.
  static std::expected<PgPipeline, DbError> enter(PgConn& conn);
  PgPipeline(PgPipeline&& o) noexcept;
  PgPipeline& operator=(PgPipeline&&) = delete;
  PgPipeline(const PgPipeline&) = delete;
  ~PgPipeline();

  // Queues one statement (extended protocol, unnamed statement); its outcome comes from sync().
  void send(const char* sql, const PgParams& params = {});
  // Queues one statement as a prepared statement of the session (pg_execute_prepared), its
  // preparation ahead of it in the same batch when the session has not prepared it yet. One the
  // session has lost fails in this batch and is prepared afresh on its next use.
  void send_prepared(const char* sql, const PgParams& params = {});
  // Hands what is queued to the server so it can start while the caller works on.
  void flush();
  // Ends the batch and reads one outcome per statement queued since the last sync, in order. A
  // statement skipped because an earlier one failed has the error "skipped: an earlier statement
  // of the batch failed".
  std::vector<Outcome> sync();
  std::size_t queued() const { return queued_.size(); }

 private:
  struct Queued {
    std::optional<DbError> refusal;  // the reason it was not sent
    std::string prepared_key;        // the session's key of a prepared statement
    bool preparing = false;          // its preparation was sent ahead of it
  };
  explicit PgPipeline(PgConn& conn) : conn_(&conn) {}
  bool refused(const PgParams& params);
  void failed_to_send();
  PgConn* conn_;
  std::vector<Queued> queued_;
  bool stopped_ = false;  // a refusal in this batch: send nothing more until the sync
  // Whether the batch's session is inside a transaction as its next statement reaches it, and
  // whether a statement of the batch may commit (store/commit_outcome.h).
  bool in_transaction_ = false;
  bool may_commit_ = false;
  void sending(const char* sql);
};

}  // namespace rodad::store
