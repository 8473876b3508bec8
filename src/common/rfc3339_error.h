// Why an RFC 3339 date-time did not parse, in the date-time reader's stable words ("premature end
// of input", "input contains invalid characters", "input is out of range", "trailing input").
//
// `rodad::time::parse_rfc3339` decides whether a text parses; it answers only yes or no, and the
// envelope entries and the record readers must quote the reason, so this names it after the fact.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "common/time.h"

namespace rodad::time {

// The reason `text` is no RFC 3339 date-time in `grammar`. Meant for texts the parser refused.
std::string rfc3339_error_text(std::string_view text, Rfc3339Grammar grammar = Rfc3339Grammar::strict);

}  // namespace rodad::time
