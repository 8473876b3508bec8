// The quoted form of a text in error messages: between double quotes, with backslash escapes
// for the double quote, the backslash, tab, carriage return, line feed and NUL (\0), and \u{hex}
// for other non-printable characters.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace rodad {

std::string quoted(std::string_view text);

}  // namespace rodad
