/*
 * Rewrites a regular expression of the dialect as PCRE2 text in one recursive-descent pass,
 * without a syntax tree for the expression as a whole. The translator reads at a byte position,
 * appends to one output string and notes which expression offset each piece came from, so that an
 * offset in the PCRE2 text can be traced back. Groups recurse through the main loop, while
 * bracketed classes are first gathered into a tree of sets and only then written out. Of the flags
 * only case-insensitivity reaches PCRE2 as an option; the others are settled by what text is
 * written. The first failure ends the pass and becomes the error text.
 */
#include "secrets/pattern_syntax.h"

#include "secrets/pattern.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace rodad::secrets {

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Copied on entering a group, so a change made inside it ends with it. Flag m picks the form of
// the anchors, s the form of the dot, U whether a repetition gets a "?", and x what the reader
// skips.
struct Flags {
  bool i = false;  // case-insensitive
  bool m = false;  // `^` and `$` also at line feeds
  bool s = false;  // `.` takes a line feed too
  bool U = false;  // repetitions lazy unless marked otherwise
  bool u = true;   // Unicode classes, boundaries and case folding
  bool x = false;  // white space and `#` comments skipped, inside classes too
};

// Code points, both ends included.
struct Range {
  char32_t lo, hi;
};

// A set of characters as a tree: leaves are PCRE2 class members (ranges and `\p` items), inner
// nodes the dialect's set operations. A tree that is one leaf, or a union of leaves, becomes one
// PCRE2 class; the operations become look-aheads over a single character.
struct CharSet {
  // The operands sit in parts: negate has one, the operations have two, and for minus the first is
  // what the second is taken from. A members node may hold parts beside its ranges and properties,
  // and these are further branches of the union.
  enum class Kind { members, negate, intersect, minus, symmetric };  // members: a union
  Kind kind = Kind::members;
  std::vector<Range> ranges;
  std::vector<std::string> properties;  // `\p{..}` or `\P{..}`, as PCRE2 writes them
  std::vector<CharSet> parts;
  unsigned height = 0;  // nesting of the translation, which the nesting limit bounds

  static CharSet of(char32_t lo, char32_t hi) {
    CharSet c;
    c.ranges.push_back({lo, hi});
    return c;
  }
  // The operands keep their written order, which minus depends on. The node stands one level above
  // the deeper of the two.
  static CharSet operation(Kind k, CharSet a, CharSet b) {
    CharSet c;
    c.kind = k;
    c.height = 1 + std::max(a.height, b.height);
    c.parts.push_back(std::move(a));
    c.parts.push_back(std::move(b));
    return c;
  }
  static CharSet negation(CharSet a) {
    // Negating a negation gives back the inner set, with no level added.
    if (a.kind == Kind::negate) return std::move(a.parts.front());
    CharSet c;
    c.kind = Kind::negate;
    c.height = 1 + a.height;
    c.parts.push_back(std::move(a));
    return c;
  }
  void add(CharSet other) {
    if (other.kind == Kind::members) {
      ranges.insert(ranges.end(), other.ranges.begin(), other.ranges.end());
      properties.insert(properties.end(), other.properties.begin(), other.properties.end());
    } else {
      // An operation cannot be merged into a list of ranges, so it stays a part of its own and the
      // union stands one level above it.
      height = std::max(height, 1 + other.height);
      parts.push_back(std::move(other));
    }
  }
};

CharSet word_chars(bool unicode) {
  CharSet c;
  if (unicode) {
    // The underscore needs no range here because it is connector punctuation, which Pc covers.
    c.properties = {"\\p{Alphabetic}", "\\p{M}", "\\p{Nd}", "\\p{Pc}"};
    c.ranges = {{0x200C, 0x200D}};  // the joiners
  } else {
    c.ranges = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  }
  return c;
}

CharSet digit_chars(bool unicode) {
  if (!unicode) return CharSet::of('0', '9');
  CharSet c;
  c.properties = {"\\p{Nd}"};
  return c;
}

CharSet space_chars(bool unicode) {
  CharSet c;
  if (unicode)
    c.properties = {"\\p{White_Space}"};
  else
    c.ranges = {{'\t', '\r'}, {' ', ' '}};
  return c;
}

// The code points of the White_Space property, written out because verbose mode tests them while
// reading, before PCRE2 is involved.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only ASCII letters and digits are written as themselves. A dot becomes \x{2e} and a hyphen
// \x{2d}, so no literal can act as an operator in the PCRE2 text, inside a class or outside.
std::string hex_char(char32_t c) {
  if (is_ascii_alnum(c)) return std::string(1, static_cast<char>(c));
  return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c));
}

// ASCII letters also in their other case, for case-insensitive matching without Unicode.
void fold_ascii(std::vector<Range>& ranges) {
  // The count is taken before the loop because the loop appends to the same vector; the added
  // ranges are not folded again. Each range is copied first, as an append may move the storage.
  const std::size_t n = ranges.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Range r = ranges[k];
    for (const auto& [from, to] : {std::pair<char32_t, char32_t>{'a', 'A'}, {'A', 'a'}}) {
      // Cuts the range down to the part that lies in one alphabet. For X to c, the lower-case part
      // a to c adds A to C, and the upper-case part X to Z adds x to z.
      const char32_t lo = std::max(r.lo, from), hi = std::min<char32_t>(r.hi, from + 25);
      if (lo <= hi) ranges.push_back({lo - from + to, hi - from + to});
    }
  }
}

// Folds the leaves and leaves the operations as they are, so a negated set excludes both cases:
// "a" under a negation becomes "a" and "A" before the negation is written. Properties are not
// folded.
void fold_ascii(CharSet& set) {
  fold_ascii(set.ranges);
  for (CharSet& p : set.parts) fold_ascii(p);
}

CharSet fold_ascii_of(char32_t c) {
  CharSet set = CharSet::of(c, c);
  fold_ascii(set.ranges);
  return set;
}

// The inside of a PCRE2 class, without brackets and without the set's parts. It is empty when
// there are no ranges or properties, and the caller must handle that, since PCRE2 reads the "]" of
// "[]" as a member.
std::string members_text(const CharSet& set) {
  std::string out;
  for (const Range& r : set.ranges) {
    out += hex_char(r.lo);
    if (r.hi != r.lo) out += "-" + hex_char(r.hi);
  }
  for (const std::string& p : set.properties) out += p;
  return out;
}

// Carries its own s flag, so it takes a line feed whatever options are in force around it.
constexpr std::string_view kAnyChar = "(?s:.)";

// A class's translation larger than this fails: PCRE2 refuses a far smaller program anyway, and
// a symmetric difference writes both of its sides twice, so chained ones would grow without end.
constexpr std::size_t kMaxSetText = 1 << 20;

// PCRE2 syntax matching exactly one character of `set`; nothing when it outgrows kMaxSetText.
std::optional<std::string> one_char_of(const CharSet& set) {
  using K = CharSet::Kind;
  std::string out;
  // Appends a translated part, or reports false when the part itself failed or would push the text
  // over the limit. Callers then return nothing, which carries the failure up through the
  // recursion.
  auto add = [&out](const std::optional<std::string>& part) {
    if (!part || out.size() + part->size() > kMaxSetText) return false;
    out += *part;
    return true;
  };
  switch (set.kind) {
    case K::members: {
      const std::string m = members_text(set);
      // A set without members, such as the right side of "[a&&]", matches no character, which
      // PCRE2 expresses as a negative look-ahead that always fails.
      if (set.parts.empty()) return m.empty() ? "(?!)" : "[" + m + "]";
      // Parts become further alternatives beside the plain class. "[a\D]" gives (?:[a]|[^\p{Nd}]),
      // each branch taking exactly one character.
      out = m.empty() ? "(?:(?!)" : "(?:[" + m + "]";
      for (const CharSet& p : set.parts)
        if (!(out += '|', add(one_char_of(p)))) return std::nullopt;
      return out + ")";
    }
    case K::negate: {
      const CharSet& inner = set.parts.front();
      if (inner.kind == K::members && inner.parts.empty()) {
        const std::string m = members_text(inner);
        // A plain class is negated by PCRE2 itself. The negation of an empty one is any character.
        return m.empty() ? std::string(kAnyChar) : "[^" + m + "]";
      }
      // A tree has no direct negation in PCRE2, so the look-ahead rejects the set's characters and
      // the dot then takes the one that is left.
      out = "(?:(?!";
      if (!add(one_char_of(inner))) return std::nullopt;
      return out + ")" + std::string(kAnyChar) + ")";
    }
    case K::intersect:
    case K::minus: {
      // The right operand is only tested by the look-ahead and the left one consumes the
      // character. "[a-z--[aeiou]]" becomes (?:(?![aeiou])[a-z]).
      out = set.kind == K::intersect ? "(?:(?=" : "(?:(?!";
      if (!add(one_char_of(set.parts[1]))) return std::nullopt;
      out += ')';
      if (!add(one_char_of(set.parts[0]))) return std::nullopt;
      return out + ")";
    }
    case K::symmetric: {
      const auto a = one_char_of(set.parts[0]);
      const auto b = one_char_of(set.parts[1]);
      // The size is checked before the sides are joined, as each of them appears twice in the
      // result.
      if (!a || !b || 2 * (a->size() + b->size()) > kMaxSetText) return std::nullopt;
      // Takes a character of the one side that the other side does not hold, in either direction.
      return "(?:(?!" + *b + ")" + *a + "|(?!" + *a + ")" + *b + ")";
    }
  }
  return std::nullopt;
}

// A Unicode name as compared: case, `_`, `-` and spaces do not count.
std::string loose_name(std::string_view name) {
  std::string loose;
  for (const char c : name)
    if (c != '_' && c != '-' && c != ' ') loose += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return loose;
}

// PCRE2 knows the general categories by their short names only.
std::string short_category_name(const std::string& name) {
  // The long names must be written in the form loose_name produces, because they are compared with
  // its result.
  static const std::pair<std::string_view, std::string_view> long_names[] = {
      {"other", "C"}, {"control", "Cc"}, {"cntrl", "Cc"}, {"format", "Cf"}, {"unassigned", "Cn"},
      {"privateuse", "Co"}, {"surrogate", "Cs"}, {"letter", "L"}, {"casedletter", "L&"}, {"lc", "L&"},
      {"lowercaseletter", "Ll"}, {"modifierletter", "Lm"}, {"otherletter", "Lo"}, {"titlecaseletter", "Lt"},
      {"uppercaseletter", "Lu"}, {"mark", "M"}, {"combiningmark", "M"}, {"spacingmark", "Mc"},
      {"enclosingmark", "Me"}, {"nonspacingmark", "Mn"}, {"number", "N"}, {"decimalnumber", "Nd"},
      {"digit", "Nd"}, {"letternumber", "Nl"}, {"othernumber", "No"}, {"punctuation", "P"}, {"punct", "P"},
      {"connectorpunctuation", "Pc"}, {"dashpunctuation", "Pd"}, {"closepunctuation", "Pe"},
      {"finalpunctuation", "Pf"}, {"initialpunctuation", "Pi"}, {"otherpunctuation", "Po"},
      {"openpunctuation", "Ps"}, {"symbol", "S"}, {"currencysymbol", "Sc"}, {"modifiersymbol", "Sk"},
      {"mathsymbol", "Sm"}, {"othersymbol", "So"}, {"separator", "Z"}, {"lineseparator", "Zl"},
      {"paragraphseparator", "Zp"}, {"spaceseparator", "Zs"},
  };
  // "Uppercase Letter" and "uppercase_letter" both reduce to "uppercaseletter" and give Lu. A name
  // outside the table, such as Greek or an already short Lu, goes on as written, for PCRE2 to
  // accept or refuse.
  const std::string loose = loose_name(name);
  for (const auto& [long_name, short_name] : long_names)
    if (loose == long_name) return std::string(short_name);
  return name;
}

struct AsciiClass {
  std::string_view name;
  std::vector<Range> ranges;
};

// Built on the first call and shared afterwards. These classes hold ASCII characters only,
// whatever the Unicode flag says.
const std::vector<AsciiClass>& ascii_classes() {
  static const std::vector<AsciiClass> classes = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  return classes;
}

// Keeps the error type apart from the string-like results inside the translator; run hands out
// just the message.
struct Failure {
  std::string message;
};

// Serves a single run, since the result is moved out of it. It keeps a view of the expression,
// whose text must outlive it.
class Translator {
 public:
  explicit Translator(std::string_view re) : re_(re) {}

  std::expected<TranslatedPattern, std::string> run() {
    Flags flags;
    // The top level is read by the same loop as a group. The false argument makes a closing
    // parenthesis an error and the end of the text a success.
    if (auto f = group_body(flags, false); !f) return std::unexpected(std::move(f.error().message));
    TranslatedPattern t;
    t.pcre2 = std::move(out_);
    t.origins = std::move(origins_);
    return t;
  }

 private:
  // What one element of a concatenation was written as, for a repetition that follows it.
  enum class Atom { none, single, group, repeated, assertion };

  std::string_view re_;
  std::size_t pos_ = 0;
  std::string out_;
  // Pairs of an offset in the output and the expression offset it came from, in ascending order of
  // the first, which origin_of needs for its binary search.
  std::vector<std::pair<std::size_t, std::size_t>> origins_;
  // Counts open groups and open classes together against one limit. Error paths do not lower it,
  // because an error ends the translation.
  unsigned depth_ = 0;
  bool pcre_caseless_ = false;  // the case flag PCRE2 holds at the end of `out_`
  // Kept only to refuse duplicates. Names do not reach PCRE2, where groups are written as
  // non-capturing.
  std::set<std::string, std::less<>> names_;

  // The offset counts bytes of the original expression, not of the PCRE2 text.
  std::unexpected<Failure> fail(std::string_view what, std::size_t at) const {
    return std::unexpected(Failure{fmt::format("{} at offset {}", what, at)});
  }
  std::unexpected<Failure> fail(std::string_view what) const { return std::unexpected(Failure{std::string(what)}); }

  bool eof() const { return pos_ >= re_.size(); }
  char byte() const { return re_[pos_]; }
  bool next_is(std::string_view s) const { return re_.substr(pos_).starts_with(s); }

  // The character at `pos_` and the byte after it.
  std::expected<std::pair<char32_t, std::size_t>, Failure> peek_char(std::size_t at) const {
    // Reads at the given offset, which must lie inside the expression, and leaves the current
    // position alone.
    const auto b0 = static_cast<unsigned char>(re_[at]);
    if (b0 < 0x80) return std::pair{char32_t{b0}, at + 1};
    // The lead byte gives the length; a continuation byte in its place gives 0 and is refused, as
    // is a sequence cut off by the end of the expression.
    const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || at + n > re_.size()) return fail("invalid UTF-8", at);
    // Keeps the payload bits of the lead byte, four of them for a three-byte character. E2 82 AC
    // starts as 2, becomes 0x82 and then 0x20AC.
    char32_t c = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(re_[at + k]);
      if ((b & 0xC0) != 0x80) return fail("invalid UTF-8", at);
      c = (c << 6) | (b & 0x3F);
    }
    return std::pair{c, at + n};
  }
  // Must not be called at the end of the expression. On failure the position stays where it was.
  std::expected<char32_t, Failure> take_char() {
    auto c = peek_char(pos_);
    if (!c) return std::unexpected(c.error());
    pos_ = c->second;
    return c->first;
  }

  // Does nothing outside verbose mode, so callers can use it wherever the dialect allows white
  // space.
  void skip_space(const Flags& f) {
    if (!f.x) return;
    while (!eof()) {
      if (byte() == '#') {
        while (!eof() && byte() != '\n') ++pos_;
        // The line feed that ends the comment is not passed here; the next round skips it as white
        // space.
        continue;
      }
      auto c = peek_char(pos_);
      // Invalid UTF-8 ends the skipping without an error from here.
      if (!c || !is_white_space(c->first)) return;
      pos_ = c->second;
    }
  }

  // Must come before the text it stands for is appended, as it records the present end of the
  // output.
  void mark(std::size_t origin) { origins_.emplace_back(out_.size(), origin); }

  // Brings PCRE2's case flag to what an element needs before it is written.
  void case_flag(bool caseless) {
    // Written only when the flag changes, so neighbouring elements of the same case share one
    // setting.
    if (caseless == pcre_caseless_) return;
    out_ += caseless ? "(?i)" : "(?-i)";
    pcre_caseless_ = caseless;
  }

  std::expected<void, Failure> write_set(CharSet set, const Flags& f, std::size_t at) {
    // With Unicode off only ASCII letters fold, so the set itself takes both cases and PCRE2's own
    // flag stays off.
    if (f.i && !f.u) fold_ascii(set);
    // Callers have already set the flag before noting where the element starts, so for them this
    // writes nothing.
    case_flag(f.i && f.u);
    auto text = one_char_of(set);
    if (!text) return fail("regular expression is too large", at);
    out_ += *text;
    return {};
  }

  // One alternation up to the `)` that closes it (or the end of the expression at the top).
  std::expected<void, Failure> group_body(Flags& flags, bool in_group) {
    // Where the last element begins in the output. Together with its kind this is what a following
    // repetition needs in order to wrap it.
    std::size_t atom_start = out_.size();
    Atom atom = Atom::none;
    for (;;) {
      skip_space(flags);
      if (eof()) {
        if (in_group) return fail("missing closing parenthesis", re_.size());
        return {};
      }
      const std::size_t at = pos_;
      const char c = byte();
      if (c == ')') {
        if (!in_group) return fail("unmatched closing parenthesis", at);
        // The parenthesis is consumed here; group writes the one that goes to the output.
        ++pos_;
        return {};
      }
      if (c == '|') {
        ++pos_;
        mark(at);
        // Neither the flags nor the tracked case state is reset: in PCRE2 too, a flag set in one
        // branch holds in the branches after it.
        out_ += '|';
        // Nothing precedes the next element in this branch, so "a|*" is refused.
        atom = Atom::none;
        continue;
      }
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        if (auto r = repetition(flags, atom, atom_start); !r) return r;
        // The start of the element is kept, so a further repetition wraps the element together
        // with its first repetition.
        atom = Atom::repeated;
        continue;
      }
      // A case flag written for this element belongs before it, not inside what a repetition
      // wraps, so the element starts after it.
      mark(at);
      if (c == '(') {
        // The group moves the element's start itself. A bare flag setting leaves it alone and
        // returns none, so "(?i)*" has nothing to repeat and fails.
        if (auto r = group(flags, atom_start); !r) return std::unexpected(r.error());
        else atom = *r;
        continue;
      }
      if (c == '[') {
        auto set = bracket_class(flags);
        if (!set) return std::unexpected(set.error());
        case_flag(flags.i && flags.u);
        atom_start = out_.size();
        if (auto w = write_set(std::move(*set), flags, at); !w) return w;
        atom = Atom::single;
        continue;
      }
      if (c == '.') {
        ++pos_;
        atom_start = out_.size();
        // The class names the line feed outright, because what PCRE2's own dot leaves out depends
        // on its newline setting. Case does not matter here, so no flag is written.
        out_ += flags.s ? std::string(kAnyChar) : std::string("[^\\n]");
        atom = Atom::single;
        continue;
      }
      if (c == '^' || c == '$') {
        ++pos_;
        // The anchors are spelled out because PCRE2's differ: its "$" also matches before a final
        // line feed, and its multi-line "^" does not match after a line feed that ends the text.
        atom_start = out_.size();
        if (c == '^')
          out_ += flags.m ? "(?:\\A|(?<=\\n))" : "\\A";
        else
          out_ += flags.m ? "(?:\\z|(?=\\n))" : "\\z";
        atom = Atom::assertion;
        continue;
      }
      if (c == '\\') {
        auto r = escape_outside_class(flags, atom_start);
        if (!r) return std::unexpected(r.error());
        atom = *r;
        continue;
      }
      auto ch = take_char();
      if (!ch) return std::unexpected(ch.error());
      literal(*ch, flags, atom_start);
      atom = Atom::single;
    }
  }

  void literal(char32_t c, const Flags& f, std::size_t& atom_start) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (f.i && !f.u && letter) {
      // Written as a class of both cases, "k" as [kK], with PCRE2's flag off.
      case_flag(false);
      atom_start = out_.size();
      out_ += *one_char_of(fold_ascii_of(c));
      return;
    }
    // With Unicode off, a character that is not an ASCII letter has no other case here and is
    // matched exactly.
    case_flag(f.i && f.u);
    atom_start = out_.size();
    out_ += hex_char(c);
  }

  std::expected<void, Failure> repetition(const Flags& flags, Atom atom, std::size_t atom_start) {
    const std::size_t at = pos_;
    std::string op;
    if (byte() == '{') {
      ++pos_;
      // Gives nothing when no digit stands there, which is an error for the lower bound and means
      // an open range for the upper one. In verbose mode, space around the number is skipped.
      auto number = [&]() -> std::optional<unsigned long> {
        skip_space(flags);
        std::size_t start = pos_;
        while (!eof() && byte() >= '0' && byte() <= '9') ++pos_;
        if (pos_ == start) return std::nullopt;
        if (pos_ - start > 9) return 1'000'000'000UL;
        const unsigned long n = std::stoul(std::string(re_.substr(start, pos_ - start)));
        skip_space(flags);
        return n;
      };
      const auto lo = number();
      if (!lo) return fail("invalid repetition", at);
      // "{3}" keeps both bounds equal, "{3,}" is open, and "{3,5}" replaces the upper bound.
      std::optional<unsigned long> hi = lo;
      bool open = false;
      if (!eof() && byte() == ',') {
        ++pos_;
        hi = number();
        open = !hi;
        skip_space(flags);
      }
      if (eof() || byte() != '}') return fail("invalid repetition", at);
      ++pos_;
      if (hi && *hi < *lo) return fail("invalid repetition range", at);
      // Written anew rather than copied, so the verbose form "{ 2 , 5 }" reaches PCRE2 as {2,5}
      // and "{3,3}" as {3}.
      op = open ? fmt::format("{{{},}}", *lo) : *hi == *lo ? fmt::format("{{{}}}", *lo) : fmt::format("{{{},{}}}", *lo, *hi);
    } else {
      op = std::string(1, byte());
      ++pos_;
    }
    if (atom == Atom::none) return fail("repetition operator missing expression", at);
    bool lazy = false;
    if (!eof() && byte() == '?') {
      lazy = true;
      ++pos_;
    }
    // Flag U swaps the meaning of the marker: under it "a+" is written lazy as a+? and "a+?" is
    // written greedy as a+.
    if (lazy != flags.U) op += '?';
    // A repetition of a repetition or of an assertion repeats it as a group, so that PCRE2
    // reads no possessive or lazy marker into it.
    if (atom == Atom::repeated || atom == Atom::assertion) {
      // The dialect reads "a++" as a repeated repetition, PCRE2 as a possessive one, so it becomes
      // (?:a+)+. The insertion goes after a case flag written for the element; inside the new
      // group that flag would end with it, while the tracked state would still count it as set.
      out_.insert(atom_start, "(?:");
      // Notes past the insertion point move by the three characters of "(?:". A note exactly at
      // that point stays, since it marks the start of the wrapped element.
      for (auto& o : origins_)
        if (o.first > atom_start) o.first += 3;
      out_ += ')';
    }
    mark(at);
    out_ += op;
    return {};
  }

  std::expected<Atom, Failure> group(Flags& outer, std::size_t& atom_start) {
    const std::size_t at = pos_;
    ++pos_;
    if (++depth_ > PATTERN_NEST_LIMIT) return fail("parentheses are too deeply nested", pos_);
    // The body works on a copy, so only the bare flag form below can change the flags of the
    // enclosing group.
    Flags inner = outer;
    if (next_is("*")) return fail("backtracking control verbs are not supported", at);
    if (next_is("?")) {
      const std::string_view rest = re_.substr(pos_ + 1);
      if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") || rest.starts_with("<!"))
        return fail("look-around is not supported", at);
      if (rest.starts_with("P=")) return fail("back-references are not supported");
      if (rest.starts_with("P<") || rest.starts_with("<")) {
        // Moves past "?P<" or "?<" to the first character of the name. Look-behind also begins
        // with "?<" and has been refused above.
        pos_ += rest.starts_with("P<") ? 3 : 2;
        if (auto r = group_name(); !r) return std::unexpected(r.error());
      } else if (!rest.empty() && std::string_view("imsUux-:").find(rest[0]) != std::string_view::npos) {
        ++pos_;
        // The plain "(?:" takes this path too: the colon comes at once and no flag changes.
        auto scoped = flag_changes(inner);
        if (!scoped) return std::unexpected(scoped.error());
        if (!*scoped) {
          // `(?flags)`: the change holds to the end of the enclosing group.
          --depth_;
          outer = inner;
          return Atom::none;
        }
      } else {
        return fail("unsupported group syntax", at);
      }
    }
    // A repetition after the group must cover the whole of it, so the element starts at the
    // opening text.
    atom_start = out_.size();
    const bool caseless_before = pcre_caseless_;
    out_ += "(?:";
    if (auto r = group_body(inner, true); !r) return std::unexpected(r.error());
    out_ += ')';
    pcre_caseless_ = caseless_before;  // PCRE2 ends a group's flag changes with the group
    --depth_;
    return Atom::group;
  }

  // Digits, dots and square brackets are allowed after the first character only. The comparison is
  // by ASCII byte, so a name with other characters is refused.
  std::expected<void, Failure> group_name() {
    const std::size_t start = pos_;
    while (!eof() && byte() != '>') {
      const char c = byte();
      const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (pos_ > start && ((c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']'));
      if (!ok) return fail("invalid capture group name", pos_);
      ++pos_;
    }
    if (eof()) return fail("unclosed capture group name", start);
    if (pos_ == start) return fail("empty capture group name", start);
    const std::string_view name = re_.substr(start, pos_ - start);
    if (!names_.emplace(name).second) return fail("duplicate capture group name", start);
    ++pos_;
    return {};
  }

  // Reads flags up to `:` (true: they open a group) or `)` (false: they apply from here).
  std::expected<bool, Failure> flag_changes(Flags& f) {
    bool negate = false, negation_used = false, any = false;
    // Holds the flags of both sides of the minus sign, so "(?i-i)" fails as a repetition.
    std::string seen;
    for (;;) {
      if (eof()) return fail("missing closing parenthesis", re_.size());
      const std::size_t at = pos_;
      const char c = byte();
      ++pos_;
      if (c == ':' || c == ')') {
        // Refuses "(?i-)" in either form. The next check refuses "(?)" but lets the colon of a
        // plain group through.
        if (negate && !negation_used) return fail("flag negation without a flag", at);
        if (c == ')' && !any) return fail("empty flag group", at);
        return c == ':';
      }
      if (c == '-') {
        if (negate) return fail("repeated flag negation", at);
        negate = true;
        continue;
      }
      bool* flag = c == 'i' ? &f.i : c == 'm' ? &f.m : c == 's' ? &f.s : c == 'U' ? &f.U
                 : c == 'u' ? &f.u : c == 'x' ? &f.x : nullptr;
      if (!flag) return fail("unrecognized flag", at);
      if (seen.find(c) != std::string::npos) return fail("repeated flag", at);
      seen += c;
      *flag = !negate;
      any = true;
      if (negate) negation_used = true;
    }
  }

  // `\` followed by hexadecimal digits: `\x7F`, `\x{...}`, `\u0041`, `\u{...}`, `\U0010FFFF`.
  std::expected<char32_t, Failure> hex_escape(std::size_t at, std::size_t fixed) {
    // The position is just after the letter. Without braces exactly the fixed number of digits
    // must follow: 2 for x, 4 for u and 8 for U.
    std::size_t start = pos_, end;
    if (!eof() && byte() == '{') {
      start = ++pos_;
      while (!eof() && byte() != '}') ++pos_;
      if (eof()) return fail("unclosed hexadecimal escape", at);
      end = pos_++;
      // Eight digits are the most that fit the 32 bits of the value, so the loop below cannot
      // overflow.
      if (end == start || end - start > 8) return fail("invalid hexadecimal escape", at);
    } else {
      if (re_.size() - pos_ < fixed) return fail("invalid hexadecimal escape", at);
      end = pos_ += fixed;
    }
    char32_t value = 0;
    for (std::size_t k = start; k < end; ++k) {
      const char h = re_[k];
      const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return fail("invalid hexadecimal escape", at);
      value = value * 16 + static_cast<char32_t>(d);
    }
    // Surrogates are refused along with values beyond Unicode, as neither is a character.
    if (value > kMaxCodePoint || (value >= 0xD800 && value <= 0xDFFF)) return fail("invalid code point", at);
    return value;
  }

  // `\p{..}`, `\pL`, `\P{..}`, `\p{^..}`; the name goes to PCRE2, which knows the Unicode names.
  std::expected<CharSet, Failure> property(bool negated, bool caseless, std::size_t at) {
    std::string name;
    if (!eof() && byte() == '{') {
      const std::size_t close = re_.find('}', pos_);
      if (close == std::string_view::npos) return fail("unclosed Unicode class", at);
      name = std::string(re_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else if (!eof() && is_ascii_alnum(static_cast<unsigned char>(byte()))) {
      name = std::string(1, byte());
      ++pos_;
    } else {
      return fail("invalid Unicode class", at);
    }
    // The caret flips what the letter said, so "\P{^Greek}" is the same as "\p{Greek}".
    if (name.starts_with("^")) {
      negated = !negated;
      name.erase(0, 1);
    }
    std::string pcre_name;
    // Only these characters pass, so a name cannot close the braces it is written into. Both "="
    // and ":" become the colon PCRE2 uses: "script=Greek" gives script:Greek.
    for (const char c : name) {
      if (c == '=' || c == ':') {
        pcre_name += ':';
      } else if (is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' ' || c == '&') {
        pcre_name += c;
      } else {
        return fail("invalid Unicode class", at);
      }
    }
    // General categories are named without a key in PCRE2.
    if (const std::size_t colon = pcre_name.find(':'); colon != std::string::npos) {
      const std::string key = loose_name(pcre_name.substr(0, colon));
      // "General_Category=Uppercase_Letter" loses its key here and becomes Lu in the next step.
      // Another key stays, and the shortening is then passed over.
      if (key == "gc" || key == "generalcategory") pcre_name.erase(0, colon + 1);
    }
    if (pcre_name.empty()) return fail("invalid Unicode class", at);
    if (pcre_name.find(':') == std::string::npos) pcre_name = short_category_name(pcre_name);
    // PCRE2 folds no property; folded, a cased-letter category takes the letters of either case.
    if (caseless && (pcre_name == "Lu" || pcre_name == "Ll" || pcre_name == "Lt")) pcre_name = "L&";
    CharSet c;
    c.properties.push_back(fmt::format("\\{}{{{}}}", negated ? 'P' : 'p', pcre_name));
    return c;
  }

  // An escape that stands for characters, inside a class or outside it: a literal or a set.
  struct CharEscape {
    std::optional<char32_t> literal;
    std::optional<CharSet> set;
  };

  // The position is at the byte after the backslash. Exactly one of the two members is set in a
  // result that holds an escape.
  std::expected<std::optional<CharEscape>, Failure> char_escape(const Flags& f, std::size_t at) {
    const char c = byte();
    ++pos_;
    auto lit = [](char32_t v) { return std::optional<CharEscape>(CharEscape{v, std::nullopt}); };
    auto set = [](CharSet s) { return std::optional<CharEscape>(CharEscape{std::nullopt, std::move(s)}); };
    switch (c) {
      case 'a': return lit(0x07);
      case 'f': return lit(0x0C);
      case 't': return lit(0x09);
      case 'n': return lit(0x0A);
      case 'r': return lit(0x0D);
      case 'v': return lit(0x0B);
      case 'x':
      case 'u':
      case 'U': {
        auto v = hex_escape(at, c == 'x' ? 2 : c == 'u' ? 4 : 8);
        if (!v) return std::unexpected(v.error());
        return lit(*v);
      }
      case 'd': return set(digit_chars(f.u));
      case 'D': return set(CharSet::negation(digit_chars(f.u)));
      case 's': return set(space_chars(f.u));
      case 'S': return set(CharSet::negation(space_chars(f.u)));
      case 'w': return set(word_chars(f.u));
      case 'W': return set(CharSet::negation(word_chars(f.u)));
      case 'p':
      case 'P': {
        auto p = property(c == 'P', f.i && f.u, at);
        if (!p) return std::unexpected(p.error());
        return set(std::move(*p));
      }
      default: break;
    }
    const auto u = static_cast<unsigned char>(c);
    // Any ASCII punctuation or space stands for itself when escaped.
    if (u < 0x80 && u >= 0x20 && u != 0x7F && !is_ascii_alnum(u) && c != '<' && c != '>') return lit(u);
    // The byte is given back and the result is empty, which both callers report as an unrecognized
    // escape. "\q" ends here, and so does "\b" inside a class.
    --pos_;
    return std::optional<CharEscape>{};
  }

  std::expected<Atom, Failure> escape_outside_class(const Flags& f, std::size_t& atom_start) {
    const std::size_t at = pos_;
    ++pos_;
    if (eof()) return fail("trailing backslash", at);
    const char c = byte();
    // A backslash with a digit is refused outright, where PCRE2 could read it as a back-reference
    // or an octal code.
    if (c >= '0' && c <= '9') return fail("back-references are not supported");
    if (c == 'k') return fail("back-references are not supported");
    if (c == 'b' || c == 'B' || c == 'A' || c == 'z') {
      ++pos_;
      atom_start = out_.size();
      if (c == 'A') {
        out_ += "\\A";
      } else if (c == 'z') {
        out_ += "\\z";
      } else {
        CharSet w = word_chars(f.u);
        const std::string word = *one_char_of(w);
        // Boundaries are built from the same word set as "\w", so the two agree under either
        // setting of the Unicode flag. "\b" asks for a word character on exactly one side, "\B" on
        // both or neither; the edge of the text counts as a side without one.
        out_ += c == 'b' ? "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))"
                         : "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";
      }
      return Atom::assertion;
    }
    auto e = char_escape(f, at);
    if (!e) return std::unexpected(e.error());
    if (!*e) return fail("unrecognized escape sequence", at);
    if ((*e)->literal) {
      literal(*(*e)->literal, f, atom_start);
    } else {
      // The flag is written before the start is noted, so that a repetition wrapping this element
      // leaves the flag outside.
      case_flag(f.i && f.u);
      atom_start = out_.size();
      if (auto w = write_set(std::move(*(*e)->set), f, at); !w) return std::unexpected(w.error());
    }
    return Atom::single;
  }

  // `[...]`, with `pos_` at the `[`: members, nested classes, ranges and the set operations,
  // which bind less tightly than the union of what stands side by side and apply left to right.
  std::expected<CharSet, Failure> bracket_class(const Flags& f) {
    ++pos_;
    if (++depth_ > PATTERN_NEST_LIMIT) return fail("character classes are too deeply nested", pos_);
    bool negated = false;
    if (!eof() && byte() == '^') {
      negated = true;
      ++pos_;
    }
    // The second set collects the union since the last operator, the first holds what earlier
    // operators produced, and pending is the operator still waiting for its right side.
    CharSet result, current;
    std::optional<CharSet::Kind> pending;
    // A "]" in first place, also after the caret, is an ordinary member, so "[]a]" holds two
    // characters.
    bool first = true;
    for (;;) {
      skip_space(f);
      if (eof()) return fail("missing terminating ] for character class", re_.size());
      const std::size_t at = pos_;
      if (byte() == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      std::optional<CharSet::Kind> op;
      if (next_is("&&")) op = CharSet::Kind::intersect;
      if (next_is("--")) op = CharSet::Kind::minus;
      if (next_is("~~")) op = CharSet::Kind::symmetric;
      if (op) {
        pos_ += 2;
        // In "[a-z&&[^aeiou]--x]" the first operator stores a-z, the second turns it into the
        // consonants, and the closing bracket then takes x away.
        result = pending ? CharSet::operation(*pending, std::move(result), std::move(current)) : std::move(current);
        // Chained operators deepen the tree without opening a bracket, so the bracket count does
        // not see them. This check also bounds the recursion that later writes the set.
        if (result.height > PATTERN_NEST_LIMIT) return fail("character classes are too deeply nested", at);
        current = CharSet{};
        pending = op;
        continue;
      }
      if (byte() == '[') {
        if (auto ascii = ascii_class(); ascii) {
          current.add(std::move(*ascii));
          continue;
        }
        auto nested = bracket_class(f);
        if (!nested) return nested;
        current.add(std::move(*nested));
        continue;
      }
      auto lo = class_char(f);
      if (!lo) return std::unexpected(lo.error());
      if (lo->set) {
        current.add(std::move(*lo->set));
        // No range can start at a set: in "[\d-z]" the hyphen is read next, as a member of its
        // own.
        continue;
      }
      // `-` makes a range unless it ends the class or starts an operator.
      skip_space(f);
      if (!eof() && byte() == '-' && !next_is("--") && pos_ + 1 < re_.size() && re_[pos_ + 1] != ']') {
        ++pos_;
        skip_space(f);
        if (eof()) return fail("missing terminating ] for character class", re_.size());
        // The upper end must be a single character, so neither a nested class here nor an escape
        // such as "\d" below can end a range.
        if (byte() == '[') return fail("invalid range in character class", at);
        auto hi = class_char(f);
        if (!hi) return std::unexpected(hi.error());
        if (hi->set) return fail("invalid range in character class", at);
        if (*hi->literal < *lo->literal) return fail("range out of order in character class", at);
        current.add(CharSet::of(*lo->literal, *hi->literal));
        continue;
      }
      current.add(CharSet::of(*lo->literal, *lo->literal));
    }
    // The last operator gets its right side here. Without an operator the collected union is the
    // whole class.
    result = pending ? CharSet::operation(*pending, std::move(result), std::move(current)) : std::move(current);
    if (result.height > PATTERN_NEST_LIMIT) return fail("character classes are too deeply nested", pos_);
    --depth_;
    // The caret applies to the finished result, not to the first operand: "[^a&&b]" is everything
    // outside the intersection.
    return negated ? CharSet::negation(std::move(result)) : std::move(result);
  }

  // `[:name:]` or `[:^name:]` at `pos_`; nothing is consumed when it is not one.
  std::optional<CharSet> ascii_class() {
    if (!next_is("[:")) return std::nullopt;
    // Class names are short: a `[:` far from any `:]` is a nested class, found without a search
    // to the end of the expression.
    const std::size_t close = re_.substr(0, std::min(re_.size(), pos_ + 16)).find(":]", pos_ + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = re_.substr(pos_ + 2, close - pos_ - 2);
    const bool negated = name.starts_with("^");
    if (negated) name.remove_prefix(1);
    for (const AsciiClass& a : ascii_classes()) {
      if (a.name != name) continue;
      pos_ = close + 2;
      CharSet set;
      set.ranges = a.ranges;
      return negated ? CharSet::negation(std::move(set)) : set;
    }
    // An unknown name leaves the position unmoved, so "[:foo:]" is then read as a nested class of
    // the colon and the letters f and o.
    return std::nullopt;
  }

  // One member of a class: a character or an escape.
  std::expected<CharEscape, Failure> class_char(const Flags& f) {
    // Must not be called at the end of the expression. The offset is that of the backslash, so
    // errors point at the whole escape.
    const std::size_t at = pos_;
    if (byte() == '\\') {
      ++pos_;
      if (eof()) return fail("trailing backslash", at);
      auto e = char_escape(f, at);
      if (!e) return std::unexpected(e.error());
      if (!*e) return fail("unrecognized escape sequence", at);
      return std::move(**e);
    }
    // Characters special outside a class, such as a dot or a parenthesis, are plain members here.
    auto c = take_char();
    if (!c) return std::unexpected(c.error());
    return CharEscape{*c, std::nullopt};
  }
};

}  // namespace

std::size_t TranslatedPattern::origin_of(std::size_t pcre2_offset, std::size_t expression_size) const {
  // An offset at the end of the PCRE2 text, or past it, maps to the end of the expression.
  if (pcre2_offset >= pcre2.size()) return expression_size;
  // Finds the last note at or before the offset. "a.b" becomes a[^\n]b with notes at 0, 1 and 6,
  // so offset 3 falls under the note at 1 and leads back to the dot.
  auto it = std::upper_bound(origins.begin(), origins.end(), pcre2_offset,
                             [](std::size_t off, const auto& o) { return off < o.first; });
  return it == origins.begin() ? 0 : std::prev(it)->second;
}

// Success means the syntax could be rewritten, not that PCRE2 will compile it: property names and
// large repetition counts are left for PCRE2 to judge.
std::expected<TranslatedPattern, std::string> translate_pattern(std::string_view expression) {
  return Translator(expression).run();
}

}  // namespace rodad::secrets
