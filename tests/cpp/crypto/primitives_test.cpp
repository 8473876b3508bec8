// Contract of the primitive layer beyond the published vectors: sizes, error variants and
// their display texts, and the edge cases callers depend on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "crypto/aead.h"
#include "crypto/crypto_error.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/kdf.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "test_util.h"

namespace rodad::crypto {
namespace {

using test::hex;
using test::hex_of;

// Calls the hash, MAC, key derivation, random, AEAD and curve functions directly and fixes their
// sizes, limits and error texts. Expected values come from fixed vectors, from a second route to
// the same result, such as one HMAC against one PBKDF2 block, or from a round trip. Fallible calls
// return a value or a CryptoError; the tests assert which before reading it, then compare the kind
// or the full text. Signature checks have three outcomes: true, false for a well-formed signature
// that does not match, and an error for input that cannot be used. AES tests draw a new key and
// nonce in their fixture, and the rest build their own inputs.
TEST(CryptoError, DisplayTextsOfEveryVariant) {
  using K = CryptoErrorKind;
  // Some kinds have a named factory and others go through with_message or with_operation, but the
  // display text depends on the kind. For MissingSignature the message is a word inside the
  // sentence, not a suffix after a colon, and the four-byte kinds print as decimal lists.
  const struct {
    CryptoError error;
    const char* text;
  } cases[] = {
      {CryptoError::invalid_signature("m"), "Invalid signature: m"},
      {CryptoError::verification_failed(), "Signature verification failed"},
      {CryptoError::classical_verification_failed(ClassicalAlgorithm::Ed25519),
       "Classical signature verification failed: Ed25519"},
      {CryptoError::pqc_verification_failed(PqcAlgorithm::MlDsa65),
       "PQC signature verification failed: MlDsa65"},
      {CryptoError::invalid_public_key("m"), "Invalid public key: m"},
      {CryptoError::invalid_private_key("m"), "Invalid private key: m"},
      {CryptoError::with_message(K::KeyGenerationFailed, "m"), "Key generation failed: m"},
      {CryptoError::with_message(K::SigningFailed, "m"), "Signing failed: m"},
      {CryptoError::with_message(K::AlgorithmNotSupported, "m"), "Algorithm not supported: m"},
      {CryptoError::pqc_algorithm_too_weak(PqcAlgorithm::MlDsa44),
       "PQC algorithm MlDsa44 does not meet minimum requirement (ML-DSA-65+)"},
      {CryptoError::crypto_kind_mismatch({1, 2, 3, 4}, {0, 0, 0, 255}),
       "Crypto kind mismatch: expected [1, 2, 3, 4], got [0, 0, 0, 255]"},
      {CryptoError::with_message(K::MissingSignature, "PQC"),
       "Missing PQC signature in hybrid mode"},
      {CryptoError::serialization("m"), "Serialization error: m"},
      {CryptoError::aes256gcm("decrypt", "m"), "AES-256-GCM decrypt failed: m"},
      {CryptoError::kdf_parameter("m"), "KDF parameter error: m"},
      {CryptoError::with_operation(K::XChaCha20Poly1305, "encrypt", "m"),
       "XChaCha20-Poly1305 encrypt failed: m"},
      {CryptoError::with_operation(K::Hpke, "seal", "m"), "HPKE seal failed: m"},
      {CryptoError::with_message(K::RngHealthCheck, "m"), "RNG health-check failed: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Algorithm, UnassignedWireValuesNameNothing) {
  // The post-quantum numbering has a gap: 4 to 9 must give no value, and 10 is assigned again. A
  // range check up to the highest value would let the gap through.
  for (int v = 4; v <= 9; ++v) EXPECT_FALSE(pqc_algorithm_from_byte(v).has_value()) << v;
  EXPECT_EQ(pqc_algorithm_from_byte(10), PqcAlgorithm::SlhDsaSha2_128s);
  EXPECT_FALSE(classical_algorithm_from_byte(0).has_value());
  EXPECT_EQ(classical_algorithm_from_byte(3), ClassicalAlgorithm::EcdsaP384);
}

// A digest cannot be checked by a round trip, so fixed answers stand in; they would also expose
// one hash being wired to another's name.
TEST(Digest, KnownAnswers) {
  EXPECT_EQ(hex_of(sha256(as_bytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_of(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Random, EmptyBufferSucceedsAndDrawsDiffer) {
  EXPECT_TRUE(fill_random_checked({}).has_value());
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(fill_random_checked(a).has_value());
  ASSERT_TRUE(fill_random_checked(b).has_value());
  // Both arrays start out equal, so a generator that reported success without writing would fail
  // here. Two honest 256-bit draws coincide with negligible probability.
  EXPECT_NE(a, b);
}

// HKDF numbers its output blocks with one byte, so SHA-256 can give at most 255 * 32 = 8160 bytes.
// One byte more would need block 256. A request for zero bytes is valid and returns an empty
// result.
TEST(Hkdf, LengthLimits) {
  const Bytes ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto max = hkdf_sha256({}, ikm, {}, 8160);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), 8160u);
  auto zero = hkdf_sha256({}, ikm, {}, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());
  auto too_long = hkdf_sha256({}, ikm, {}, 8161);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), CryptoErrorKind::KdfParameter);
  EXPECT_EQ(too_long.error().to_string(),
            "KDF parameter error: hkdf_sha256: invalid number of blocks, too large output");
}

// The equality holds because HMAC fills a short key with zeros up to its 64-byte block, so no salt
// and 32 zero bytes become the same key. 42 bytes of output reach into a second block, so the
// expansion is compared as well.
TEST(Hkdf, MissingSaltIsThirtyTwoZeroBytes) {
  const Bytes ikm = hex("00112233"), info = hex("f0f1");
  const Bytes zeros(32, 0);
  EXPECT_EQ(*hkdf_sha256({}, ikm, info, 42), *hkdf_sha256(zeros, ikm, info, 42));
}

// Refused as an error, because with no iterations there would be no HMAC output to return.
TEST(Pbkdf2, ZeroIterationsRefused) {
  auto r = pbkdf2_hmac_sha256(as_bytes("pw"), as_bytes("salt"), 0, 32);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "KDF parameter error: pbkdf2_hmac_sha256: iters must be > 0");
}

TEST(Pbkdf2, OneIterationIsOneHmacPerBlock) {
  // The salt followed by the block number 1 as four big-endian bytes is the input to the first
  // HMAC. With one iteration nothing is XORed onto it, and 32 bytes are exactly one block, so the
  // derived key must equal that tag.
  const Bytes salt_block = {'s', 'a', 'l', 't', 0, 0, 0, 1};
  const HmacSha256Tag u1 = hmac_sha256(as_bytes("password"), salt_block);
  auto dk = pbkdf2_hmac_sha256(as_bytes("password"), as_bytes("salt"), 1, 32);
  ASSERT_TRUE(dk.has_value());
  EXPECT_TRUE(std::equal(dk->begin(), dk->end(), u1.begin()));
}

// A tag may be shortened: its first 16 bytes are accepted, while the first 8 are refused although
// they match. Verification therefore enforces a minimum length and not just a matching prefix.
TEST(HmacVerify, TruncatedTagsAndMismatch) {
  const HmacSha256Tag tag = hmac_sha256(as_bytes("k"), as_bytes("m"));
  EXPECT_TRUE(hmac_sha256_verify(as_bytes("k"), as_bytes("m"), tag));
  EXPECT_TRUE(hmac_sha256_verify(as_bytes("k"), as_bytes("m"), ByteView(tag).first(16)));
  EXPECT_FALSE(hmac_sha256_verify(as_bytes("k"), as_bytes("m"), ByteView(tag).first(8)));
  EXPECT_FALSE(hmac_sha256_verify(as_bytes("k"), as_bytes("n"), tag));
}

// A key longer than the block is hashed first, whatever its size; lengths past 2^32 must not
// wrap around to a short key. The 4 GiB of zeros are untouched anonymous pages, so they cost
// no memory; their SHA-256 was computed independently.
TEST(Hmac, KeysBeyondFourGibAreHashedWhole) {
  // Cut to 32 bits this size would be 5, so a wrapped length would turn the huge key into a
  // five-byte one. The last expectation compares with exactly that key.
  const std::size_t size = (std::size_t{1} << 32) + 5;
  // Private anonymous pages read as zero, and a read-only mapping can be served from the shared
  // zero page. MAP_NORESERVE keeps the kernel from setting swap aside for it.
  void* zeros = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const ByteView key(static_cast<const std::uint8_t*>(zeros), size);
  // key is a view into the mapping, so the HMAC must be finished before munmap; the tag is a value
  // of its own and outlives it.
  const HmacSha256Tag got = hmac_sha256(key, as_bytes("m"));
  ::munmap(zeros, size);
  const auto digest = hex("709fc0b74f7c916cedccb212d681c035f36ffbb31ebfe806eb40c31592744eb5");
  // The 32-byte digest is shorter than the 64-byte block, so HMAC uses it as it stands. Both calls
  // therefore work with the same inner key.
  EXPECT_EQ(got, hmac_sha256(digest, as_bytes("m")));
  EXPECT_NE(got, hmac_sha256(Bytes(5, 0), as_bytes("m")));
}

// googletest builds a new fixture object for each TEST_F, so key and nonce are drawn again every
// time and tests cannot pass values to one another.
class Aes256GcmTest : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  void SetUp() override {
    fill_random(key);
    fill_random(nonce);
  }
};

TEST_F(Aes256GcmTest, RoundTripAndLayout) {
  const Bytes plain = {1, 2, 3, 4, 5};
  auto sealed = aes256gcm_seal(key, nonce, plain);
  ASSERT_TRUE(sealed.has_value());
  // The 16-byte tag is appended to the ciphertext, which is as long as the plaintext: 5 bytes
  // become 21. An empty plaintext still yields the 16 tag bytes, and these must be kept to open it
  // again.
  EXPECT_EQ(sealed->size(), plain.size() + 16);
  auto opened = aes256gcm_open(key, nonce, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);

  auto empty = aes256gcm_seal(key, nonce, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(aes256gcm_open(key, nonce, *empty).value(), Bytes{});
}

// Input too short for a tag, damaged ciphertext and a damaged tag give one identical text, so the
// caller learns that opening failed but not where.
TEST_F(Aes256GcmTest, ShortInputAndFlippedBitFailAlike) {
  const char* expected =
      "AES-256-GCM decrypt failed: AES-256-GCM open failed (tag mismatch or malformed "
      "ciphertext)";
  const Bytes fifteen(15, 0);
  auto short_input = aes256gcm_open(key, nonce, fifteen);
  ASSERT_FALSE(short_input.has_value());
  EXPECT_EQ(short_input.error().to_string(), expected);

  Bytes sealed = aes256gcm_seal(key, nonce, as_bytes("attack at dawn")).value();
  // The first byte lies in the ciphertext and the last in the tag. The zero is written as
  // std::size_t because a braced list in a range-for needs one common type.
  for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {
    Bytes damaged = sealed;
    damaged[i] ^= 0x01;
    auto r = aes256gcm_open(key, nonce, damaged);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().kind(), CryptoErrorKind::Aes256Gcm);
    EXPECT_EQ(r.error().operation(), "decrypt");
    EXPECT_EQ(r.error().to_string(), expected);
  }
}

TEST_F(Aes256GcmTest, GeneralFormRefusesBadKeyAndEmptyIv) {
  // One byte below the 32 that AES-256 takes. The general form accepts a view of any length and
  // has to refuse it at run time.
  const Bytes short_key(31, 1);
  auto r = aes256gcm_seal_with(short_key, nonce, {}, as_bytes("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "AES-256-GCM encrypt failed: AES-256-GCM key initialization failed");
  // 16 input bytes are enough to hold a tag, so the refusal concerns the IV and not the input's
  // length.
  auto no_iv = aes256gcm_open_with(key, {}, {}, Bytes(16, 0));
  ASSERT_FALSE(no_iv.has_value());
  // message() returns the bare reason; to_string() adds "AES-256-GCM decrypt failed: " in front.
  EXPECT_EQ(no_iv.error().message(), "AES-256-GCM IV length 0 not supported (1 to 128 bytes)");
}

// libcrypto takes GCM IVs of 1 to 128 bytes; any other length is refused by name on both
// operations (it used to surface as a key-initialization failure), and the lengths at the
// limits work.
TEST_F(Aes256GcmTest, GeneralFormTakesIvsOfOneTo128BytesAndNamesOtherLengths) {
  // The lengths lie just outside both ends of the range, plus 257, which would look like 1 if the
  // length were cut to a single byte.
  for (std::size_t n : {0u, 129u, 257u}) {
    const Bytes iv(n, 7);
    const std::string why = "AES-256-GCM IV length " + std::to_string(n) + " not supported (1 to 128 bytes)";
    auto sealed = aes256gcm_seal_with(key, iv, {}, as_bytes("x"));
    ASSERT_FALSE(sealed.has_value()) << n;
    EXPECT_EQ(sealed.error().to_string(), "AES-256-GCM encrypt failed: " + why);
    // 17 bytes are one of ciphertext and 16 of tag, a well-formed size, so the IV remains as the
    // reason to refuse.
    auto opened = aes256gcm_open_with(key, iv, {}, Bytes(17, 0));
    ASSERT_FALSE(opened.has_value()) << n;
    EXPECT_EQ(opened.error().to_string(), "AES-256-GCM decrypt failed: " + why);
  }
  for (std::size_t n : {1u, 128u}) {
    const Bytes iv(n, 7);
    // The additional data is authenticated but not contained in the output, so the same bytes must
    // be supplied again when opening.
    auto sealed = aes256gcm_seal_with(key, iv, as_bytes("aad"), as_bytes("x"));
    ASSERT_TRUE(sealed.has_value()) << n << ": " << sealed.error().to_string();
    auto opened = aes256gcm_open_with(key, iv, as_bytes("aad"), *sealed);
    ASSERT_TRUE(opened.has_value()) << n;
    EXPECT_EQ(*opened, Bytes{'x'});
  }
}

// RFC 8032, section 7.1, TEST 2: the kept key signs as the seed does, from any thread.
TEST(Ed25519, KeptSigningKeyMatchesTheSeedAndTheRfcVector) {
  const Bytes seed_bytes = hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const Ed25519Seed seed(seed_bytes.data(), ED25519_SEED_LEN);
  const std::string want_sig =
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb43"
      "02aeeb00d291612bb0c00";
  const Ed25519SigningKey key(seed);
  EXPECT_EQ(hex_of(key.public_key()), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  EXPECT_EQ(hex_of(key.sign(hex("72"))), want_sig);
  // The one-shot call and the kept key must agree byte for byte, which is possible because Ed25519
  // signing uses no randomness.
  EXPECT_EQ(hex_of(ed25519_sign(seed, hex("72"))), want_sig);

  const Ed25519SigningKey moved = Ed25519SigningKey(seed);
  // Four threads sign 200 times each with one const key, so any scratch state shared between calls
  // could show up as a wrong signature. The threads count mismatches in an atomic, and the
  // expectation runs on the main thread.
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (hex_of(moved.sign(hex("72"))) != want_sig) ++mismatches;
    });
  // Joining comes before the counter is read, and also before the locals that the threads capture
  // by reference go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Ed25519, SizeChecksAndWrongSignature) {
  std::array<std::uint8_t, 32> seed{};
  fill_random(seed);
  const Ed25519PublicKey pk = ed25519_public_from_seed(seed);
  const Ed25519Signature sig = ed25519_sign(seed, as_bytes("msg"));
  EXPECT_EQ(ed25519_sign(seed, as_bytes("msg")), sig);  // deterministic
  EXPECT_EQ(ed25519_verify(pk, as_bytes("msg"), sig), true);
  // A wrong message gives the value false, not an error. Code that tests just has_value() would
  // accept this signature, so both layers of the result must be looked at.
  EXPECT_EQ(ed25519_verify(pk, as_bytes("other"), sig), false);

  // Wrong lengths are errors and not false: the key one byte short, the signature one byte long.
  auto short_key = ed25519_verify(ByteView(pk).first(31), as_bytes("msg"), sig);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().to_string(),
            "Invalid public key: Ed25519 public key must be 32 bytes, got 31");

  Bytes long_sig(sig.begin(), sig.end());
  long_sig.push_back(0);
  auto bad_sig = ed25519_verify(pk, as_bytes("msg"), long_sig);
  ASSERT_FALSE(bad_sig.has_value());
  EXPECT_EQ(bad_sig.error().to_string(),
            "Invalid signature: Ed25519 signature must be 64 bytes, got 65");
}

// Both calls pass a 10-byte signature that would be refused by itself, so the error kind shows
// which check ran first. The undecodable key is reported as a key error; the decodable one lets
// the call proceed to the signature length.
TEST(Ed25519, KeyThatIsNotAPointIsAnErrorBeforeTheSignatureLength) {
  // y = 2 has no x on the curve: (4 - 1) / (4d + 1) is not a square modulo p.
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  auto r = ed25519_verify(not_a_point, as_bytes("m"), Bytes(10, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CryptoErrorKind::InvalidPublicKey);
  EXPECT_EQ(r.error().to_string(), "Invalid public key: Cannot decompress Edwards point");
  // y = 1 is the neutral element: decodable (small order), so the call gets to the signature.
  Bytes identity(32, 0);
  identity[0] = 1;
  auto s = ed25519_verify(identity, as_bytes("m"), Bytes(10, 0));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), CryptoErrorKind::InvalidSignature);
}

// Signatures that the plain equation accepts but the strict rules refuse. Under a small-order
// key A, R = [r]B and S = r verify whenever [k]A is the identity, which the message was chosen
// for (k = SHA-512(R || A || M) a multiple of 8; for the identity any message).
struct SmallOrderForgery {
  const char* name;
  const char* key;
  // Differs between keys because the key's bytes enter the hash k, so a message that works for one
  // key need not work for another.
  const char* message;
  // 64 bytes as hex: R in the first 32, S in the last 32.
  const char* signature;
};
// One pair serves the whole table: R = [r]B and S = r do not depend on the key.
constexpr const char* FORGED_RS =
    "2152f8d19b791d24453242e15f2eab6cb7cffa7b6a5ed30097960e069881db1202f096312a4ce4ecf72f1cf56c623a5ef6047025ee0462d2d1"
    "72e8b6a2841d0e";
// Besides the distinct points, the table holds alternative spellings. The top bit of the last byte
// is the sign of x, so 05 becomes 85 for a negated point. The rows named y = p and y = p + 1 are
// unreduced forms of 0 and 1, and two rows set the sign bit although x is 0. A list of just the
// reduced encodings would miss these.
const SmallOrderForgery SMALL_ORDER_KEYS[] = {
    {"identity", "0100000000000000000000000000000000000000000000000000000000000000", "m-27", FORGED_RS},
    {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "m-4", FORGED_RS},
    {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", "m-32", FORGED_RS},
    {"order 4, negated", "0000000000000000000000000000000000000000000000000000000000000080", "m-5", FORGED_RS},
    {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "m-0", FORGED_RS},
    {"order 8, negated", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", "m-6", FORGED_RS},
    {"order 8, other y", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "m-4", FORGED_RS},
    {"order 8, other y, negated", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", "m-3",
     FORGED_RS},
    {"y = p, order 4", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "m-3", FORGED_RS},
    {"y = p + 1, identity", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "m-6", FORGED_RS},
    {"order 2, sign bit set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "m-3", FORGED_RS},
    {"identity, sign bit set", "0100000000000000000000000000000000000000000000000000000000000080", "m-9", FORGED_RS},
};

TEST(Ed25519Strict, SmallOrderKeysVerifyForgeriesOnlyUnderThePlainEquation) {
  for (const auto& c : SMALL_ORDER_KEYS) {
    // Adds the row's name to failure messages, since the expectations below do not print it.
    SCOPED_TRACE(c.name);
    const Bytes key = hex(c.key), sig = hex(c.signature);
    EXPECT_TRUE(ed25519_is_small_order(key));
    EXPECT_EQ(ed25519_verify(key, as_bytes(c.message), sig), true);
    // The strict form reports such a key as a failed verification, not as an invalid-key error, so
    // callers see an ordinary false.
    EXPECT_EQ(ed25519_verify_strict(key, as_bytes(c.message), sig), false);
  }
}

TEST(Ed25519Strict, SmallOrderROrAnUnreducedSIsRefusedAndGoodSignaturesPass) {
  // R the identity and S = k * a: [S]B - [k]A is the identity, whatever the message.
  const Bytes key = hex("22fc297792f0b6ffc0bfcfdb7edb0c0aa14e025a365ec0e342e86e3829cb74b6");
  const Bytes identity_r = hex(
      "010000000000000000000000000000000000000000000000000000000000000050c041c05487febce12e2de9f931ad501949f73225181be8"
      "70ae1053bc00a700");
  // Establishes that this key is not small-order, so the strict refusal below has to come from R.
  EXPECT_FALSE(ed25519_is_small_order(key));
  EXPECT_EQ(ed25519_verify(key, as_bytes("hello"), identity_r), true);
  EXPECT_EQ(ed25519_verify_strict(key, as_bytes("hello"), identity_r), false);

  std::array<std::uint8_t, 32> seed{};
  fill_random(seed);
  const Ed25519PublicKey pk = ed25519_public_from_seed(seed);
  const Ed25519Signature sig = ed25519_sign(seed, as_bytes("msg"));
  EXPECT_EQ(ed25519_verify_strict(pk, as_bytes("msg"), sig), true);
  EXPECT_EQ(ed25519_verify_strict(pk, as_bytes("other"), sig), false);
  // S + L: the same scalar, not reduced.
  Bytes unreduced(sig.begin(), sig.end());
  // The group order L, low byte first like S, so the two can be added byte by byte from index 0.
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Addition with carry over the S half, bytes 32 to 63. If the low byte of S is 0x20, then 0x20 +
  // 0xed = 0x10d stores 0x0d and carries 1. S is below L, so S + L is below 2^254 and the last
  // carry is zero: nothing is lost.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = unreduced[32 + i] + order[i] + carry;
    unreduced[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // L times the base point is the identity, so S + L satisfies the same equation as S. Refusing it
  // leaves one accepted S, so a third party cannot turn a signature into a second valid one for
  // the same message.
  EXPECT_EQ(ed25519_verify_strict(pk, as_bytes("msg"), unreduced), false);
  // The strict check keeps the plain one's errors.
  auto short_key = ed25519_verify_strict(ByteView(pk).first(31), as_bytes("msg"), sig);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().kind(), CryptoErrorKind::InvalidPublicKey);
  // A key of the wrong length yields false, not an error. False therefore does not mean that the
  // bytes are a usable key, and the length needs its own check.
  EXPECT_FALSE(ed25519_is_small_order(Bytes(31, 0)));
}

// The two keys always differ in byte 0: a byte of 0x5d becomes 0x5f in one and 0x58 in the other.
// Equal public keys show that the low three bits are cleared inside the computation, so stored
// private keys may be unclamped and should not be compared to decide whether they are equivalent.
TEST(X25519, ClampingHappensAtUseNotOnTheKey) {
  std::array<std::uint8_t, 32> priv{};
  fill_random(priv);
  auto set = priv, cleared = priv;
  set[0] |= 0x07;
  cleared[0] &= 0xf8;
  EXPECT_EQ(x25519_public_from_private(set), x25519_public_from_private(cleared));
}

TEST(X25519, AgreementIsSymmetricAndEphemeralMatches) {
  const X25519KeyPair a = x25519_generate_keypair();
  const X25519KeyPair b = x25519_generate_keypair();
  EXPECT_EQ(x25519_agree(a.private_key, b.public_key), x25519_agree(b.private_key, a.public_key));
  // Creates a one-time key pair internally and returns its public half with the shared secret. The
  // peer needs nothing but that public half to reach the same secret.
  const X25519Ephemeral e = x25519_ephemeral_agree(b.public_key);
  EXPECT_EQ(e.shared_secret, x25519_agree(b.private_key, e.ephemeral_public));
}

// Clamped scalars are multiples of 8, which sends a point of low order to the zero result. This
// layer returns that result without an error, so code that derives keys from the secret has to
// refuse it itself, as the key exchange and key grant functions do.
TEST(X25519, LowOrderPeerGivesTheAllZeroSecret) {
  const X25519KeyPair a = x25519_generate_keypair();
  const X25519Key zero_point{};  // u = 0 has order 1
  EXPECT_EQ(x25519_agree(a.private_key, zero_point), X25519Key{});
}

}  // namespace
}  // namespace rodad::crypto
