// regex_bench: the catalogue matcher beside the dialect's own `find_iter`, on the same patterns
// and text in one process, for bench/secret_detection.py. Reads the text from a file and one
// expression per line from another; prints one JSON object:
//   {"patterns": 20, "bytes": 1048576, "ours_ms": 40.1, "crate_ms": 33.0, "matches": 18,
//    "crate_matches": 18, "steps": 123456}
// Each figure is the median of `runs` passes over the whole catalogue; `steps` is what one pass
// took of the scan's work budget.
//
// Usage: regex_bench TEXT_FILE PATTERNS_FILE [runs, default 5]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "secrets/pattern.h"

extern "C" {
struct rodad_regex_reference;
rodad_regex_reference* rodad_regex_reference_new(const unsigned char* pattern, std::size_t len);
std::ptrdiff_t rodad_regex_reference_count(const rodad_regex_reference* re, const unsigned char* text,
                                           std::size_t len);
void rodad_regex_reference_free(rodad_regex_reference* re);
}

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

template <class F>
double median_ms(int runs, F&& pass) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t = std::chrono::steady_clock::now();
    pass();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: regex_bench TEXT_FILE PATTERNS_FILE [runs]\n");
    return 2;
  }
  const std::string text = read_file(argv[1]);
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<rodad_regex_reference*> references;
  std::vector<rodad::secrets::Pattern> patterns;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto p = rodad::secrets::Pattern::compile(line);
      if (!p) {
        std::fprintf(stderr, "%s: %s\n", line.c_str(), p.error().c_str());
        return 1;
      }
      references.push_back(rodad_regex_reference_new(bytes_of(line), line.size()));
      if (!references.back()) {
        std::fprintf(stderr, "%s: the dialect's Regex does not compile it\n", line.c_str());
        return 1;
      }
      patterns.push_back(std::move(*p));
    }
  }
  const std::uint64_t budget = rodad::secrets::scan_work_budget(text.size(), patterns.size());
  std::size_t matches = 0;
  std::uint64_t steps = 0;
  const double ours = median_ms(runs, [&] {
    std::uint64_t left = budget;
    matches = 0;
    for (const auto& p : patterns) {
      auto found = p.find_all(text, left);
      if (!found) {
        std::fprintf(stderr, "the scan's work budget ran out\n");
        std::exit(1);
      }
      matches += found->size();
    }
    steps = budget - left;
  });
  std::ptrdiff_t crate_matches = 0;
  const double crate = median_ms(runs, [&] {
    crate_matches = 0;
    for (const auto* r : references) crate_matches += rodad_regex_reference_count(r, bytes_of(text), text.size());
  });
  for (auto* r : references) rodad_regex_reference_free(r);
  std::printf("{\"patterns\": %zu, \"bytes\": %zu, \"ours_ms\": %.1f, \"crate_ms\": %.1f, \"matches\": %zu, "
              "\"crate_matches\": %td, \"steps\": %llu, \"budget\": %llu}\n",
              patterns.size(), text.size(), ours, crate, matches, crate_matches,
              static_cast<unsigned long long>(steps), static_cast<unsigned long long>(budget));
  return 0;
}
