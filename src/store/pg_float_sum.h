// SQL text for sums and means of double-precision values on PostgreSQL that answer as SQLite's
// double arithmetic does where a sum leaves a double's range (±Infinity) instead of failing the
// whole statement: float8 SUM raises on overflow, and float8 AVG also sums the squares, which
// overflow past about 1e154 although the mean is finite. Pure text builders: any thread.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace rodad::store {

// SUM(expr) with `filter` (empty, or " FILTER (WHERE ...)") after it. The values are summed 1024
// times smaller, which is exact for every double in the normal range, and scaled back only where
// the result fits, so a sum that fits is the same double, bit for bit, and one that does not is
// ±Infinity.
inline std::string pg_float8_sum(std::string_view expr, std::string_view filter = "") {
  const std::string scaled = fmt::format("SUM(({}) / 1024.0::float8){}", expr, filter);
  return fmt::format(
      "(CASE WHEN abs({0}) > 1.7976931348623157e308::float8 / 1024.0::float8 THEN sign({0}) * 'Infinity'::float8 "
      "ELSE {0} * 1024.0::float8 END)",
      scaled);
}

// The mean as SQLite's AVG takes it: the sum over the count of values.
inline std::string pg_float8_mean(std::string_view expr, std::string_view filter = "") {
  return fmt::format("({} / COUNT({}){})", pg_float8_sum(expr, filter), expr, filter);
}

}  // namespace rodad::store
