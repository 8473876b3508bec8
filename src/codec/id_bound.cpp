/*
 * Compares identifier lengths with the shared bound and words the refusal.
 */
#include "codec/id_bound.h"

#include <fmt/format.h>

namespace rodad::codec {

// size() counts bytes, not characters: 512 bytes pass, 513 don't, and 200 characters of three
// bytes each (600) are refused.
std::optional<std::string> id_length_refusal(std::string_view field, std::string_view text) {
  if (text.size() <= MAX_ID_BYTES) return std::nullopt;
  return fmt::format("{} is longer than {} bytes", field, MAX_ID_BYTES);
}

std::optional<std::string> id_length_refusal(
    std::initializer_list<std::pair<std::string_view, std::string_view>> ids) {
  for (const auto& [field, text] : ids)
    if (auto refusal = id_length_refusal(field, text)) return refusal;
  return std::nullopt;
}

}  // namespace rodad::codec
