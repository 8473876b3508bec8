// The JSON writer: the one place that escapes strings and writes number text.
//
// Two escapings exist and nothing else differs between the engine's outputs:
// - `Escaping::utf8` (record writers, the RFC 8785 form): only `"`, `\` and U+0000..U+001F are
//   escaped (`\b \t \n \f \r`, else `\u00xx`); everything else, `/`, U+007F and all non-ASCII
//   included, is written as its UTF-8 bytes.
// - `Escaping::ascii` (the persist canonical form): the same, plus every character from U+007F up
//   as `\uxxxx` in lowercase hex, with surrogate pairs above U+FFFF; the output is pure ASCII.
// Strings are expected to be UTF-8 (the reader guarantees it); a byte that is not part of a
// well-formed sequence is written as U+FFFD, so the output is always valid.
//
// `Writer` writes compact JSON (no whitespace) into its own buffer and places the commas and
// colons itself; it does not check that calls nest correctly.
//
// Thread-safety: the free functions are pure; a `Writer` belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace rodad::json {

enum class Escaping { utf8, ascii };

// Appends `s` as a JSON string, quotes included.
void write_string(std::string& out, std::string_view s, Escaping escaping);

// Appends a double in the engine's number layout (`1.0`, `1e+16`); null when not finite.
void write_double(std::string& out, double d);

class Writer {
 public:
  explicit Writer(size_t reserve = 128, Escaping escaping = Escaping::utf8);

  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t n);
  Writer& unsigned_integer(std::uint64_t n);
  Writer& number(double d);
  // `text` must be a JSON number; it is written unchanged.
  Writer& number_text(std::string_view text);
  Writer& string(std::string_view s);
  // Raw bytes travel as an array of decimal integers 0 to 255.
  Writer& bytes(std::span<const std::uint8_t> b);
  // A whole value as it stands: members in their order, repeats included, number text unchanged.
  Writer& value(const Value& v);
  // One value that is already JSON text (the output of a canonical walk), written unchanged.
  Writer& raw(std::string_view json_text);

  Writer& begin_object();
  Writer& key(std::string_view k);
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  void open(char c);
  void close(char c);

  std::string out_;
  Escaping escaping_;
  std::vector<bool> has_items_;  // per open container: something was written in it already
  bool after_key_ = false;
};

}  // namespace rodad::json
