// The engine's own moderation acts, signed by its local identity and stored through the
// directory's put_attestation, so every admission rule judges them: the appointment of a named
// moderator for one community (a "delegates_to" of the duty bound to that community), its
// withdrawal, and a moderation report over content (a "scores" attestation that the moderation
// rule admits only when the engine's key holds "moderate" over the community it names).
//
// Thread-safety: as attestation_emit.h.
#pragma once

#include <string>

#include "engine/cell.h"
#include "federation/directory/directory.h"

namespace rodad::engine {

federation::FedResult<std::string> emit_moderator_appointment(const Handle& h, const std::string& community_id,
                                                              const std::string& moderator_key_id,
                                                              const std::string& duty);
federation::FedResult<std::string> emit_moderation_report(const Handle& h, const std::string& content_sha256,
                                                          const std::string& community_id,
                                                          const std::string& allegation_type);

}  // namespace rodad::engine
