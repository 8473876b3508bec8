// The four-way SHAKE of the AVX2 path against libcrypto's SHAKE128 and SHAKE256: random inputs
// of every length around the block boundaries, different in each lane, squeezed in pieces of
// several blocks, and lanes whose output is discarded; and the per-sampler streams built on it,
// where samplers want different lengths. Skipped on a CPU without AVX2.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/pqc/detail/keccak_x4.h"
#include "crypto/pqc/detail/shake_x4_stream.h"
#include "crypto/pqc/detail/vector_path.h"

namespace {

namespace pd = rodad::crypto::pqc_detail;
using Bytes = std::vector<std::uint8_t>;

Bytes libcrypto_shake(std::size_t rate, const Bytes& in, std::size_t out_len) {
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr &&
                  EVP_DigestInit_ex(ctx, rate == pd::SHAKE128_RATE ? EVP_shake128() : EVP_shake256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, in.data(), in.size()) == 1 &&
                  EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

class KeccakX4 : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (!pd::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  }
};

// Squeezes 1, then 2, then 1 blocks (4 in all) of four streams of length `len`, keeping or
// discarding lanes per `keep`, and compares each kept lane with libcrypto.
void check(std::size_t rate, std::size_t len, std::mt19937& rng, std::array<bool, 4> keep) {
  std::array<Bytes, 4> in;
  const std::uint8_t* in_at[4];
  for (int k = 0; k < 4; ++k) {
    in[k].resize(len);
    for (auto& b : in[k]) b = static_cast<std::uint8_t>(rng());
    in_at[k] = in[k].data();
  }
  std::array<Bytes, 4> out;
  for (auto& o : out) o.assign(4 * rate, 0);
  pd::KeccakX4 state;
  pd::shake_x4_absorb(state, rate, in_at, len);
  std::size_t done = 0;
  for (std::size_t blocks : {1u, 2u, 1u}) {
    std::uint8_t* out_at[4];
    for (int k = 0; k < 4; ++k) out_at[k] = keep[k] ? out[k].data() + done * rate : nullptr;
    pd::shake_x4_squeeze(state, rate, out_at, blocks);
    done += blocks;
  }
  for (int k = 0; k < 4; ++k) {
    if (keep[k]) {
      ASSERT_EQ(out[k], libcrypto_shake(rate, in[k], 4 * rate))
          << "rate " << rate << " length " << len << " lane " << k;
    } else {
      ASSERT_EQ(out[k], Bytes(4 * rate, 0)) << "a discarded lane was written";
    }
  }
}

TEST_P(KeccakX4, AgreesWithLibcryptoAroundEveryBlockBoundary) {
  const std::size_t rate = GetParam();
  std::mt19937 rng(static_cast<unsigned>(rate));
  for (std::size_t len = 0; len <= 3 * rate + 1; ++len) check(rate, len, rng, {true, true, true, true});
}

TEST_P(KeccakX4, AgreesWithLibcryptoOnRandomLengthsAndDiscardedLanes) {
  const std::size_t rate = GetParam();
  std::mt19937 rng(static_cast<unsigned>(rate) + 1);
  for (int round = 0; round < 200; ++round) {
    std::array<bool, 4> keep;
    for (auto& k : keep) k = rng() % 3 != 0;
    check(rate, rng() % (8 * rate), rng, keep);
  }
}

// Samplers that stop after different numbers of bytes (some within the first blocks, some many
// blocks later, as a rare long rejection run does) see exactly the prefix of their own stream.
TEST_P(KeccakX4, StreamsFeedEachSamplerItsOwnStreamInOrder) {
  const std::size_t rate = GetParam();
  std::mt19937 rng(static_cast<unsigned>(rate) + 2);
  for (unsigned lanes = 1; lanes <= 4; ++lanes) {
    std::array<Bytes, 4> in, seen;
    std::array<std::size_t, 4> want{};
    const std::uint8_t* in_at[4] = {};
    for (unsigned k = 0; k < lanes; ++k) {
      in[k].resize(34);
      for (auto& b : in[k]) b = static_cast<std::uint8_t>(rng());
      in_at[k] = in[k].data();
      want[k] = 1 + rng() % (9 * rate);
    }
    pd::shake_x4_stream<3, pd::StreamSecrecy::is_secret>(rate, in_at, 34, lanes,
                                                         [&](unsigned k, const std::uint8_t* b, std::size_t len) {
                                                           EXPECT_LT(seen[k].size(), want[k]) << "fed after done";
                                                           seen[k].insert(seen[k].end(), b, b + len);
                                                           return seen[k].size() >= want[k];
                                                         });
    for (unsigned k = 0; k < lanes; ++k) {
      ASSERT_GE(seen[k].size(), want[k]);
      EXPECT_EQ(seen[k], libcrypto_shake(rate, in[k], seen[k].size())) << "lanes " << lanes << " lane " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shake, KeccakX4, testing::Values(pd::SHAKE128_RATE, pd::SHAKE256_RATE),
                         [](const auto& info) { return info.param == pd::SHAKE128_RATE ? "Shake128" : "Shake256"; });

}  // namespace
