// Reading the ML-DSA-65 and ML-KEM-768 vector suites: every file of a suite folder is parsed and
// sorted into the format it declares in its own content (a Wycheproof schema name, or an ACVP
// mode), so a new file of a known format is picked up without naming it here, and a file of an
// unknown format fails the run instead of being skipped.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "support/vectors.h"

namespace pqc_test {

using Bytes = std::vector<std::uint8_t>;
using rodad::json::Value;

inline Bytes hex(std::string_view s) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  if (s.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return out;
}

inline std::string str(const Value& v, std::string_view key) {
  const Value* f = v.find(key);
  return f != nullptr ? f->as_string() : std::string();
}

inline Bytes bytes(const Value& v, std::string_view key) { return hex(str(v, key)); }

inline bool has(const Value& v, std::string_view key) { return v.find(key) != nullptr; }

struct VectorFile {
  std::string name;
  Value doc;
  // "wycheproof:<schema>" or "acvp:<mode>".
  std::string format() const {
    if (has(doc, "schema")) return "wycheproof:" + str(doc, "schema");
    if (has(doc, "mode")) return "acvp:" + str(doc, "mode");
    return "unknown";
  }
  // The number of cases the file says it holds.
  std::int64_t declared_cases() const {
    const Value* n = doc.find(has(doc, "numberOfTests") ? "numberOfTests" : "numberOfCases");
    return n != nullptr ? n->as_int64().value_or(-1) : -1;
  }
};

// Every file of the suite, parsed once per process.
inline const std::vector<VectorFile>& suite(const std::string& name) {
  static std::map<std::string, std::vector<VectorFile>> cache;
  auto [it, fresh] = cache.try_emplace(name);
  if (fresh) {
    for (const auto& path : test_support::suite_files(name)) {
      auto doc = rodad::json::parse(test_support::read_file(path));
      if (!doc) throw std::runtime_error(path.string() + ": " + doc.error().to_string());
      it->second.push_back({path.filename().string(), std::move(*doc)});
    }
  }
  return it->second;
}

// The files of a suite in one format.
inline std::vector<const VectorFile*> files_of(const std::string& suite_name, const std::string& format) {
  std::vector<const VectorFile*> out;
  for (const VectorFile& f : suite(suite_name))
    if (f.format() == format) out.push_back(&f);
  return out;
}

// Calls fn(group, case) for every case of a file: the tests of each Wycheproof group, or the
// cases of an ACVP file (which is its own single group). Returns the number of cases.
template <class Fn>
std::int64_t for_each_case(const VectorFile& f, Fn&& fn) {
  std::vector<std::pair<const Value*, const Value*>> lists;  // a group and its cases
  if (const Value* groups = f.doc.find("testGroups")) {
    for (const Value& g : groups->items()) lists.emplace_back(&g, g.find("tests"));
  } else {
    lists.emplace_back(&f.doc, f.doc.find("cases"));
  }
  std::int64_t n = 0;
  for (const auto& [group, cases] : lists) {
    if (cases == nullptr) continue;
    for (const Value& c : cases->items()) {
      SCOPED_TRACE(f.name + " tcId " + std::string(c.find("tcId")->number_text()) + " " + str(c, "comment"));
      fn(*group, c);
      ++n;
    }
  }
  return n;
}

// Runs `run` over every file of `format` in the suite, checks that each file's every case was
// visited and that the format has at least one file.
template <class Run>
void run_format(const std::string& suite_name, const std::string& format, Run&& run) {
  const auto files = files_of(suite_name, format);
  ASSERT_FALSE(files.empty()) << "no " << format << " file in " << suite_name;
  for (const VectorFile* f : files) {
    const std::int64_t visited = run(*f);
    EXPECT_EQ(visited, f->declared_cases()) << f->name;
    EXPECT_GT(visited, 0) << f->name;
  }
}

// Every file of the suite must be of one of the handled formats.
inline void expect_all_formats_known(const std::string& suite_name, const std::vector<std::string>& known) {
  ASSERT_FALSE(suite(suite_name).empty()) << "vector suite " << suite_name << " is missing";
  for (const VectorFile& f : suite(suite_name))
    EXPECT_NE(std::find(known.begin(), known.end(), f.format()), known.end())
        << f.name << " has the unhandled format " << f.format();
}

// A Wycheproof test's required outcome: true for "valid", false for "invalid", nullopt for
// "acceptable" (either behaviour allowed).
inline std::optional<bool> must_pass(const Value& t) {
  const std::string r = str(t, "result");
  if (r == "acceptable") return std::nullopt;
  return r == "valid";
}

}  // namespace pqc_test
