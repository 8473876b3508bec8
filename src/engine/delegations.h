// The engine's own delegation edges: a grant (or steward bind) is a "delegates_to" attestation
// signed by the local identity, a revocation a "withdraws" attestation referencing the grant. Both
// go through the engine's attestation emission and so through every admission rule of the
// directory. Shared with the moderation methods, which grant and withdraw the same way.
//
// Thread-safety: as attestation_emit.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cell.h"
#include "federation/directory/directory.h"

namespace rodad::engine {

// The guard of every delegation ceremony: the engine must have a local signer. Its text when not.
std::optional<std::string> require_pqc_local_signer(const Handle& h);

// `delegation_purpose` "responsible_for" (exactly) makes the grant the node's owner binding,
// which never allows sub-delegation. `community_id` binds the grant to that community: the
// envelope names it, and the moderation walks follow the edge for that community only.
federation::FedResult<std::string> emit_delegates_to(const Handle& h, const std::string& delegate_key_id,
                                                     const std::vector<std::string>& scopes, bool sub_delegation,
                                                     const std::optional<std::string>& delegation_purpose,
                                                     const std::optional<std::string>& community_id = std::nullopt);
federation::FedResult<std::string> emit_withdraws(const Handle& h, std::string_view target_attestation_id,
                                                  const std::string& delegate_key_id);

}  // namespace rodad::engine
