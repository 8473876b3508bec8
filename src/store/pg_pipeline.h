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
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg_conn.h"

namespace rodad::store {

class PgPipeline {
 public:
  using Outcome = std::expected<PgResult, DbError>;
  // A statement's parameters: each a text (none: SQL NULL) with the type the statement reads it as
  // (0: inferred from its place), as PgParams holds them for pg_execute.
  class Args {
   public:
    Args& text(std::string_view value, Oid type = 0) { return push(std::string(value), type); }
    Args& integer(std::int64_t value, Oid type = 0) { return push(std::to_string(value), type); }
    Args& null(Oid type = 0) { return push(std::nullopt, type); }
    // Raw bytes in the binary format of `type` (bytea: the bytes themselves), spared the hex text
    // form at both ends; they may hold NUL.
    Args& bytes(std::span<const std::uint8_t> value, Oid type) {
      push(std::string(value.begin(), value.end()), type);
      binary_.back() = true;
      return *this;
    }
    // The 1-based number of the first text parameter that holds a NUL byte.
    std::optional<size_t> first_with_nul() const;

   private:
    friend class PgPipeline;
    Args& push(std::optional<std::string> value, Oid type) {
      values_.push_back(std::move(value));
      types_.push_back(type);
      binary_.push_back(false);
      return *this;
    }
    std::vector<std::optional<std::string>> values_;
    std::vector<Oid> types_;
    std::vector<bool> binary_;
  };

  // Puts the connection into pipeline mode; the error is libpq's text.
  static std::expected<PgPipeline, DbError> enter(PgConn& conn);
  PgPipeline(PgPipeline&& o) noexcept;
  PgPipeline& operator=(PgPipeline&&) = delete;
  PgPipeline(const PgPipeline&) = delete;
  ~PgPipeline();

  // Queues one statement (extended protocol, unnamed statement); its outcome comes from sync().
  void send(const char* sql, const Args& args = {});
  // Hands what is queued to the server so it can start while the caller works on.
  void flush();
  // Ends the batch and reads one outcome per statement queued since the last sync, in order. A
  // statement skipped because an earlier one failed has the error "skipped: an earlier statement
  // of the batch failed".
  std::vector<Outcome> sync();
  std::size_t queued() const { return queued_.size(); }

 private:
  explicit PgPipeline(PgConn& conn) : conn_(&conn) {}
  PgConn* conn_;
  // Per queued statement: nothing once sent, or the reason it was not sent.
  std::vector<std::optional<DbError>> queued_;
  bool stopped_ = false;  // a refusal in this batch: send nothing more until the sync
};

}  // namespace rodad::store
