// The quoted form of a text in error messages: between double quotes, with backslash escapes
// for the double quote, the backslash, tab, carriage return and line feed, and \u{hex} for other
// non-printable characters. `quoted_debug` differs only in writing NUL as \0, the form some
// messages fix for it.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace rodad {

std::string quoted(std::string_view text);
std::string quoted_debug(std::string_view text);

}  // namespace rodad
