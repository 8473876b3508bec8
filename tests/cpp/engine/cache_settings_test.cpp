/*
 * Checks how cache settings are resolved from two stages, environment variables first and call
 * arguments over them, and how later changes to the shared settings are published. A mode picks a
 * whole set of defaults, which a byte budget or a TTL then adjusts where that mode heeds them. The
 * stages differ on bad input: an unusable environment value is dropped, while an unusable argument
 * fails the call.
 */
#include <gtest/gtest.h>

#include "engine/services/cache_settings.h"
#include "env_fixture.h"

namespace rodad::engine::services {
namespace {

using std::chrono::seconds;
using testing::fake_env;

// The settings that vary with the mode; the test loop checks the remaining ones against the same
// values in every case.
struct Expected {
  uint64_t budget;
  seconds sweep;
  double utilization;
  double half_life_days;
};
// Differs from cache mode only in having no storage limit.
constexpr Expected kNoMode{UNBOUNDED_BUDGET, seconds(60), 0.92, 30.0};
constexpr Expected kServer{UNBOUNDED_BUDGET, seconds(300), 0.92, 90.0};
constexpr Expected cache(uint64_t budget) { return {budget, seconds(60), 0.92, 30.0}; }
// The sweep is a parameter because a TTL sets it in this mode, held between 1 and 30 seconds: 5
// stays 5, 0 becomes 1 and 3600 becomes 30.
constexpr Expected proxy(uint64_t budget, int sweep) { return {budget, seconds(sweep), 0.5, 0.5}; }

TEST(CacheSettings, ResolvesEnvironmentThenArguments) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    CacheArguments args;
    Expected want;
  };
  // Some rows look alike but resolve differently. A TTL alone picks server mode from the
  // environment but nothing as an argument. Unparsable environment bytes still select cache mode,
  // with its default of 10 GiB. An argument mode starts afresh from that mode's defaults, so proxy
  // over an environment of proxy with 1GiB returns to 104857600 bytes; without an argument mode,
  // the argument's TTL or bytes adjust what the environment chose. The TTL 4294967296 is 2^32:
  // wrapped to 32 bits it would be 0 and give a 1-second sweep, not the 30 expected.
  const Case cases[] = {
      {"nothing", {}, {}, kNoMode},
      {"mode in capitals", {}, {"PROXY", {}, {}}, proxy(104857600, 30)},
      {"mode trimmed", {}, {" Cache ", {}, {}}, cache(10737418240ULL)},
      {"server", {}, {"server", {}, {}}, kServer},
      {"proxy ttl 5", {}, {"proxy", {}, 5}, proxy(104857600, 5)},
      {"proxy ttl 0", {}, {"proxy", {}, 0}, proxy(104857600, 1)},
      {"proxy ttl 3600", {}, {"proxy", {}, 3600}, proxy(104857600, 30)},
      {"server ignores bytes", {}, {"server", "1 GiB", {}}, kServer},
      {"bytes alone pick cache", {}, {{}, "2 GiB", {}}, cache(2147483648ULL)},
      {"ttl alone is ignored", {}, {{}, {}, 10}, kNoMode},
      {"ttl outside proxy is ignored", {}, {"cache", {}, 10}, cache(10737418240ULL)},
      {"env bytes alone", {{"RODAD_OVIZARA_CACHE_BYTES", "5GB"}}, {}, cache(5000000000ULL)},
      {"env ttl alone is server", {{"RODAD_OVIZARA_CACHE_TTL_SECONDS", "10"}}, {}, kServer},
      {"env proxy with ttl",
       {{"RODAD_OVIZARA_CACHE_MODE", "proxy"}, {"RODAD_OVIZARA_CACHE_TTL_SECONDS", " +12 "}},
       {},
       proxy(104857600, 12)},
      {"env proxy with bytes",
       {{"RODAD_OVIZARA_CACHE_MODE", "proxy"}, {"RODAD_OVIZARA_CACHE_BYTES", "1GiB"}},
       {},
       proxy(1073741824ULL, 30)},
      {"argument mode discards env bytes",
       {{"RODAD_OVIZARA_CACHE_MODE", "proxy"}, {"RODAD_OVIZARA_CACHE_BYTES", "1GiB"}},
       {"proxy", {}, {}},
       proxy(104857600, 30)},
      {"argument ttl over env proxy", {{"RODAD_OVIZARA_CACHE_MODE", "proxy"}}, {{}, {}, 7}, proxy(104857600, 7)},
      {"argument bytes over env cache", {{"RODAD_OVIZARA_CACHE_BYTES", "5GB"}}, {{}, "1kb", {}}, cache(1000)},
      {"unknown env mode drops the stage",
       {{"RODAD_OVIZARA_CACHE_MODE", "bogus"}, {"RODAD_OVIZARA_CACHE_BYTES", "1GiB"}},
       {},
       kNoMode},
      {"empty env mode names no mode", {{"RODAD_OVIZARA_CACHE_MODE", ""}}, {}, kNoMode},
      {"unparsable env bytes ignored", {{"RODAD_OVIZARA_CACHE_BYTES", "lots"}}, {}, cache(10737418240ULL)},
      {"unparsable env ttl ignored",
       {{"RODAD_OVIZARA_CACHE_MODE", "proxy"}, {"RODAD_OVIZARA_CACHE_TTL_SECONDS", "-3"}},
       {},
       proxy(104857600, 30)},
      {"env ttl above 32 bits ignored",
       {{"RODAD_OVIZARA_CACHE_MODE", "proxy"}, {"RODAD_OVIZARA_CACHE_TTL_SECONDS", "4294967296"}},
       {},
       proxy(104857600, 30)},
      {"env server ignores bytes",
       {{"RODAD_OVIZARA_CACHE_MODE", "server"}, {"RODAD_OVIZARA_CACHE_BYTES", "1GiB"}},
       {},
       kServer},
  };
  for (const auto& c : cases) {
    const auto r = resolve_cache_settings(c.args, fake_env(c.env));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(r->storage_budget_bytes, c.want.budget) << c.name;
    EXPECT_EQ(r->sweep_interval, c.want.sweep) << c.name;
    EXPECT_EQ(r->steady_state_utilization, c.want.utilization) << c.name;
    EXPECT_EQ(r->recency_half_life_days, c.want.half_life_days) << c.name;
    EXPECT_EQ(r->trust_threshold, 0.0) << c.name;
    EXPECT_TRUE(r->keys.empty()) << c.name;
    EXPECT_FALSE(r->flag) << c.name;
  }
}

TEST(CacheSettings, InvalidArgumentsAreRefusedWhateverTheEnvironment) {
  struct Case {
    CacheArguments args;
    const char* message;
  };
  // The mode is quoted untrimmed, hence the doubled spaces around Nope. An empty mode is an error
  // here, unlike in the environment, and server mode, which ignores a valid byte budget, still
  // refuses an unparsable one.
  const Case cases[] = {
      {{"bogus", {}, {}}, "invalid cache_mode bogus (expected proxy|cache|server)"},
      {{" Nope ", {}, {}}, "invalid cache_mode  Nope  (expected proxy|cache|server)"},
      {{"", {}, {}}, "invalid cache_mode  (expected proxy|cache|server)"},
      {{"server", "1 XB", {}}, R"(max_cache_bytes: invalid byte size "1 XB": unknown unit xb)"},
      {{{}, "", {}}, R"(max_cache_bytes: invalid byte size "": empty)"},
  };
  // A valid environment mode is present, so these cases also show that a bad argument does not
  // fall back to it.
  const auto env = fake_env({{"RODAD_OVIZARA_CACHE_MODE", "cache"}});
  for (const auto& c : cases) {
    const auto r = resolve_cache_settings(c.args, env);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(SharedReplication, AChangeReplacesTheWholeValueAndOldHoldersKeepTheirs) {
  SharedReplication shared;
  const auto before = shared.read();
  shared.update([](ReplicationConfig& c) { c.trust_threshold = 0.7; });
  // The second update builds on the first, so the result carries both 0.7 and 10, while the value
  // read at the start keeps its defaults.
  const auto after = shared.update([](ReplicationConfig& c) { c.storage_budget_bytes = 10; });
  EXPECT_EQ(before->trust_threshold, 0.0);
  EXPECT_EQ(before->storage_budget_bytes, UNBOUNDED_BUDGET);
  EXPECT_EQ(after->trust_threshold, 0.7);
  EXPECT_EQ(after->storage_budget_bytes, 10u);
  EXPECT_EQ(shared.read(), after);
}

}  // namespace
}  // namespace rodad::engine::services
