/*
 * Maps signature algorithm identifiers to their names and wire bytes to identifiers, keeping no
 * state.
 */
#include "crypto/algorithm.h"

namespace rodad::crypto {

std::string_view name(ClassicalAlgorithm a) {
  switch (a) {
    case ClassicalAlgorithm::EcdsaP256: return "EcdsaP256";
    case ClassicalAlgorithm::Ed25519: return "Ed25519";
    case ClassicalAlgorithm::EcdsaP384: return "EcdsaP384";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

std::string_view name(PqcAlgorithm a) {
  switch (a) {
    case PqcAlgorithm::MlDsa44: return "MlDsa44";
    case PqcAlgorithm::MlDsa65: return "MlDsa65";
    case PqcAlgorithm::MlDsa87: return "MlDsa87";
    case PqcAlgorithm::SlhDsaSha2_128s: return "SlhDsaSha2_128s";
    case PqcAlgorithm::SlhDsaSha2_256s: return "SlhDsaSha2_256s";
  }
  return "?";
}

std::optional<ClassicalAlgorithm> classical_algorithm_from_byte(std::uint8_t v) {
  if (v >= 1 && v <= 3) return static_cast<ClassicalAlgorithm>(v);
  return std::nullopt;
}

std::optional<PqcAlgorithm> pqc_algorithm_from_byte(std::uint8_t v) {
  // The cast would accept any byte, so this test must match the enumerators: 3 and 10 pass, 0, 4
  // and 12 give nothing.
  if ((v >= 1 && v <= 3) || v == 10 || v == 11) return static_cast<PqcAlgorithm>(v);
  return std::nullopt;
}

}  // namespace rodad::crypto
