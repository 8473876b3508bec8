#include "crypto/pqc/detail/sha3.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace rodad::crypto::pqc_detail {
namespace {

enum class Algo { shake128, shake256, sha3_256, sha3_512 };

// Fetched once: an implicit fetch on every initialisation costs more than a short hash.
const EVP_MD* digest(Algo a) {
  static const auto fetch = [](const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) throw std::runtime_error(std::string("libcrypto has no ") + name);
    return md;
  };
  static const EVP_MD* const s128 = fetch("SHAKE128");
  static const EVP_MD* const s256 = fetch("SHAKE256");
  static const EVP_MD* const h256 = fetch("SHA3-256");
  static const EVP_MD* const h512 = fetch("SHA3-512");
  switch (a) {
    case Algo::shake128: return s128;
    case Algo::shake256: return s256;
    case Algo::sha3_256: return h256;
    case Algo::sha3_512: return h512;
  }
  return nullptr;
}

// Made as the library loads: made by a process's first build instead, a child forked meanwhile
// finds its static's guard taken for good and its own build waits on it forever.
// One that fails there is made again, and its failure reported, where it is first used.
const bool fetched_at_load = [] {
  try {
    (void)digest(Algo::shake128);
  } catch (...) {
  }
  return true;
}();

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }  // the state is cleansed there
};

void run(Algo a, std::span<const Input> parts, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), digest(a), nullptr) == 1;
  for (const Input& p : parts)
    ok = ok && (p.empty() || EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1);
  if (a == Algo::shake128 || a == Algo::shake256) {
    ok = ok && EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  } else {
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == out.size();
  }
  if (!ok) throw std::runtime_error("libcrypto SHA-3 computation failed");
}

}  // namespace

void shake128(std::span<const Input> parts, std::span<std::uint8_t> out) {
  run(Algo::shake128, parts, out);
}
void shake256(std::span<const Input> parts, std::span<std::uint8_t> out) {
  run(Algo::shake256, parts, out);
}
void sha3_256(std::span<const Input> parts, std::span<std::uint8_t, 32> out) {
  run(Algo::sha3_256, parts, out);
}
void sha3_512(std::span<const Input> parts, std::span<std::uint8_t, 64> out) {
  run(Algo::sha3_512, parts, out);
}

}  // namespace rodad::crypto::pqc_detail
