// Reaches the H3 cell bit layer from tests/test_h3_cells.py, which compares it with the `h3`
// package. One request per line on stdin, one answer per line on stdout:
//   valid HEX           -> 1 or 0
//   res HEX             -> the resolution bits
//   parent HEX R        -> the ancestor at R, lowercase hex as h3 writes it
//   contains OUTER INNER -> 1 or 0 (texts, as the directory reads them)
//   parse TEXT          -> the value in hex, or "none"
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "h3cell/h3_cell.h"

namespace h3 = rodad::h3cell;

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, a, b;
    in >> op >> a >> b;
    const auto value = h3::parse_hex(a);
    if (op == "parse") {
      if (value) std::printf("%" PRIx64 "\n", *value);
      else std::printf("none\n");
    } else if (op == "valid") {
      std::printf("%d\n", value && h3::is_valid_cell(*value) ? 1 : 0);
    } else if (op == "res") {
      std::printf("%d\n", value ? h3::resolution(*value) : -1);
    } else if (op == "parent") {
      std::printf("%" PRIx64 "\n", value ? h3::parent(*value, std::stoi(b)) : 0);
    } else if (op == "contains") {
      std::printf("%d\n", h3::contains_text(a, b) ? 1 : 0);
    } else {
      std::printf("error\n");
    }
  }
  return 0;
}
