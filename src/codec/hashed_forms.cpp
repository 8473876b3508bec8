/*
 * Checks times and UUID texts by bringing each to its stored form and comparing that with what
 * came in; a difference yields the refusal text.
 */
#include "codec/hashed_forms.h"

#include <fmt/format.h>

#include "crypto/uuid.h"

namespace rodad::codec {

std::optional<std::string> sub_microsecond_refusal(std::string_view field, Instant t) {
  if (truncate_to_micros(t) == t) return std::nullopt;
  return fmt::format("{} has digits below the microsecond", field);
}

std::optional<std::string> sub_microsecond_refusal(NamedTimes times) {
  for (const auto& [field, t] : times)
    if (t)
      if (auto refusal = sub_microsecond_refusal(field, *t)) return refusal;
  return std::nullopt;
}

// Parsing alone doesn't settle it: a UUID in uppercase digits prints back in lowercase and so
// fails the comparison.
std::optional<std::string> uuid_form_refusal(std::string_view field, std::string_view text) {
  auto id = crypto::uuid_parse(text);
  if (id && crypto::uuid_to_string(*id) == text) return std::nullopt;
  return fmt::format("{} must be lowercase hyphenated UUID text (got {})", field, text);
}

}  // namespace rodad::codec
