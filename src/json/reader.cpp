// The reader: a recursive descent over the bytes, laying the nodes of a `Document` down in order.
// `parse` turns that document into a `Value` tree, so both have one reader.
//
// Error positions follow one rule: an error found at a byte is reported at that byte (its line and
// 1-based column); an error found at the end of the text is reported after its last byte (column 0
// on an empty last line). Positions are computed from the byte offset only when an error is made,
// so the hot path keeps nothing but the current line's start.

#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/document.h"
#include "json/json.h"
#include "json/prefix.h"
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

// Whether a step succeeded; a failed step has left its error in the builder. A plain flag costs
// nothing to return, where an expected carrying the error is returned through memory.
using Step = bool;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The punctuation of arrays and objects, which differ only in their closing bracket and texts.
struct Container {
  char close;
  std::string_view eof;             // the text ends inside it
  std::string_view expected_comma;  // an item followed by neither `,` nor the close
};
constexpr Container LIST{']', EOF_LIST, EXPECTED_LIST_COMMA};
constexpr Container OBJECT{'}', EOF_OBJECT, EXPECTED_OBJECT_COMMA};

}  // namespace

class DocumentBuilder {
 public:
  DocumentBuilder(std::string_view text, Deep deep, bool positions) : s_(text), deep_(deep), positions_(positions) {
    doc_.source_ = text;
    // Most texts need fewer nodes than one per eight bytes; growing past that is amortised.
    doc_.nodes_.reserve(text.size() / 8 + 4);
    if (positions_) doc_.positions_.reserve(2 * (text.size() / 8 + 4));
  }

  std::expected<Document, ParseError> document() {
    if (!read_all()) return std::unexpected(std::move(*error_));
    return std::move(doc_);
  }

  // The document as far as the reading went, and the fault that ended it, if any. A node whose
  // end position is still unknown was left unfinished by the fault.
  std::pair<Document, std::optional<ParseError>> document_so_far() {
    const bool whole = read_all();
    return {std::move(doc_), whole ? std::nullopt : std::move(error_)};
  }

 private:
  using Node = Document::Node;

  Step read_all() {
    if (!value()) return false;
    skip_whitespace();
    if (i_ < s_.size()) return fail_at_byte(TRAILING_CHARACTERS);
    return true;
  }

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

  bool fail(std::string_view message, size_t consumed) {
    error_.emplace(std::string(message), position_after(consumed));
    return false;
  }
  // Fault at the byte under the cursor, or at the end when there is none.
  bool fail_at_byte(std::string_view message) {
    return fail(message, at_end() ? s_.size() : i_ + 1);
  }
  bool fail_at_end(std::string_view message) {
    return fail(message, s_.size());
  }

  void skip_whitespace() {
    while (i_ < s_.size()) {
      const unsigned char c = peek();
      if (c > ' ') return;  // the usual case: no whitespace at all
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  // A new node whose text or subtree is filled in once it is read; `begin` is its first byte.
  size_t add_node(Kind kind, size_t begin) {
    doc_.nodes_.push_back(Node{0, 0, kind, 0});
    if (positions_) {
      doc_.positions_.push_back(here(begin));
      doc_.positions_.push_back(Position{});
    }
    return doc_.nodes_.size() - 1;
  }
  // The node's last byte is the one before the cursor.
  void finish_node(size_t node) {
    if (positions_) doc_.positions_[2 * node + 1] = here(i_ - 1);
  }

  Step value() {
    skip_whitespace();
    if (at_end()) return fail_at_end(EOF_VALUE);
    const size_t start = i_;
    size_t node;
    switch (peek()) {
      case 'n':
        node = add_node(Kind::null_, start);
        if (auto r = literal("null"); !r) return r;
        break;
      case 't':
        node = add_node(Kind::boolean, start);
        doc_.nodes_[node].flags = Document::TRUE_FLAG;
        if (auto r = literal("true"); !r) return r;
        break;
      case 'f':
        node = add_node(Kind::boolean, start);
        if (auto r = literal("false"); !r) return r;
        break;
      case '"': {
        node = add_node(Kind::string, start);
        if (!string(doc_.decoded_, doc_.nodes_[node])) return false;
        break;
      }
      case '[':
      case '{':
        if (depth_ >= MAX_DEPTH && deep_ == Deep::defer) {
          node = add_node(Kind::null_, start);
          doc_.nodes_[node].flags = Document::BEYOND_FLAG;
          if (auto r = pass_over_nested(); !r) return r;
        } else {
          const bool is_array = peek() == '[';
          node = add_node(is_array ? Kind::array : Kind::object, start);
          if (auto r = is_array ? array(node) : object(node); !r) return r;
        }
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          node = add_node(Kind::number, start);
          if (auto r = number(); !r) return r;
          doc_.nodes_[node].a = start;
          doc_.nodes_[node].b = i_ - start;
          break;
        }
        return fail_at_byte(EXPECTED_VALUE);
    }
    finish_node(node);
    return true;
  }

  Step literal(std::string_view word) {
    ++i_;  // the first letter chose the word
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (at_end()) return fail_at_end(EOF_VALUE);
      if (s_[i_] != word[k]) return fail(EXPECTED_IDENT, i_ + 1);
    }
    return true;
  }

  bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }
  void skip_digits() {
    while (digit_here()) ++i_;
  }

  // The number's text is what the cursor passed over.
  Step number() {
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
    return true;
  }

  // Reads four hex digits after "\u"; the cursor ends after them.
  Step hex4(std::uint32_t& v) {
    if (s_.size() - i_ < 4) return fail_at_end(EOF_STRING);
    v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      const int h = hex_value(peek());
      if (h < 0) return fail(INVALID_ESCAPE, i_ + 1);
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // After the backslash of an escape.
  Step escape(std::string& out) {
    if (at_end()) return fail_at_end(EOF_STRING);
    const char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail(INVALID_ESCAPE, i_);
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(INVALID_CODE_POINT, i_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A leading surrogate stands only as the first half of an escaped pair.
      for (char want : {'\\', 'u'}) {
        if (at_end()) return fail_at_end(EOF_STRING);
        if (s_[i_++] != want) return fail(END_OF_HEX_ESCAPE, i_);
      }
      std::uint32_t second = 0;
      if (!hex4(second)) return false;
      if (second < 0xDC00 || second > 0xDFFF) return fail(LONE_LEADING_SURROGATE, i_);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
    }
    utf8::append(out, cp);
    return true;
  }

  // Moves the cursor over bytes that need no attention inside a string: anything but `"`, `\`,
  // control characters and the bytes of non-ASCII sequences. It also stops at 0x7F, which the
  // reader takes as it is but the persist form escapes, so that a string it passed over in one
  // go can be written as it stands.
  void skip_plain_string_bytes() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    while (s_.size() - i_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i_));
      // Signed, bytes from 0x80 up are negative, so one comparison finds them and the controls.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        i_ += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        return;
      }
      i_ += 16;
    }
#endif
    while (i_ < s_.size()) {
      const unsigned char c = peek();
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) return;
      ++i_;
    }
  }

  // At the opening quote; the cursor ends after the closing one. The string stays a view into the
  // source until an escape needs decoding; from then on it is copied into `sink`. Where its bytes
  // lie is written into `node`.
  Step string(std::string& sink, Node& node) {
    ++i_;
    const size_t start = i_;
    bool copying = false;
    bool plain = true;
    size_t sink_start = 0;
    for (;;) {
      const size_t run = i_;
      skip_plain_string_bytes();
      if (copying) sink.append(s_.data() + run, i_ - run);
      if (at_end()) return fail_at_end(EOF_STRING);
      const unsigned char c = peek();
      if (c == '"') {
        ++i_;
        if (copying) {
          node.a = sink_start;
          node.b = sink.size() - sink_start;
          node.flags |= Document::DECODED_FLAG;
        } else {
          node.a = start;
          node.b = i_ - 1 - start;
          if (plain) node.flags |= Document::PLAIN_FLAG;
        }
        return true;
      }
      plain = false;
      if (c == 0x7F) {
        if (copying) sink += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (c == '\\') {
        if (!copying) {
          copying = true;
          sink_start = sink.size();
          sink.append(s_.data() + start, i_ - start);
        }
        ++i_;
        if (!escape(sink)) return false;
      } else if (c < 0x20) {
        return fail(CONTROL_CHARACTER, i_ + 1);
      } else {
        // One UTF-8 sequence, checked and kept as it stands.
        const auto step = utf8::decode(s_, i_);
        if (step.truncated) return fail_at_end(EOF_STRING);
        if (step.length == 0) return fail(INVALID_CODE_POINT, step.fault + 1);
        if (copying) sink.append(s_.data() + i_, step.length);
        i_ += step.length;
      }
    }
  }

  Step enter() {
    if (depth_ >= MAX_DEPTH) return fail_at_byte(RECURSION_LIMIT);
    ++depth_;
    ++i_;
    return true;
  }

  // Right after the opening bracket: whether an item follows (false: the container is empty).
  Step first_item(const Container& c, bool& more) {
    if (!enter()) return false;
    skip_whitespace();
    if (at_end()) return fail_at_end(c.eof);
    more = peek() != c.close;
    return true;
  }

  // After an item: whether another follows, having passed its comma.
  Step next_item(const Container& c, bool& more) {
    skip_whitespace();
    if (at_end()) return fail_at_end(c.eof);
    more = false;
    if (peek() == c.close) return true;
    if (peek() != ',') return fail_at_byte(c.expected_comma);
    ++i_;
    skip_whitespace();
    if (at_end()) return fail_at_end(EOF_VALUE);
    if (peek() == c.close) return fail_at_byte(TRAILING_COMMA);
    more = true;
    return true;
  }

  // Past the closing bracket of `node`, whose children are now all laid down.
  void leave(size_t node, size_t children) {
    ++i_;
    --depth_;
    doc_.nodes_[node].a = doc_.nodes_.size();
    doc_.nodes_[node].b = children;
  }

  Step array(size_t node) {
    size_t children = 0;
    bool more = false;
    if (!first_item(LIST, more)) return false;
    while (more) {
      if (!value()) return false;
      ++children;
      if (!next_item(LIST, more)) return false;
    }
    leave(node, children);
    return true;
  }

  // After a member's key; the cursor ends after the colon.
  Step colon() {
    skip_whitespace();
    if (at_end()) return fail_at_end(EOF_OBJECT);
    if (peek() != ':') return fail_at_byte(EXPECTED_COLON);
    ++i_;
    return true;
  }

  // At a member's key; the cursor ends after its colon.
  Step member_key(std::string& sink) {
    if (peek() != '"') return fail_at_byte(KEY_MUST_BE_STRING);
    Node unused{};
    if (!string(sink, unused)) return false;
    return colon();
  }

  // A key node spans its quotes; its end is what a member's value reports as `key_end`.
  Step object(size_t node) {
    size_t children = 0;
    bool more = false;
    if (!first_item(OBJECT, more)) return false;
    while (more) {
      if (peek() != '"') return fail_at_byte(KEY_MUST_BE_STRING);
      const size_t key_node = add_node(Kind::string, i_);
      if (!string(doc_.decoded_, doc_.nodes_[key_node])) return false;
      finish_node(key_node);
      if (!colon() || !value()) return false;
      children += 2;
      if (!next_item(OBJECT, more)) return false;
    }
    leave(node, children);
    return true;
  }

  // At the opening bracket of a value deeper than the tree goes: checks its syntax with the
  // texts and positions the tree builder uses, without recursion and without a depth limit,
  // keeping only the brackets still open.
  Step pass_over_nested() {
    std::vector<const Container*> open;
    std::string scratch;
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
        Step scalar = true;
        switch (c) {
          case 'n': scalar = literal("null"); break;
          case 't': scalar = literal("true"); break;
          case 'f': scalar = literal("false"); break;
          case '"': {
            scratch.clear();
            Node unused{};
            if (!string(scratch, unused)) return false;
            break;
          }
          default:
            if (c != '-' && (c < '0' || c > '9')) return fail_at_byte(EXPECTED_VALUE);
            scalar = number();
        }
        if (!scalar) return scalar;
        closed_at_once = true;
      }
      if (!closed_at_once) {
        // Inside a container that just opened with an item.
        if (open.back() == &OBJECT) {
          scratch.clear();
          if (auto r = member_key(scratch); !r) return r;
        }
      } else {
        // A value ended: close what closes, until an item follows or nothing is open.
        for (;;) {
          if (open.empty()) return true;
          bool more = false;
          if (!next_item(*open.back(), more)) return false;
          if (more) {
            if (open.back() == &OBJECT) {
              scratch.clear();
              if (auto r = member_key(scratch); !r) return r;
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
  bool positions_;
  Document doc_;
  size_t i_ = 0;
  std::uint32_t line_ = 1;
  size_t line_start_ = 0;
  int depth_ = 0;
  std::optional<ParseError> error_;
};

std::expected<Document, ParseError> Document::read(std::string_view text, Deep deep, bool positions) {
  return DocumentBuilder(text, deep, positions).document();
}

namespace {

// The tree of node `i`; a member's value also learns where its key ended.
Value build_value(const Document& doc, Document::Index i, Position key_end) {
  Value v;
  switch (doc.kind(i)) {
    case Kind::null_:
      if (doc.is_beyond_depth_limit(i)) v = Value::beyond_depth_limit();
      break;
    case Kind::boolean: v = Value::from_bool(doc.as_bool(i)); break;
    case Kind::number: v = Value::from_number_text(std::string(doc.text(i))); break;
    case Kind::string: v = Value::from_string(std::string(doc.text(i))); break;
    case Kind::array: {
      Value::Items items;
      items.reserve(doc.children(i));
      for (auto c = i + 1; c < doc.end(i); c = doc.end(c)) items.push_back(build_value(doc, c, {}));
      v = Value::array(std::move(items));
      break;
    }
    case Kind::object: {
      Value::Members members;
      members.reserve(doc.children(i) / 2);
      for (auto c = i + 1; c < doc.end(i); c = doc.end(c + 1))
        members.emplace_back(std::string(doc.text(c)), build_value(doc, c + 1, doc.end_position(c)));
      v = Value::object(std::move(members));
      break;
    }
  }
  v.set_span(Span{doc.begin_position(i), doc.end_position(i), key_end});
  return v;
}

bool finished(const Document& doc, Document::Index i) { return doc.end_position(i).known(); }

// The tree of node `i`, which the fault at `fault` left open: the children finished before it,
// then the one it is still inside, if that is a container.
Value build_open_value(const Document& doc, Document::Index i, Position key_end, Position fault) {
  Value v;
  if (doc.kind(i) == Kind::array) {
    Value::Items items;
    for (auto c = i + 1; c < doc.size(); c = doc.end(c)) {
      if (!finished(doc, c)) {
        if (doc.kind(c) == Kind::array || doc.kind(c) == Kind::object)
          items.push_back(build_open_value(doc, c, {}, fault));
        break;
      }
      items.push_back(build_value(doc, c, {}));
    }
    v = Value::array(std::move(items));
  } else {
    Value::Members members;
    for (auto c = i + 1; c + 1 < doc.size() && finished(doc, c); c = doc.end(c + 1)) {
      const auto value = c + 1;
      if (!finished(doc, value)) {
        if (doc.kind(value) == Kind::array || doc.kind(value) == Kind::object)
          members.emplace_back(std::string(doc.text(c)), build_open_value(doc, value, doc.end_position(c), fault));
        break;
      }
      members.emplace_back(std::string(doc.text(c)), build_value(doc, value, doc.end_position(c)));
    }
    v = Value::object(std::move(members));
  }
  v.set_span(Span{doc.begin_position(i), Position{fault.line, fault.column + 1}, key_end});
  return v;
}

}  // namespace

Value Document::to_value(Index i) const { return build_value(*this, i, {}); }

Prefix parse_prefix(std::string_view text, Deep deep) {
  auto [doc, fault] = DocumentBuilder(text, deep, /*positions=*/true).document_so_far();
  Prefix out;
  out.fault = std::move(fault);
  if (doc.size() == 0) return out;
  if (finished(doc, doc.root())) {
    out.value = doc.to_value(doc.root());
  } else if (doc.kind(doc.root()) == Kind::array || doc.kind(doc.root()) == Kind::object) {
    out.value = build_open_value(doc, doc.root(), {}, out.fault->position());
  }
  return out;
}

std::expected<Value, ParseError> parse(std::string_view text, Deep deep) {
  auto doc = Document::read(text, deep, /*positions=*/true);
  if (!doc) return std::unexpected(doc.error());
  return doc->to_value(doc->root());
}

}  // namespace rodad::json
