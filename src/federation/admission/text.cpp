/*
 * Folds white space in one pass, writing a run's blank only once a later character shows the run
 * is not trailing.
 */
#include "federation/admission/text.h"

namespace rodad::federation::admission {

std::string collapse_whitespace(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (char c : text) {
    if (space(c)) {
      // A leading run leaves no blank.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace rodad::federation::admission
