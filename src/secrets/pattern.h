// The catalogue's regular expressions: compiled by the dialect's own engine and matched against
// incoming text.
//
// Expressions are read in the dialect's syntax with its default options (Unicode-aware, `^` and
// `$` at the ends of the text, `.` not matching a line feed) and fail to compile when they use
// back-references or look-around, nest deeper than `PATTERN_NEST_LIMIT` or compile to more than
// `PATTERN_MAX_PROGRAM_BYTES`, or when a class with Unicode off holds bytes outside ASCII (it
// could match part of a character). The dialect's lazy DFA reads the text to tell where no match
// can start; a match's span is found by following every thread of the compiled program in step
// over the text near it, so a search costs at most the program's size per character. Both count
// against the work budget of the scan they belong to: a catalogue cannot make a scan take longer
// than its budget, however it splits the work over patterns and searches.
//
// Thread-safety: a compiled `Pattern` is immutable and may be matched by several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rodad::secrets {

// Groups and classes nested deeper than this fail to compile.
inline constexpr unsigned PATTERN_NEST_LIMIT = 250;
// A compiled expression larger than this fails to compile.
inline constexpr std::size_t PATTERN_MAX_PROGRAM_BYTES = std::size_t{10} * 1024 * 1024;

// The largest catalogue a scan keeps compiled from one call to the next: a stored catalogue of more
// patterns, or of programs larger together, would push its own expressions out of the cache of
// compiled ones, and every scan would compile it afresh. Half of what the cache holds, so that the
// catalogue in force and one being checked for a write both stay compiled.
inline constexpr std::size_t CATALOG_MAX_PATTERNS = 1024;
inline constexpr std::size_t CATALOG_MAX_PROGRAM_BYTES = std::size_t{32} * 1024 * 1024;

// The steps that the matching of one scan may take over a text of `text_bytes` bytes against a
// catalogue of `patterns` patterns, all of its patterns and searches together.
std::uint64_t scan_work_budget(std::size_t text_bytes, std::size_t patterns);

class Pattern {
 public:
  struct Match {
    std::size_t begin;
    std::size_t end;
  };
  enum class FindError { budget_exhausted, fault };

  // The compiler's error text on failure.
  static std::expected<Pattern, std::string> compile(std::string_view regex);
  // As `compile`, but an expression compiled before (successfully or not) is taken from a
  // process-wide cache of recently used ones, so that the scans of one catalogue compile it once.
  static std::expected<Pattern, std::string> compile_cached(std::string_view regex);

  // Successive non-overlapping leftmost-first matches from the start of `text` (UTF-8), each
  // search resuming where the previous match ended; empty matches are passed over. Takes its
  // steps from `budget`; when they run out it fails and finds nothing.
  std::expected<std::vector<Match>, FindError> find_all(std::string_view text, std::uint64_t& budget) const;

  // About how much memory the compiled program holds.
  std::size_t program_bytes() const;

 private:
  struct Compiled;
  explicit Pattern(std::shared_ptr<const Compiled> c) : compiled_(std::move(c)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace rodad::secrets
