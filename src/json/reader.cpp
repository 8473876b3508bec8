// The reader: a recursive descent over the bytes, building `Value`s with their spans.
//
// Error positions follow one rule: an error found at a byte is reported at that byte (its line and
// 1-based column); an error found at the end of the text is reported after its last byte (column 0
// on an empty last line). Positions are computed from the byte offset only when an error is made,
// so the hot path keeps nothing but the current line's start.

#include <cstring>
#include <vector>

#include "json/json.h"
#include "json/utf8.h"

namespace rodad::json {

namespace {

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view RECURSION_LIMIT = RECURSION_LIMIT_EXCEEDED;

using Result = std::expected<Value, ParseError>;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view text, Deep deep) : s_(text), deep_(deep) {}

  Result document() {
    auto v = value();
    if (!v) return v;
    skip_whitespace();
    if (i_ < s_.size()) return fail_at_byte(TRAILING_CHARACTERS);
    return v;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  // The position after `consumed` bytes of the text.
  Position position_after(size_t consumed) const {
    Position p{1, 0};
    size_t line_start = 0;
    for (size_t k = 0; k < consumed; ++k) {
      if (s_[k] == '\n') {
        ++p.line;
        line_start = k + 1;
      }
    }
    p.column = static_cast<std::uint32_t>(consumed - line_start);
    return p;
  }

  // Position of the byte at `offset`; only valid while that byte is on the current line.
  Position here(size_t offset) const {
    return Position{line_, static_cast<std::uint32_t>(offset + 1 - line_start_)};
  }

  std::unexpected<ParseError> fail(std::string_view message, size_t consumed) const {
    return std::unexpected(ParseError(std::string(message), position_after(consumed)));
  }
  // Fault at the byte under the cursor, or at the end when there is none.
  std::unexpected<ParseError> fail_at_byte(std::string_view message) const {
    return fail(message, at_end() ? s_.size() : i_ + 1);
  }
  std::unexpected<ParseError> fail_at_end(std::string_view message) const {
    return fail(message, s_.size());
  }

  void skip_whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  Result value() {
    skip_whitespace();
    if (at_end()) return fail_at_end(EOF_VALUE);
    const size_t start = i_;
    const Position begin = here(start);
    Result v;
    switch (peek()) {
      case 'n': v = literal("null", Value()); break;
      case 't': v = literal("true", Value::from_bool(true)); break;
      case 'f': v = literal("false", Value::from_bool(false)); break;
      case '"': {
        std::string out;
        if (auto r = string(out); !r) return std::unexpected(r.error());
        v = Value::from_string(std::move(out));
        break;
      }
      case '[':
      case '{':
        if (depth_ >= MAX_DEPTH && deep_ == Deep::defer) {
          if (auto r = pass_over_nested(); !r) return std::unexpected(r.error());
          v = Value::beyond_depth_limit();
        } else {
          v = peek() == '[' ? array() : object();
        }
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          v = number();
          break;
        }
        return fail_at_byte(EXPECTED_VALUE);
    }
    if (!v) return v;
    v->set_span(Span{begin, here(i_ - 1), {}});
    return v;
  }

  Result literal(std::string_view word, Value result) {
    ++i_;  // the first letter chose the word
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (at_end()) return fail_at_end(EOF_VALUE);
      if (s_[i_] != word[k]) return fail(EXPECTED_IDENT, i_ + 1);
    }
    return result;
  }

  bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }
  void skip_digits() {
    while (digit_here()) ++i_;
  }

  Result number() {
    const size_t start = i_;
    if (peek() == '-') ++i_;
    if (at_end()) return fail_at_end(INVALID_NUMBER);
    if (peek() == '0') {
      ++i_;
      if (digit_here()) return fail_at_byte(INVALID_NUMBER);  // no leading zeros
    } else if (digit_here()) {
      skip_digits();
    } else {
      return fail_at_byte(INVALID_NUMBER);
    }
    if (!at_end() && peek() == '.') {
      ++i_;
      if (at_end()) return fail_at_end(EOF_VALUE);
      if (!digit_here()) return fail_at_byte(INVALID_NUMBER);
      skip_digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail_at_end(INVALID_NUMBER);
      if (!digit_here()) return fail_at_byte(INVALID_NUMBER);
      skip_digits();
    }
    return Value::from_number_text(std::string(s_.substr(start, i_ - start)));
  }

  // Reads four hex digits after "\u"; the cursor ends after them.
  std::expected<std::uint32_t, ParseError> hex4() {
    if (s_.size() - i_ < 4) return fail_at_end(EOF_STRING);
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      const int h = hex_value(peek());
      if (h < 0) return fail(INVALID_ESCAPE, i_ + 1);
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  // After the backslash of an escape.
  std::expected<void, ParseError> escape(std::string& out) {
    if (at_end()) return fail_at_end(EOF_STRING);
    const char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return fail(INVALID_ESCAPE, i_);
    }
    auto first = hex4();
    if (!first) return std::unexpected(first.error());
    std::uint32_t cp = *first;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(INVALID_CODE_POINT, i_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A leading surrogate stands only as the first half of an escaped pair.
      for (char want : {'\\', 'u'}) {
        if (at_end()) return fail_at_end(EOF_STRING);
        if (s_[i_++] != want) return fail(END_OF_HEX_ESCAPE, i_);
      }
      auto second = hex4();
      if (!second) return std::unexpected(second.error());
      if (*second < 0xDC00 || *second > 0xDFFF) return fail(LONE_LEADING_SURROGATE, i_);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    utf8::append(out, cp);
    return {};
  }

  // Checks one UTF-8 sequence starting at the cursor (a byte >= 0x80) and copies it.
  std::expected<void, ParseError> utf8_sequence(std::string& out) {
    const auto step = utf8::decode(s_, i_);
    if (step.truncated) return fail_at_end(EOF_STRING);
    if (step.length == 0) return fail(INVALID_CODE_POINT, step.fault + 1);
    out.append(s_.data() + i_, step.length);
    i_ += step.length;
    return {};
  }

  // At the opening quote; the cursor ends after the closing one.
  std::expected<void, ParseError> string(std::string& out) {
    ++i_;
    for (;;) {
      // Copy the run of bytes that need no attention in one go.
      const size_t run = i_;
      while (i_ < s_.size()) {
        const unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (at_end()) return fail_at_end(EOF_STRING);
      const unsigned char c = peek();
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        if (auto r = escape(out); !r) return r;
      } else if (c < 0x20) {
        return fail(CONTROL_CHARACTER, i_ + 1);
      } else if (auto r = utf8_sequence(out); !r) {
        return r;
      }
    }
  }

  std::expected<void, ParseError> enter() {
    if (depth_ >= MAX_DEPTH) return fail_at_byte(RECURSION_LIMIT);
    ++depth_;
    ++i_;
    return {};
  }

  // The punctuation of arrays and objects, which differ only in their closing bracket and texts.
  struct Container {
    char close;
    std::string_view eof;             // the text ends inside it
    std::string_view expected_comma;  // an item followed by neither `,` nor the close
  };
  static constexpr Container LIST{']', EOF_LIST, EXPECTED_LIST_COMMA};
  static constexpr Container OBJECT{'}', EOF_OBJECT, EXPECTED_OBJECT_COMMA};

  // Right after the opening bracket: whether an item follows (false: the container is empty).
  std::expected<bool, ParseError> first_item(const Container& c) {
    if (auto r = enter(); !r) return std::unexpected(r.error());
    skip_whitespace();
    if (at_end()) return fail_at_end(c.eof);
    return peek() != c.close;
  }

  // After an item: whether another follows, having passed its comma.
  std::expected<bool, ParseError> next_item(const Container& c) {
    skip_whitespace();
    if (at_end()) return fail_at_end(c.eof);
    if (peek() == c.close) return false;
    if (peek() != ',') return fail_at_byte(c.expected_comma);
    ++i_;
    skip_whitespace();
    if (at_end()) return fail_at_end(EOF_VALUE);
    if (peek() == c.close) return fail_at_byte(TRAILING_COMMA);
    return true;
  }

  void leave() {
    ++i_;
    --depth_;
  }

  Result array() {
    Value::Items items;
    auto more = first_item(LIST);
    while (more && *more) {
      auto v = value();
      if (!v) return v;
      items.push_back(std::move(*v));
      more = next_item(LIST);
    }
    if (!more) return std::unexpected(more.error());
    leave();
    return Value::array(std::move(items));
  }

  // At a member's key; the cursor ends after its colon. `key_end` is the key's closing quote.
  std::expected<void, ParseError> member_key(std::string& key, Position& key_end) {
    if (peek() != '"') return fail_at_byte(KEY_MUST_BE_STRING);
    if (auto r = string(key); !r) return r;
    key_end = here(i_ - 1);
    skip_whitespace();
    if (at_end()) return fail_at_end(EOF_OBJECT);
    if (peek() != ':') return fail_at_byte(EXPECTED_COLON);
    ++i_;
    return {};
  }

  Result object() {
    Value::Members members;
    auto more = first_item(OBJECT);
    while (more && *more) {
      std::string key;
      Position key_end;
      if (auto r = member_key(key, key_end); !r) return std::unexpected(r.error());
      auto v = value();
      if (!v) return v;
      Span span = v->span();
      span.key_end = key_end;
      v->set_span(span);
      members.emplace_back(std::move(key), std::move(*v));
      more = next_item(OBJECT);
    }
    if (!more) return std::unexpected(more.error());
    leave();
    return Value::object(std::move(members));
  }

  // At the opening bracket of a value deeper than the tree goes: checks its syntax with the
  // texts and positions the tree builder uses, without recursion and without a depth limit,
  // keeping only the brackets still open.
  std::expected<void, ParseError> pass_over_nested() {
    std::vector<const Container*> open;
    std::string scratch;
    Position unused;
    for (;;) {
      // At the start of a value, whitespace skipped.
      const unsigned char c = peek();
      bool closed_at_once = false;
      if (c == '[' || c == '{') {
        const Container& k = c == '[' ? LIST : OBJECT;
        ++i_;
        skip_whitespace();
        if (at_end()) return fail_at_end(k.eof);
        if (peek() == k.close) {
          ++i_;
          closed_at_once = true;
        } else {
          open.push_back(&k);
        }
      } else {
        Result scalar;
        switch (c) {
          case 'n': scalar = literal("null", Value()); break;
          case 't': scalar = literal("true", Value()); break;
          case 'f': scalar = literal("false", Value()); break;
          case '"': {
            scratch.clear();
            if (auto r = string(scratch); !r) return r;
            break;
          }
          default:
            if (c != '-' && (c < '0' || c > '9')) return fail_at_byte(EXPECTED_VALUE);
            scalar = number();
        }
        if (!scalar) return std::unexpected(scalar.error());
        closed_at_once = true;
      }
      if (!closed_at_once) {
        // Inside a container that just opened with an item.
        if (open.back() == &OBJECT) {
          scratch.clear();
          if (auto r = member_key(scratch, unused); !r) return r;
        }
      } else {
        // A value ended: close what closes, until an item follows or nothing is open.
        for (;;) {
          if (open.empty()) return {};
          auto more = next_item(*open.back());
          if (!more) return std::unexpected(more.error());
          if (*more) {
            if (open.back() == &OBJECT) {
              scratch.clear();
              if (auto r = member_key(scratch, unused); !r) return r;
            }
            break;
          }
          ++i_;
          open.pop_back();
        }
      }
      skip_whitespace();
      if (at_end()) return fail_at_end(EOF_VALUE);
    }
  }

  std::string_view s_;
  Deep deep_;
  size_t i_ = 0;
  std::uint32_t line_ = 1;
  size_t line_start_ = 0;
  int depth_ = 0;
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, Deep deep) { return Parser(text, deep).document(); }

}  // namespace rodad::json
