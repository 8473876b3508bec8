// The equivocation check over one peer's stored wholeness witnesses: every place where the peer
// signed two different roots for the same epoch and namespace set becomes one hard-case event.
// The stored witnesses were verified when admitted, so only roots are compared here. The event id
// depends only on the finding, so checking again over unchanged witnesses adds no row.
//
// Thread-safety: as the directory; one read, then one write per equivocation.
#pragma once

#include <string_view>

#include "federation/directory/directory.h"
#include "verify/witness_comparison.h"

namespace rodad::federation {

// A stored root that is not 64 hexadecimal digits fails the whole call before any event is
// written; a failed event write stops the call, the events written before it stay.
FedResult<verify::WitnessComparison> check_witness_equivocation(FederationDirectory& dir, std::string_view peer_id,
                                                                Instant at);

}  // namespace rodad::federation
