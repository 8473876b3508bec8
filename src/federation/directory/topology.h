// The one-hop trust topology around a granter or grantee key: the scoring attestations folded
// into weighted edges, classified as direct, delegated or adversarial, with their ends resolved
// through the key directory. Reads only.
//
// Thread-safety: runs its directory operations one after another on the calling thread.
#pragma once

#include <optional>
#include <string>

#include "federation/directory/directory.h"
#include "federation/records/trust_topology_json.h"

namespace rodad::federation {

struct FederationDirectoryFilter {
  std::optional<std::string> granter_key;
  std::optional<std::string> grantee_key;
  std::optional<std::string> purpose;
  bool include_revoked = false;
};

FedResult<TrustTopology> trust_topology_walk(FederationDirectory& dir, const FederationDirectoryFilter& filter);

}  // namespace rodad::federation
