// Reading SQLite result rows: the SQLite access layer's error and the typed column getters the row
// decoders share.
//
// Getters read a column by name or by position with a fixed storage class and no coercion: a
// required getter refuses NULL and any other class with "Invalid column type {} at index: {},
// name: {}", an optional getter reads NULL as absent. A decoder that reads a column but cannot
// interpret its content reports "Conversion error from type {} at index: {}, {}" with the index
// it names. These texts reach callers inside the stores' messages.
//
// Thread-safety: a row belongs to the thread that steps its statement (the SQLite connection's
// lock holder); the free functions are pure.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/timestamp.h"
#include "crypto/bytes.h"

namespace rodad::codec {

enum class StorageClass : std::uint8_t { Null, Integer, Real, Text, Blob };
std::string_view name(StorageClass c);

class SqliteError {
 public:
  enum class Kind : std::uint8_t {
    sqlite_failure,          // a failed call: SQLite's extended code and message
    invalid_column_type,     // wrong storage class, or NULL where a value is required
    invalid_column_name,
    invalid_column_index,
    from_sql_conversion,     // a column read but its content not understood
    to_sql_conversion,       // a statement parameter that could not be made
  };

  // The failure of the last call on `db` that returned `rc`.
  static SqliteError from_db(sqlite3* db, int rc);
  static SqliteError failure(int extended_code, std::string message);
  static SqliteError invalid_column_type(int index, std::string column, StorageClass found);
  static SqliteError invalid_column_name(std::string column);
  static SqliteError invalid_column_index(int index);
  static SqliteError conversion(int index, StorageClass stored, std::string cause);
  static SqliteError parameter_conversion(std::string cause);

  Kind kind() const { return kind_; }
  // SQLite's extended result code of a failed call; 0 for the access layer's own errors.
  int extended_code() const { return code_; }
  // The display text.
  std::string message() const;

 private:
  Kind kind_ = Kind::sqlite_failure;
  int code_ = 0;
  int index_ = 0;
  StorageClass storage_ = StorageClass::Null;
  std::string text_;  // SQLite's message, the column name or the cause
};

// A column by name (exactly as the caller wrote it) or by zero-based position.
using SqliteColumn = std::variant<std::string_view, int>;

// A row the statement stands on after sqlite3_step returned SQLITE_ROW.
class SqliteRow {
 public:
  explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}

  std::expected<int, SqliteError> index_of(SqliteColumn column) const;
  StorageClass storage_class(int index) const;
  std::string column_name(int index) const;

  std::expected<std::string, SqliteError> text(SqliteColumn column) const;
  std::expected<std::optional<std::string>, SqliteError> opt_text(SqliteColumn column) const;
  std::expected<std::int64_t, SqliteError> i64(SqliteColumn column) const;
  std::expected<std::optional<std::int64_t>, SqliteError> opt_i64(SqliteColumn column) const;
  // An integer that must fit 32 signed bits; a wider one is a conversion error at its position.
  std::expected<std::int32_t, SqliteError> i32(SqliteColumn column) const;
  std::expected<double, SqliteError> f64(SqliteColumn column) const;
  std::expected<std::optional<double>, SqliteError> opt_f64(SqliteColumn column) const;
  std::expected<crypto::Bytes, SqliteError> blob(SqliteColumn column) const;
  std::expected<std::optional<crypto::Bytes>, SqliteError> opt_blob(SqliteColumn column) const;

  // A stored RFC 3339 time, parsed strictly: text that does not parse is a conversion error at
  // the column's position naming the column (and a WARN), never the time of the read.
  std::expected<Instant, SqliteError> time(SqliteColumn column) const;
  // NULL reads as absent; only NULL does.
  std::expected<std::optional<Instant>, SqliteError> opt_time(SqliteColumn column) const;

  sqlite3_stmt* statement() const { return stmt_; }

 private:
  template <class T, StorageClass C>
  std::expected<std::optional<T>, SqliteError> read(SqliteColumn column) const;

  sqlite3_stmt* stmt_;
};

// An optional flag stored as an integer: NULL absent, 0 false, anything else true; a value of any
// other storage class is the type error.
std::expected<std::optional<bool>, SqliteError> sqlite_column_opt_bool(const SqliteRow& row, std::string_view name);

// The `witness_set` text of a membership-revocation row: a JSON array of strings. A failure is
// the conversion error at position 5, where the three revocation queries select the column.
std::expected<std::vector<std::string>, SqliteError> decode_witness_set_column(std::string_view text);

// One row of `storage_budget_installed`, its seven columns read by position in this order; the
// texts are handed on as stored.
struct InstalledBudgetRow {
  std::string node_id;
  std::int64_t revision = 0;
  std::string epoch_id;
  std::string scopes;
  std::string pinned_class;
  std::string wire;
  std::string installed_at;
};
std::expected<InstalledBudgetRow, SqliteError> installed_budget_sqlite_row(const SqliteRow& row);
// Steps the statement: the next row, none at the end of the rows, or the first failure.
std::expected<std::optional<InstalledBudgetRow>, SqliteError> next_installed_budget_row(sqlite3_stmt* stmt);

}  // namespace rodad::codec
