// pqc_tool: the engine's ML-DSA-65 and ML-KEM-768 operations from the command line, for the
// cross-check against Python's `cryptography` (tests/test_pqc_crosscheck.py). Arguments and
// results are lowercase hex; a refused input prints the error's display text on stderr and
// exits with status 1; a malformed command line exits with status 2.
//
//   pqc_tool dsa-public-key <seed>             -> public key
//   pqc_tool dsa-sign <seed> <message>         -> signature (deterministic, empty context)
//   pqc_tool dsa-verify <pk> <message> <sig>   -> "true" or "false"
//   pqc_tool kem-public-key <seed64>           -> encapsulation key
//   pqc_tool kem-encapsulate <ek>              -> ciphertext, a blank, shared secret
//   pqc_tool kem-decapsulate <seed64> <ct>     -> shared secret
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/pqc/ml_dsa_65.h"
#include "crypto/pqc/ml_kem_768.h"

namespace {

using namespace rodad::crypto;
using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

int usage() {
  std::fputs(
      "usage: pqc_tool dsa-public-key|dsa-sign|dsa-verify|kem-public-key|kem-encapsulate|kem-decapsulate HEX...\n",
      stderr);
  return 2;
}

int refused(const PqcError& e) {
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  return 1;
}

int print(std::span<const std::uint8_t> b) {
  std::printf("%s\n", to_hex(b).c_str());
  return 0;
}

int run(std::string_view cmd, const std::vector<Bytes>& a) {
  if (cmd == "dsa-public-key" && a.size() == 1) {
    auto key = mldsa65_signer_from_seed(a[0]);
    return key ? print(key->public_key()) : refused(key.error());
  }
  if (cmd == "dsa-sign" && a.size() == 2) {
    auto key = mldsa65_signer_from_seed(a[0]);
    return key ? print(mldsa65_sign(*key, a[1])) : refused(key.error());
  }
  if (cmd == "dsa-verify" && a.size() == 3) {
    auto ok = ml_dsa65_verify(a[0], a[1], a[2]);
    if (!ok) return refused(ok.error());
    std::puts(*ok ? "true" : "false");
    return 0;
  }
  if (cmd == "kem-public-key" && a.size() == 1) {
    auto pair = mlkem768_keypair_from_seed(a[0]);
    return pair ? print(pair->public_key) : refused(pair.error());
  }
  if (cmd == "kem-encapsulate" && a.size() == 1) {
    auto enc = mlkem768_encapsulate(a[0]);
    if (!enc) return refused(enc.error());
    std::printf("%s %s\n", to_hex(enc->ciphertext).c_str(), to_hex(enc->shared_secret).c_str());
    return 0;
  }
  if (cmd == "kem-decapsulate" && a.size() == 2) {
    auto k = mlkem768_decapsulate(a[0], a[1]);
    return k ? print(*k) : refused(k.error());
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::vector<Bytes> args;
  for (int i = 2; i < argc; ++i) {
    auto b = from_hex(argv[i]);
    if (!b) return usage();
    args.push_back(std::move(*b));
  }
  return run(argv[1], args);
}
