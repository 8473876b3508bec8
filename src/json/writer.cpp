#include "json/writer.h"

#include <cmath>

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

}  // namespace

void write_string(std::string& out, std::string_view s, Escaping escaping) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that are written as they stand.
    const size_t run = i;
    while (i < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
      ++i;
    }
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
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

Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  begin_array();
  for (const auto byte : b) unsigned_integer(byte);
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
