/*
 * Checks the rules of the outbound queue as pure functions of the times and numbers passed in,
 * with no database involved. Instants are built from raw nanosecond counts or parsed from text, so
 * cases can sit one nanosecond either side of a limit. The tests go from row ids, through the age
 * comparison, to the rules that compare ages with limits: when a row is given up and when a sweep
 * picks it. The last ones fix the texts for times, states and reasons. The id generator keeps
 * state between calls, so its first test depends on running before other ids are made.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/time.h"
#include "federation/outbound/queue.h"

namespace {

namespace ob = rodad::outbound;
using ob::Instant;
using std::chrono::nanoseconds;

Instant at(std::int64_t ns) { return Instant{nanoseconds(ns)}; }
// The parse result is dereferenced directly, so the text must be a valid RFC 3339 time.
Instant parsed(std::string_view text) { return *rodad::time::parse_rfc3339(text); }

// First in the file: the id generator remembers the last id it gave out in this process.
TEST(QueueId, NanosecondsAndProcessInHex) {
  // The time is 1700000000123456789 ns after the Unix epoch, which is 17979cfe3d85cd15 in hex.
  EXPECT_EQ(ob::sqlite_queue_id(parsed("2023-11-14T22:13:20.123456789Z")),
            fmt::format("17979cfe3d85cd15-{:x}", static_cast<unsigned>(::getpid())));
}

TEST(QueueId, OneInstantNeverGivesTheSameIdTwice) {
  // The clock is read once, so differences between the ids cannot come from time passing. The set
  // drops duplicates, so a single repeat would leave fewer than 1000.
  const Instant now = rodad::time::now();
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(ob::sqlite_queue_id(now));
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(Outlived, StrictlyLongerToTheNanosecond) {
  const std::int64_t base = 1'700'000'000'000'000'000;
  struct Case {
    std::int64_t age_ns;
    std::int64_t seconds;
    bool outlived;
  };
  // The limit itself is not outlived: 60 s of age against 60 is false, one nanosecond more is
  // true. Ages and limits may be negative. In the last three rows base + (max - base) is exactly
  // max, so building the instant does not overflow.
  const Case cases[] = {
      {60'000'000'000, 60, false},
      {60'000'000'001, 60, true},
      {59'999'999'999, 60, false},
      {0, 0, false},
      {1, 0, true},
      {0, -1, true},
      {-1, 0, false},
      // Beyond what a nanosecond count holds: compared exactly, never wrapped.
      {std::numeric_limits<std::int64_t>::max() - base, ob::MAX_DURATION_SECONDS, false},
      {std::numeric_limits<std::int64_t>::max() - base, std::numeric_limits<std::int64_t>::max(), false},
      {std::numeric_limits<std::int64_t>::max() - base, std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ob::outlived(at(base + c.age_ns), at(base), c.seconds), c.outlived) << c.age_ns << " vs " << c.seconds;
  // The whole range of instants, both ways.
  const Instant lo = at(std::numeric_limits<std::int64_t>::min());
  const Instant hi = at(std::numeric_limits<std::int64_t>::max());
  // hi - lo is 2^64 - 1 ns, about twice what a signed 64-bit count holds, so a plain subtraction
  // would overflow.
  EXPECT_TRUE(ob::outlived(hi, lo, ob::MAX_DURATION_SECONDS / 1'000'000));
  EXPECT_FALSE(ob::outlived(lo, hi, -ob::MAX_DURATION_SECONDS / 1'000'000));
}

TEST(AbandonReason, TimeToLiveBeforeAttempts) {
  const Instant enq = parsed("2026-03-01T12:00:00Z");
  struct Case {
    std::int32_t attempts, max;
    std::int64_t ttl;
    std::int64_t age_ns;
    std::optional<ob::AbandonedReason> reason;
  };
  // Attempts count as used up from attempts == max on, while age must exceed the time to live. The
  // last row meets both conditions and must report the expiry.
  const Case cases[] = {
      {1, 3, 60, 1'000'000'000, std::nullopt},
      {2, 3, 60, 60'000'000'000, std::nullopt},  // exactly the time to live: not expired
      {3, 3, 60, 1'000'000'000, ob::AbandonedReason::MaxAttempts},
      {4, 3, 60, 1'000'000'000, ob::AbandonedReason::MaxAttempts},
      {1, 3, 60, 60'000'000'001, ob::AbandonedReason::TtlExpired},
      {3, 3, 60, 61'000'000'000, ob::AbandonedReason::TtlExpired},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ob::abandon_reason({c.attempts, c.max, enq, c.ttl}, enq + nanoseconds(c.age_ns)), c.reason)
        << c.attempts << "/" << c.max << " after " << c.age_ns;
}

TEST(Sweeps, RowsWithoutReadableTimesAreLeftAlone) {
  const Instant now = parsed("2026-03-01T12:00:00Z");
  // The ages of one and two hours far exceed limits of 30 and 60 seconds, so each false below
  // comes from the field that was reset.
  ob::SweepCandidate c{"q", now - std::chrono::hours(2), 60, now - std::chrono::hours(1), 30, 0, 3};
  EXPECT_TRUE(ob::ack_timed_out(c, now));
  EXPECT_TRUE(ob::ttl_expired(c, now));
  auto no_timeout = c;
  no_timeout.ack_timeout_seconds.reset();
  EXPECT_FALSE(ob::ack_timed_out(no_timeout, now));
  auto unreadable = c;
  unreadable.transport_delivered_at.reset();
  unreadable.enqueued_at.reset();
  EXPECT_FALSE(ob::ack_timed_out(unreadable, now));
  EXPECT_FALSE(ob::ttl_expired(unreadable, now));
}

TEST(StoredText, OneFormWhoseTextOrderIsTimeOrder) {
  const struct {
    std::string_view given, stored;
  } cases[] = {
      {"2026-03-01T12:00:00Z", "2026-03-01T12:00:00+00:00"},
      {"2026-03-01T12:00:00.25Z", "2026-03-01T12:00:00.250+00:00"},
      {"2026-03-01T12:00:00.000001Z", "2026-03-01T12:00:00.000001+00:00"},
      {"2026-03-01T12:00:00.000000001Z", "2026-03-01T12:00:00.000000001+00:00"},
      {"2026-03-01T14:00:00.5+02:00", "2026-03-01T12:00:00.500+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ob::sqlite_time_text(parsed(c.given)), c.stored) << c.given;
  const Instant t = parsed("2026-03-01T12:00:00Z");
  // The steps straddle each change in the number of fraction digits (0, 3, 6 or 9). Text order
  // survives these because '+' sorts before both '.' and the digits: ".250+00:00" comes before
  // ".250000001+00:00".
  const nanoseconds steps[] = {nanoseconds(0), nanoseconds(1), nanoseconds(999), nanoseconds(1000),
                               nanoseconds(1001), nanoseconds(250'000'000), nanoseconds(250'000'001),
                               nanoseconds(999'999'999), nanoseconds(1'000'000'000)};
  for (size_t i = 1; i < std::size(steps); ++i)
    EXPECT_LT(ob::sqlite_time_text(t + steps[i - 1]), ob::sqlite_time_text(t + steps[i])) << i;
}

TEST(Vocabularies, ExactLowerCaseTexts) {
  EXPECT_EQ(ob::parse_outbound_status("awaiting_ack"), ob::OutboundStatus::AwaitingAck);
  // No case folding and no trimming: text that is merely close gives an empty result.
  for (std::string_view bad : {"Pending", "PENDING", "pending ", ""}) EXPECT_FALSE(ob::parse_outbound_status(bad)) << bad;
  EXPECT_EQ(ob::parse_abandoned_reason("operator_cancel"), ob::AbandonedReason::OperatorCancel);
  EXPECT_FALSE(ob::parse_abandoned_reason("OperatorCancel"));
  EXPECT_EQ(ob::status_text(ob::OutboundStatus::Abandoned), "abandoned");
  EXPECT_EQ(ob::reason_text(ob::AbandonedReason::TtlExpired), "ttl_expired");
}

}  // namespace
