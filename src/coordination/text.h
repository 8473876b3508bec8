// How the coordination checks quote what they found in their messages.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rodad::coordination {

// One byte as a single-quoted character literal; a byte above 0x7F stands for the character
// with that code.
std::string char_literal(unsigned char byte);

// The quoted text cut to its first `limit` bytes, or whole when the cut would split a character.
std::string excerpt(std::string_view text, std::size_t limit);

}  // namespace rodad::coordination
