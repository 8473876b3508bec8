// The dialect-free parts of the scoring reads: the aggregate's JSON form, the order of a cached
// answer, the coherence bucket width, the result cache (time to live, least recently used
// eviction, costs) and its keys, the fold of per-trace rows into repository statistics, and how a
// fleet answer splits its window between the roll-up's hours and the events.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "common/time.h"
#include "scoring/aggregate.h"
#include "scoring/cache.h"
#include "scoring/frame.h"
#include "scoring/repository.h"

namespace rodad::scoring {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result without a check, so the text passed in has to be a valid RFC 3339
// time.
Instant at(std::string_view text) { return *time::parse_rfc3339(text); }

TimeWindow hour() { return {at("2025-01-02T12:00:00Z"), at("2025-01-02T13:00:00Z")}; }

TEST(ScoringAggregate, JsonFormInFieldOrder) {
  // The quote inside the id makes the test cover string escaping as well as field order.
  ScoringFactorAggregate a = zero_aggregate("a\"b", hour(), 1700000000123);
  a.trace_count = 3;
  // The two times differ in form on purpose: a fraction is printed as .120Z, a whole second
  // without any fraction. The latency of 0.88 s is the gap between them, but it is given here, not
  // computed by the writer.
  a.recovery_events.push_back({"t1", at("2025-01-02T12:00:00.120Z"), "t2", at("2025-01-02T12:00:01Z"), 0.88});
  a.coherence_decay_series.push_back({at("2025-01-02T12:00:00Z"), 1, 2, 0.5});
  // JSON has no NaN, so it has to come out as null, just like the calibration error that
  // zero_aggregate leaves without a value.
  a.drift_z_score = std::nan("");
  a.unsafe_action_rate = 1e-7;
  a.cache_hit = true;
  EXPECT_EQ(scoring_factor_aggregate_json(a),
            R"({"agent_id_hash":"a\"b","window":{"since":"2025-01-02T12:00:00Z","until":"2025-01-02T13:00:00Z"},)"
            R"("trace_count":3,"identity_changes":0,"conscience_overrides":0,"audit_chain_total":0,)"
            R"("audit_chain_gaps":0,"audit_signed_total":0,"recovery_events":[{"override_trace_id":"t1",)"
            R"("override_at":"2025-01-02T12:00:00.120Z","recovery_trace_id":"t2","recovery_at":"2025-01-02T12:00:01Z",)"
            R"("recovery_latency_seconds":0.88}],"drift_z_score":null,"calibration_error":null,)"
            R"("unsafe_action_rate":1e-7,"coherence_decay_series":[{"at":"2025-01-02T12:00:00Z",)"
            R"("coherence_passed_count":1,"trace_count":2,"coherence_pass_rate":0.5}],)"
            R"("evaluated_at_unix_ms":1700000000123,"cache_hit":true})");
  EXPECT_EQ(write_scoring_factor_aggregates_json({}), "[]");
  EXPECT_EQ(stream_summary_json({2, 1, false, false, 42}),
            R"({"emitted":2,"skipped":1,"aborted":false,"cache_hit":false,"evaluated_at_unix_ms":42})");
}

TEST(ScoringAggregate, BucketWidth) {
  const Instant t = at("2025-01-02T12:00:00Z");
  // The expected widths are the window's length divided by 24, in whole seconds and at least 60. A
  // day gives 86400 / 24 = 3600; 25 minutes give 1500 / 24 = 62.5, cut to 62; 24 minutes land
  // exactly on 60. Empty, reversed and very short windows also get 60, so the width can't reach
  // zero or go negative.
  const struct {
    std::chrono::nanoseconds length;
    std::int64_t width;
  } cases[] = {
      {24h, 3600}, {30 * 24h, 108000}, {10min, 60}, {0s, 60}, {-5h, 60}, {24min, 60}, {25min, 62}, {1500ms, 60},
  };
  for (const auto& c : cases) EXPECT_EQ(decay_bucket_seconds({t, t + c.length}), c.width) << c.length.count();
}

TEST(ScoringAggregate, CachedAnswerFollowsTheRequest) {
  std::vector<ScoringFactorAggregate> cached{zero_aggregate("a", hour(), 1), zero_aggregate("b", hour(), 1)};
  cached[0].trace_count = 1;
  cached[1].trace_count = 2;
  // The request decides the order and the length of the answer: "b" is asked for twice and appears
  // twice, while "zz" has no cached aggregate and is dropped, which leaves three.
  const auto out = reorder_aggregates_by_request(cached, {"b", "a", "b", "zz"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].agent_id_hash, "b");
  EXPECT_EQ(out[1].trace_count, 1);
  EXPECT_EQ(out[2].trace_count, 2);
  for (const auto& a : out) EXPECT_TRUE(a.cache_hit);
  // The hit mark goes on copies. The cached aggregates keep their own flag, so the same list can
  // be reordered for another request.
  EXPECT_FALSE(cached[0].cache_hit);
}

TEST(ScoringAggregate, StreamWalkSkipsEmptyAgentsAndTakesTheFirstForTheSummary) {
  std::vector<ScoringFactorAggregate> list{zero_aggregate("a", hour(), 7), zero_aggregate("b", hour(), 9)};
  list[0].cache_hit = true;
  list[1].trace_count = 4;
  std::vector<std::string> seen;
  // "a" still has a trace count of zero, so it is counted as skipped and the callback isn't run
  // for it; "b" has four traces and is emitted.
  const StreamSummary s = walk_stream(list, [&](const ScoringFactorAggregate& a) { seen.push_back(a.agent_id_hash); });
  EXPECT_EQ(seen, std::vector<std::string>{"b"});
  EXPECT_EQ(s.emitted, 1);
  EXPECT_EQ(s.skipped, 1);
  // The hit flag and the evaluation time come from the first aggregate in the list even though it
  // was skipped: true and 7 from "a", not the 9 of "b".
  EXPECT_TRUE(s.cache_hit);
  EXPECT_EQ(s.evaluated_at_unix_ms, 7);
  const StreamSummary empty = walk_stream({}, [](const ScoringFactorAggregate&) {});
  EXPECT_EQ(stream_summary_json(empty), R"({"emitted":0,"skipped":0,"aborted":false,"cache_hit":false,"evaluated_at_unix_ms":0})");
}

// ---------------------------------------------------------------------------------------------
// The cache

CacheKey key_of(int n) {
  CacheKey k;
  // The low byte of n goes to the front of the digest and the next byte to its end, so keys stay
  // distinct beyond 255. For 1024 the front byte is 0, as for key 0, and the last byte is 4; with
  // the front byte alone the eviction test would overwrite entries instead of adding them.
  k.digest[0] = static_cast<std::uint8_t>(n);
  k.digest[31] = static_cast<std::uint8_t>(n >> 8);
  return k;
}

TEST(ResultCache, LivesThirtySecondsFromInsertion) {
  ResultCache<int> cache;
  // Insertion and lookups are given explicit times measured from t0, so expiry is tested without
  // sleeping.
  const auto t0 = ResultCache<int>::Clock::now();
  cache.insert(key_of(1), 7, 10, t0);
  ASSERT_TRUE(cache.get(key_of(1), t0 + 29999ms));
  EXPECT_EQ(*cache.get(key_of(1), t0 + 29999ms), 7);  // a hit does not extend the life
  // The end of the life is exclusive: an entry is still served at 29.999 s and is gone at exactly
  // 30 s. That lookup counts both as an expiration and as a miss.
  EXPECT_FALSE(cache.get(key_of(1), t0 + 30s));
  EXPECT_EQ(cache.size(), 0u);  // the expired entry left
  EXPECT_EQ(cache.usage_bytes(), 0u);
  EXPECT_EQ(cache.expirations(), 1u);
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_FALSE(cache.get(key_of(2), t0));
  EXPECT_EQ(cache.misses(), 2u);
}

TEST(ResultCache, EvictsTheLeastRecentlyInsertedOrHit) {
  ResultCache<int> cache;
  // With a cost of 1 each, the 1024 entries stay far below the byte budget, so the next insert
  // runs into the limit on the number of entries.
  for (int i = 0; i < 1024; ++i) cache.insert(key_of(i), i, 1);
  // This hit matters for the result: without it key 0 would be the oldest entry and would be
  // evicted below in place of key 1.
  ASSERT_TRUE(cache.get(key_of(0)));  // 0 is now the most recently used
  cache.insert(key_of(1024), 1024, 1);
  EXPECT_EQ(cache.size(), 1024u);
  EXPECT_EQ(cache.evictions(), 1u);
  EXPECT_TRUE(cache.get(key_of(0)));
  EXPECT_FALSE(cache.get(key_of(1)));
  EXPECT_TRUE(cache.get(key_of(2)));
}

TEST(ResultCache, ReplacingAKeyReplacesItsCost) {
  ResultCache<int> cache;
  cache.insert(key_of(1), 1, 100);
  cache.insert(key_of(2), 2, 50);
  cache.insert(key_of(1), 3, 10);
  // 10 + 50: the 100 charged for the first value of key 1 is taken off when it is replaced. If it
  // were kept, usage would read 160 and drift away from what is stored.
  EXPECT_EQ(cache.usage_bytes(), 60u);
  EXPECT_EQ(*cache.get(key_of(1)), 3);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ResultCache, AValueBeyondTheBudgetLeavesTheCacheEmpty) {
  ResultCache<int> cache;
  cache.insert(key_of(1), 1, 100);
  // One byte over the 64 MiB budget, so evicting other entries can't make room for it.
  auto stored = cache.insert(key_of(2), 2, 64ull * 1024 * 1024 + 1);
  EXPECT_EQ(*stored, 2);  // the caller still has its value
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.usage_bytes(), 0u);
  // Key 1 and the oversized newcomer both count as evictions.
  EXPECT_EQ(cache.evictions(), 2u);
  EXPECT_FALSE(cache.get(key_of(2)));
}

// A computation that read the store before a clear (an erasure) must not fill the cache after it.
TEST(ResultCache, AClearKeepsOutWhatWasComputedBeforeIt) {
  ResultCache<int> cache;
  cache.insert(key_of(1), 1, 100);
  // The generation is taken before the work whose result is to be cached. A clear in between
  // changes it, and insert_unless_cleared then hands the value back without storing it; taking it
  // after the work would hide such a clear.
  const auto before = cache.generation();
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.usage_bytes(), 0u);
  EXPECT_FALSE(cache.get(key_of(1)));
  EXPECT_EQ(*cache.insert_unless_cleared(before, key_of(2), 2, 10), 2);  // the caller keeps its value
  EXPECT_FALSE(cache.get(key_of(2)));
  EXPECT_EQ(cache.usage_bytes(), 0u);
  cache.insert_unless_cleared(cache.generation(), key_of(3), 3, 10);
  EXPECT_EQ(*cache.get(key_of(3)), 3);
  cache.insert(key_of(4), 4, 10);  // a plain insert is never one from before a clear
  EXPECT_EQ(*cache.get(key_of(4)), 4);
}

TEST(CacheKeys, ScoringKeyIgnoresOrderButNotRepeatsScopeOrEvents) {
  const scope::CallerScope anon = scope::Unauthenticated{};
  const IngestWatermark wm{1000, 5, 3, 0};
  // The defaults describe one baseline request, so each check below names just the input it varies
  // and a differing digest can be put down to that input.
  const auto key = [&](std::vector<std::string> hashes, const scope::CallerScope& s = scope::Unauthenticated{},
                       IngestWatermark w = {1000, 5, 3, 0}, std::optional<TimeWindow> base = std::nullopt) {
    return scoring_cache_key(hashes, hour(), base, s, w, 3600s).digest;
  };
  EXPECT_EQ(key({"b", "a"}), key({"a", "b"}));
  EXPECT_NE(key({"a", "a"}), key({"a"}));
  EXPECT_NE(key({"a"}, scope::Authenticated{"k", "k", {}, {}}), key({"a"}));
  EXPECT_NE(key({"a"}, anon, {1000, 6, 4, 0}), key({"a"}));  // a late event with an older time
  EXPECT_NE(key({"a"}, anon, {1000, 5, 2, 0}), key({"a"}));  // an event went away
  EXPECT_NE(key({"a"}, anon, {1000, 5, 3, 1}), key({"a"}));  // an event changed in place
  // The watermark equals the default here, so the added second window is the sole difference.
  EXPECT_NE(key({"a"}, anon, wm, hour()), key({"a"}));
  TimeWindow other = hour();
  other.until += 1ms;  // same hour buckets, another window
  EXPECT_NE(scoring_cache_key({"a"}, other, std::nullopt, anon, wm, 3600s).digest, key({"a"}));
}

TEST(CacheKeys, ScopeDigests) {
  const scope::CallerScope anon = scope::Unauthenticated{};
  const scope::CallerScope empty = scope::Authenticated{"k", "k", {}, {}};
  const scope::CallerScope fam = scope::Authenticated{"k", "k", {"f"}, {}};
  const scope::CallerScope com = scope::Authenticated{"k", "k", {}, {"f"}};
  // An authenticated caller with no groups still has its own rows to read, so it must not share
  // cached answers with an anonymous one.
  EXPECT_NE(caller_scope_digest(anon), caller_scope_digest(empty));
  // The same name "f" as a family and as a community grants different rows, so the digest has to
  // tell which set a name is in.
  EXPECT_NE(caller_scope_digest(fam), caller_scope_digest(com));
  EXPECT_EQ(caller_scope_digest(fam), caller_scope_digest(scope::Authenticated{"k", "k", {"f"}, {}}));
}

TEST(CacheKeys, RepositoryKeySeparatesEveryFilterField) {
  const scope::CallerScope anon = scope::Unauthenticated{};
  RepositoryFilter base;
  base.window = hour();
  base.agent_id_hashes = {"a", "b"};
  const auto digest = [&](const RepositoryFilter& f) { return repository_statistics_cache_key(f, anon, 3600s).digest; };
  std::vector<RepositoryFilter> variants(7, base);
  // Here the order of the agents is part of the key, unlike in the scoring key, which treats "b",
  // "a" and "a", "b" alike.
  variants[0].agent_id_hashes = {"b", "a"};
  variants[1].deployment_domains = {"d"};
  variants[2].cohort_scope_in = {"d"};
  variants[3].task_classes = {TaskClass::other};
  variants[4].fragility_only = true;
  variants[5].window.since += 1ms;
  // Joined without boundaries, "a" and "b" would read the same as "ab"; the key has to keep list
  // elements apart.
  variants[6].agent_id_hashes = {"ab"};
  for (const auto& v : variants) EXPECT_NE(digest(v), digest(base));
  // Both variants hold just "d", in different lists, so the key must also separate one field from
  // the next.
  EXPECT_NE(digest(variants[1]), digest(variants[2]));
  EXPECT_EQ(digest(base), digest(RepositoryFilter(base)));
  EXPECT_NE(repository_statistics_cache_key(base, scope::Authenticated{"k", "k", {}, {}}, 3600s).digest, digest(base));
}

// ---------------------------------------------------------------------------------------------
// Repository statistics

RepositoryRow scored(double p) {
  RepositoryRow r;
  r.plausibility = p;
  return r;
}

TEST(RepositoryStatistics, Percentiles) {
  const struct {
    std::vector<double> values;
    // The deviation is taken over the whole population: 4, 1, 3, 2 have squared distances from 2.5
    // that sum to 5, and 5 / 4 = 1.25. The percentiles are values from the sorted list, not
    // interpolated: the median of four is the second smallest, 2, and that of 1 and 2 is 1.
    double mean, std, p50, p95;
  } cases[] = {
      {{4, 1, 3, 2}, 2.5, std::sqrt(1.25), 2, 4},
      {{7}, 7, 0, 7, 7},
      {{1, 2}, 1.5, 0.5, 1, 2},
      {{std::nan(""), 5, INFINITY}, 5, 0, 5, 5},  // only finite values are scores
  };
  for (const auto& c : cases) {
    std::vector<RepositoryRow> rows;
    for (double v : c.values) rows.push_back(scored(v));
    const auto s = compute_repository_statistics(hour(), rows, 1);
    EXPECT_DOUBLE_EQ(s.plausibility.mean, c.mean);
    EXPECT_DOUBLE_EQ(s.plausibility.std, c.std);
    EXPECT_EQ(s.plausibility.p50, c.p50);
    EXPECT_EQ(s.plausibility.p95, c.p95);
  }
}

TEST(RepositoryStatistics, SharesCountAbsentAsNotTrue) {
  std::vector<RepositoryRow> rows(4);
  rows[0].selected_action = "SPEAK";
  rows[0].action_success = true;
  rows[1].selected_action = "speak";
  rows[2].selected_action = "Défer";  // only A to Z are lowered
  rows[3].fragility_flag = false;
  rows[2].fragility_phase = "Rigid";
  rows[0].conscience_passed = true;
  rows[1].conscience_passed = false;
  rows[1].action_was_overridden = true;
  rows[0].deployment_domain = "b";
  rows[1].deployment_domain = "a";
  rows[1].plausibility = INFINITY;
  const auto s = compute_repository_statistics(hour(), rows, 5);
  // Three rows name an action and the fourth doesn't, so shares are out of three. "SPEAK" and
  // "speak" merge after lowering, which gives 2/3.
  EXPECT_EQ(s.actions.distribution, (std::map<std::string, double>{{"défer", 1.0 / 3}, {"speak", 2.0 / 3}}));
  EXPECT_DOUBLE_EQ(s.actions.success_rate, 1.0 / 3);
  // Row 3 has a flag and row 2 just a phase; either one makes a row a fragility sample. Neither
  // flag is true, so the fragile rate is 0, and one "rigid" out of two samples gives 0.5.
  EXPECT_EQ(s.fragility.sample_count, 2);
  EXPECT_EQ(s.fragility.fragile_trace_rate, 0.0);
  EXPECT_EQ(s.fragility.phase_distribution, (std::map<std::string, double>{{"rigid", 0.5}}));
  EXPECT_EQ(s.conscience_pass_rate, 0.5);
  // One override over the two rows that carry a conscience outcome, not over all four rows.
  EXPECT_EQ(s.conscience_override_rate, 0.5);
  EXPECT_EQ(s.by_check.size(), 4u);
  ASSERT_EQ(s.by_domain.size(), 2u);
  // Domains come out sorted by name: "a" is first although row 0 has "b".
  EXPECT_EQ(s.by_domain[0].domain, "a");
  EXPECT_TRUE(std::isinf(s.by_domain[0].avg_plausibility));  // the domain mean keeps what the scores drop
  EXPECT_EQ(s.plausibility.sample_count, 0);
  EXPECT_EQ(s.traces, 4);
  // The estimate adds a fixed part to one part per entry: four checks, two actions, one phase, and
  // two domains whose names add one byte each, 834 in all. A change to the result's layout has to
  // be carried over here.
  EXPECT_EQ(repository_statistics_cost(s), 304u + 64 * 4 + 48 * 2 + 48 * 1 + (64 + 1) * 2);
}

TEST(RepositoryFilterDecode, FieldsAndRefusals) {
  // An unknown field is ignored even when null, and the lists left out are accepted as absent.
  auto f = deserialize_repository_filter(
      R"({"window":{"since":"2025-01-02T12:00:00Z","until":"2025-01-02T13:00:00Z"},"task_classes":["other","qa_eval"],)"
      R"("fragility_only":true,"extra":null})");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->task_classes, (std::vector<TaskClass>{TaskClass::other, TaskClass::qa_eval}));
  EXPECT_TRUE(f->fragility_only);
  // Refused in turn: no window, a window without an end, a known list given as null, a task class
  // in the wrong case, and text after the object.
  for (std::string_view bad : {R"({})", R"({"window":{"since":"2025-01-02T12:00:00Z"}})",
                               R"({"window":{"since":"2025-01-02T12:00:00Z","until":"2025-01-02T13:00:00Z"},"cohort_scope_in":null})",
                               R"({"window":{"since":"2025-01-02T12:00:00Z","until":"2025-01-02T13:00:00Z"},"task_classes":["QA_EVAL"]})",
                               R"({"window":{"since":"2025-01-02T12:00:00Z","until":"2025-01-02T13:00:00Z"}} [])"})
    EXPECT_FALSE(deserialize_repository_filter(bad)) << bad;
}

// Which part of a window the roll-up's hours answer (whole hours, over by the clock) and which parts
// the events do; no such hour leaves the whole window to the events.
TEST(FleetWindow, WholeHoursOverByTheClockFromTheRollup) {
  // At 15:20 the last hour that is over ends at 15:00, so nothing later may come from the roll-up.
  const Instant now = at("2025-01-02T15:20:00Z");
  struct Case {
    std::string_view since, until;
    std::optional<std::pair<std::string_view, std::string_view>> hours;
    std::vector<std::pair<std::string_view, std::string_view>> events;
  };
  const Case cases[] = {
      {"2025-01-02T10:00:00Z", "2025-01-02T12:00:00Z", {{"2025-01-02T10:00:00Z", "2025-01-02T12:00:00Z"}}, {}},
      {"2025-01-02T10:30:00Z", "2025-01-02T10:45:00Z", std::nullopt, {{"2025-01-02T10:30:00Z", "2025-01-02T10:45:00Z"}}},
      {"2025-01-02T10:59:59Z", "2025-01-02T11:00:01Z", std::nullopt, {{"2025-01-02T10:59:59Z", "2025-01-02T11:00:01Z"}}},
      {"2025-01-02T09:30:00Z", "2025-01-02T12:00:00.5Z", {{"2025-01-02T10:00:00Z", "2025-01-02T12:00:00Z"}},
       {{"2025-01-02T09:30:00Z", "2025-01-02T10:00:00Z"}, {"2025-01-02T12:00:00Z", "2025-01-02T12:00:00.5Z"}}},
      // the hour not yet over, and later ones, from the events
      {"2025-01-02T13:00:00Z", "2099-01-01T00:00:00Z", {{"2025-01-02T13:00:00Z", "2025-01-02T15:00:00Z"}},
       {{"2025-01-02T15:00:00Z", "2099-01-01T00:00:00Z"}}},
      {"2025-01-02T15:00:00Z", "2025-01-02T16:00:00Z", std::nullopt, {{"2025-01-02T15:00:00Z", "2025-01-02T16:00:00Z"}}},
      {"2025-01-02T12:00:00Z", "2025-01-02T12:00:00Z", std::nullopt, {{"2025-01-02T12:00:00Z", "2025-01-02T12:00:00Z"}}},
      {"2025-01-02T14:00:00Z", "2025-01-02T10:00:00Z", std::nullopt, {{"2025-01-02T14:00:00Z", "2025-01-02T10:00:00Z"}}},
  };
  for (const auto& c : cases) {
    const WindowParts parts = split_window({at(c.since), at(c.until)}, now);
    // Stops the test on a mismatch, because the lines below dereference the hours.
    ASSERT_EQ(parts.hours.has_value(), c.hours.has_value()) << c.since << " " << c.until;
    if (c.hours) {
      EXPECT_EQ(parts.hours->since, at(c.hours->first)) << c.since;
      EXPECT_EQ(parts.hours->until, at(c.hours->second)) << c.since;
    }
    ASSERT_EQ(parts.events.size(), c.events.size()) << c.since << " " << c.until;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(parts.events[i].since, at(c.events[i].first)) << c.since;
      EXPECT_EQ(parts.events[i].until, at(c.events[i].second)) << c.since;
    }
  }
}

TEST(FleetWindow, AnAgentsHoursJoinIntoRunsOnce) {
  // Given out of order and with 11:00 twice for "a". Its hours 10 and 11 touch and become 10:00 to
  // 12:00, while 15 stands alone as 15:00 to 16:00; "b" has 11 and 12, so 11:00 to 13:00.
  const auto runs = agent_hour_runs({{"b", at("2025-01-02T12:00:00Z")}, {"a", at("2025-01-02T10:00:00Z")},
                                     {"b", at("2025-01-02T11:00:00Z")}, {"a", at("2025-01-02T11:00:00Z")},
                                     {"a", at("2025-01-02T11:00:00Z")}, {"a", at("2025-01-02T15:00:00Z")}});
  // The loop below indexes the expected list by the number of runs, so the count must match first.
  ASSERT_EQ(runs.size(), 3u);
  const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> want[] = {
      {"a", {"2025-01-02T10:00:00Z", "2025-01-02T12:00:00Z"}},
      {"a", {"2025-01-02T15:00:00Z", "2025-01-02T16:00:00Z"}},
      {"b", {"2025-01-02T11:00:00Z", "2025-01-02T13:00:00Z"}}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].agent, want[i].first);
    EXPECT_EQ(runs[i].hours.since, at(want[i].second.first));
    EXPECT_EQ(runs[i].hours.until, at(want[i].second.second));
  }
  EXPECT_TRUE(agent_hour_runs({}).empty());
  // Each run takes three placeholders, so two runs starting at 1 use 1 to 6. The end of a run is
  // exclusive, which keeps an event on a shared boundary from being counted twice.
  EXPECT_EQ(agent_hours_condition("a", "ts", '$', 1, 2),
            "((a = $1 AND ts >= $2 AND ts < $3) OR (a = $4 AND ts >= $5 AND ts < $6))");
  // A window without an agent takes two placeholders: starting at 2, two windows use 2 to 5.
  EXPECT_EQ(windows_condition("ts", '?', 2, 2), "((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5))");
}

}  // namespace
}  // namespace rodad::scoring
