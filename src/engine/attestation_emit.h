// The engine authoring a federation-tier attestation itself: it canonicalises the caller's
// envelope, signs it with both halves of its local identity inside the call, assembles the row
// around its own derived key id and stores it through the directory's put_attestation, under the
// admission rules every attestation meets.
//
// Thread-safety: reads the immutable handle and calls the shared directory and signer; any
// thread, without the Python interpreter lock.
#pragma once

#include <string>

#include "engine/cell.h"
#include "federation/directory/directory.h"
#include "federation/records/attestation_input_json.h"

namespace rodad::engine {

// The engine's local signer must carry its ML-DSA-65 half (the caller checks before calling).
// The new attestation_id.
federation::FedResult<std::string> emit_attestation(const Handle& h, federation::EmitAttestationInput input);
// The same for any engine: one without a local signer, or without its ML-DSA-65 half, fails at the
// signing step. The row names the key that signs it (the local identity's derived id), so what it
// claims is what verifies.
federation::FedResult<std::string> emit_attestation_self(const Handle& h, federation::EmitAttestationInput input);

}  // namespace rodad::engine
