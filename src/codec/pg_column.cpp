/*
 * Turns one text-format column of a libpq result row into a typed C++ value or an error text.
 * pg_value takes the optional off the wanted type and calls read, which finds the column, checks
 * type, row, NULL and format in that order, and hands the text to the matching Decode
 * specialisation. Each Decode says which type OIDs it accepts, so a column of another type is
 * refused rather than converted. The instantiations at the end fix the types a caller can ask for.
 */
#include "codec/pg_column.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "crypto/encoding.h"

namespace rodad::codec {

namespace {

// Type OIDs of the PostgreSQL catalogue (stable across server versions).
constexpr Oid BOOL_OID = 16, BYTEA_OID = 17, INT8_OID = 20, INT2_OID = 21, INT4_OID = 23, TEXT_OID = 25,
              JSON_OID = 114, FLOAT4_OID = 700, FLOAT8_OID = 701, BPCHAR_OID = 1042, VARCHAR_OID = 1043,
              DATE_OID = 1082, TIMESTAMP_OID = 1114, TIMESTAMPTZ_OID = 1184, NUMERIC_OID = 1700, UUID_OID = 2950,
              JSONB_OID = 3802, TEXT_ARRAY_OID = 1009, VARCHAR_ARRAY_OID = 1015;

// Serves error texts only; an OID without a case shows as its number, such as "oid 600".
std::string type_name(Oid oid) {
  switch (oid) {
    case BOOL_OID: return "bool";
    case BYTEA_OID: return "bytea";
    case INT8_OID: return "int8";
    case INT2_OID: return "int2";
    case INT4_OID: return "int4";
    case TEXT_OID: return "text";
    case JSON_OID: return "json";
    case FLOAT4_OID: return "float4";
    case FLOAT8_OID: return "float8";
    case BPCHAR_OID: return "bpchar";
    case VARCHAR_OID: return "varchar";
    case DATE_OID: return "date";
    case TIMESTAMP_OID: return "timestamp";
    case TIMESTAMPTZ_OID: return "timestamptz";
    case NUMERIC_OID: return "numeric";
    case UUID_OID: return "uuid";
    case JSONB_OID: return "jsonb";
    case TEXT_ARRAY_OID: return "text[]";
    case VARCHAR_ARRAY_OID: return "varchar[]";
    default: return "oid " + std::to_string(oid);
  }
}

// Declared without a body, so reading a type that has no specialisation fails to compile.
template <class T>
struct Decode;

template <>
struct Decode<crypto::Bytes> {
  static constexpr std::string_view name = "bytes";
  static bool accepts(Oid o) { return o == BYTEA_OID; }
  static std::expected<crypto::Bytes, std::string> from(std::string_view s) {
    // The hex output format (bytea_output = hex, the server default).
    if (!s.starts_with("\\x")) return std::unexpected("bytea text is not in hex format");
    // Skips the two characters of the prefix: "\x00ff" hands on "00ff", and an empty bytea,
    // written "\x", hands on an empty text.
    auto b = crypto::hex_decode(s.substr(2));
    if (!b) return std::unexpected("invalid bytea text: " + b.error().to_string());
    return std::move(*b);
  }
};

template <>
struct Decode<std::string> {
  static constexpr std::string_view name = "text";
  static bool accepts(Oid o) { return o == TEXT_OID || o == VARCHAR_OID; }
  static std::expected<std::string, std::string> from(std::string_view s) { return std::string(s); }
};

template <>
struct Decode<std::vector<std::string>> {
  static constexpr std::string_view name = "text array";
  static bool accepts(Oid o) { return o == TEXT_ARRAY_OID; }
  // The array literal of a one-dimensional text array: {a,"b c",""}, elements quoted when needed.
  static std::expected<std::vector<std::string>, std::string> from(std::string_view s) {
    // PostgreSQL writes the bounds when an array doesn't start at 1. They are dropped, since the
    // order of the elements is all a vector keeps: [0:1]={a,b} goes on as {a,b}.
    if (!s.empty() && s.front() == '[') {  // explicit bounds, "[0:1]={...}"
      const auto eq = s.find('=');
      if (eq == std::string_view::npos) return std::unexpected("malformed array literal");
      s.remove_prefix(eq + 1);
    }
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::unexpected("malformed array literal");
    std::vector<std::string> out;
    size_t i = 1;
    // Index of the closing brace, where the scan stops. In {a,"b c"} it is 8: the scan halts on
    // the comma at 2, reads the quoted element from 3, and lands on 8 after the closing quote.
    const size_t end = s.size() - 1;
    if (i == end) return out;
    for (;;) {
      std::string element;
      if (s[i] == '{') return std::unexpected("multi-dimensional arrays are not text lists");
      if (s[i] == '"') {
        ++i;
        for (;; ++i) {
          if (i >= end) return std::unexpected("malformed array literal");
          // A backslash makes the next character literal, so a quote or a backslash can stand
          // inside a quoted element without ending it.
          if (s[i] == '\\') {
            if (++i >= end) return std::unexpected("malformed array literal");
            element += s[i];
          } else if (s[i] == '"') {
            ++i;
            break;
          } else {
            element += s[i];
          }
        }
      } else {
        const size_t start = i;
        while (i < end && s[i] != ',') ++i;
        element.assign(s.substr(start, i - start));
        // Only the bare word is a null element. A quoted "NULL" went through the branch above and
        // stays an ordinary four-letter text.
        if (element == "NULL") return std::unexpected("array element is NULL");
      }
      out.push_back(std::move(element));
      if (i == end) return out;
      // After a quoted element only a comma or the end may follow, so {"a"b} is refused.
      if (s[i] != ',') return std::unexpected("malformed array literal");
      ++i;
    }
  }
};

template <>
struct Decode<Instant> {
  static constexpr std::string_view name = "timestamp";
  static bool accepts(Oid o) { return o == TIMESTAMPTZ_OID; }
  static std::expected<Instant, std::string> from(std::string_view s) {
    // PostgreSQL's "infinity" and "-infinity" end in the error below, because the parser needs a
    // year in digits first.
    if (auto t = parse_pg_timestamptz(s)) return *t;
    return std::unexpected("invalid timestamptz text \"" + std::string(s) + "\"");
  }
};

template <>
struct Decode<json::Value> {
  static constexpr std::string_view name = "JSON value";
  static bool accepts(Oid o) { return o == JSON_OID || o == JSONB_OID; }
  static std::expected<json::Value, std::string> from(std::string_view s) {
    auto v = json::parse(s);
    if (!v) return std::unexpected(v.error().to_string());
    return std::move(*v);
  }
};

// Each integer type is tied to one OID: an int8 column is refused as a 32-bit integer even when
// its value would fit.
template <class Int, Oid O>
struct DecodeInt {
  static bool accepts(Oid o) { return o == O; }
  static std::expected<Int, std::string> from(std::string_view s) {
    Int v = 0;
    // The whole text must be used up. "12x" stops at the x and fails, as do an empty text and a
    // number outside the range of Int.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size())
      return std::unexpected("invalid " + type_name(O) + " text \"" + std::string(s) + "\"");
    return v;
  }
};

template <>
struct Decode<std::int32_t> : DecodeInt<std::int32_t, INT4_OID> {
  static constexpr std::string_view name = "i32";
};
template <>
struct Decode<std::int64_t> : DecodeInt<std::int64_t, INT8_OID> {
  static constexpr std::string_view name = "i64";
};

template <>
struct Decode<double> {
  static constexpr std::string_view name = "f64";
  static bool accepts(Oid o) { return o == FLOAT8_OID; }
  static std::expected<double, std::string> from(std::string_view s) {
    // The three special values are matched in PostgreSQL's own spelling before the number parser
    // sees the text.
    if (s == "NaN") return std::nan("");
    if (s == "Infinity") return HUGE_VAL;
    if (s == "-Infinity") return -HUGE_VAL;
    double v = 0;
    // from_chars expects a period as the decimal point whatever the locale, which is how the
    // server writes it.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size())
      return std::unexpected("invalid float8 text \"" + std::string(s) + "\"");
    return v;
  }
};

template <>
struct Decode<bool> {
  static constexpr std::string_view name = "bool";
  static bool accepts(Oid o) { return o == BOOL_OID; }
  static std::expected<bool, std::string> from(std::string_view s) {
    if (s == "t") return true;
    if (s == "f") return false;
    return std::unexpected("invalid bool text \"" + std::string(s) + "\"");
  }
};

// Resolves a position or a name to an index that is sure to lie within the row, so the libpq calls
// in read need no check of their own. Positions start at 0: with three columns, 0 to 2 pass. When
// two columns share a name, the leftmost wins.
std::expected<int, std::string> field_number(const PgRow& row, PgColumn column) {
  const int count = PQnfields(row.result);
  if (const int* index = std::get_if<int>(&column)) {
    if (*index < 0 || *index >= count)
      return std::unexpected("no column at position " + std::to_string(*index) + " (the row has " +
                             std::to_string(count) + ")");
    return *index;
  }
  const std::string name(std::get<std::string_view>(column));
  // PQfnumber folds unquoted names to lower case; the decoders name columns exactly.
  for (int i = 0; i < count; ++i)
    if (name == PQfname(row.result, i)) return i;
  return std::unexpected("no column named \"" + name + "\"");
}

// The two layers of the result keep failure and NULL apart: the outer one holds an error text, the
// inner one is empty for an SQL NULL.
template <class T>
std::expected<std::optional<T>, std::string> read(const PgRow& row, PgColumn column) {
  auto index = field_number(row, column);
  if (!index) return std::unexpected(index.error());
  const Oid oid = PQftype(row.result, *index);
  // Checked before NULL, so a column of the wrong type is reported even in a row where it holds
  // nothing.
  if (!Decode<T>::accepts(oid))
    return std::unexpected("cannot read a column of type " + type_name(oid) + " as " + std::string(Decode<T>::name));
  if (row.row < 0 || row.row >= PQntuples(row.result))
    return std::unexpected("no row " + std::to_string(row.row));
  // NULL has to be asked for by itself: PQgetvalue returns an empty string for it, which would
  // pass for an empty text.
  if (PQgetisnull(row.result, row.row, *index)) return std::nullopt;
  // Format 0 is text, the only form the decoders parse.
  if (PQfformat(row.result, *index) != 0) return std::unexpected("binary results are not read");
  // The view borrows the result's own memory, so it is valid only as long as the PGresult is.
  const std::string_view text(PQgetvalue(row.result, row.row, *index),
                              static_cast<size_t>(PQgetlength(row.result, row.row, *index)));
  auto v = Decode<T>::from(text);
  if (!v) return std::unexpected(v.error());
  return std::move(*v);
}

// Splits optional<T> into T and a flag, so one Decode for each plain type serves both nullable and
// required columns.
template <class T>
struct Unwrap {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

// Gives 0 to 99, or -1 when the text ends too soon or either character is no digit. Callers test
// for the negative value before they use the number.
int two_digits(std::string_view s, size_t at) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

std::string pg_column_label(PgColumn column) {
  if (const int* index = std::get_if<int>(&column)) return std::to_string(*index);
  return std::string(std::get<std::string_view>(column));
}

// Reads the ISO output style with its numeric offset, so the session's time zone doesn't matter:
// "2024-03-05 14:07:09.25+02" gives 12:07:09.25 UTC. Other date styles yield nullopt.
std::optional<Instant> parse_pg_timestamptz(std::string_view s) {
  using namespace std::chrono;
  // The era stands after the offset, so it must come off first; otherwise the offset would not end
  // where the text does.
  bool bc = false;
  if (s.ends_with(" BC")) {
    bc = true;
    s.remove_suffix(3);
  }
  // Year: four or more digits, then "-MM-DD HH:MM:SS".
  size_t i = 0;
  long long y = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') y = y * 10 + (s[i++] - '0');
  // The length test must stay ahead of the index reads: "-MM-DD HH:MM:SS" is 15 characters, so
  // once they are known to fit, s[i] to s[i + 14] exist.
  if (i < 4 || i > 7 || i + 15 > s.size() || s[i] != '-' || s[i + 3] != '-' || s[i + 6] != ' ' ||
      s[i + 9] != ':' || s[i + 12] != ':')
    return std::nullopt;
  const int mo = two_digits(s, i + 1), d = two_digits(s, i + 4), h = two_digits(s, i + 7),
            mi = two_digits(s, i + 10), se = two_digits(s, i + 13);
  if (mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // Shifted before the date check, since leap years go by the shifted number: 5 BC is checked as
  // year -4.
  if (bc) y = 1 - y;  // 1 BC is year 0
  if (!time::valid_date(y, unsigned(mo), unsigned(d))) return std::nullopt;
  i += 15;
  long long ns = 0;
  if (i < s.size() && s[i] == '.') {
    size_t digits = 0;
    // Digits beyond the ninth are stepped over but not counted into ns, so finer fractions are
    // cut, not rounded.
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 9) ns = ns * 10 + (s[i] - '0');
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" leaves ns at 25 after two digits, and seven
    // more factors of ten make 250000000.
    for (size_t k = digits; k < 9; ++k) ns *= 10;
  }
  // Offset: +HH, +HH:MM or +HH:MM:SS.
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
  const bool negative = s[i] == '-';
  int parts[3] = {0, 0, 0};
  size_t n = 0;
  // Each pass takes one two-digit part and ends the loop when the text does. Parts that aren't
  // given stay 0, so "+05:30" yields 5, 30, 0.
  for (++i; n < 3; ++n) {
    const int v = two_digits(s, i);
    if (v < 0) return std::nullopt;
    parts[n] = v;
    i += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  seconds offset = hours{parts[0]} + minutes{parts[1]} + seconds{parts[2]};
  // The sign covers the whole offset: -03:30 is three and a half hours behind UTC, so the minutes
  // must be negated with the hours.
  if (negative) offset = -offset;
  // Subtracting the offset turns local time into UTC. It is taken from the full count of seconds
  // because it can cross midnight: 01:00:00+05:30 falls at 19:30:00 on the day before.
  return time::checked_instant(days{time::days_from_civil(y, unsigned(mo), unsigned(d))} + hours{h} + minutes{mi} +
                                   seconds{se} - offset,
                               nanoseconds{ns});
}

template <class T>
std::expected<T, std::string> pg_value(const PgRow& row, PgColumn column) {
  using U = Unwrap<T>;
  auto v = read<typename U::type>(row, column);
  if (!v) return std::unexpected(v.error());
  // Only an optional T can pass NULL on to the caller; for a plain T there is no value to stand
  // for it, so it becomes an error.
  if constexpr (U::optional) {
    return std::move(*v);
  } else {
    if (!*v) return std::unexpected("unexpected NULL");
    return std::move(**v);
  }
}

// The template's body is visible only here, so callers elsewhere link against these
// instantiations. A new type needs a Decode specialisation and a line here, plus a second line for
// its optional form if the column may be NULL.
template std::expected<crypto::Bytes, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::string, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::vector<std::string>, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<Instant, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<json::Value, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::int32_t, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::int64_t, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<double, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<bool, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::optional<crypto::Bytes>, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::optional<std::string>, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::optional<std::vector<std::string>>, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::optional<Instant>, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::optional<json::Value>, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::optional<std::int32_t>, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::optional<std::int64_t>, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::optional<double>, std::string> pg_value(const PgRow&, PgColumn);
template std::expected<std::optional<bool>, std::string> pg_value(const PgRow&, PgColumn);

}  // namespace rodad::codec
