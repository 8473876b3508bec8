// Reading one row of an agent-record table (tasks, thoughts and the other record families) into
// its record. Columns are read by name, in the order the decoder asks for them, and the first
// failure ends the read: later reads give empty values and report nothing, so the decoder can be
// written as a plain sequence and asked once at the end. A column that cannot be read as its type
// is the back-end error "decode {column}: {reason}"; the conversions that follow a read (a SQLite
// time text, a JSON text, a status word) report their own texts without the column's name.
//
// Thread-safety: a reader belongs to the thread that steps the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/agent_record.h"
#include "codec/pg_column.h"
#include "codec/sqlite_row.h"
#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "errors/record_error.h"

namespace rodad::codec {

// The first failure of a row read, of the record store's error type E.
template <class E>
class RowFailure {
 public:
  bool failed() const { return error_.has_value(); }
  E take() { return std::move(*error_); }

  void fail(std::string detail) {
    if (!error_) error_ = E(errors::record::Backend{std::move(detail)});
  }
  void fail_column(std::string_view column, std::string_view reason) {
    fail("decode " + std::string(column) + ": " + std::string(reason));
  }

  // A stored word of the vocabulary S; outside it, "unknown {what}: {word}".
  template <class S>
  S word(std::string_view what, const std::string& word) {
    if (failed()) return S{};
    if (auto s = agent::parse_word<S>(word)) return *s;
    fail("unknown " + std::string(what) + ": " + word);
    return S{};
  }
  // A stored status word outside the vocabulary: "unknown status: {}".
  template <class S>
  S status(const std::string& text) {
    return word<S>("status", text);
  }

 private:
  std::optional<E> error_;
};

template <class E>
class SqliteRecordRow : public RowFailure<E> {
 public:
  explicit SqliteRecordRow(const SqliteRow& row) : row_(row) {}

  std::string text(std::string_view column) { return read(column, row_.text(column)); }
  std::optional<std::string> opt_text(std::string_view column) { return read(column, row_.opt_text(column)); }
  std::int32_t i32(std::string_view column) { return read(column, row_.i32(column)); }
  std::int64_t i64(std::string_view column) { return read(column, row_.i64(column)); }
  // An integer truth value: anything but 0 is true.
  bool flag(std::string_view column) { return read(column, row_.i64(column)) != 0; }

  // Conversions of texts already read, in the stores' own forms.
  Instant time(const std::string& raw) {
    if (this->failed()) return {};
    auto t = parse_sqlite_datetime_store(raw);
    if (!t) this->fail(std::move(t.error()));
    return t.value_or(Instant{});
  }
  std::optional<Instant> opt_time(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    return time(*raw);
  }
  std::optional<json::Value> json(const std::optional<std::string>& raw) {
    if (this->failed()) return std::nullopt;
    auto v = agent::decode_json_column(raw);
    if (!v) {
      this->fail(std::move(v.error()));
      return std::nullopt;
    }
    return std::move(*v);
  }

 private:
  template <class T>
  T read(std::string_view column, std::expected<T, SqliteError> r) {
    if (this->failed()) return T{};
    if (!r) {
      this->fail_column(column, r.error().message());
      return T{};
    }
    return std::move(*r);
  }

  const SqliteRow& row_;
};

template <class E>
class PgRecordRow : public RowFailure<E> {
 public:
  explicit PgRecordRow(const PgRow& row) : row_(row) {}

  // TEXT as std::string, INTEGER as std::int32_t, TIMESTAMPTZ as Instant, BOOLEAN as bool, JSONB
  // as json::Value; std::optional<...> reads SQL NULL as absent.
  template <class T>
  T get(std::string_view column) {
    if (this->failed()) return T{};
    auto v = pg_value<T>(row_, column);
    if (!v) {
      this->fail_column(column, v.error());
      return T{};
    }
    return std::move(*v);
  }

 private:
  const PgRow& row_;
};

}  // namespace rodad::codec
