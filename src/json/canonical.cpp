#include "json/canonical.h"

#include "json/canonical_walk.h"
#include "json/sorted_members.h"

namespace rodad::json {

namespace {

// Keys by their UTF-8 bytes (code-point order), everything from U+007F escaped, number text as
// written. Nothing in it can fail.
struct PersistForm {
  struct Error {};
  static constexpr Escaping escaping = Escaping::ascii;
  static constexpr bool numbers_verbatim = true;

  bool key_less(std::string_view a, std::string_view b) const { return key_bytes_less(a, b); }
  std::vector<const Value::Member*> order(const Value& object) const {
    return sorted_members(object, [&](const Value::Member& a, const Value::Member& b) { return key_less(a.first, b.first); });
  }
  std::expected<void, Error> number(std::string& out, std::string_view text) const {
    out += text;
    return {};
  }
};

}  // namespace

void write_canonical_json(std::string& out, const Value& v) { (void)write_canonical(out, v, PersistForm{}); }

std::string canonical_json(const Value& v) {
  std::string out;
  write_canonical_json(out, v);
  return out;
}

std::string document_canonical_json(const Document& doc) {
  std::string out;
  (void)write_canonical(out, doc, doc.root(), PersistForm{});
  return out;
}

std::expected<std::string, CanonicalError> document_canonical_bytes_without_signatures(const Document& doc) {
  std::string out;
  (void)write_canonical(out, doc, doc.root(), PersistForm{}, /*drop_signatures=*/true);
  return out;
}

std::expected<std::string, CanonicalError> canonical_bytes_without_signatures(const Value& v) {
  std::string out;
  out.reserve(256);
  // Skipping the two members while writing gives the bytes of the copy-and-remove the signing
  // form is defined by, without copying the envelope.
  (void)write_canonical(out, v, PersistForm{}, /*drop_signatures=*/true);
  return out;
}

}  // namespace rodad::json
