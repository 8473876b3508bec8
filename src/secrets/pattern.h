// The catalogue's regular expressions: compiled once per scan and matched against incoming text.
//
// Expressions are read Unicode-aware: `\d`, `\w`, `\s`, `\b` and case folding work on Unicode
// characters, so a PIN in Arabic-Indic digits or a word in Devanagari, with its vowel signs, is
// found whole.
// Incoming text is untrusted and the engine behind this is a backtracking one, so every search
// runs under a step limit and a memory limit; a search that reaches one fails with an error
// instead of letting the text through unscanned. The expression is read in the catalogue's own
// syntax and handed to PCRE2 translated (pattern_syntax.h), so it means the same as in a
// finite-automaton dialect; back-references, look-around and PCRE2's own syntax are refused.
//
// Thread-safety: a `Pattern` is used by one scan at a time; distinct patterns are independent.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rodad::secrets {

// Parentheses nested deeper than this fail to compile.
inline constexpr unsigned PATTERN_NEST_LIMIT = 250;
// A compiled expression larger than this fails to compile.
inline constexpr std::size_t PATTERN_MAX_PROGRAM_BYTES = std::size_t{10} * 1024 * 1024;

class Pattern {
 public:
  struct Match {
    std::size_t begin;
    std::size_t end;
  };

  // The compiler's error text on failure.
  static std::expected<Pattern, std::string> compile(std::string_view regex);

  // Successive non-overlapping matches from the start of `text`, each search resuming where the
  // previous match ended; empty matches are passed over. Fails with the matcher's error text
  // when a search reaches its step, depth or memory limit, or the text is not UTF-8.
  std::expected<std::vector<Match>, std::string> find_all(std::string_view text) const;

 private:
  struct Compiled;
  explicit Pattern(std::shared_ptr<const Compiled> c) : compiled_(std::move(c)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace rodad::secrets
