/*
 * Turns a threshold error into record text by flattening the held variant into a name and two
 * named numbers, then printing them on one line or several.
 */
#include "errors/threshold_error.h"

#include <array>
#include <utility>

namespace rodad::errors {

namespace {

using Field = std::pair<std::string_view, std::uint64_t>;

struct Record {
  std::string_view name;
  std::array<Field, 2> fields;
  bool has_fields = true;
};

Record record_of(const ThresholdError& e) {
  if (const auto* v = e.get_if<threshold::ThresholdExceedsMembers>())
    return {"ThresholdExceedsMembers", {{{"threshold", v->threshold}, {"members", v->members}}}};
  if (const auto* v = e.get_if<threshold::Insufficient>())
    return {"Insufficient", {{{"valid", v->valid}, {"threshold", v->threshold}}}};
  if (const auto* v = e.get_if<threshold::DeadlockPolicy>()) return {"DeadlockPolicy", {{{"m", v->m}, {"n", v->n}}}};
  if (const auto* v = e.get_if<threshold::RosterMismatch>())
    return {"RosterMismatch", {{{"declared", v->declared}, {"actual", v->actual}}}};
  // Reached by elimination: a variant added without its own branch above would print as
  // ZeroThreshold.
  return {"ZeroThreshold", {}, false};
}

}  // namespace

std::string ThresholdError::debug_form(bool alternate) const {
  const Record r = record_of(*this);
  std::string out(r.name);
  if (!r.has_fields) return out;
  if (alternate) {
    out += " {\n";
    // The last field keeps its comma too, so valid 1 and threshold 2 end in "    threshold: 2,"
    // before the closing brace.
    for (const auto& [name, value] : r.fields) fmt::format_to(std::back_inserter(out), "    {}: {},\n", name, value);
    out += "}";
    return out;
  }
  // Doubled braces are fmt's escape for literal ones; both slots are filled here, as the fieldless
  // case has returned.
  fmt::format_to(std::back_inserter(out), " {{ {}: {}, {}: {} }}", r.fields[0].first, r.fields[0].second,
                 r.fields[1].first, r.fields[1].second);
  return out;
}

}  // namespace rodad::errors
