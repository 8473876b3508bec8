// The duty gate on governance writes that act on other people's content (a takedown notice, a
// moderation event): the signer must hold the duty over the content or its community, as-self or
// through a live delegation scoped to the duty. The rules of who holds a duty are the federation
// admission's (federation/admission/moderation.h); this only asks them and words the refusal.
// Beside it, the standing test every signed node record's signer passes first.
//
// Thread-safety: keeps nothing between calls; the directory takes whatever its reads need.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "federation/directory/directory.h"
#include "node_governance/contribution.h"

namespace rodad::node_governance {

struct DutyGateRequest {
  federation::FederationDirectory& directory;
  std::string_view signer;
  std::string_view content_sha256;
  std::string_view community_id;
  std::string_view duty;  // "takedown" or "moderate"
  std::string_view kind;  // the record kind named in the refusal
};

NodeResult<void> moderation_duty_gate(const DutyGateRequest& request);

// Whether a signed node record's signer may still sign: a signer the directory holds by its
// public key (base64) counts for nothing once any row of that key is revoked or none is in force
// now; one it does not hold is judged by its signature alone. `role` names the signer in the
// refusal ("{role} key is out of force: …").
NodeResult<void> signer_in_force(federation::FederationDirectory& directory, std::string_view signer,
                                 std::string_view role);

// The payload's string members "content_sha256" and "community_id"; empty where absent or not strings.
std::pair<std::string, std::string> payload_content_and_community(const json::Value& payload);

}  // namespace rodad::node_governance
