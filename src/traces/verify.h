// Verification of an agent's trace signature. The signature does not cover the text received:
// the signed bytes are rebuilt from the decoded trace by rules fixed per schema version, which
// are a wire contract with every producer (one byte off and every stored signature fails).
//
//   "2.7.0"            nine trace members; components with type, event, timestamp and data
//   "2.7.9", "3.0.0"   the same, each component with its (or the trace's) agent_id_hash, and the
//                      deployment profile when the trace has one
//   "2.7.legacy"       the components (empty values pruned) and the trace level only
//
// The signer's key comes from the federation key directory; a key out of force at the instant of
// ingest (outside its validity window, or revoked) is not found, compared as instants whatever
// the back-end stores.
//
// Thread-safety: everything but `lookup_verifying_key` is pure; the lookup calls the directory,
// which guards its own connection or pool, from any thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "codec/trace_records.h"
#include "crypto/bytes.h"
#include "errors/verify_error.h"
#include "federation/directory/directory.h"
#include "json/json.h"
#include "verify/hybrid.h"

namespace rodad::traces {

using errors::SignatureVerifyError;

// 2.7.9 and 3.0.0.
json::Value trace_signing_value_with_profile(const codec::CompleteTrace& t);
// The signing value of the trace's own version; an unknown version is `UnsupportedSchemaVersion`.
std::expected<json::Value, SignatureVerifyError> signing_value_for(const codec::CompleteTrace& t);

// The persist canonical form (ASCII, number text kept) and the RFC 8785 form.
std::string vazariv_canonical_bytes(const json::Value& v);
std::expected<std::string, SignatureVerifyError> jcs_canonical_bytes(const json::Value& v);
// Whether the version's major number (before the first '.') is 3 or more.
bool schema_major_at_least_3(std::string_view version);
// The bytes ingest verifies: RFC 8785 from major version 3, the persist form below it.
std::expected<std::string, SignatureVerifyError> ingest_canonical_bytes(const codec::CompleteTrace& t);

// What the directory holds for a signer: its Ed25519 key and, when registered, its ML-DSA-65 key.
struct VerifyingKey {
  crypto::Bytes ed25519;              // 32 bytes
  std::string ed25519_base64;         // re-encoded, standard with padding
  std::optional<std::string> ml_dsa_65_base64;
  std::string key_id;
};

// Why no key came back: the directory could not answer (`store`), or its row holds no usable key.
struct KeyLookupError {
  bool store = false;
  std::string text;  // "lookup_public_key: {}", "public_key_base64 decode: {}", ...
};

// No key for an unknown id or one out of force at `now`.
std::expected<std::optional<VerifyingKey>, KeyLookupError> lookup_verifying_key(federation::FederationDirectory& dir,
                                                                             std::string_view key_id,
                                                                             codec::Instant now);

// The Ed25519 half only, over the bytes ingest verifies for the version (RFC 8785 from major
// version 3); accepts the standard and the URL-safe base64 alphabets. Strict: a small-order key or
// R, or an S not below the group order, is a mismatch. Emits the canonical-match counter once the
// bytes are rebuilt.
std::expected<void, SignatureVerifyError> verify_complete_trace(const codec::CompleteTrace& t, const VerifyingKey& key);

// A trace the hybrid gate refused: the verdict (`HybridRequired`, or `HybridFailed` with the
// verifier's text) and the hybrid verifier's own kind token, which the logs carry.
struct HybridTraceRefusal {
  SignatureVerifyError verdict;
  std::string hybrid_code;  // "verify_hybrid_crypto", "verify_hybrid_base64", ...; "" for HybridRequired
};

// The gate of trace ingest: both halves over the bytes ingest verifies, under the Strict policy
// (a valid Ed25519 half alone is `HybridRequired`). The ML-DSA-65 key is the one the directory
// holds for the signer: a trace that carries another, or names another PQC key id, is refused;
// only a signer registered without one is checked against the key the trace carries.
std::expected<void, HybridTraceRefusal> verify_complete_trace_hybrid(const codec::CompleteTrace& t,
                                                                     const VerifyingKey& key);

// The verdict of a dry-run check: the Ed25519 half with its own tokens; then, for a signer
// registered with an ML-DSA-65 key, the gate of ingest as well, so that such a signer's trace
// verified here is one ingest takes. A signer with its Ed25519 key alone is judged on that half
// only, where ingest still wants an ML-DSA-65 half (against the key the trace carries): its
// classical-only trace passes here and is refused `HybridRequired` by ingest.
std::expected<void, SignatureVerifyError> verify_trace_against_key(const codec::CompleteTrace& t,
                                                                   const VerifyingKey& key);

}  // namespace rodad::traces
