#include "secrets/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace rodad::secrets {

namespace {

// Steps a search may take: enough for any honest expression over the text it is given, few
// enough that a catastrophic one over hostile text stops within a fraction of a second per
// megabyte.
constexpr std::uint32_t kBaseMatchLimit = 10'000'000;
constexpr std::uint32_t kMatchStepsPerByte = 100;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

constexpr std::uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string at_offset(std::string_view message, std::size_t offset) {
  return fmt::format("{} at offset {}", message, offset);
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// What follows "(?" in a group the dialect knows: a plain group, a named group, or flags (alone
// or opening a group). Anything else is the matcher's own syntax, which the catalogue may not use.
std::optional<std::string> refused_group(std::string_view re, std::size_t open) {
  const std::string_view rest = re.substr(open + 2);
  if (rest.starts_with(":") || rest.starts_with("P<")) return std::nullopt;
  if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") || rest.starts_with("<!"))
    return at_offset("look-around is not supported", open);
  if (rest.size() >= 2 && rest[0] == '<' && is_name_start(rest[1])) return std::nullopt;
  std::size_t k = 0;
  while (k < rest.size() && std::string_view("imsxU-").find(rest[k]) != std::string_view::npos) ++k;
  if (k > 0 && k < rest.size() && (rest[k] == ':' || rest[k] == ')')) return std::nullopt;
  return at_offset("unsupported group syntax", open);
}

// The first construct outside the finite-automaton dialect, as an error text. Escapes, `\Q...\E`
// runs and character classes are stepped over so that a parenthesis in them is never taken for a
// group.
std::optional<std::string> refused_construct(std::string_view re) {
  bool in_class = false;
  for (std::size_t i = 0; i < re.size(); ++i) {
    const char c = re[i];
    if (c == '\\') {
      if (i + 1 < re.size() && re[i + 1] == 'Q') {
        const std::size_t end = re.find("\\E", i + 2);
        if (end == std::string_view::npos) return std::nullopt;
        i = end + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < re.size() && re[i + 1] == ':') {
        const std::size_t end = re.find(":]", i + 2);
        if (end != std::string_view::npos) i = end + 1;
      } else if (c == ']') {
        in_class = false;
      }
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A `]` first in a class is a member, not its end.
      std::size_t j = i + 1;
      if (j < re.size() && re[j] == '^') ++j;
      if (j < re.size() && re[j] == ']') i = j;
      continue;
    }
    if (c == '(' && i + 1 < re.size()) {
      if (re[i + 1] == '*') return at_offset("backtracking control verbs are not supported", i);
      if (re[i + 1] == '?')
        if (auto refused = refused_group(re, i)) return refused;
    }
  }
  return std::nullopt;
}

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct CompileContextFree {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct JitStackFree {
  void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

// The byte after the UTF-8 character that starts at `at`.
std::size_t next_char(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size() + 1;
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(text.size(), at + width);
}

}  // namespace

struct Pattern::Compiled {
  std::unique_ptr<pcre2_code, CodeFree> code;
};

std::expected<Pattern, std::string> Pattern::compile(std::string_view regex) {
  if (auto refused = refused_construct(regex)) return std::unexpected(std::move(*refused));
  std::unique_ptr<pcre2_compile_context, CompileContextFree> context(pcre2_compile_context_create(nullptr));
  if (!context) return std::unexpected(std::string("out of memory"));
  pcre2_set_parens_nest_limit(context.get(), PATTERN_NEST_LIMIT);
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(),
                                                           kCompileOptions, &error, &offset, context.get()));
  if (!code) return std::unexpected(at_offset(pcre2_message(error), offset));
  std::uint32_t backrefs = 0;
  pcre2_pattern_info(code.get(), PCRE2_INFO_BACKREFMAX, &backrefs);
  if (backrefs > 0) return std::unexpected(std::string("back-references are not supported"));
  std::size_t size = 0;
  pcre2_pattern_info(code.get(), PCRE2_INFO_SIZE, &size);
  if (size > PATTERN_MAX_PROGRAM_BYTES)
    return std::unexpected(fmt::format("compiled program exceeds {} bytes", PATTERN_MAX_PROGRAM_BYTES));
  // Without the JIT (not built for this processor, or out of memory) the interpreter runs under
  // the same limits, only slower.
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return Pattern(std::make_shared<const Compiled>(Compiled{std::move(code)}));
}

std::expected<std::vector<Pattern::Match>, std::string> Pattern::find_all(std::string_view text) const {
  pcre2_code* code = compiled_->code.get();
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
  std::unique_ptr<pcre2_jit_stack, JitStackFree> stack(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
  if (!data || !context || !stack) return std::unexpected(std::string("out of memory"));
  pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
  pcre2_set_depth_limit(context.get(), kDepthLimit);
  pcre2_set_heap_limit(context.get(), kHeapLimitKiB);

  std::vector<Match> out;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::uint32_t check = 0;  // the text is checked for UTF-8 once, on the first search
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t remaining = text.size() - pos;
    const std::uint64_t limit = kBaseMatchLimit + std::uint64_t{kMatchStepsPerByte} * remaining;
    pcre2_set_match_limit(context.get(), static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX)));
    const int rc = pcre2_match(code, subject, text.size(), pos, check, data.get(), context.get());
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return std::unexpected(pcre2_message(rc));
    check = PCRE2_NO_UTF_CHECK;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const std::size_t begin = ov[0], end = ov[1];
    // `\K` can report a match that ends before it starts; such a match is no secret either.
    if (end <= begin) {
      pos = next_char(text, std::max(begin, pos));
      continue;
    }
    out.push_back({begin, end});
    pos = end;
  }
  return out;
}

}  // namespace rodad::secrets
