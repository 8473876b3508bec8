// Hybrid (Ed25519 + ML-DSA-65) verification of the engine's signed bytes under a policy.
//
// A stored row may carry only its Ed25519 half for a while ("hybrid-pending") until the engine
// attaches the ML-DSA-65 half; the caller's policy decides whether the Ed25519 half alone is
// enough: never (`Strict`), while the row is younger than a window (`SoftFreshness`), or always
// (`Ed25519Fallback`). A present ML-DSA-65 half is always checked and must verify, whatever the
// policy. The ML-DSA-65 half signs the canonical bytes followed by the raw Ed25519 signature.
//
// Failures are `errors::HybridVerifyError` values, whose tokens callers report; nothing here
// logs, reads a clock or keeps state.
//
// Thread-safety: pure functions; any thread, any number at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/bytes.h"
#include "errors/verify_hybrid_error.h"

namespace rodad::verify {

using errors::LongDuration;

struct StrictPolicy {};
struct SoftFreshnessPolicy {
  LongDuration window;
};
struct Ed25519FallbackPolicy {};
using HybridPolicy = std::variant<StrictPolicy, SoftFreshnessPolicy, Ed25519FallbackPolicy>;

// Float seconds as a duration, rounded to the nearest nanosecond; nothing for a value that is
// not finite, is negative (negative zero is zero) or is 2^64 seconds or more.
std::optional<LongDuration> duration_from_seconds(double seconds);

// The policy named by `text` (exact bytes: "strict", "ed25519_fallback", "soft_freshness"); the
// window is examined only for "soft_freshness". The error is the ValueError message.
std::expected<HybridPolicy, std::string> parse_hybrid_policy(std::string_view text,
                                                             std::optional<double> window_seconds);

struct HybridVerifyOutcome {
  enum class Kind : std::uint8_t { HybridVerified, Ed25519VerifiedHybridPending, Ed25519VerifiedFallback };
  Kind kind;
  std::optional<LongDuration> row_age;  // the accepted age, for Ed25519VerifiedHybridPending

  // "hybrid_verified", "ed25519_hybrid_pending" or "ed25519_fallback".
  std::string_view outcome_text() const;
};

// Checks, in order: the ML-DSA-65 signature and key come together; the Ed25519 signature and
// key decode to 64 and 32 bytes; then either both halves (ML-DSA-65 texts given) or the Ed25519
// half and the policy. Base64 is standard and strict. `row_age` is the caller's measure of the
// row's age; only `SoftFreshness` reads it.
std::expected<HybridVerifyOutcome, errors::HybridVerifyError> verify_hybrid_encoded(
    crypto::ByteView canonical_bytes, std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    std::string_view ed25519_pubkey_b64, std::optional<std::string_view> ml_dsa_65_pubkey_b64,
    const HybridPolicy& policy, std::optional<LongDuration> row_age);

}  // namespace rodad::verify
