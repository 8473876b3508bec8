#include "json/writer.h"

#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/number.h"
#include "json/utf8.h"

namespace rodad::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  const char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF],
                       HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
  out.append(buf, sizeof buf);
}

// The escape of every byte below 0x20 and of `"` and `\`; length 0 for the bytes written as
// they stand or handled as characters (0x7F and up).
struct ShortEscape {
  char text[6];
  std::uint8_t length;
};

constexpr std::array<ShortEscape, 128> SHORT_ESCAPES = [] {
  std::array<ShortEscape, 128> table{};
  for (unsigned c = 0; c < 0x20; ++c)
    table[c] = ShortEscape{{'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]}, 6};
  const auto two = [&](unsigned char c, char letter) { table[c] = ShortEscape{{'\\', letter}, 2}; };
  two('"', '"');
  two('\\', '\\');
  two('\b', 'b');
  two('\f', 'f');
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  return table;
}();

// Where the run of bytes written as they stand ends: at `"`, `\`, a control character, 0x7F or
// a byte of a non-ASCII sequence, or at the end.
size_t plain_run_end(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (s.size() - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed, bytes from 0x80 up are negative, so one comparison finds them and the controls.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x7F || SHORT_ESCAPES[c].length != 0) break;
  }
  return i;
}

}  // namespace

void write_string(std::string& out, std::string_view s, Escaping escaping) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = i;
    i = plain_run_end(s, i);
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x7F) {
      const ShortEscape& e = SHORT_ESCAPES[c];
      out.append(e.text, e.length);
      ++i;
      continue;
    }
    const auto [cp, len, replaced] = utf8::next(s, i);
    if (escaping == Escaping::utf8) {
      if (replaced)
        out += "\xEF\xBF\xBD";
      else
        out.append(s.data() + i, len);
      i += len;
      continue;
    }
    if (cp >= 0x10000) {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out += '"';
}

void write_double(std::string& out, double d) {
  if (std::isfinite(d))
    out += format_double(d);
  else
    out += "null";
}

Writer::Writer(size_t reserve, Escaping escaping) : escaping_(escaping) { out_.reserve(reserve); }

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
}

void Writer::open(char c) {
  separate();
  out_ += c;
  has_items_.push_back(false);
}

void Writer::close(char c) {
  out_ += c;
  if (!has_items_.empty()) has_items_.pop_back();
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  separate();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t n) {
  separate();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::number(double d) {
  separate();
  write_double(out_, d);
  return *this;
}

Writer& Writer::number_text(std::string_view text) {
  separate();
  out_ += text;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  write_string(out_, s, escaping_);
  return *this;
}

namespace {

// The decimal text of every byte value, so that a byte array (signatures and keys of several
// kilobytes in every signed row) is copied out of a table instead of formatted number by number.
struct ByteTexts {
  char digits[256][3];
  std::uint8_t length[256];
};

constexpr ByteTexts make_byte_texts() {
  ByteTexts t{};
  for (int v = 0; v < 256; ++v) {
    const int len = v >= 100 ? 3 : v >= 10 ? 2 : 1;
    int rest = v;
    for (int i = len; i-- > 0; rest /= 10) t.digits[v][i] = static_cast<char>('0' + rest % 10);
    t.length[v] = static_cast<std::uint8_t>(len);
  }
  return t;
}

constexpr ByteTexts BYTE_TEXTS = make_byte_texts();

}  // namespace

Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  begin_array();
  if (!b.empty()) {
    // Room for "255," per byte; every copy moves three digits and the cursor moves by the length,
    // so a short number's spare digits are overwritten by what follows.
    const std::size_t start = out_.size();
    out_.resize(start + 4 * b.size());
    char* at = out_.data() + start;
    for (const auto byte : b) {
      std::memcpy(at, BYTE_TEXTS.digits[byte], 3);
      at += BYTE_TEXTS.length[byte];
      *at++ = ',';
    }
    out_.resize(static_cast<std::size_t>(at - out_.data()) - 1);  // without the last comma
    has_items_.back() = true;
  }
  return end_array();
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null_: return null();
    case Kind::boolean: return boolean(v.as_bool());
    case Kind::number: return number_text(v.number_text());
    case Kind::string: return string(v.as_string());
    case Kind::array:
      begin_array();
      for (const auto& item : v.items()) value(item);
      return end_array();
    case Kind::object:
      begin_object();
      for (const auto& [k, item] : v.members()) key(k).value(item);
      return end_object();
  }
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  return *this;
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  write_string(out_, k, escaping_);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::end_object() {
  close('}');
  return *this;
}

Writer& Writer::begin_array() {
  open('[');
  return *this;
}

Writer& Writer::end_array() {
  close(']');
  return *this;
}

}  // namespace rodad::json
