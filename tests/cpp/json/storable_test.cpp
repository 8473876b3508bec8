// Numbers numeric cannot hold: the quick pass over a text never misses one that the parse finds,
// and the path names where it sits.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "json/storable.h"

namespace {

using namespace rodad::json;

struct Case {
  std::string text;
  bool may_hold;                    // what the quick pass answers
  std::optional<std::string> path;  // the first unstorable number, positions shown
};

TEST(Storable, QuickPassNeverMissesWhatTheParseFinds) {
  const std::string long_fraction = "0." + std::string(16383, '0') + "1";
  const std::string long_whole = std::string(131073, '9');
  const std::vector<Case> cases = {
      {R"({"n":1e999999})", true, "n"},
      {R"({"a":[1,{"b":-1e-999999}]})", true, "a[1].b"},
      {R"([1e131072])", true, "[0]"},
      {R"([1e131071, 0.5e131072, 1e-16383, -0e999999])", true, std::nullopt},
      {R"([1e00000000000000000005, 1E+9999, 1e-9999])", false, std::nullopt},
      {"[" + long_fraction + "]", true, "[0]"},
      {"[" + long_whole + "]", true, "[0]"},
      {"[" + std::string(6000, '1') + "]", false, std::nullopt},
      // Digits inside strings and keys are no numbers, escaped quotes included.
      {R"({"1e999999":"1e999999","s":"x\"1e999999\\","t":"\\"})", false, std::nullopt},
      {R"({"s":"x\\","n":1e999999})", true, "n"},
      {R"({"s":"\"","n":1e999999})", true, "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(may_hold_unstorable_number(c.text), c.may_hold);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value());
    const auto path = unstorable_number_path(*v, "", ArrayPositions::shown);
    EXPECT_EQ(path, c.path);
    if (path) {
      EXPECT_TRUE(may_hold_unstorable_number(c.text));
    }
  }
}

TEST(Storable, PathsLeaveArrayPositionsOutWhenAsked) {
  auto v = parse(R"({"a":[1,{"b":[2,1e999999]}]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(unstorable_number_path(*v, "", ArrayPositions::left_out), "a.b");
  EXPECT_EQ(unstorable_number_path(*v, "t components[0].data", ArrayPositions::shown), "t components[0].data.a[1].b[1]");
  EXPECT_EQ(unstorable_number_detail("a.b"), "a.b holds a number of more than 131072 integer or 16383 fraction digits");
}

}  // namespace
