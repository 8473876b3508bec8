// Where the public test vectors live: $VECTORS_DIR when set, else ../shared/vectors relative to
// the repository root (ctest runs every test from the root). Vector tests read every file of a
// suite's folder, so the same test runs on any half of the suites.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

inline std::filesystem::path vectors_dir() {
  if (const char* v = std::getenv("VECTORS_DIR"); v && *v) return v;
  return std::filesystem::path("..") / "shared" / "vectors";
}

// Every regular file of a suite folder whose name ends in `suffix`, sorted by name.
inline std::vector<std::filesystem::path> suite_files(const std::string& suite,
                                                      const std::string& suffix = ".json") {
  std::vector<std::filesystem::path> out;
  const auto dir = vectors_dir() / suite;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (e.is_regular_file() && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support
