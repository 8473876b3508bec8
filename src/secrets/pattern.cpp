#include "secrets/pattern.h"

#include "secrets/pattern_syntax.h"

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
constexpr std::size_t kJitStackBase = 8 * 1024 * 1024;
// A repetition of a group keeps a backtracking frame per iteration, so an honest expression can
// need stack in proportion to the text it repeats over (about 16 bytes per character for
// `(a|b)*`). The stack is reserved at this size and touched only as far as a search goes; the cap
// keeps the reservation for a huge text at a gigabyte.
constexpr std::size_t kJitStackPerByte = 64;
constexpr std::size_t kJitStackMax = std::size_t{1} << 30;

constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | PCRE2_NO_AUTO_CAPTURE;
constexpr std::uint32_t kTranslatedNestLimit = 8 * PATTERN_NEST_LIMIT;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string at_offset(std::string_view message, std::size_t offset) {
  return fmt::format("{} at offset {}", message, offset);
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
  auto translated = translate_pattern(regex);
  if (!translated) return std::unexpected(std::move(translated.error()));
  const std::string& source = translated->pcre2;
  std::unique_ptr<pcre2_compile_context, CompileContextFree> context(pcre2_compile_context_create(nullptr));
  if (!context) return std::unexpected(std::string("out of memory"));
  // The expression's own nesting is limited when it is read; what PCRE2 sees also holds the
  // groups that stand for word boundaries and class operations.
  pcre2_set_parens_nest_limit(context.get(), kTranslatedNestLimit);
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                                           kCompileOptions, &error, &offset, context.get()));
  if (!code) return std::unexpected(at_offset(pcre2_message(error), translated->origin_of(offset, regex.size())));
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
  std::unique_ptr<pcre2_jit_stack, JitStackFree> stack(pcre2_jit_stack_create(
      kJitStackStart, std::min(kJitStackMax, kJitStackBase + kJitStackPerByte * text.size()), nullptr));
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
