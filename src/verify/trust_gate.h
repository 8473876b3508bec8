// The trust-score gate on writes that arrive from other parties (blob writes, replication
// admission, node contributions): the installed scorer's score for the signing key must reach
// the gate's threshold. The engine implements no scorer; the host installs an `AdmissionGate`
// holding one, and callers skip the gate when none is installed.
//
// The engine runs each call to completion on the calling thread, so the scorer is asked
// synchronously; a gate is shared, and its scorer must accept concurrent requests.
//
// Thread-safety: `trust_score_gate` holds no lock and keeps no state; it may run on any number
// of threads over one gate.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "errors/trust_scoring_error.h"

namespace rodad::verify {

using errors::TrustScoringError;

class TrustScoring {
 public:
  virtual ~TrustScoring() = default;
  // The key's score, KeyNotFound for a key the scorer does not know, or Backend.
  virtual std::expected<double, TrustScoringError> score(std::string_view key_id, std::uint8_t parameter) const = 0;
};

struct AdmissionGate {
  std::shared_ptr<const TrustScoring> scorer;
  // Zero or less admits everything without scoring; NaN admits nothing.
  double threshold = 0.0;
  // Passed unchanged to every score request.
  std::uint8_t scoring_parameter = 0;
};

struct TrustAdmitted {};

struct TrustBelowThreshold {
  std::string key_id;
  double score;
  double threshold;
};

using TrustGateDecision = std::variant<TrustAdmitted, TrustBelowThreshold>;

// At most one score request. A key the scorer does not know scores 0; a score equal to the
// threshold is admitted; a NaN score or threshold is below it. The only failure is the scorer's
// Backend error, passed on unchanged.
std::expected<TrustGateDecision, TrustScoringError> trust_score_gate(const AdmissionGate& gate, std::string_view key_id);

}  // namespace rodad::verify
