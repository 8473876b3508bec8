// Equivocation among a peer's stored wholeness witnesses: two different roots signed for the
// same epoch and the same namespaces. The comparison classifies the stored rows, and each
// equivocation found becomes the hard-case event that records it; the event id depends only on
// the finding, so checking the same witnesses again yields the same events.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/time.h"
#include "json/json.h"
#include "verify/wholeness_witness.h"

namespace rodad::verify {

struct WitnessEquivocation {
  std::string peer_id;
  std::vector<std::string> claim_namespaces;  // the group's set: sorted by bytes, no repeats
  std::uint64_t epoch_id = 0;
  WitnessRoot root_a{};  // the smaller of two neighbouring distinct roots
  WitnessRoot root_b{};
  friend bool operator==(const WitnessEquivocation&, const WitnessEquivocation&) = default;
};

struct WitnessComparison {
  enum class Kind {
    Consistent,     // no group has two roots, and all witnesses carry at most one root
    Divergent,      // no group has two roots, but the witnesses carry several
    Equivocations,  // some group (peer, epoch, namespace set) has two or more roots
  };
  Kind kind = Kind::Consistent;
  std::vector<WitnessEquivocation> equivocations;  // only for Equivocations, in group order
};

// One row of `hard_case_events`.
struct HardCaseEvent {
  std::string event_id;
  std::string kind;
  std::string target_key_id;
  std::optional<std::string> subject_key_id;
  json::Value detail;
  time::Instant emitted_at;
};

inline constexpr std::string_view WITNESS_EQUIVOCATION_KIND = "witness_equivocation";

// The stored rows (any order); a root that is not 64 hexadecimal characters stops the
// comparison with MalformedRoot before anything is classified.
std::expected<WitnessComparison, WitnessAdmitError> compare_wholeness_witnesses(
    std::span<const WholenessWitnessRecord> rows);

// Observation times, leaf counts and versions play no part.
WitnessComparison classify_wholeness_witnesses(std::span<const WholenessWitness> witnesses);

HardCaseEvent witness_equivocation_hard_case(const WitnessEquivocation& finding, time::Instant emitted_at);

}  // namespace rodad::verify
