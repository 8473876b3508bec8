// What the audit chain's method rows share with the rows that append to the chain themselves.
//
// Thread-safety: any thread; the signer it returns may be called from any thread.
#pragma once

#include "audit/audit.h"
#include "engine/engine.h"

namespace rodad::ffi {

// The engine's local identity as the tree-head signer; none without one or without its ML-DSA-65
// half.
audit::TreeHeadSigner tree_head_signer(const engine::Handle& h);

}  // namespace rodad::ffi
