// H3 cell indexes as 64-bit values: reading the hexadecimal text, the validity of a cell index,
// its resolution, its ancestor at a coarser resolution, and containment. No geometry: a cell is
// only ever compared with other cells, so nothing here knows where on Earth a cell lies.
//
// Layout of a cell index (most significant bit first): one reserved bit (0), four mode bits (1
// for a cell), three reserved bits (0), four resolution bits, seven base-cell bits (0 to 121),
// then fifteen three-bit digits, the digit of resolution r in bits 3 * (15 - r) upwards. Digits
// finer than the cell's resolution are all 7; digits up to it are 0 to 6.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rodad::h3cell {

using CellIndex = std::uint64_t;

inline constexpr int MAX_RESOLUTION = 15;

// The value of a hexadecimal text: an optional leading "+", then one or more hexadecimal digits
// of either case (leading zeros allowed) whose value fits in 64 bits. None for anything else.
std::optional<CellIndex> parse_hex(std::string_view text);

// Whether the value is a valid H3 cell index (mode, reserved bits, base cell, digits, and the
// pentagon rule: below a pentagon base cell the first non-zero digit is never 1).
bool is_valid_cell(CellIndex cell);

// Bits 52 to 55; meaningful for a valid cell.
int resolution(CellIndex cell);

// The ancestor of a valid cell at `res`, which must not exceed the cell's own resolution.
CellIndex parent(CellIndex cell, int res);

// Whether `inner` lies in `outer`: both valid, `inner` at least as fine, and its ancestor at the
// resolution of `outer` is `outer`. A cell lies in itself.
bool contains(CellIndex outer, CellIndex inner);

// The same over cell texts; a text that is not a valid cell is contained in nothing.
bool contains_text(std::string_view outer, std::string_view inner);

}  // namespace rodad::h3cell
