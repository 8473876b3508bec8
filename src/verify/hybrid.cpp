/*
 * Checks a signature given as base64 texts and reports how far it was verified.
 * verify_hybrid_encoded decodes the Ed25519 pair first; if ML-DSA-65 texts are present, both
 * halves go as one record to verify_hybrid_signature_record and the policy plays no part.
 * Otherwise the Ed25519 half is verified alone and the policy then decides whether that is enough.
 * The policy comes from parse_hybrid_policy, whose window duration_from_seconds converts with
 * integer arithmetic, so that it can be compared with the row's age.
 */
#include "verify/hybrid.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "crypto/pqc/ml_dsa_65.h"
#include "verify/hybrid_signature.h"

namespace rodad::verify {
namespace {

namespace vh = errors::verify_hybrid;
using errors::HybridVerifyError;
using errors::StaticText;

// Decodes one base64 member and checks its length.
std::expected<crypto::Bytes, HybridVerifyError> decode_member(std::string_view text, StaticText field,
                                                             std::size_t expected) {
  // The field name travels into both errors, so a caller can tell which of the four texts was
  // refused.
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return std::unexpected(HybridVerifyError(vh::Base64{field, bytes.error().to_string()}));
  if (bytes->size() != expected)
    return std::unexpected(HybridVerifyError(vh::InvalidLength{field, bytes->size(), expected}));
  return std::move(*bytes);
}

}  // namespace

std::optional<LongDuration> duration_from_seconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;  // -0.0 < 0 is false: zero
  // The bound keeps whole seconds within 64 bits: the largest double below it is 2^64 - 2048, a
  // 53-bit mantissa shifted left by 11.
  if (seconds >= 18446744073709551616.0) return std::nullopt;      // 2^64
  if (seconds == 0) return LongDuration{};
  // Exact rounding from the binary value: seconds = mantissa * 2^exponent.
  const auto bits = std::bit_cast<std::uint64_t>(seconds);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent;
  if (biased == 0) {
    // A subnormal has no implicit leading bit, so the mantissa stays as stored.
    exponent = -1074;  // subnormal
  } else {
    mantissa |= std::uint64_t{1} << 52;
    // 1075 is the exponent bias 1023 plus the 52 fraction bits. For 2.5 the biased exponent is
    // 1024, so exponent is -51 and mantissa is 1.25 * 2^52.
    exponent = biased - 1075;
  }
  if (exponent >= 0) return LongDuration{mantissa << exponent, 0};  // below 2^64, checked above
  const int shift = -exponent;
  if (shift > 100) return LongDuration{};  // below 2^-47 s: rounds to zero nanoseconds
  using u128 = unsigned __int128;
  // Shifting a 64-bit value by 64 or more is undefined, hence the separate case; there the value
  // is below one second and the whole mantissa is fraction.
  const std::uint64_t secs = shift >= 64 ? 0 : mantissa >> shift;
  const u128 frac = shift >= 64 ? u128{mantissa} : u128{mantissa & ((std::uint64_t{1} << shift) - 1)};
  // frac / 2^shift seconds in nanoseconds, half up; frac < 2^53 keeps the product below 2^83.
  const u128 scaled = frac * 1'000'000'000u;
  // Adding half of 2^shift before the shift rounds half up; shift is at least 1 here, so shift - 1
  // is a valid count. For 2.5, shift is 51, secs is 2, frac is 2^50 and nanos comes to 500000000.
  std::uint64_t nanos = static_cast<std::uint64_t>((scaled + (u128{1} << (shift - 1))) >> shift);
  // Rounding can reach a full second: 0.9999999999 gives 1000000000 nanoseconds, which is carried
  // so that the nanosecond part stays below one second.
  if (nanos == 1'000'000'000u) return LongDuration{secs + 1, 0};  // secs < 2^53 here: no overflow
  return LongDuration{secs, static_cast<std::uint32_t>(nanos)};
}

std::expected<HybridPolicy, std::string> parse_hybrid_policy(std::string_view text,
                                                             std::optional<double> window_seconds) {
  if (text == "strict") return StrictPolicy{};
  if (text == "ed25519_fallback") return Ed25519FallbackPolicy{};
  if (text == "soft_freshness") {
    if (!window_seconds) return std::unexpected(std::string("soft_freshness policy requires soft_freshness_window_seconds"));
    // A window of 2^64 seconds or more is refused with the same text as an infinite one rather
    // than failing as an internal error: it is the caller's value that is out of range.
    auto window = duration_from_seconds(*window_seconds);
    if (!window) return std::unexpected(std::string("soft_freshness_window_seconds must be a non-negative finite float"));
    return SoftFreshnessPolicy{*window};
  }
  return std::unexpected(fmt::format("unknown policy {} (expected strict / ed25519_fallback / soft_freshness)", text));
}

std::string_view HybridVerifyOutcome::outcome_text() const {
  switch (kind) {
    case Kind::HybridVerified: return "hybrid_verified";
    case Kind::Ed25519VerifiedHybridPending: return "ed25519_hybrid_pending";
    case Kind::Ed25519VerifiedFallback: return "ed25519_fallback";
  }
  // Reached only if kind holds a value outside the enumeration.
  return "hybrid_verified";
}

std::expected<HybridVerifyOutcome, HybridVerifyError> verify_hybrid_encoded(
    crypto::ByteView canonical_bytes, std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    std::string_view ed25519_pubkey_b64, std::optional<std::string_view> ml_dsa_65_pubkey_b64,
    const HybridPolicy& policy, std::optional<LongDuration> row_age) {
  using Outcome = HybridVerifyOutcome;
  // From here on one test of the signature text answers for the key text too, which is why the key
  // is dereferenced below without a test of its own.
  if (ml_dsa_65_sig_b64.has_value() != ml_dsa_65_pubkey_b64.has_value())
    return std::unexpected(HybridVerifyError(vh::PqcFieldsMismatch{}));
  auto ed_sig = decode_member(ed25519_sig_b64, "ed25519_sig", crypto::ED25519_SIGNATURE_LEN);
  if (!ed_sig) return std::unexpected(std::move(ed_sig.error()));
  auto ed_key = decode_member(ed25519_pubkey_b64, "ed25519_pubkey", crypto::ED25519_PUBLIC_KEY_LEN);
  if (!ed_key) return std::unexpected(std::move(ed_key.error()));

  if (ml_dsa_65_sig_b64) {
    auto pqc_sig = decode_member(*ml_dsa_65_sig_b64, "ml_dsa_65_sig", crypto::MLDSA65_SIGNATURE_BYTES);
    if (!pqc_sig) return std::unexpected(std::move(pqc_sig.error()));
    auto pqc_key = decode_member(*ml_dsa_65_pubkey_b64, "ml_dsa_65_pubkey", crypto::MLDSA65_PUBLIC_KEY_BYTES);
    if (!pqc_key) return std::unexpected(std::move(pqc_key.error()));
    // The Ed25519 bytes are moved into the record, so this branch has to return and not fall
    // through to the code below, which reads them.
    const HybridSignature record{NUV1,
                                 {crypto::ClassicalAlgorithm::Ed25519, std::move(*ed_sig), std::move(*ed_key)},
                                 {crypto::PqcAlgorithm::MlDsa65, std::move(*pqc_sig), std::move(*pqc_key)},
                                 SigningMode::HybridRequired};
    // Only the error matters here: a half that does not verify comes back as an error, not as
    // false.
    auto checked = verify_hybrid_signature_record(NUV1, canonical_bytes, record);
    if (!checked) return std::unexpected(HybridVerifyError(vh::Crypto{checked.error().to_string()}));
    return Outcome{Outcome::Kind::HybridVerified, std::nullopt};
  }

  // Hybrid-pending: the Ed25519 half alone, then the policy.
  auto classical = crypto::ed25519_verify(*ed_key, canonical_bytes, *ed_sig);
  if (!classical) return std::unexpected(HybridVerifyError(vh::Crypto{"ed25519: " + classical.error().to_string()}));
  if (!*classical) return std::unexpected(HybridVerifyError(vh::Crypto{"ed25519 signature mismatch"}));
  // The policy is read only after the signature has verified, so a bad signature is reported as
  // Crypto under every policy, never as PendingRejected.
  if (std::holds_alternative<StrictPolicy>(policy)) return std::unexpected(HybridVerifyError(vh::PendingRejected{}));
  if (std::holds_alternative<Ed25519FallbackPolicy>(policy)) return Outcome{Outcome::Kind::Ed25519VerifiedFallback, std::nullopt};
  // The other two alternatives have returned above. One added to HybridPolicy without a branch of
  // its own would make std::get throw here.
  const LongDuration window = std::get<SoftFreshnessPolicy>(policy).window;
  // The comparison is strict, so an age equal to the window has expired. An unknown age is treated
  // as expired as well.
  if (row_age && *row_age < window) return Outcome{Outcome::Kind::Ed25519VerifiedHybridPending, row_age};
  return std::unexpected(HybridVerifyError(vh::SoftFreshnessExpired{row_age, window}));
}

}  // namespace rodad::verify
