// pqc_bench: operations per second of the engine's ML-DSA-65 and ML-KEM-768 operations, each run
// in a tight in-process loop, printed as one JSON object per line for bench/pqc.py:
//   {"op": "mldsa65_sign", "ops_per_sec": 12345.6, "iterations": 5000}
// The operations are the engine's own: signing keys from seeds, signing with a built key,
// verification from the encoded public key, key pairs from fresh randomness, encapsulation to an
// encoded key and decapsulation from the 64-byte seed form.
//
// Usage: pqc_bench [seconds per operation, default 1]
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/pqc/ml_dsa_65.h"
#include "crypto/pqc/ml_kem_768.h"

namespace {

using namespace rodad::crypto;
using Clock = std::chrono::steady_clock;

// Keeps a result alive so the loop body is not optimised away.
volatile std::uint8_t sink;

template <class Op>
void measure(const char* name, double seconds, Op&& op) {
  for (int i = 0; i < 20; ++i) op(i);  // warm caches and lazy initialisation
  std::uint64_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 50; ++i, ++n) op(static_cast<int>(n));
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  std::printf("{\"op\": \"%s\", \"ops_per_sec\": %.1f, \"iterations\": %llu}\n", name, n / elapsed,
              static_cast<unsigned long long>(n));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 100> message{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);

  measure("mldsa65_keygen", seconds, [&](int i) {
    seed[0] = static_cast<std::uint8_t>(i);
    sink = mldsa65_signer_from_seed(seed)->public_key()[100];
  });
  seed[0] = 0;
  const auto key = mldsa65_signer_from_seed(seed);
  // Varying messages, so the signing attempts per signature average out as in real use.
  measure("mldsa65_sign", seconds, [&](int i) {
    message[0] = static_cast<std::uint8_t>(i);
    message[1] = static_cast<std::uint8_t>(i >> 8);
    sink = mldsa65_sign(*key, message)[0];
  });
  message[0] = message[1] = 0;
  const auto sig = mldsa65_sign(*key, message);
  measure("mldsa65_verify", seconds, [&](int) { sink = *ml_dsa65_verify(key->public_key(), message, sig); });

  measure("mlkem768_keygen", seconds, [&](int) { sink = mlkem768_generate().public_key[0]; });
  const MlKem768KeyPair pair = mlkem768_generate();
  measure("mlkem768_encaps", seconds, [&](int) { sink = mlkem768_encapsulate(pair.public_key)->ciphertext[0]; });
  const auto enc = mlkem768_encapsulate(pair.public_key);
  measure("mlkem768_decaps", seconds,
          [&](int) { sink = (*mlkem768_decapsulate(pair.private_key, enc->ciphertext))[0]; });
  return 0;
}
