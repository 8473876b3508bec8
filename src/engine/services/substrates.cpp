/*
 * Accepts a family name only on an exact match with the known list, and otherwise builds a refusal
 * quoting the name and every accepted one.
 */
#include "engine/services/substrates.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "logging/quote.h"

namespace rodad::engine::services {

std::expected<void, ServiceError> check_substrate(std::string_view substrate) {
  if (std::ranges::find(KNOWN_SUBSTRATES, substrate) != KNOWN_SUBSTRATES.end()) return {};
  std::string known;
  // Built from the array the check searches, so the two cannot disagree.
  for (const auto name : KNOWN_SUBSTRATES) {
    if (!known.empty()) known += ", ";
    known += quoted(name);
  }
  return std::unexpected(
      ServiceError::value(fmt::format("unknown substrate family {} — must be one of [{}]", quoted(substrate), known)));
}

}  // namespace rodad::engine::services
