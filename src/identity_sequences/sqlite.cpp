// The sequence statements on SQLite, each alone under autocommit on the calling thread, holding
// the engine's connection lock; between processes SQLite's write lock and the busy timeout
// serialise the bumps. `updated_at` is the engine's clock, six-digit RFC 3339 text with "Z".
#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "common/time.h"
#include "identity_sequences/sequences.h"
#include "store/keyset.h"
#include "store/record_errors.h"
#include "store/sqlite_backend.h"

namespace rodad::identity_sequences {
namespace {

using store::SqliteConn;
using store::SqliteStmt;

constexpr const char* kNext =
    "INSERT INTO reruzuver_identity_sequences (identity, stream, next_value, updated_at) VALUES (?1, ?2, 1, ?3) ON "
    "CONFLICT (identity, stream) DO UPDATE SET next_value = next_value + 1, updated_at = ?3 RETURNING next_value";
constexpr const char* kPeek =
    "SELECT next_value FROM reruzuver_identity_sequences WHERE identity = ?1 AND stream = ?2";

SequenceError sqlite_error(std::string_view label, int code, std::string_view text) {
  return store::record_sqlite_key_error<SequenceError>(label, code, text);
}

// The first column of the statement's one row (the RETURNING row or the selected one), the
// statement run to its end; none when it yields no row.
std::expected<std::optional<std::int64_t>, SequenceError> single_value(SqliteConn& conn, SqliteStmt& s,
                                                                       std::string_view label) {
  int rc = s.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(label, conn.errcode(), conn.errmsg()));
  auto value = codec::SqliteRow(s.get()).i64(0);
  if (!value) return std::unexpected(sqlite_error(label, value.error().extended_code(), value.error().message()));
  // The statement ends, and under autocommit commits, only when stepped past its row.
  rc = s.step();
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(label, conn.errcode(), conn.errmsg()));
  return *value;
}

class SqliteSequences final : public SequenceStore {
 public:
  explicit SqliteSequences(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<std::int64_t, SequenceError> next(std::string_view identity, std::string_view stream) override {
    const std::string now = store::sqlite_time_text(time::now());
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::int64_t, SequenceError> {
      constexpr std::string_view kLabel = "next_sequence";
      auto s = SqliteStmt::prepare(conn, kNext);
      if (!s) return std::unexpected(sqlite_error(kLabel, conn.errcode(), s.error()));
      s->bind(1, identity);
      s->bind(2, stream);
      s->bind(3, now);
      auto value = single_value(conn, *s, kLabel);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!*value)
        return std::unexpected(sqlite_error(kLabel, SQLITE_ERROR, "the upsert returned no row"));
      return **value;
    });
  }

  std::expected<std::int64_t, SequenceError> peek(std::string_view identity, std::string_view stream) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::int64_t, SequenceError> {
      constexpr std::string_view kLabel = "peek_sequence";
      auto s = SqliteStmt::prepare(conn, kPeek);
      if (!s) return std::unexpected(sqlite_error(kLabel, conn.errcode(), s.error()));
      s->bind(1, identity);
      s->bind(2, stream);
      auto value = single_value(conn, *s, kLabel);
      if (!value) return std::unexpected(std::move(value.error()));
      return value->value_or(0);
    });
  }

 private:
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<SequenceStore> sqlite_sequence_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteSequences>(backend);
}

}  // namespace rodad::identity_sequences
