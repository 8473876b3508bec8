// Small text helpers shared by stores of several domains.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace rodad::federation::admission {

// Every run of ASCII white space (space, tab, line feed, form feed, carriage return; not vertical
// tab) becomes one blank, and none is left at either end.
std::string collapse_whitespace(std::string_view text);

}  // namespace rodad::federation::admission
