// The trust admission gate of an engine's store, for native hosts: the gate holds the host's
// scorer, and the federation attestation and revocation writes refuse a signing key that scores
// below its threshold. A new engine has none, and writes are then admitted without scoring.
//
// Thread-safety: the slot is a read-write lock (store/shared_slot.h); installing replaces the
// whole gate at once, and writes already running keep the gate they read.
#pragma once

#include <memory>
#include <optional>

#include "engine/cell.h"
#include "verify/trust_gate.h"

namespace rodad::engine {

// Installs or replaces the gate; none removes it.
void set_admission_gate(const Handle& h, std::optional<verify::AdmissionGate> gate);
// The installed gate, none when there is none.
std::shared_ptr<const verify::AdmissionGate> admission_gate(const Handle& h);

}  // namespace rodad::engine
