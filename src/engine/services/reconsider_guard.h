// ReconsiderDosGuard: decides whether a reconsideration filing (one actor asking to reconsider a
// moderation event that concerned another) may go ahead. Three trackers defend at once: active
// filings per event, filings per requester in a rolling window, and repeated filings by one
// requester against one target. State lives only in the instance; the caller supplies the time
// (`now_ms`, milliseconds since the Unix epoch), the guard never reads a clock.
//
// Memory: ids are chosen by callers, so the per-requester budgets and the per-pair harassment
// records would grow without bound if kept forever. Entries whose window has passed (they count
// for nothing any more) are swept whenever the two trackers together have doubled since the last
// sweep, which keeps memory within twice the live entries at an amortised constant cost.
//
// Thread-safety: every call takes the instance's mutex for its whole decision. An exception that
// escapes while the mutex is held poisons the instance: every later call is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace rodad::engine::services {

enum class FilingOutcome { Successful, Rejected };

// "successful" → Successful; "rejected" and "withdrawn" → Rejected; anything else → the
// ValueError text naming the received text.
std::expected<FilingOutcome, std::string> parse_filing_outcome(std::string_view text);

struct Admitted {};
struct HarassmentClusterDetected {
  std::string requester_id;
  std::string target_id;
  double cluster_score;
  double threshold;
};
struct ActorBudgetExhausted {
  std::string requester_id;
  uint32_t used;
  uint32_t budget;
  uint64_t window_ms;
};
struct EventRateLimited {
  std::string event_id;
  uint64_t active;
  uint64_t limit;
};
using AdmissionResult = std::variant<Admitted, HarassmentClusterDetected, ActorBudgetExhausted, EventRateLimited>;

// {"admitted":true}, or {"admitted":false,"rejection":{"Variant":{fields…}}}.
std::string encode_admission(const AdmissionResult& result);

class ReconsiderDosGuard {
 public:
  static constexpr uint64_t EVENT_LIMIT = 10;
  static constexpr uint32_t ACTOR_BUDGET = 30;
  static constexpr uint64_t WINDOW_MS = 604'800'000;  // 7 days
  static constexpr double HARASSMENT_THRESHOLD = 2.0;

  // The error is the RuntimeError text of a poisoned instance.
  std::expected<AdmissionResult, std::string> admit_filing(const std::string& event_id, const std::string& requester_id,
                                                           const std::string& target_id, uint64_t now_ms);
  std::expected<void, std::string> record_outcome(const std::string& event_id, const std::string& requester_id,
                                                  FilingOutcome outcome);

  // Entries each tracker holds now (for the tests of the memory bound).
  size_t tracked_requesters();
  size_t tracked_pairs();

 private:
  struct PairKey {
    std::string requester;
    std::string target;
    bool operator==(const PairKey&) const = default;
  };
  struct PairHash {
    size_t operator()(const PairKey& k) const;
  };
  using EventTimes = std::unordered_map<std::string, uint64_t>;  // event id → latest filing time

  template <class F>
  auto locked(F&& f) -> std::expected<decltype(f()), std::string>;

  double harassment_score(const PairKey& pair, uint64_t cutoff) const;
  void sweep_expired(uint64_t cutoff);

  std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, uint64_t> active_by_event_;
  std::unordered_map<std::string, std::vector<uint64_t>> filings_by_requester_;
  std::unordered_map<PairKey, EventTimes, PairHash> events_by_pair_;
  size_t sweep_at_ = 1024;  // sweep once the trackers together hold this many entries (never less)
};

}  // namespace rodad::engine::services
