/*
 * Works on cell indexes purely by shifting and masking bits. Containment validates both cells
 * before it reads a resolution or derives an ancestor, since neither of those steps checks its
 * input. One cell lies in another exactly when the finer one, cut back to the coarser resolution,
 * equals the coarser one bit for bit; filling unused digits with 7 is what makes that comparison
 * work.
 */
#include "h3cell/h3_cell.h"

#include <algorithm>
#include <array>

namespace rodad::h3cell {

namespace {

constexpr int RES_OFFSET = 52;
constexpr int BASE_CELL_OFFSET = 45;
constexpr int MODE_OFFSET = 59;
constexpr CellIndex CELL_MODE = 1;
constexpr int BASE_CELLS = 122;
constexpr CellIndex DIGIT_MASK = 7;
// The twelve base cells that are pentagons: they have no children in the direction of digit 1.
constexpr std::array<int, 12> PENTAGON_BASE_CELLS = {4, 14, 24, 38, 49, 58, 63, 72, 83, 97, 107, 117};

// Resolution 15 sits in the lowest three bits (shift 0) and resolution 1 is shifted by 42. `res`
// must be 1 to 15.
int digit(CellIndex cell, int res) { return static_cast<int>((cell >> (3 * (MAX_RESOLUTION - res))) & DIGIT_MASK); }

}  // namespace

std::optional<CellIndex> parse_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  CellIndex value = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Tests the top four bits rather than the text length, so any number of leading zeros passes.
    if (value >> 60) return std::nullopt;  // one more digit would not fit in 64 bits
    value = (value << 4) | static_cast<CellIndex>(d);
  }
  return value;
}

int resolution(CellIndex cell) { return static_cast<int>((cell >> RES_OFFSET) & 0xF); }

bool is_valid_cell(CellIndex cell) {
  if (cell >> 63) return false;
  if (((cell >> MODE_OFFSET) & 0xF) != CELL_MODE) return false;
  if (((cell >> 56) & 0x7) != 0) return false;
  const int base = static_cast<int>((cell >> BASE_CELL_OFFSET) & 0x7F);
  if (base >= BASE_CELLS) return false;
  const int res = resolution(cell);
  const bool pentagon = std::find(PENTAGON_BASE_CELLS.begin(), PENTAGON_BASE_CELLS.end(), base) !=
                        PENTAGON_BASE_CELLS.end();
  bool leading_zeros = true;
  for (int r = 1; r <= MAX_RESOLUTION; ++r) {
    const int d = digit(cell, r);
    if (r > res) {
      if (d != 7) return false;
      continue;
    }
    if (d == 7) return false;
    // Only the first non-zero digit counts. Under base cell 4, digits 0, 0, 1 are refused, while
    // 0, 2, 1 pass because the 2 ends the run of zeros.
    if (pentagon && leading_zeros && d != 0) {
      if (d == 1) return false;
      leading_zeros = false;
    }
  }
  return true;
}

CellIndex parent(CellIndex cell, int res) {
  // For `res` 14 the shift is 3 and the mask is 7, covering one digit; for `res` 15 it is 0, so no
  // digit changes.
  const CellIndex below = (CellIndex{1} << (3 * (MAX_RESOLUTION - res))) - 1;  // the digits finer than res
  cell &= ~(CellIndex{0xF} << RES_OFFSET);
  return cell | (static_cast<CellIndex>(res) << RES_OFFSET) | below;
}

bool contains(CellIndex outer, CellIndex inner) {
  if (!is_valid_cell(outer) || !is_valid_cell(inner)) return false;
  const int res = resolution(outer);
  // The resolution test must come first: for a coarser `inner`, `parent` would be asked for a
  // finer level than the cell has.
  return resolution(inner) >= res && parent(inner, res) == outer;
}

bool contains_text(std::string_view outer, std::string_view inner) {
  const auto o = parse_hex(outer);
  const auto i = parse_hex(inner);
  return o && i && contains(*o, *i);
}

}  // namespace rodad::h3cell
