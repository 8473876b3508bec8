#include "engine/services/byte_size.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/services/text.h"

namespace rodad::engine::services {
namespace {

constexpr std::array<std::pair<std::string_view, uint64_t>, 12> kUnits = {{
    {"", 1},
    {"b", 1},
    {"kb", 1000ULL},
    {"mb", 1000000ULL},
    {"gb", 1000000000ULL},
    {"tb", 1000000000000ULL},
    {"pb", 1000000000000000ULL},
    {"kib", 1ULL << 10},
    {"mib", 1ULL << 20},
    {"gib", 1ULL << 30},
    {"tib", 1ULL << 40},
    {"pib", 1ULL << 50},
}};

std::optional<uint64_t> unit_multiplier(std::string_view unit) {
  for (const auto& [name, multiplier] : kUnits)
    if (name == unit) return multiplier;
  return std::nullopt;
}

// Reads digits and full stops as a decimal number; nullopt when it is not one ("1.2.3", ".").
// A number too large for a double reads as infinity, a vanishing one as 0.
std::optional<double> read_decimal(std::string_view digits) {
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                         std::chars_format::fixed);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Without a sign or an exponent, only a non-zero integer part can overflow.
    const auto int_part = digits.substr(0, digits.find('.'));
    return int_part.find_first_not_of('0') == std::string_view::npos ? 0.0 : HUGE_VAL;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<uint64_t, errors::ByteSizeError> parse_byte_size(std::string_view text) {
  const auto fail = [&](std::string reason) {
    return std::unexpected(errors::ByteSizeError(errors::byte_size::Invalid{std::string(text), std::move(reason)}));
  };
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return fail("empty");
  const size_t numeric_end = std::min(trimmed.find_first_not_of("0123456789."), trimmed.size());
  const std::string_view numeric = trimmed.substr(0, numeric_end);
  const std::string unit = ascii_lower(trim_unicode(trimmed.substr(numeric_end)));
  if (numeric.empty()) return fail("no numeric component");
  const auto number = read_decimal(numeric);
  if (!number) return fail("numeric component not a number");
  if (!std::isfinite(*number) || *number < 0) return fail("must be a finite non-negative number");
  const auto multiplier = unit_multiplier(unit);
  if (!multiplier) return fail(fmt::format("unknown unit {}", unit));
  const double product = *number * static_cast<double>(*multiplier);
  if (product >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(product);
}

}  // namespace rodad::engine::services
