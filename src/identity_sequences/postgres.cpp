// The sequence statements on PostgreSQL, each alone in its own transaction on one pooled client
// (a single checkout, never retried). The upsert's conflict handling locks the pair's row, so the
// server serialises the bumps of one pair while other pairs proceed; `updated_at` is the server's
// NOW().
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "identity_sequences/sequences.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/record_store.h"

namespace rodad::identity_sequences {
namespace {

namespace r = errors::record;
using store::PgParams;

constexpr const char* kNext =
    "INSERT INTO reruzuver.identity_sequences (identity, stream, next_value, updated_at) VALUES ($1, $2, 1, NOW()) "
    "ON CONFLICT (identity, stream) DO UPDATE SET next_value = reruzuver.identity_sequences.next_value + 1, "
    "updated_at = NOW() RETURNING next_value";
constexpr const char* kPeek = "SELECT next_value FROM reruzuver.identity_sequences WHERE identity = $1 AND stream = $2";

SequenceError pg_error(std::string_view label, const store::DbError& e) {
  return store::record_pg_error<SequenceError>(label, e, store::ForeignKeyIs::backend);
}

class PostgresSequences final : public SequenceStore {
 public:
  explicit PostgresSequences(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  std::expected<std::int64_t, SequenceError> next(std::string_view identity, std::string_view stream) override {
    auto value = run(kNext, identity, stream, "next_sequence", true);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value)
      return std::unexpected(SequenceError(r::Backend{"next_sequence: query returned an unexpected number of rows"}));
    return **value;
  }

  std::expected<std::int64_t, SequenceError> peek(std::string_view identity, std::string_view stream) override {
    auto value = run(kPeek, identity, stream, "peek_sequence", false);
    if (!value) return std::unexpected(std::move(value.error()));
    return value->value_or(0);
  }

 private:
  // The one row's next_value, none when there is no row. A write (`commits`) commits by itself.
  std::expected<std::optional<std::int64_t>, SequenceError> run(const char* sql, std::string_view identity,
                                                                std::string_view stream, std::string_view label,
                                                                bool commits) {
    auto client = store::record_checkout<SequenceError>(pool_);
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, sql, PgParams().text(identity).text(stream));
    if (!result)
      return std::unexpected(commits ? store::pg_commit_error(label, result.error(), **client, pg_error)
                                     : pg_error(label, result.error()));
    const int rows = PQntuples(result->get());
    if (rows == 0) return std::nullopt;
    if (rows > 1)
      return std::unexpected(
          SequenceError(r::Backend{fmt::format("{}: query returned an unexpected number of rows", label)}));
    const codec::PgRow row{result->get(), 0};
    codec::PgRecordRow<SequenceError> rd(row);
    const std::int64_t value = rd.get<std::int64_t>("next_value");
    if (rd.failed()) return std::unexpected(rd.take());
    return value;
  }

  store::PostgresPool& pool_;
};

}  // namespace

std::unique_ptr<SequenceStore> postgres_sequence_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresSequences>(backend);
}

}  // namespace rodad::identity_sequences
