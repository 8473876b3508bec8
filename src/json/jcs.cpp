#include "json/jcs.h"

#include <algorithm>

#include "json/canonical_walk.h"
#include "json/number.h"
#include "json/sorted_members.h"
#include "json/utf8.h"

namespace rodad::json {

namespace {

// Where a code point sorts among UTF-16 code units: a character above U+FFFF sorts by its high
// surrogate, between U+D7FF and U+E000, so U+E000..U+FFFF move above every such character. Two
// characters above U+FFFF compare as their code points do, as their surrogate pairs do.
std::uint32_t utf16_rank(std::uint32_t cp) { return cp >= 0xE000 && cp <= 0xFFFF ? cp + 0x110000 : cp; }

// RFC 8785 orders members by their keys as UTF-16 code units. ASCII keys, the usual case, compare
// as bytes; others are compared character by character, a stray byte as the U+FFFD the writer
// shows it as.
bool utf16_less(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  const size_t at = static_cast<size_t>(ia - a.begin());
  // After an ASCII byte both keys stand at the start of a character, having read the same ones.
  if (at == 0 || static_cast<unsigned char>(a[at - 1]) < 0x80) {
    if (at == a.size() || at == b.size()) return at == a.size() && at < b.size();
    const auto ca = static_cast<unsigned char>(*ia), cb = static_cast<unsigned char>(*ib);
    if (ca < 0x80 && cb < 0x80) return ca < cb;
  }
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = utf8::next(a, i);
    const auto y = utf8::next(b, j);
    if (x.code_point != y.code_point) return utf16_rank(x.code_point) < utf16_rank(y.code_point);
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j < b.size();
}

// Keys by UTF-16 code units, strings as raw UTF-8, numbers re-read as doubles and written in
// ECMAScript form.
struct JcsForm {
  using Error = JcsError;
  static constexpr Escaping escaping = Escaping::utf8;

  bool key_less(std::string_view a, std::string_view b) const { return utf16_less(a, b); }
  std::vector<const Value::Member*> order(const Value& object) const {
    return sorted_members(object, [&](const Value::Member& a, const Value::Member& b) { return key_less(a.first, b.first); });
  }

  std::expected<void, JcsError> number(std::string& out, std::string_view text) const {
    const auto d = read_double(text);
    if (!d)
      return std::unexpected(
          JcsError{d.error() == NumberReadError::overflow ? "invalid float value" : "invalid float literal"});
    out += format_ecmascript(*d);
    return {};
  }
};

}  // namespace

std::string JcsError::to_string() const { return "Integrity check error: JCS canonicalization failed: " + cause; }

std::expected<std::string, JcsError> jcs_canonicalize(const Value& v) {
  std::string out;
  out.reserve(128);
  if (auto r = write_canonical(out, v, JcsForm{}); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, JcsError> document_jcs_canonicalize(const Document& doc) {
  std::string out;
  if (auto r = write_canonical(out, doc, doc.root(), JcsForm{}); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace rodad::json
