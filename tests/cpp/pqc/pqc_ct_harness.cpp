// Constant-time check of ML-DSA-65 key generation and signing and of ML-KEM-768 key generation,
// encapsulation and decapsulation, run under valgrind memcheck (see CMakeLists.txt).
//
// The secret inputs (seeds, the encapsulation message) are marked undefined. Memcheck then
// reports every conditional branch and every memory address computed from them, so the run
// passes only when the code declassifies nothing beyond its marked points (compiled in by
// RODAD_PQC_CT_CHECK; each one explains why its value is public). Outputs that are public by
// design (signatures, public keys, ciphertexts) come out defined through those points; shared
// secrets are secret, so this harness marks them defined itself before comparing them.
//
// Every result is also compared with a run on defined inputs, so a broken build cannot pass by
// computing something else. `--canary` instead verifies a signature under a public key marked
// secret: verification branches on its public inputs by design, so memcheck must report it, and
// that run must fail; it shows the check is live inside the library code. Both runs take the
// path the process would take (AVX2 where the CPU has it, unless RODAD_OVIZARA_PQC_PORTABLE is
// set); ctest runs them once per path.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "crypto/pqc/detail/vector_path.h"
#include "crypto/pqc/ml_dsa_65.h"
#include "crypto/pqc/ml_kem_768.h"
#include "crypto/pqc/ml_kem_768_internal.h"

namespace {

using namespace rodad::crypto;

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    ++failures;
  }
}

template <class T>
void secret(T& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(&v, sizeof v);
}

// Only for values the test itself compares: shared secrets are secret outputs.
template <class T>
void reveal_for_comparison(T& v) {
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t start) {
  std::array<std::uint8_t, N> a;
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start * 31 + i * 13);
  return a;
}

void ml_dsa_65(std::uint8_t round) {
  const std::array<std::uint8_t, 5> message = {'r', 'o', 'u', 'n', round};
  auto seed = filled<32>(round);
  const auto reference = mldsa65_signer_from_seed(seed);
  const auto reference_sig = mldsa65_sign(*reference, message);

  secret(seed);
  const auto key = mldsa65_signer_from_seed(seed);
  check(key->public_key() == reference->public_key(), "ML-DSA-65 public key");
  const auto sig = mldsa65_sign(*key, message);
  check(sig == reference_sig, "ML-DSA-65 signature");
}

void ml_kem_768(std::uint8_t round) {
  auto seed = filled<64>(round);
  auto m = filled<32>(static_cast<std::uint8_t>(round + 100));
  const auto reference = mlkem768_keypair_from_seed(seed);
  std::array<std::uint8_t, 32> ref_k;
  std::array<std::uint8_t, 1088> ref_c;
  mlkem768::encaps_internal(reference->public_key, m, ref_k, ref_c);
  auto tampered = ref_c;
  tampered[round % tampered.size()] ^= 0x04;
  const auto ref_rejection = mlkem768_decapsulate(seed, tampered);

  secret(seed);
  secret(m);
  const auto pair = mlkem768_keypair_from_seed(seed);
  check(pair->public_key == reference->public_key, "ML-KEM-768 public key");

  std::array<std::uint8_t, 32> k;
  std::array<std::uint8_t, 1088> c;
  mlkem768::encaps_internal(pair->public_key, m, k, c);
  // The ciphertext is public once sent; decapsulation receives it as public input.
  reveal_for_comparison(c);
  reveal_for_comparison(k);
  check(c == ref_c && k == ref_k, "ML-KEM-768 encapsulation");

  auto decapsulated = mlkem768_decapsulate(seed, c);
  reveal_for_comparison(*decapsulated);
  check(*decapsulated == ref_k, "ML-KEM-768 decapsulation");
  auto rejected = mlkem768_decapsulate(seed, tampered);
  reveal_for_comparison(*rejected);
  check(*rejected == *ref_rejection && *rejected != ref_k, "ML-KEM-768 implicit rejection");
}

}  // namespace

int canary() {
  const auto key = mldsa65_signer_from_seed(filled<32>(1));
  const std::array<std::uint8_t, 1> message = {0};
  const auto sig = mldsa65_sign(*key, message);
  auto pk = key->public_key();
  secret(pk);
  return ml_dsa65_verify(pk, message, sig).value_or(false) ? 0 : 2;
}

int main(int argc, char** argv) {
  if (!RUNNING_ON_VALGRIND) std::fprintf(stderr, "note: not running under valgrind, only results are checked\n");
  // ctest runs this once per path; say which one ran.
  std::fprintf(stderr, "path: %s\n", pqc_detail::use_avx2() ? "avx2" : "portable");
  if (argc > 1 && std::string_view(argv[1]) == "--canary") return canary();
  for (std::uint8_t round = 0; round < 3; ++round) {
    ml_dsa_65(round);
    ml_kem_768(round);
  }
  return failures == 0 ? 0 : 1;
}
