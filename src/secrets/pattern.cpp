#include "secrets/pattern.h"

#include "common/process.h"

#include <algorithm>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>

namespace rodad::secrets {

extern "C" {
struct rodad_regex;
struct rodad_regex_span {
  std::size_t begin;
  std::size_t end;
};
int rodad_regex_compile(const unsigned char* pattern, std::size_t len, rodad_regex** out, char** error);
void rodad_regex_free(rodad_regex* r);
void rodad_regex_error_free(char* e);
std::size_t rodad_regex_program_bytes(const rodad_regex* r);
int rodad_regex_find_all(const rodad_regex* r, const unsigned char* text, std::size_t len, std::uint64_t* budget,
                         rodad_regex_span** spans, std::size_t* count);
void rodad_regex_spans_free(rodad_regex_span* spans, std::size_t count);
}

namespace {

// A step of the simulation costs a few nanoseconds (the DFA reads four bytes for one), and any
// step that costs more is charged its processor time at 5 ns a step, so this bounds the matching
// of one scan at about 0.4 s of processor time per megabyte of text for a catalogue of up to 32
// patterns; a short message may still take a few milliseconds. Each pattern adds the share of its
// DFA's reading of the text (a step for four bytes), for every pattern of the catalogue: a
// catalogue the write check admits (at most `CATALOG_MAX_PATTERNS`) reads any text within its
// budget, which at that size bounds a scan at about 1.7 s of processor time per megabyte. An
// honest catalogue takes a fraction of it, as its patterns are simulated only near their matches.
constexpr std::uint64_t kBaseSteps = 8'000'000;
constexpr std::uint64_t kStepsPerByte = 64;
constexpr std::uint64_t kPatternsPerStepPerByte = 4;

// What the cache keeps at most: two catalogues of the largest size a write accepts, and never more
// than a handful of the largest programs the compiler accepts.
constexpr std::size_t kCacheEntries = 2 * CATALOG_MAX_PATTERNS;
constexpr std::size_t kCacheProgramBytes = 2 * CATALOG_MAX_PROGRAM_BYTES;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::uint64_t scan_work_budget(std::size_t text_bytes, std::size_t patterns) {
  return kBaseSteps + (kStepsPerByte * kPatternsPerStepPerByte + patterns) * text_bytes / kPatternsPerStepPerByte;
}

struct Pattern::Compiled {
  rodad_regex* program = nullptr;
  ~Compiled() { rodad_regex_free(program); }
};

std::expected<Pattern, std::string> Pattern::compile(std::string_view regex) {
  rodad_regex* program = nullptr;
  char* error = nullptr;
  if (rodad_regex_compile(bytes_of(regex), regex.size(), &program, &error) != 0) {
    std::string text = error ? error : "expression does not compile";
    rodad_regex_error_free(error);
    return std::unexpected(std::move(text));
  }
  auto c = std::make_shared<Compiled>();
  c->program = program;
  return Pattern(std::move(c));
}

std::expected<Pattern, std::string> Pattern::compile_cached(std::string_view regex) {
  struct Entry {
    std::string regex;
    std::expected<Pattern, std::string> compiled;
    std::size_t bytes;
  };
  // Taken inside a ForkExclusion: a child forked while another thread is in the cache scans with it.
  static std::mutex mu;
  static std::list<Entry> recent;  // most recently used first
  static std::map<std::string, std::list<Entry>::iterator, std::less<>> by_regex;
  static std::size_t held_bytes = 0;
  {
    ForkExcludedLock lock(mu);
    if (auto it = by_regex.find(regex); it != by_regex.end()) {
      recent.splice(recent.begin(), recent, it->second);
      return it->second->compiled;
    }
  }
  // Compiled without the lock: scans of other catalogues do not wait on a large expression.
  auto compiled = compile(regex);
  const std::size_t bytes = regex.size() + (compiled ? compiled->program_bytes() : compiled.error().size());
  ForkExcludedLock lock(mu);
  if (by_regex.contains(regex)) return compiled;
  recent.push_front(Entry{std::string(regex), compiled, bytes});
  by_regex.emplace(recent.front().regex, recent.begin());
  held_bytes += bytes;
  while (recent.size() > 1 && (recent.size() > kCacheEntries || held_bytes > kCacheProgramBytes)) {
    held_bytes -= recent.back().bytes;
    by_regex.erase(recent.back().regex);
    recent.pop_back();
  }
  return compiled;
}

std::size_t Pattern::program_bytes() const { return rodad_regex_program_bytes(compiled_->program); }

std::expected<std::vector<Pattern::Match>, Pattern::FindError> Pattern::find_all(std::string_view text,
                                                                              std::uint64_t& budget) const {
  rodad_regex_span* spans = nullptr;
  std::size_t count = 0;
  const int rc = rodad_regex_find_all(compiled_->program, bytes_of(text), text.size(), &budget, &spans, &count);
  if (rc == -1) return std::unexpected(FindError::budget_exhausted);
  if (rc != 0) return std::unexpected(FindError::fault);
  std::vector<Match> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back({spans[i].begin, spans[i].end});
  rodad_regex_spans_free(spans, count);
  return out;
}

}  // namespace rodad::secrets
