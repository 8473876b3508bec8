// `pg_column`: the one reader through which every PostgreSQL row decoder reads its columns, so that
// a column that is missing, of a type the value does not accept, NULL where a value is required,
// or undecodable fails alike: as the back-end variant of the caller's error type holding "decode
// column {}: {}" (the column's name as the caller wrote it, or its position in decimal, then the
// reason).
//
// Value types and the column types each accepts (nothing widens or narrows: an INT8 column read
// as a 32-bit integer is an error, not a truncated value):
//   crypto::Bytes  BYTEA            std::string               TEXT, VARCHAR
//   std::vector<std::string>  TEXT[]   Instant               TIMESTAMPTZ
//   json::Value    JSON, JSONB      std::int32_t INT4   std::int64_t INT8   double FLOAT8   bool BOOL
// `std::optional<T>` reads SQL NULL as absent. Results are read in the text format.
//
// Thread-safety: pure functions of the row; a PGresult may be read by several threads at once.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/timestamp.h"
#include "crypto/bytes.h"
#include "errors/audit_error.h"
#include "errors/blob_error.h"
#include "errors/federation_error.h"
#include "errors/outbound_error.h"
#include "errors/read_error.h"
#include "errors/store_error.h"
#include "json/json.h"

namespace rodad::codec {

struct PgRow {
  const PGresult* result;
  int row;
};

// A column by name or by zero-based position.
using PgColumn = std::variant<std::string_view, int>;

// The value, or the reason it could not be read (without the column label).
template <class T>
std::expected<T, std::string> pg_value(const PgRow& row, PgColumn column);

// The back-end variant of each error type the reader serves.
template <class E>
E pg_backend_error(std::string text);
template <>
inline errors::FederationError pg_backend_error(std::string text) {
  return errors::federation::Backend{std::move(text)};
}
template <>
inline errors::StoreError pg_backend_error(std::string text) {
  return errors::store::Backend{std::move(text)};
}
template <>
inline errors::ReadError pg_backend_error(std::string text) {
  return errors::read::Backend{std::move(text)};
}
template <>
inline errors::BlobError pg_backend_error(std::string text) {
  return errors::blob::Backend{std::move(text)};
}
template <>
inline errors::AuditError pg_backend_error(std::string text) {
  return errors::audit::Backend{std::move(text)};
}
template <>
inline errors::OutboundQueueError pg_backend_error(std::string text) {
  return errors::outbound::Backend{std::move(text)};
}

std::string pg_column_label(PgColumn column);

template <class T, class E>
std::expected<T, E> pg_column(const PgRow& row, PgColumn column) {
  auto v = pg_value<T>(row, column);
  if (!v) return std::unexpected(pg_backend_error<E>("decode column " + pg_column_label(column) + ": " + v.error()));
  return std::move(*v);
}

// The declared forms the decoders use.
template <class T>
std::expected<T, errors::FederationError> pg_column_fed(const PgRow& row, PgColumn column) {
  return pg_column<T, errors::FederationError>(row, column);
}
template <class T>
std::expected<T, errors::StoreError> pg_column_store(const PgRow& row, PgColumn column) {
  return pg_column<T, errors::StoreError>(row, column);
}
template <class T>
std::expected<T, errors::ReadError> pg_column_vidi(const PgRow& row, PgColumn column) {
  return pg_column<T, errors::ReadError>(row, column);
}
template <class T>
std::expected<T, errors::BlobError> pg_column_blobs(const PgRow& row, PgColumn column) {
  return pg_column<T, errors::BlobError>(row, column);
}

// The acknowledgement time-out of an outbound row (a nullable BIGINT): SQL NULL is none.
inline std::expected<std::optional<std::int64_t>, errors::OutboundQueueError> read_ack_timeout_seconds(const PgRow& row) {
  return pg_column<std::optional<std::int64_t>, errors::OutboundQueueError>(row, "ack_timeout_seconds");
}

// The text form of TIMESTAMPTZ under DateStyle ISO ("2024-01-02 03:04:05.123456+05:30", with " BC"
// for years before 1); exposed for its tests.
std::optional<Instant> parse_pg_timestamptz(std::string_view text);

extern template std::expected<crypto::Bytes, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::string, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::vector<std::string>, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<Instant, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<json::Value, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::int32_t, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::int64_t, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<double, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<bool, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::optional<crypto::Bytes>, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::optional<std::string>, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::optional<std::vector<std::string>>, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::optional<Instant>, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::optional<json::Value>, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::optional<std::int32_t>, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::optional<std::int64_t>, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::optional<double>, std::string> pg_value(const PgRow&, PgColumn);
extern template std::expected<std::optional<bool>, std::string> pg_value(const PgRow&, PgColumn);

}  // namespace rodad::codec
