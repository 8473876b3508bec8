/*
 * Checks how a hybrid signature pair, Ed25519 plus an optional ML-DSA-65 half, is accepted or
 * refused under three policies. `sign` builds real base64 material from a fixed seed, and the
 * tests pass it, intact or damaged, through verify_hybrid_encoded. The ML-DSA half covers the
 * message bound to the Ed25519 signature, so the two halves cannot be made independently. One
 * table varies policy and age over good signatures; the other pins exact error texts. Durations
 * and policy names are tested on their own, since the freshness window depends on both.
 */
#include "verify/hybrid.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "crypto/encoding.h"
#include "crypto/pqc/ml_dsa_65.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::verify {
namespace {

using crypto::Bytes;
using Kind = HybridVerifyOutcome::Kind;

// The sign is judged before rounding: -1e-300 is refused although it would round to zero, while
// -0.0 passes as zero. For 0.9999999999 the fraction is 999,999,999.9 ns, which rounds to
// 1,000,000,000 and must carry into the seconds, so that the nanosecond part stays below one
// second.
TEST(DurationFromSeconds, RoundsToTheNearestNanosecond) {
  struct Case {
    double in;
    std::optional<LongDuration> out;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0.0, LongDuration{0, 0}},
      {-0.0, LongDuration{0, 0}},
      {12.5, LongDuration{12, 500'000'000}},
      {299.999999999, LongDuration{299, 999'999'999}},
      {300.0, LongDuration{300, 0}},
      {1e-9, LongDuration{0, 1}},
      {4e-10, LongDuration{0, 0}},
      {0.9999999999, LongDuration{1, 0}},  // rounds up into the next second
      {std::numeric_limits<double>::denorm_min(), LongDuration{0, 0}},
      {1e12, LongDuration{1'000'000'000'000, 0}},  // beyond what nanoseconds in 64 bits hold
      {18446744073709549568.0, LongDuration{18446744073709549568u, 0}},  // the largest double below 2^64
      {18446744073709551616.0, std::nullopt},                            // 2^64
      {1e300, std::nullopt},
      {-1.0, std::nullopt},
      {-1e-300, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_from_seconds(c.in), c.out) << c.in;
}

TEST(ParseHybridPolicy, NamesAndWindows) {
  const double nan = std::nan("");
  EXPECT_TRUE(std::holds_alternative<StrictPolicy>(*parse_hybrid_policy("strict", std::nullopt)));
  // The window is not examined by the two policies that do not use it.
  EXPECT_TRUE(std::holds_alternative<StrictPolicy>(*parse_hybrid_policy("strict", -5.0)));
  EXPECT_TRUE(std::holds_alternative<Ed25519FallbackPolicy>(*parse_hybrid_policy("ed25519_fallback", nan)));
  auto soft = parse_hybrid_policy("soft_freshness", 300.0);
  ASSERT_TRUE(soft.has_value());
  EXPECT_EQ(std::get<SoftFreshnessPolicy>(*soft).window, (LongDuration{300, 0}));
  // -0.0 is not less than zero, so it gives a window of zero length instead of the negative-value
  // error.
  EXPECT_EQ(std::get<SoftFreshnessPolicy>(*parse_hybrid_policy("soft_freshness", -0.0)).window, LongDuration{});

  // One message serves negative, NaN and infinite windows, and also 2^64, which is finite but too
  // large for a LongDuration.
  const std::string finite = "soft_freshness_window_seconds must be a non-negative finite float";
  struct Case {
    std::string text;
    std::optional<double> window;
    std::string error;
  };
  // Names match exactly, with no trimming or case folding, and the message repeats the name as
  // given: " strict" leaves two spaces after "policy", and so does the empty name.
  const std::vector<Case> cases = {
      {"soft_freshness", std::nullopt, "soft_freshness policy requires soft_freshness_window_seconds"},
      {"soft_freshness", -1.0, finite},
      {"soft_freshness", nan, finite},
      {"soft_freshness", std::numeric_limits<double>::infinity(), finite},
      {"soft_freshness", 18446744073709551616.0, finite},
      {"Strict", std::nullopt, "unknown policy Strict (expected strict / ed25519_fallback / soft_freshness)"},
      {" strict", std::nullopt, "unknown policy  strict (expected strict / ed25519_fallback / soft_freshness)"},
      {"", std::nullopt, "unknown policy  (expected strict / ed25519_fallback / soft_freshness)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hybrid_policy(c.text, c.window).error(), c.error) << c.text;
}

// A signer's base64 material over one message.
struct Material {
  std::string ed_sig, ed_pk, ml_sig, ml_pk;
};

// Ed25519 signs first because bound_message needs that signature as input for the ML-DSA half.
// With `bind` false the ML-DSA key signs the bare message instead, giving two genuine signatures
// that verification must still refuse as a pair.
Material sign(crypto::ByteView message, bool bind = true) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(42);
  const auto ed = crypto::ed25519_sign(seed, message);
  const auto ed_pk = crypto::ed25519_public_from_seed(seed);
  auto ml_key = crypto::mldsa65_signer_from_seed(seed);
  const Bytes m2 = bind ? verify_core::bound_message(message, ed) : Bytes(message.begin(), message.end());
  return {crypto::base64_encode(ed), crypto::base64_encode(ed_pk), crypto::base64_encode(crypto::mldsa65_sign(*ml_key, m2)),
          crypto::base64_encode(ml_key->public_key())};
}

const std::string kCanonical = R"({"a":1,"b":"x"})";
// The view points into the namespace-scope string, so it stays valid for the whole test; a view of
// a local string would dangle.
crypto::ByteView canon() { return crypto::as_bytes(kCanonical); }

// The base64 text of `b64` with one bit of the decoded bytes flipped.
std::string flip(const std::string& b64, std::size_t byte = 0) {
  // `b64` must decode and `byte` must lie inside the result, since neither is checked here. The
  // length is unchanged, so the damaged value gets past the length check and fails in the
  // signature check.
  Bytes b = *crypto::base64_decode(b64);
  b[byte] ^= 1;
  return crypto::base64_encode(b);
}

// Cuts the decoded bytes or pads them with zeros to `n`, then encodes again. The text stays valid
// base64, so the verifier reaches its length error and not a decode error.
std::string resized(const std::string& b64, std::size_t n) {
  Bytes b = *crypto::base64_decode(b64);
  b.resize(n, 0);
  return crypto::base64_encode(b);
}

// y = 2 gives no curve point: (y^2 - 1) / (d y^2 + 1) is not a square modulo p.
std::string off_curve_key() {
  // Ed25519 keys store y in little-endian order, so a 2 in byte 0 and zeros elsewhere mean y = 2
  // with the sign bit clear. The length is right, so the failure comes from decompression.
  Bytes key(32, 0);
  key[0] = 2;
  return crypto::base64_encode(key);
}

const HybridPolicy kStrict = StrictPolicy{};
const HybridPolicy kFallback = Ed25519FallbackPolicy{};
const HybridPolicy kSoft300 = SoftFreshnessPolicy{LongDuration{300, 0}};
const HybridPolicy kSoft0 = SoftFreshnessPolicy{LongDuration{}};

TEST(VerifyHybridEncoded, DecisionTable) {
  const Material m = sign(canon());
  struct Case {
    const char* name;
    bool with_pqc;
    HybridPolicy policy;
    std::optional<LongDuration> age;
    std::optional<Kind> outcome;  // nothing: the error below
    std::string_view code;
  };
  // One nanosecond under the 300 s window. The age must be strictly below the window:
  // 299.999999999 s is accepted and 300 s refused, and under a zero window even age 0 is refused.
  const LongDuration just_below{299, 999'999'999};
  const std::vector<Case> cases = {
      {"hybrid, strict", true, kStrict, std::nullopt, Kind::HybridVerified, ""},
      {"hybrid, fallback", true, kFallback, std::nullopt, Kind::HybridVerified, ""},
      {"hybrid, soft, no age", true, kSoft300, std::nullopt, Kind::HybridVerified, ""},
      {"pending, strict", false, kStrict, LongDuration{1, 0}, std::nullopt, "verify_hybrid_pending_rejected"},
      {"pending, fallback", false, kFallback, std::nullopt, Kind::Ed25519VerifiedFallback, ""},
      {"pending, soft, below", false, kSoft300, just_below, Kind::Ed25519VerifiedHybridPending, ""},
      {"pending, soft, at", false, kSoft300, LongDuration{300, 0}, std::nullopt, "verify_hybrid_soft_freshness_expired"},
      {"pending, soft, beyond", false, kSoft300, LongDuration{301, 0}, std::nullopt,
       "verify_hybrid_soft_freshness_expired"},
      {"pending, soft, no age", false, kSoft300, std::nullopt, std::nullopt, "verify_hybrid_soft_freshness_expired"},
      {"pending, window 0", false, kSoft0, LongDuration{}, std::nullopt, "verify_hybrid_soft_freshness_expired"},
  };
  for (const auto& c : cases) {
    // The two PQC texts are given or withheld together; one alone would end in the pairing error
    // before the policy is consulted.
    const auto ml_sig = c.with_pqc ? std::optional<std::string_view>(m.ml_sig) : std::nullopt;
    const auto ml_pk = c.with_pqc ? std::optional<std::string_view>(m.ml_pk) : std::nullopt;
    auto r = verify_hybrid_encoded(canon(), m.ed_sig, ml_sig, m.ed_pk, ml_pk, c.policy, c.age);
    if (c.outcome) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->kind, *c.outcome) << c.name;
      // The outcome carries the row's age back when the row was accepted as pending; for the other
      // kinds row_age is expected to be empty.
      EXPECT_EQ(r->row_age, c.outcome == Kind::Ed25519VerifiedHybridPending ? c.age : std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code(), c.code) << c.name;
    }
  }
  // A missing age counts as expired, since freshness cannot be shown. It shares its error code
  // with an age at the limit, and the message tells them apart: None against Some(300s).
  auto expired = verify_hybrid_encoded(canon(), m.ed_sig, std::nullopt, m.ed_pk, std::nullopt, kSoft300, std::nullopt);
  EXPECT_EQ(expired.error().message(), "hybrid-pending row rejected by SoftFreshness (row_age None, window 300s)");
  auto at = verify_hybrid_encoded(canon(), m.ed_sig, std::nullopt, m.ed_pk, std::nullopt, kSoft300, LongDuration{300, 0});
  EXPECT_EQ(at.error().message(), "hybrid-pending row rejected by SoftFreshness (row_age Some(300s), window 300s)");
}

TEST(VerifyHybridEncoded, Errors) {
  const Material m = sign(canon());
  const Material alone = sign(canon(), /*bind=*/false);
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    std::string ed_sig;
    O ml_sig;
    std::string ed_pk;
    O ml_pk;
    HybridPolicy policy;
    std::string message;
  };
  // 64 bytes encode to 88 characters ending in "==", so cutting at the first '=' leaves 86
  // characters that are valid apart from the missing padding.
  const std::string unpadded = m.ed_sig.substr(0, m.ed_sig.find('='));
  // The same Ed25519 fault reads differently in a pending and in a complete row, so both forms are
  // listed. In "ed half wrong, complete" the flipped signature is also an input of bound_message,
  // yet the classical error is expected: the Ed25519 half is reported first.
  const std::vector<Case> cases = {
      // Pairing comes before any decoding.
      {"pqc sig without key", "%%%", m.ml_sig, m.ed_pk, std::nullopt, kFallback,
       "PQC signature without pubkey (or vice versa) — both required"},
      {"pqc key without sig", m.ed_sig, std::nullopt, m.ed_pk, m.ml_pk, kFallback,
       "PQC signature without pubkey (or vice versa) — both required"},
      {"empty pqc texts count as given", m.ed_sig, "", m.ed_pk, std::nullopt, kFallback,
       "PQC signature without pubkey (or vice versa) — both required"},
      {"ed sig unpadded", unpadded, std::nullopt, m.ed_pk, std::nullopt, kFallback,
       "base64 decode ed25519_sig: Invalid padding"},
      {"ed sig 63 bytes", resized(m.ed_sig, 63), std::nullopt, m.ed_pk, std::nullopt, kFallback,
       "invalid length for ed25519_sig: got 63, expected 64"},
      {"ed key bad", m.ed_sig, std::nullopt, "AAAA*", std::nullopt, kFallback,
       "base64 decode ed25519_pubkey: Invalid symbol 42, offset 4."},
      {"ed key 31 bytes", m.ed_sig, std::nullopt, resized(m.ed_pk, 31), std::nullopt, kFallback,
       "invalid length for ed25519_pubkey: got 31, expected 32"},
      {"pqc sig bad", m.ed_sig, "@", m.ed_pk, m.ml_pk, kFallback,
       "base64 decode ml_dsa_65_sig: Invalid symbol 64, offset 0."},
      {"pqc sig 3308 bytes", m.ed_sig, resized(m.ml_sig, 3308), m.ed_pk, m.ml_pk, kFallback,
       "invalid length for ml_dsa_65_sig: got 3308, expected 3309"},
      {"pqc key bad", m.ed_sig, m.ml_sig, m.ed_pk, "A", kFallback, "base64 decode ml_dsa_65_pubkey: Invalid input length: 1"},
      {"pqc key 1951 bytes", m.ed_sig, m.ml_sig, m.ed_pk, resized(m.ml_pk, 1951), kFallback,
       "invalid length for ml_dsa_65_pubkey: got 1951, expected 1952"},
      // A present PQC half is checked whatever the policy; the fallback does not rescue it.
      {"pqc half wrong", m.ed_sig, flip(m.ml_sig, 77), m.ed_pk, m.ml_pk, kFallback,
       "crypto: PQC signature verification failed: MlDsa65"},
      {"pqc over canonical alone", alone.ed_sig, alone.ml_sig, alone.ed_pk, alone.ml_pk, kStrict,
       "crypto: PQC signature verification failed: MlDsa65"},
      {"ed half wrong, complete", flip(m.ed_sig), m.ml_sig, m.ed_pk, m.ml_pk, kStrict,
       "crypto: Classical signature verification failed: Ed25519"},
      {"ed half wrong, pending", flip(m.ed_sig), std::nullopt, m.ed_pk, std::nullopt, kFallback,
       "crypto: ed25519 signature mismatch"},
      {"ed key not a point, pending", m.ed_sig, std::nullopt, off_curve_key(), std::nullopt,
       kFallback, "crypto: ed25519: Invalid public key: Cannot decompress Edwards point"},
      {"ed key not a point, complete", m.ed_sig, m.ml_sig, off_curve_key(), m.ml_pk, kStrict,
       "crypto: Invalid public key: Cannot decompress Edwards point"},
  };
  for (const auto& c : cases) {
    // Takes the optional by reference because the string_view points into its string; a by-value
    // parameter would leave the view dangling once the lambda returned.
    const auto view = [](const O& o) { return o ? std::optional<std::string_view>(*o) : std::nullopt; };
    auto r = verify_hybrid_encoded(canon(), c.ed_sig, view(c.ml_sig), c.ed_pk, view(c.ml_pk), c.policy, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// An empty message is a message, not a missing one: both halves are signed over it, the ML-DSA
// half in its bound form, and the strict policy accepts the pair.
TEST(VerifyHybridEncoded, EmptyCanonicalBytesVerifyLikeAnyOther) {
  const Material m = sign({});
  auto r = verify_hybrid_encoded({}, m.ed_sig, m.ml_sig, m.ed_pk, m.ml_pk, kStrict, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome_text(), "hybrid_verified");
}

TEST(HybridVerifyOutcome, Texts) {
  EXPECT_EQ((HybridVerifyOutcome{Kind::HybridVerified, {}}.outcome_text()), "hybrid_verified");
  EXPECT_EQ((HybridVerifyOutcome{Kind::Ed25519VerifiedHybridPending, {}}.outcome_text()), "ed25519_hybrid_pending");
  EXPECT_EQ((HybridVerifyOutcome{Kind::Ed25519VerifiedFallback, {}}.outcome_text()), "ed25519_fallback");
}

}  // namespace
}  // namespace rodad::verify
