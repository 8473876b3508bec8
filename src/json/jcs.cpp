#include "json/jcs.h"

#include "json/canonical_walk.h"
#include "json/number.h"
#include "json/sorted_members.h"
#include "json/utf8.h"

namespace rodad::json {

namespace {

// The key as UTF-16 code units, the order RFC 8785 sorts members in: a character above U+FFFF
// sorts by its high surrogate, before U+E000..U+FFFF.
std::u16string utf16_units(std::string_view key) {
  std::u16string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    // A stray byte sorts as the U+FFFD the writer shows it as.
    const auto [cp, len, replaced] = utf8::next(key, i);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

// Keys by UTF-16 code units, strings as raw UTF-8, numbers re-read as doubles and written in
// ECMAScript form.
struct JcsForm {
  using Error = JcsError;
  static constexpr Escaping escaping = Escaping::utf8;

  std::vector<const Value::Member*> order(const Value& object) const {
    // Sort keys are computed once per member, not once per comparison.
    const auto& members = object.members();
    std::vector<std::u16string> keys;
    keys.reserve(members.size());
    for (const auto& m : members) keys.push_back(utf16_units(m.first));
    const auto key_of = [&](const Value::Member& m) -> const std::u16string& {
      return keys[static_cast<size_t>(&m - members.data())];
    };
    return sorted_members(object, [&](const Value::Member& a, const Value::Member& b) { return key_of(a) < key_of(b); });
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

}  // namespace rodad::json
