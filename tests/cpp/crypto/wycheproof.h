// Walks the Wycheproof files of one vector suite: every file of the folder, every group, every
// case, with the case's hex fields decoded. A suite that has no files or no cases fails the
// test rather than passing empty.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/json.h"
#include "support/vectors.h"
#include "test_util.h"

namespace rodad::crypto::test {

struct Case {
  std::string file;
  std::string schema;
  const json::Value& group;
  const json::Value& test;

  std::string text(std::string_view key) const {
    const json::Value* v = test.find(key);
    return v ? v->as_string() : std::string();
  }
  Bytes bytes(std::string_view key) const { return hex(text(key)); }
  std::int64_t integer(std::string_view key) const {
    const json::Value* v = test.find(key);
    return v ? v->as_int64().value_or(-1) : -1;
  }
  std::string result() const { return text("result"); }
  bool valid() const { return result() == "valid"; }
  bool invalid() const { return result() == "invalid"; }
  // For failure messages.
  std::string where() const {
    const json::Value* id = test.find("tcId");
    return file + " tcId " + (id ? std::string(id->number_text()) : "?") + " (" +
           text("comment") + ")";
  }
};

// Runs `check` on every case of every file of `suite`; returns how many cases ran.
inline std::size_t for_each_case(const std::string& suite,
                                 const std::function<void(const Case&)>& check) {
  const auto files = test_support::suite_files(suite);
  EXPECT_FALSE(files.empty()) << "no vector files in suite " << suite << " under "
                              << test_support::vectors_dir();
  std::size_t count = 0;
  for (const auto& path : files) {
    const std::string text = test_support::read_file(path);
    auto doc = json::parse(text);
    if (!doc) {
      ADD_FAILURE() << path << ": " << doc.error().to_string();
      continue;
    }
    const json::Value* schema = doc->find("schema");
    const json::Value* groups = doc->find("testGroups");
    if (!groups || !groups->is_array()) {
      ADD_FAILURE() << path << ": no testGroups";
      continue;
    }
    std::size_t in_file = 0;
    for (const json::Value& group : groups->items()) {
      const json::Value* tests = group.find("tests");
      if (!tests) continue;
      for (const json::Value& t : tests->items()) {
        check(Case{path.filename().string(), schema ? schema->as_string() : "", group, t});
        ++in_file;
      }
    }
    if (const json::Value* n = doc->find("numberOfTests")) {
      EXPECT_EQ(static_cast<std::int64_t>(in_file), n->as_int64().value_or(-1)) << path;
    }
    count += in_file;
  }
  EXPECT_GT(count, 0u) << suite;
  return count;
}

}  // namespace rodad::crypto::test
