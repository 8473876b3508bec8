// The dialect-free pieces of maintenance that Python cannot reach at their edges: the cutoff of a
// retention sweep near the ends of the writable dates, and the saturation of durations.
#include <gtest/gtest.h>

#include <chrono>

#include "maintenance/records.h"

namespace rodad::maintenance {
namespace {

using namespace std::chrono;

time::Instant at(std::string_view text) { return *time::parse_rfc3339(text); }

TEST(RetentionCutoff, KeepsNanosecondsForSqliteAndMicrosecondsForPostgres) {
  auto cutoff = retention_cutoff(at("2024-01-31T12:00:00.123456789Z"), 3600);
  ASSERT_TRUE(cutoff);
  EXPECT_EQ(cutoff->sqlite_text(), "2024-01-31T11:00:00.123456789+00:00");
  EXPECT_EQ(cutoff->postgres_text(), "2024-01-31T11:00:00.123456+00:00");
  auto whole = retention_cutoff(at("2024-01-31T12:00:00.5Z"), 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->sqlite_text(), "2024-01-31T12:00:00.500+00:00");
}

TEST(RetentionCutoff, ReachesBackToTheFirstWritableSecondAndNoFurther) {
  // From 1970-01-01 the first second of year 1 lies 62135596800 s back.
  const time::Instant epoch{};
  auto first = retention_cutoff(epoch, 62'135'596'800);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sqlite_text(), "0001-01-01T00:00:00+00:00");
  struct Case {
    time::Instant now;
    uint64_t min_keep;
    std::string_view reason;
  };
  for (const Case& c : {Case{epoch, 62'135'596'801, "overflowed the date range"},
                        Case{epoch, MAX_MIN_KEEP_SECS, "overflowed the date range"},
                        Case{epoch, MAX_MIN_KEEP_SECS + 1, "out of bounds"},
                        Case{at("2262-01-01T00:00:00Z"), UINT64_MAX, "out of bounds"}}) {
    auto r = retention_cutoff(c.now, c.min_keep);
    ASSERT_FALSE(r) << c.min_keep;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
  }
}

TEST(ElapsedMs, TruncatesAndSaturates) {
  EXPECT_EQ(elapsed_ms(microseconds(1999)), 1u);
  EXPECT_EQ(elapsed_ms(milliseconds(-5)), 0u);
  EXPECT_EQ(elapsed_ms(milliseconds(4'294'967'294)), 4'294'967'294u);
  EXPECT_EQ(elapsed_ms(milliseconds(4'294'967'295)), 4'294'967'295u);
  EXPECT_EQ(elapsed_ms(hours(24 * 365 * 10)), 4'294'967'295u);
}

TEST(LockTimes, StoredFormsReadAsUtc) {
  EXPECT_EQ(parse_stored_lock_time("2024-03-01 10:00:00.250"), at("2024-03-01T10:00:00.25Z"));
  EXPECT_EQ(parse_stored_lock_time("2024-03-01T10:00:00+02:00"), at("2024-03-01T08:00:00Z"));
  // A text with a 'T' is read as it stands: without a zone it is no RFC 3339 date-time.
  auto bare = parse_stored_lock_time("2024-03-01T10:00:00");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "datetime parse: premature end of input (raw=2024-03-01T10:00:00)");
}

}  // namespace
}  // namespace rodad::maintenance
