/*
 * Decides on filings by checking three in-memory trackers in a fixed order: the requester and
 * target pair, the requester's budget, then the event's open filings. A refusal leaves no new
 * charge in any of them; an admission is recorded in all three. The caller later reports the
 * outcome, which frees the event's slot and, on success, gives back one unit of budget. Decisions
 * and outcomes run through one wrapper that holds the mutex and refuses work once an exception has
 * escaped. Expired entries are dropped in occasional sweeps, started by admissions.
 */
#include "engine/services/reconsider_guard.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "logging/quote.h"
#include "json/writer.h"

namespace rodad::engine::services {
namespace {

constexpr std::string_view kPoisoned = "ReconsiderDosGuard mutex poisoned";
// Keeps a small guard from sweeping constantly: without it, a sweep that left nothing would set
// the next limit to 0, and each admission would sweep again.
constexpr size_t kSweepFloor = 1024;

// Times at or after the cutoff lie in the window, so a time exactly one window old still counts.
uint64_t window_cutoff(uint64_t now_ms) {
  // The test avoids unsigned wrap-around for times below one window. At `now_ms` 604,800,500 the
  // cutoff is 500, so a filing at 500 counts and one at 499 does not.
  return now_ms < ReconsiderDosGuard::WINDOW_MS ? 0 : now_ms - ReconsiderDosGuard::WINDOW_MS;
}

// Each rejection overload writes one member into the "rejection" object, which the caller has
// opened and will close.
struct RejectionWriter {
  json::Writer& w;

  // `std::visit` needs an overload for each alternative; `encode_admission` does not visit an
  // admitted result.
  void operator()(const Admitted&) const {}
  void operator()(const HarassmentClusterDetected& r) const {
    w.key("HarassmentClusterDetected").begin_object();
    w.key("requester_id").string(r.requester_id);
    w.key("target_id").string(r.target_id);
    w.key("cluster_score").number(r.cluster_score);
    w.key("threshold").number(r.threshold);
    w.end_object();
  }
  void operator()(const ActorBudgetExhausted& r) const {
    w.key("ActorBudgetExhausted").begin_object();
    w.key("requester_id").string(r.requester_id);
    w.key("used").unsigned_integer(r.used);
    w.key("budget").unsigned_integer(r.budget);
    w.key("window_ms").unsigned_integer(r.window_ms);
    w.end_object();
  }
  void operator()(const EventRateLimited& r) const {
    w.key("EventRateLimited").begin_object();
    w.key("event_id").string(r.event_id);
    w.key("active").unsigned_integer(r.active);
    w.key("limit").unsigned_integer(r.limit);
    w.end_object();
  }
};

}  // namespace

std::expected<FilingOutcome, std::string> parse_filing_outcome(std::string_view text) {
  if (text == "successful") return FilingOutcome::Successful;
  // Both words free the event's slot and leave the budget spent. The match is exact, so "Rejected"
  // is an error.
  if (text == "rejected" || text == "withdrawn") return FilingOutcome::Rejected;
  return std::unexpected(
      fmt::format("outcome must be 'successful', 'rejected', or 'withdrawn', got {}", quoted(text)));
}

std::string encode_admission(const AdmissionResult& result) {
  json::Writer w(96);
  w.begin_object().key("admitted").boolean(std::holds_alternative<Admitted>(result));
  if (!std::holds_alternative<Admitted>(result)) {
    w.key("rejection").begin_object();
    std::visit(RejectionWriter{w}, result);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

size_t ReconsiderDosGuard::PairHash::operator()(const PairKey& k) const {
  const size_t a = std::hash<std::string>{}(k.requester);
  // The mix depends on order. A plain XOR of the two hashes would give (a, b) and (b, a) the same
  // value, and 0 for each pair of equal ids.
  return a ^ (std::hash<std::string>{}(k.target) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

template <class F>
auto ReconsiderDosGuard::locked(F&& f) -> std::expected<decltype(f()), std::string> {
  // Held until `f` has returned, so `f` must not call `locked` or the `tracked_` methods: the
  // mutex is not recursive.
  std::lock_guard g(mutex_);
  if (poisoned_) return std::unexpected(std::string(kPoisoned));
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    poisoned_ = true;  // the trackers may be half-changed: refuse from now on
    // The call that failed throws to its own caller; later ones get the poisoned text as an error
    // value.
    throw;
  }
}

// Counts distinct events, since the times are keyed by event id: filing twice on one event scores
// 1. With the threshold at 2.0, filings on two events pass and one on a third is refused while
// both are in the window.
double ReconsiderDosGuard::harassment_score(const PairKey& pair, uint64_t cutoff) const {
  const auto it = events_by_pair_.find(pair);
  if (it == events_by_pair_.end()) return 0.0;
  return static_cast<double>(
      std::ranges::count_if(it->second, [cutoff](const auto& event) { return event.second >= cutoff; }));
}

std::expected<AdmissionResult, std::string> ReconsiderDosGuard::admit_filing(const std::string& event_id,
                                                                             const std::string& requester_id,
                                                                             const std::string& target_id,
                                                                             uint64_t now_ms) {
  return locked([&]() -> AdmissionResult {
    const uint64_t cutoff = window_cutoff(now_ms);
    PairKey pair{requester_id, target_id};

    // Comes before any tracker is changed, so this refusal costs the requester nothing.
    const double score = harassment_score(pair, cutoff);
    if (score >= HARASSMENT_THRESHOLD)
      return HarassmentClusterDetected{requester_id, target_id, score, HARASSMENT_THRESHOLD};

    auto& times = filings_by_requester_[requester_id];
    std::erase_if(times, [cutoff](uint64_t t) { return t < cutoff; });
    // Clamped before narrowing, so that a huge size could not wrap to a small count.
    const auto used = static_cast<uint32_t>(std::min<size_t>(times.size(), std::numeric_limits<uint32_t>::max()));
    // With 30 times left in the window the 31st filing is refused. The list is not empty then, so
    // no empty entry stays behind.
    if (used >= ACTOR_BUDGET) return ActorBudgetExhausted{requester_id, used, ACTOR_BUDGET, WINDOW_MS};
    times.push_back(now_ms);

    auto& active = active_by_event_[event_id];
    if (active >= EVENT_LIMIT) {
      // A requester whose only filing hit a full event keeps no entry. `times` dangles after the
      // erase and must not be used past it.
      times.pop_back();  // the refund: exactly the time appended above
      if (times.empty()) filings_by_requester_.erase(requester_id);
      return EventRateLimited{event_id, active, EVENT_LIMIT};
    }
    // This count has no time window and the sweep does not touch it; it goes down only in
    // `record_outcome`.
    ++active;

    auto& events = events_by_pair_[std::move(pair)];
    std::erase_if(events, [cutoff](const auto& event) { return event.second < cutoff; });
    // A repeated filing on the same event moves its time forward instead of adding an entry.
    events[event_id] = now_ms;

    // Runs after the new records are in. They carry `now_ms`, which is never below the cutoff, so
    // the sweep keeps them.
    if (events_by_pair_.size() + filings_by_requester_.size() >= sweep_at_) sweep_expired(cutoff);
    return Admitted{};
  });
}

std::expected<void, std::string> ReconsiderDosGuard::record_outcome(const std::string& event_id,
                                                                    const std::string& requester_id,
                                                                    FilingOutcome outcome) {
  return locked([&] {
    if (const auto it = active_by_event_.find(event_id); it != active_by_event_.end()) {
      // An unknown event is ignored, and the entry goes at zero, so the map holds only events with
      // open filings.
      if (it->second > 0) --it->second;
      if (it->second == 0) active_by_event_.erase(it);
    }
    // A rejected or withdrawn filing stays charged to the budget until it leaves the window. The
    // pair's harassment record stays whatever the outcome.
    if (outcome != FilingOutcome::Successful) return;
    // The filing reversed the decision: the requester gets it back.
    if (const auto it = filings_by_requester_.find(requester_id); it != filings_by_requester_.end()) {
      if (!it->second.empty()) it->second.pop_back();
      if (it->second.empty()) filings_by_requester_.erase(it);
    }
  });
}

void ReconsiderDosGuard::sweep_expired(uint64_t cutoff) {
  const auto expired = [cutoff](uint64_t t) { return t < cutoff; };
  // An entry goes only when all its times have expired; one with a single live time keeps its old
  // ones until the requester files again.
  std::erase_if(filings_by_requester_, [&](const auto& entry) { return std::ranges::all_of(entry.second, expired); });
  std::erase_if(events_by_pair_, [&](const auto& entry) {
    return std::ranges::all_of(entry.second, [&](const auto& event) { return expired(event.second); });
  });
  // If 700 entries survive, the next sweep waits for 1400; if 300 survive, the floor of 1024
  // applies.
  sweep_at_ = std::max(kSweepFloor, 2 * (events_by_pair_.size() + filings_by_requester_.size()));
}

// Takes the mutex directly, so it still answers on a poisoned instance. The size includes expired
// entries not yet swept.
size_t ReconsiderDosGuard::tracked_requesters() {
  std::lock_guard g(mutex_);
  return filings_by_requester_.size();
}

size_t ReconsiderDosGuard::tracked_pairs() {
  std::lock_guard g(mutex_);
  return events_by_pair_.size();
}

}  // namespace rodad::engine::services
