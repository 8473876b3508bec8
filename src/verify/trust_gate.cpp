#include "verify/trust_gate.h"

namespace rodad::verify {

std::expected<TrustGateDecision, TrustScoringError> trust_score_gate(const AdmissionGate& gate, std::string_view key_id) {
  // NaN fails this test too, and so goes on to scoring, where it can never be reached.
  if (gate.threshold <= 0.0) return TrustAdmitted{};
  double score = 0.0;
  if (!gate.scorer) return TrustBelowThreshold{std::string(key_id), score, gate.threshold};
  auto scored = gate.scorer->score(key_id, gate.scoring_parameter);
  if (scored) {
    score = *scored;
  } else if (!scored.error().get_if<errors::trust_scoring::KeyNotFound>()) {
    return std::unexpected(std::move(scored.error()));
  }
  // An unscored key counts as scoring zero, not as a failure.
  if (score >= gate.threshold) return TrustAdmitted{};
  return TrustBelowThreshold{std::string(key_id), score, gate.threshold};
}

}  // namespace rodad::verify
