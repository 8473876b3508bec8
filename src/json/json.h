// The engine's JSON value and its reader.
//
// Every hash and signature the engine makes stands on the exact bytes the canonical writers
// produce from a `Value`, so the value keeps what other JSON libraries throw away: a number keeps
// its text byte for byte (`1E+2`, `-0` and `1e400` survive), and an object keeps its members in
// document order with repeated keys visible (the canonical writers resolve a repeat to its last
// value; record decoders refuse it by name). A parsed value also remembers where it stood in the
// text, so decoders can report errors " at line {} column {}" like the reader does.
//
// The reader is strict RFC 8259: UTF-8 is validated inside strings, escapes must form whole code
// points (no lone surrogates), nesting is limited to `MAX_DEPTH` open arrays and objects, and
// nothing but whitespace may follow the value. Record decoders may ask it to pass over a value
// nested deeper than that instead of failing (`Deep::defer`): a record ignores the value of a key
// it does not know whatever its depth, and fails only where it reads the deep value itself.
//
// Thread-safety: `parse` is a pure function. A `Value` is a plain value type: concurrent reads of
// one value are safe, a value being modified must not be read by another thread at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rodad::json {

// Arrays and objects open at once; opening one more is "recursion limit exceeded".
inline constexpr int MAX_DEPTH = 127;
inline constexpr std::string_view RECURSION_LIMIT_EXCEEDED = "recursion limit exceeded";

// What `parse` does with an array or object that would open more than MAX_DEPTH levels.
enum class Deep : std::uint8_t {
  refuse,  // the text fails with "recursion limit exceeded" at its opening bracket
  defer,   // its syntax is checked without a depth limit and it stands in the tree as a
           // placeholder (`Value::is_beyond_depth_limit`) whose span begins at that bracket
};

enum class Kind : std::uint8_t { null_, boolean, number, string, array, object };

// A place in the source text. Lines count from 1; the column counts bytes of that line, so the
// column of a byte is its 1-based place on its line. Line 0 means "no position" (a value the
// engine built rather than read).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

// Where a parsed value stood: its first and last byte and, for an object member's value, the
// closing quote of its key.
struct Span {
  Position begin;
  Position end;
  Position key_end;
};

class ParseError {
 public:
  explicit ParseError(std::string message, Position at = {}) : message_(std::move(message)), at_(at) {}

  const std::string& message() const { return message_; }
  Position position() const { return at_; }
  // The message, followed by " at line {} column {}" when the error has a position.
  std::string to_string() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  std::string message_;
  Position at_;
};

class Value {
 public:
  using Items = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Members = std::vector<Member>;

  Value() = default;  // null
  static Value from_bool(bool b);
  static Value from_string(std::string s);
  // `text` must be a JSON number as RFC 8259 writes it; it is kept as given.
  static Value from_number_text(std::string text);
  static Value from_int(std::int64_t n);
  static Value from_uint(std::uint64_t n);
  // Shortest round-trip digits in the engine's own layout (`1.0`, `1e+16`); NaN and the
  // infinities become null, because JSON has no text for them.
  static Value from_double(double d);
  static Value array(Items items = {});
  static Value object(Members members = {});
  // The stand-in for a value `parse` passed over under `Deep::defer`. It reads as null; a reader
  // that needs its content fails with RECURSION_LIMIT_EXCEEDED at `span().begin`.
  static Value beyond_depth_limit();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null_; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_number() const { return kind_ == Kind::number; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }
  bool is_beyond_depth_limit() const { return beyond_depth_limit_; }

  // The accessors below answer false, "" or an empty list when the kind does not match, so a
  // caller that already checked the kind pays nothing and one that did not cannot crash.
  bool as_bool() const;
  const std::string& as_string() const;
  std::string_view number_text() const;
  // The number as a signed 64-bit integer when its text is a plain integer (no fraction, no
  // exponent) within range; nullopt otherwise.
  std::optional<std::int64_t> as_int64() const;
  std::optional<std::uint64_t> as_uint64() const;
  // The number read as the nearest double; nullopt when it lies beyond the double range.
  std::optional<double> as_double() const;
  const Items& items() const;
  // Document order; a key repeated in the text appears as often as it was written.
  const Members& members() const;
  // The member's value, the last one when the key is repeated (as the canonical forms resolve
  // it); nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;

  // Building values. `push_back` needs an array, `set` an object; on another kind they do nothing.
  void push_back(Value v);
  // Replaces the value of an existing key (every repeat of it), else inserts the member where
  // its key sorts in byte order, so objects the engine builds are held sorted.
  void set(std::string key, Value v);
  // Removes every member named `key`; returns whether one was there.
  bool erase(std::string_view key);

  const Span& span() const { return span_; }
  void set_span(const Span& s) { span_ = s; }

  friend bool operator==(const Value& a, const Value& b);  // kind and content; spans ignored

 private:
  Kind kind_ = Kind::null_;
  bool beyond_depth_limit_ = false;
  std::variant<std::monostate, bool, std::string, Items, Members> data_;
  Span span_;
};

// Reads one JSON text. Error messages are the reader's own stable texts ("EOF while parsing a
// value", "trailing characters", ...) with the position where the fault was found.
std::expected<Value, ParseError> parse(std::string_view text, Deep deep = Deep::refuse);

}  // namespace rodad::json
