// The engine authoring a federation-tier attestation itself: it states the row's typed fields in
// the caller's envelope, canonicalises it, signs it with both halves of its local identity inside
// the call, assembles the row
// around its own derived key id and stores it through the directory's put_attestation, under the
// admission rules every attestation meets. Promotion signs a local-tier row the same way and
// moves it to the federation tier.
//
// Thread-safety: reads the immutable handle and calls the shared directory and signer; any
// thread, without the Python interpreter lock.
#pragma once

#include <expected>
#include <string>

#include "engine/cell.h"
#include "federation/directory/directory.h"
#include "federation/records/attestation_input_json.h"
#include "verify/hybrid_signature.h"

namespace rodad::engine {

// The engine's local signer must carry its ML-DSA-65 half (the caller checks before calling).
// The new attestation_id.
federation::FedResult<std::string> emit_attestation(const Handle& h, federation::EmitAttestationInput input);
// The same for any engine: one without a local signer, or without its ML-DSA-65 half, fails at the
// signing step. The row names the key that signs it (the local identity's derived id), so what it
// claims is what verifies.
federation::FedResult<std::string> emit_attestation_self(const Handle& h, federation::EmitAttestationInput input);

// Assembles the federation-tier row `attestation_id` around key id `key` from an envelope already
// canonicalised and signed (both halves), asserted, scrubbed and completed at `now` (whole
// microseconds), and stores it through the directory. The new attestation_id.
federation::FedResult<std::string> store_signed_attestation(const Handle& h, std::string attestation_id,
                                                            federation::EmitAttestationInput input,
                                                            const std::string& key, const std::string& canonical,
                                                            const crypto::Bytes& classical, const crypto::Bytes& pqc,
                                                            codec::Instant now);

// Both halves of the local identity's signature over `bytes`; the text of the failure when the
// engine has no local identity or a half fails.
std::expected<verify::HybridSignature, std::string> sign_hybrid_if_configured(const Handle& h, crypto::ByteView bytes);

// Signs a local row of one of the engine's own identities with the local identity and moves it to
// the federation tier under the key id of that signer; false when it already was federation-tier.
// The row first passes the federation tier's admission (its signature aside).
federation::FedResult<bool> attestation_promote(const Handle& h, const std::string& attestation_id);

}  // namespace rodad::engine
