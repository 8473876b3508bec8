/*
 * Turns the current row of a stepped statement into typed values, or into one error type that
 * carries enough to build its text later. Every typed getter goes through `read`, which resolves
 * the column, checks its storage class and only then fetches the value; the required getters add a
 * NULL check on top. Times and 32-bit integers are built from the text and 64-bit getters. Values
 * are copied out of SQLite's buffers, so they outlive the next step of the statement. Failures are
 * returned and nothing is cached between reads.
 */
#include "codec/sqlite_row.h"

#include "json/decode.h"
#include "json/json.h"
#include "json/utf8.h"

namespace rodad::codec {

std::string_view name(StorageClass c) {
  switch (c) {
    case StorageClass::Null: return "Null";
    case StorageClass::Integer: return "Integer";
    case StorageClass::Real: return "Real";
    case StorageClass::Text: return "Text";
    case StorageClass::Blob: return "Blob";
  }
  // Reached only by a value outside the enumeration; leaving out a default case lets the compiler
  // warn when a class is added without a name.
  return "?";
}

// Must run before any other call on the connection, since that call may overwrite the stored
// error. The extended code is more precise than `rc`: a unique violation gives 2067 where the
// plain code is 19. Without a connection, both code and text come from `rc`.
SqliteError SqliteError::from_db(sqlite3* db, int rc) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  return failure(code ? code : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// The one factory that sets `code_`; errors from the others keep 0, which is how a caller tells
// SQLite's failures from this layer's own.
SqliteError SqliteError::failure(int extended_code, std::string message) {
  SqliteError e;
  e.kind_ = Kind::sqlite_failure;
  e.code_ = extended_code;
  e.text_ = std::move(message);
  return e;
}

SqliteError SqliteError::invalid_column_type(int index, std::string column, StorageClass found) {
  SqliteError e;
  e.kind_ = Kind::invalid_column_type;
  e.index_ = index;
  e.text_ = std::move(column);
  e.storage_ = found;
  return e;
}

SqliteError SqliteError::invalid_column_name(std::string column) {
  SqliteError e;
  e.kind_ = Kind::invalid_column_name;
  e.text_ = std::move(column);
  return e;
}

SqliteError SqliteError::invalid_column_index(int index) {
  SqliteError e;
  e.kind_ = Kind::invalid_column_index;
  e.index_ = index;
  return e;
}

// `stored` is the class the column really had, so the text says what was read as well as why it
// could not be understood.
SqliteError SqliteError::conversion(int index, StorageClass stored, std::string cause) {
  SqliteError e;
  e.kind_ = Kind::from_sql_conversion;
  e.index_ = index;
  e.storage_ = stored;
  e.text_ = std::move(cause);
  return e;
}

SqliteError SqliteError::parameter_conversion(std::string cause) {
  SqliteError e;
  e.kind_ = Kind::to_sql_conversion;
  e.text_ = std::move(cause);
  return e;
}

// Builds the text on demand from the fields the kind uses. For example, a NULL in a required
// `epoch_id` at position 2 gives "Invalid column type Null at index: 2, name: epoch_id".
std::string SqliteError::message() const {
  switch (kind_) {
    case Kind::sqlite_failure:
    case Kind::to_sql_conversion: return text_;
    case Kind::invalid_column_type:
      return "Invalid column type " + std::string(name(storage_)) + " at index: " + std::to_string(index_) +
             ", name: " + text_;
    case Kind::invalid_column_name: return "Invalid column name: " + text_;
    case Kind::invalid_column_index: return "Invalid column index: " + std::to_string(index_);
    case Kind::from_sql_conversion:
      return "Conversion error from type " + std::string(name(storage_)) + " at index: " + std::to_string(index_) +
             ", " + text_;
  }
  return text_;
}

// ---------------------------------------------------------------------------------------------

std::expected<int, SqliteError> SqliteRow::index_of(SqliteColumn column) const {
  const int count = sqlite3_column_count(stmt_);
  if (const int* index = std::get_if<int>(&column)) {
    // SQLite leaves a read outside the row's columns undefined, so the position is checked here,
    // before any column call.
    if (*index < 0 || *index >= count) return std::unexpected(SqliteError::invalid_column_index(*index));
    return *index;
  }
  const std::string_view wanted = std::get<std::string_view>(column);
  for (int i = 0; i < count; ++i) {
    const char* n = sqlite3_column_name(stmt_, i);
    // The match is case-sensitive and the first one wins, so if a join yields two columns named
    // `id`, the second can be read only by position.
    if (n && wanted == n) return i;
  }
  return std::unexpected(SqliteError::invalid_column_name(std::string(wanted)));
}

// Does no bounds check, so the index should come from `index_of`. It must also be asked before a
// converting read, after which SQLite no longer defines the column's type.
StorageClass SqliteRow::storage_class(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Real;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

std::string SqliteRow::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? n : "";
}

// `C` is the only class accepted besides NULL, and it selects the fetch at compile time. Because a
// mismatch returns first, SQLite never gets to coerce: the text "12" read as an integer is an
// error, not 12.
template <class T, StorageClass C>
std::expected<std::optional<T>, SqliteError> SqliteRow::read(SqliteColumn column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  const StorageClass found = storage_class(*index);
  if (found == StorageClass::Null) return std::nullopt;
  if (found != C) return std::unexpected(SqliteError::invalid_column_type(*index, column_name(*index), found));
  if constexpr (C == StorageClass::Integer) {
    return sqlite3_column_int64(stmt_, *index);
  } else if constexpr (C == StorageClass::Real) {
    return sqlite3_column_double(stmt_, *index);
  } else if constexpr (C == StorageClass::Text) {
    // The text call comes before the byte count, because fetching the text may convert its
    // encoding and so change the length. Using the count, not a terminator, keeps embedded NUL
    // characters.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *index));
    std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, *index)));
    // SQLite does not verify that stored text is valid UTF-8, so it is checked here before it goes
    // further.
    if (const auto fault = json::utf8::first_fault(s))
      return std::unexpected(SqliteError::conversion(*index, StorageClass::Text,
                                                     "invalid utf-8 sequence at byte " + std::to_string(fault->at)));
    return s;
  } else {
    // A zero-length blob comes back as a null pointer with count 0. The range is then empty and
    // the result is a present, empty value, distinct from NULL.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *index));
    return crypto::Bytes(p, p + sqlite3_column_bytes(stmt_, *index));
  }
}

namespace {

// A required value: NULL is the type error like any other wrong class.
template <class T>
std::expected<T, SqliteError> required(const SqliteRow& row, SqliteColumn column,
                                       std::expected<std::optional<T>, SqliteError> r) {
  if (!r) return std::unexpected(r.error());
  if (*r) return std::move(**r);
  // Dereferenced unchecked because `r` succeeded, which means this same column has already been
  // resolved on this row.
  const int index = *row.index_of(column);
  return std::unexpected(SqliteError::invalid_column_type(index, row.column_name(index), StorageClass::Null));
}

}  // namespace

std::expected<std::string, SqliteError> SqliteRow::text(SqliteColumn c) const {
  return required(*this, c, read<std::string, StorageClass::Text>(c));
}
std::expected<std::optional<std::string>, SqliteError> SqliteRow::opt_text(SqliteColumn c) const {
  return read<std::string, StorageClass::Text>(c);
}
std::expected<std::int64_t, SqliteError> SqliteRow::i64(SqliteColumn c) const {
  return required(*this, c, read<std::int64_t, StorageClass::Integer>(c));
}
std::expected<std::optional<std::int64_t>, SqliteError> SqliteRow::opt_i64(SqliteColumn c) const {
  return read<std::int64_t, StorageClass::Integer>(c);
}
std::expected<std::int32_t, SqliteError> SqliteRow::i32(SqliteColumn c) const {
  auto v = i64(c);
  if (!v) return std::unexpected(v.error());
  // Reads all 64 bits first, since SQLite's 32-bit getter would silently drop the upper half:
  // 2147483648 is reported here, not returned as -2147483648.
  if (*v < INT32_MIN || *v > INT32_MAX)
    return std::unexpected(SqliteError::conversion(*index_of(c), StorageClass::Integer,
                                                   "value " + std::to_string(*v) + " out of range for i32"));
  return static_cast<std::int32_t>(*v);
}
// A number stored as Integer is refused, not widened to a double.
std::expected<double, SqliteError> SqliteRow::f64(SqliteColumn c) const {
  return required(*this, c, read<double, StorageClass::Real>(c));
}
std::expected<std::optional<double>, SqliteError> SqliteRow::opt_f64(SqliteColumn c) const {
  return read<double, StorageClass::Real>(c);
}
std::expected<crypto::Bytes, SqliteError> SqliteRow::blob(SqliteColumn c) const {
  return required(*this, c, read<crypto::Bytes, StorageClass::Blob>(c));
}
std::expected<std::optional<crypto::Bytes>, SqliteError> SqliteRow::opt_blob(SqliteColumn c) const {
  return read<crypto::Bytes, StorageClass::Blob>(c);
}

std::expected<std::optional<Instant>, SqliteError> SqliteRow::opt_time(SqliteColumn c) const {
  auto text = opt_text(c);
  if (!text) return std::unexpected(text.error());
  // An empty string is not NULL, so it goes on to the parser.
  if (!*text) return std::nullopt;
  const int index = *index_of(c);
  auto t = parse_stored_time(**text, column_name(index));
  if (!t) return std::unexpected(SqliteError::conversion(index, StorageClass::Text, t.error()));
  return *t;
}

std::expected<Instant, SqliteError> SqliteRow::time(SqliteColumn c) const {
  return required(*this, c, opt_time(c));
}

std::expected<std::optional<bool>, SqliteError> sqlite_column_opt_bool(const SqliteRow& row, std::string_view name) {
  auto v = row.opt_i64(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  return **v != 0;
}

// Receives the text alone, so it cannot look up the column's position; a query that moves the
// column has to change the constant too.
std::expected<std::vector<std::string>, SqliteError> decode_witness_set_column(std::string_view text) {
  // The three revocation queries select `witness_set` at this position; the decoders name it.
  constexpr int kWitnessSetIndex = 5;
  auto fail = [&](const json::ParseError& e) {
    return std::unexpected(SqliteError::conversion(kWitnessSetIndex, StorageClass::Text, e.to_string()));
  };
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  // Valid JSON of the wrong shape, such as an object, passes the parse and fails here with the
  // same kind of error.
  auto list = json::read_list(*v, json::Origin::text, json::read_string);
  if (!list) return fail(list.error());
  return std::move(*list);
}

std::expected<InstalledBudgetRow, SqliteError> installed_budget_sqlite_row(const SqliteRow& row) {
  InstalledBudgetRow r;
  // Slot order is column order, so the query's select list and this table must change together.
  // The null slot marks the integer column, which the loop handles before it would be
  // dereferenced.
  std::string* texts[] = {&r.node_id, nullptr, &r.epoch_id, &r.scopes, &r.pinned_class, &r.wire, &r.installed_at};
  for (int i = 0; i < 7; ++i) {
    if (i == 1) {
      auto revision = row.i64(1);
      if (!revision) return std::unexpected(revision.error());
      r.revision = *revision;
      continue;
    }
    auto t = row.text(i);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  return r;
}

// Call it until it returns no row, then stop: stepping a finished statement again restarts the
// query. It neither resets nor finalizes the statement, which stays the caller's task.
std::expected<std::optional<InstalledBudgetRow>, SqliteError> next_installed_budget_row(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(SqliteError::from_db(sqlite3_db_handle(stmt), rc));
  auto row = installed_budget_sqlite_row(SqliteRow(stmt));
  if (!row) return std::unexpected(row.error());
  return std::move(*row);
}

}  // namespace rodad::codec
