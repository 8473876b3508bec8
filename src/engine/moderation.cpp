#include "engine/moderation.h"

#include "engine/attestation_emit.h"
#include "engine/delegations.h"

namespace rodad::engine {

federation::FedResult<std::string> emit_moderator_appointment(const Handle& h, const std::string& community_id,
                                                              const std::string& moderator_key_id,
                                                              const std::string& duty) {
  // A moderator may pass the duty on, within the same duty and the same community.
  return emit_delegates_to(h, moderator_key_id, {duty}, true, std::nullopt, community_id);
}

federation::FedResult<std::string> emit_moderation_report(const Handle& h, const std::string& content_sha256,
                                                          const std::string& community_id,
                                                          const std::string& allegation_type) {
  // Members in key order; every report scores alike, the allegation is told by the dimension.
  json::Value::Members m;
  m.emplace_back("community_id", json::Value::from_string(community_id));
  m.emplace_back("confidence", json::Value::from_number_text("0.9"));
  m.emplace_back("content_sha256", json::Value::from_string(content_sha256));
  m.emplace_back("dimension", json::Value::from_string("moderation:" + allegation_type + ":v1"));
  m.emplace_back("kind", json::Value::from_string("scores"));
  m.emplace_back("score", json::Value::from_number_text("1.0"));
  federation::EmitAttestationInput in;
  in.attestation_type = "scores";
  in.attestation_envelope = json::Value::object(std::move(m));
  return emit_attestation(h, std::move(in));
}

}  // namespace rodad::engine
