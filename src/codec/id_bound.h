// The one bound on the length of a caller's identifier text (ids, keys, names, accessor labels):
// PostgreSQL refuses a B-tree index entry of more than about 2.7 kB, so a longer id would be kept
// on SQLite and fail on PostgreSQL as a back-end error. Every method refuses a longer one alike,
// as invalid input naming the field, before any write or lookup. 512 bytes leaves room for
// indexes over several id columns at once.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rodad::codec {

inline constexpr std::size_t MAX_ID_BYTES = 512;

// "{field} is longer than 512 bytes", or nullopt for an id within the bound.
std::optional<std::string> id_length_refusal(std::string_view field, std::string_view text);
// The refusal of the first of (field, text) beyond the bound, in the order given.
std::optional<std::string> id_length_refusal(
    std::initializer_list<std::pair<std::string_view, std::string_view>> ids);

}  // namespace rodad::codec
