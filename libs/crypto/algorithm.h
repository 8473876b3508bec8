// Signature algorithm identifiers shared by the crypto errors and the keyring's signer
// interfaces. The numeric values are the one-byte wire values; the names are the serialised
// names and the display form.
//
// Thread-safety: constants and pure functions only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rodad::crypto {

enum class ClassicalAlgorithm : std::uint8_t { EcdsaP256 = 1, Ed25519 = 2, EcdsaP384 = 3 };

// 4 to 9 are deliberately unassigned.
enum class PqcAlgorithm : std::uint8_t {
  MlDsa44 = 1,
  MlDsa65 = 2,
  MlDsa87 = 3,
  SlhDsaSha2_128s = 10,
  SlhDsaSha2_256s = 11,
};

std::string_view name(ClassicalAlgorithm a);
std::string_view name(PqcAlgorithm a);

// The algorithm a wire byte names, or nothing for an unassigned value.
std::optional<ClassicalAlgorithm> classical_algorithm_from_byte(std::uint8_t v);
std::optional<PqcAlgorithm> pqc_algorithm_from_byte(std::uint8_t v);

}  // namespace rodad::crypto
