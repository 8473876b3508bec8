/*
 * Checks how free disk space becomes a pressure tier, how a monitor publishes that tier, and how
 * its settings are put together. Classification and flags are tested as plain functions, then
 * polling is driven by hand through a source whose reading the test sets. The settings tests merge
 * defaults, a dict-like argument and environment variables. The last test runs the real loop on a
 * runtime and ends it through its stop notification.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/services/disk_pressure.h"
#include "env_fixture.h"

namespace rodad::engine::services {
namespace {

using testing::fake_env;
using Tier = DiskPressureTier;

constexpr uint64_t GiB = 1ULL << 30;

// Free space as the test sets it; an empty value makes the read fail.
class FakeSource final : public FreeBytesSource {
 public:
  // The read is counted even when it fails. The value is loaded once, so the comparison and the
  // returned number agree even if the test thread stores a new one in between.
  std::expected<uint64_t, std::string> free_bytes(const std::string&) const override {
    ++reads;
    const uint64_t v = value.load();
    if (v == kFails) return std::unexpected(std::string("No such file or directory (os error 2)"));
    return v;
  }
  // Storing this number is what makes a read fail, so 57005 bytes cannot be used as an ordinary
  // reading.
  static constexpr uint64_t kFails = 0xdead;
  // Atomic because in the loop test the runtime reads the source while the test thread is also
  // using it.
  std::atomic<uint64_t> value{UINT64_MAX};
  mutable std::atomic<int> reads{0};
};

// Thresholds are inclusive. With the defaults, exactly 2 GiB is already warn, and 524288000 bytes
// (500 MiB) is stop while one byte more is still crit.
TEST(DiskPressure, ClassifiesByTheMostSevereThresholdAtOrAboveTheFreeSpace) {
  const DiskPressureConfig defaults;
  struct Case {
    uint64_t free;
    DiskPressureConfig config;
    Tier tier;
  };
  // Here warn lies below crit. At 1.5 GiB the warn threshold of 1 GiB is not reached but the crit
  // one of 2 GiB is, and the answer is crit. Code that looked at crit only after warn had matched
  // would answer normal.
  DiskPressureConfig misordered;
  misordered.warn_free_bytes = 1 * GiB;
  misordered.crit_free_bytes = 2 * GiB;
  const Case cases[] = {
      {3 * GiB, defaults, Tier::normal},
      {2 * GiB, defaults, Tier::warn},
      {2 * GiB - 1, defaults, Tier::warn},
      {1 * GiB, defaults, Tier::crit},
      {524288000, defaults, Tier::stop},
      {524288000 + 1, defaults, Tier::crit},
      {209715200, defaults, Tier::host_at_risk},
      {0, defaults, Tier::host_at_risk},
      {3 * GiB / 2, misordered, Tier::crit},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.free, c.config), c.tier) << c.free;
}

// Eviction starts at crit, one tier before writes and serves are refused, so there is a tier in
// which space is freed while the proxy still works. Warn sets no flag.
TEST(DiskPressure, FlagsFollowTheTier) {
  struct Case {
    Tier tier;
    bool refuses, evicts;
  };
  const Case cases[] = {{Tier::normal, false, false},
                        {Tier::warn, false, false},
                        {Tier::crit, false, true},
                        {Tier::stop, true, true},
                        {Tier::host_at_risk, true, true}};
  for (const auto& c : cases) {
    // The flags follow the tier passed in, not the byte count: 7 bytes would classify as
    // host_at_risk, yet the normal row still expects every flag to be false.
    const auto s = snapshot_of(7, c.tier);
    EXPECT_EQ(s.refuses_proxy_writes, c.refuses) << tier_name(c.tier);
    EXPECT_EQ(s.refuses_proxy_serves, c.refuses) << tier_name(c.tier);
    EXPECT_EQ(s.force_evicts_proxy, c.evicts) << tier_name(c.tier);
  }
  const DiskPressureConfig config;
  EXPECT_EQ(action_name(config.action_for(Tier::warn)), "LogOnly");
  EXPECT_EQ(action_name(config.action_for(Tier::crit)), "ForceEvictProxy");
  EXPECT_EQ(action_name(config.action_for(Tier::stop)), "RejectProxyAll");
  EXPECT_EQ(action_name(config.action_for(Tier::host_at_risk)), "All");
}

// The version counts published snapshots, so it tells a failed read from a successful one that
// found the same tier. It goes 0, 1, 1, 3 through this test.
TEST(DiskPressure, PollPublishesAndKeepsThePreviousSnapshotWhenTheReadFails) {
  auto source = std::make_shared<FakeSource>();
  DiskPressureMonitor monitor(DiskPressureConfig{}, source);
  EXPECT_EQ(monitor.current().free_bytes, UINT64_MAX);
  EXPECT_EQ(monitor.current().tier, Tier::normal);

  // A failure before the first good read leaves the starting snapshot, UINT64_MAX free and tier
  // normal, so an unreadable disk does not by itself raise the pressure.
  source->value = FakeSource::kFails;
  EXPECT_EQ(disk_pressure_poll_once(monitor).free_bytes, UINT64_MAX);
  EXPECT_EQ(monitor.version(), 0u);

  source->value = 524288000;  // exactly the stop threshold
  auto s = disk_pressure_poll_once(monitor);
  EXPECT_EQ(s.tier, Tier::stop);
  EXPECT_TRUE(s.refuses_proxy_writes && s.refuses_proxy_serves && s.force_evicts_proxy);
  EXPECT_EQ(monitor.version(), 1u);

  // After a good read, a failure keeps the stop tier and its byte count; it does not fall back to
  // the starting snapshot.
  source->value = FakeSource::kFails;
  s = disk_pressure_poll_once(monitor);
  EXPECT_EQ(s.tier, Tier::stop);
  EXPECT_EQ(s.free_bytes, 524288000u);
  EXPECT_EQ(monitor.version(), 1u);

  source->value = 5 * GiB;  // an unchanged tier publishes all the same
  disk_pressure_poll_once(monitor);
  disk_pressure_poll_once(monitor);
  EXPECT_EQ(monitor.current().tier, Tier::normal);
  EXPECT_EQ(monitor.version(), 3u);
}

TEST(DiskPressure, StatvfsSourceReadsARealPathAndRefusesMissingOnes) {
  const auto source = statvfs_free_bytes();
  EXPECT_TRUE(source->free_bytes(".").has_value());
  const auto missing = source->free_bytes("/nonexistent/rodad/path");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos);
  // The string holds three bytes with a NUL in the middle. As a C path it would end after "a" and
  // name a different file, so the source has to refuse it.
  EXPECT_FALSE(source->free_bytes(std::string("a\0b", 3)).has_value());
}

// ---------------------------------------------------------------------------------------------
// Settings

DiskPressureArgument dict(std::initializer_list<std::pair<const char*, DiskPressureEntry>> keys) {
  // An entry goes to the index its key has in DISK_PRESSURE_KEYS. A key that is not in that list
  // is dropped without a word, so a misspelt key in a test leaves its entry at the default.
  DiskPressureArgument a;
  a.is_dict = true;
  for (const auto& [key, entry] : keys)
    for (size_t i = 0; i < DISK_PRESSURE_KEYS.size(); ++i)
      if (DISK_PRESSURE_KEYS[i] == key) a.entries[i] = entry;
  return a;
}
DiskPressureEntry text(std::string s) { return {DiskPressureEntry::Kind::text, std::move(s), 0}; }
DiskPressureEntry integer(uint64_t n) { return {DiskPressureEntry::Kind::integer, {}, n}; }
DiskPressureEntry other() { return {DiskPressureEntry::Kind::other, {}, 0}; }
// Represents a lookup in the dict that itself failed, as opposed to a value of the wrong type. The
// two are reported differently in the result.
DiskPressureEntry lookup_failed() { return {DiskPressureEntry::Kind::lookup_failed, {}, 0}; }

TEST(DiskPressureSettings, InstalledOnlyWhenAskedFor) {
  // The data folder variable alone does not ask for a monitor; it only supplies a path once one is
  // wanted.
  EXPECT_FALSE(disk_pressure_requested(std::nullopt, fake_env({{"NUVRA_DATA_DIR", "/data"}})));
  // Even an argument that is not a dict counts as asking. Its form is judged later by
  // disk_pressure_overrides, which refuses it.
  EXPECT_TRUE(disk_pressure_requested(DiskPressureArgument{}, fake_env({})));
  // Being set is what counts, so an empty value is enough.
  for (const char* var : {"RODAD_OVIZARA_DISK_WARN_BYTES", "RODAD_OVIZARA_DISK_CRIT_BYTES",
                          "RODAD_OVIZARA_DISK_STOP_BYTES", "RODAD_OVIZARA_DISK_HOST_AT_RISK_BYTES",
                          "RODAD_OVIZARA_DISK_POLL_INTERVAL"})
    EXPECT_TRUE(disk_pressure_requested(std::nullopt, fake_env({{var, ""}}))) << var;
}

TEST(DiskPressureSettings, DefaultsThenArgumentThenEnvironment) {
  const auto none = fake_env({});
  auto c = disk_pressure_overrides(dict({}), none);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->warn_free_bytes, 2 * GiB);
  EXPECT_EQ(c->crit_free_bytes, 1 * GiB);
  EXPECT_EQ(c->stop_free_bytes, 524288000u);
  EXPECT_EQ(c->host_at_risk_bytes, 209715200u);
  EXPECT_EQ(c->poll_interval_seconds, 30u);
  // With neither a monitor_path key nor a data folder variable, the path falls back to the working
  // directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(c->monitor_path, cwd);

  // The sources are layered per setting. The warn key gives 3 GiB and its variable then replaces
  // it with 1 GiB. The poll interval goes from 1 to 90, with the blanks and the plus sign in the
  // variable accepted. For the path the order is reversed: the key wins over NUVRA_DATA_DIR.
  c = disk_pressure_overrides(dict({{"warn_free_bytes", text("3 GiB")},
                                    {"crit_free_bytes", integer(5)},
                                    {"stop_free_bytes", integer(1)},  // True reads as 1
                                    {"host_at_risk_bytes", text("0")},
                                    {"poll_interval", integer(1)},
                                    {"monitor_path", text("/srv/data")}}),
                              fake_env({{"RODAD_OVIZARA_DISK_WARN_BYTES", "1GiB"},
                                        {"RODAD_OVIZARA_DISK_CRIT_BYTES", "not a size"},
                                        {"RODAD_OVIZARA_DISK_POLL_INTERVAL", " +90 "},
                                        {"NUVRA_DATA_DIR", "/ignored/by/monitor_path"}}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->warn_free_bytes, 1 * GiB);  // the variable wins over the key
  EXPECT_EQ(c->crit_free_bytes, 5u);       // an unparsable variable leaves the key's value
  EXPECT_EQ(c->stop_free_bytes, 1u);
  EXPECT_EQ(c->host_at_risk_bytes, 0u);
  EXPECT_EQ(c->poll_interval_seconds, 90u);
  EXPECT_EQ(c->monitor_path, "/srv/data");
}

TEST(DiskPressureSettings, WrongTypedPollIntervalAndPathAreIgnored) {
  // Unlike the thresholds, these two keys do not fail the call when their type is wrong. The
  // number given as a path is passed over in favour of the data folder, and the variable's
  // negative interval is not taken either.
  const auto c = disk_pressure_overrides(dict({{"poll_interval", text("30")}, {"monitor_path", integer(3)}}),
                                         fake_env({{"NUVRA_DATA_DIR", " /data "},
                                                   {"RODAD_OVIZARA_DISK_POLL_INTERVAL", "-5"}}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->poll_interval_seconds, 30u);
  EXPECT_EQ(c->monitor_path, " /data ");  // untrimmed
  // A data folder made up only of blanks counts as not set, while one with other characters keeps
  // its surrounding blanks, as above.
  const auto blank = disk_pressure_overrides(std::nullopt, fake_env({{"NUVRA_DATA_DIR", " \t"}}));
  ASSERT_TRUE(blank.has_value());
  EXPECT_NE(blank->monitor_path, " \t");
}

TEST(DiskPressureSettings, Refusals) {
  struct Case {
    DiskPressureArgument argument;
    const char* message;
  };
  DiskPressureArgument not_dict;
  const Case cases[] = {
      {not_dict, "disk_pressure must be a dict of overrides"},
      {dict({{"crit_free_bytes", other()}}), "disk_pressure.crit_free_bytes must be a byte string or int"},
      {dict({{"warn_free_bytes", text("5 k")}}),
       R"(disk_pressure.warn_free_bytes: invalid byte size "5 k": unknown unit k)"},
      // Keys are read in order; the first failure wins.
      {dict({{"host_at_risk_bytes", text("x")}, {"stop_free_bytes", other()}}),
       "disk_pressure.stop_free_bytes must be a byte string or int"},
      {dict({{"warn_free_bytes", other()}, {"crit_free_bytes", lookup_failed()}}),
       "disk_pressure.warn_free_bytes must be a byte string or int"},
  };
  for (const auto& c : cases) {
    const auto r = disk_pressure_overrides(c.argument, fake_env({}));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_FALSE(r.error().lookup_failed);
    EXPECT_EQ(r.error().message, c.message);
  }
  // On its own a failed lookup sets the flag on the error. In the last case above it stood behind
  // a wrong type in an earlier key, which was reported first and left the flag false.
  const auto r = disk_pressure_overrides(dict({{"poll_interval", lookup_failed()}}), fake_env({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().lookup_failed);
}

// ---------------------------------------------------------------------------------------------
// The poll loop

TEST(DiskPressureLoop, PollsAtOnceAndEndsOnTheStopNotification) {
  auto runtime = *Runtime::build(2);
  auto source = std::make_shared<FakeSource>();
  // Zero bytes free differs from the starting snapshot's normal tier, so host_at_risk can only
  // come from a completed poll.
  source->value = 0;
  auto monitor = std::make_shared<DiskPressureMonitor>(DiskPressureConfig{}, source);
  const auto task = disk_pressure_monitor_task(monitor, runtime);
  // The read comes before the publish: wait for the snapshot, not for the read.
  for (int i = 0; i < 400 && monitor->version() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(monitor->version(), 1u);
  // The two waits last about 2 s and 1 s at most, less than the 5 s pause, so a second read is not
  // expected before the test ends.
  EXPECT_EQ(source->reads, 1);
  EXPECT_EQ(monitor->current().tier, Tier::host_at_risk);

  task.stop->notify();
  // The loop lets go of the monitor once it has seen the notification, long before its 5 s pause.
  for (int i = 0; i < 200 && monitor.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A count of one means only the test's own pointer is left.
  EXPECT_EQ(monitor.use_count(), 1);
  EXPECT_EQ(source->reads, 1);
}

}  // namespace
}  // namespace rodad::engine::services
