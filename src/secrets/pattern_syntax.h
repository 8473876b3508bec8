// The catalogue's expression syntax, read by its own parser and written out as PCRE2 syntax that
// matches the same texts.
//
// The catalogue's syntax is a finite-automaton dialect: Unicode word characters include marks,
// connector punctuation and the joiners, word boundaries follow that class, classes combine by
// union, intersection (`&&`), difference (`--`) and symmetric difference (`~~`), verbose mode
// skips white space inside classes too, and `\v` is the vertical tab. PCRE2 reads most of these
// otherwise, so nothing of an expression reaches PCRE2 unread: every construct is parsed here and
// written in a form whose PCRE2 meaning is the catalogue's, and what the dialect does not have
// (back-references, look-around, PCRE2's own escapes and groups) fails here.
//
// Thread-safety: pure functions; no state is shared.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace rodad::secrets {

struct TranslatedPattern {
  std::string pcre2;  // to be compiled with PCRE2_UTF | PCRE2_UCP, no other option changing syntax
  // (offset in `pcre2`, offset in the expression) where each construct starts, ascending, so that
  // an error PCRE2 reports can name the place in the expression that was written.
  std::vector<std::pair<std::size_t, std::size_t>> origins;

  std::size_t origin_of(std::size_t pcre2_offset, std::size_t expression_size) const;
};

// Parentheses and classes nested deeper than `PATTERN_NEST_LIMIT` (pattern.h) fail. The error text names the construct and, where there is one, its offset in the expression.
std::expected<TranslatedPattern, std::string> translate_pattern(std::string_view expression);

}  // namespace rodad::secrets
