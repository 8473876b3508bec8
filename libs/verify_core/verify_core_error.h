// The verification library's error: an integrity failure (canonicalisation, a malformed
// signature block) or a failure of the secure storage a named key's seed comes from. Callers
// embed its display text in their own messages, so the two texts are fixed: "Integrity check
// error: {}" and "Keyring error: {}" around the detail.
//
// Thread-safety: a plain value type.
#pragma once

#include <cstdint>
#include <string>

namespace rodad::verify_core {

struct VerifyCoreError {
  enum class Kind : std::uint8_t { Integrity, Keyring };
  Kind kind;
  std::string detail;

  static VerifyCoreError integrity(std::string detail) { return {Kind::Integrity, std::move(detail)}; }
  static VerifyCoreError keyring(std::string detail) { return {Kind::Keyring, std::move(detail)}; }

  std::string to_string() const;
  friend bool operator==(const VerifyCoreError&, const VerifyCoreError&) = default;
};

}  // namespace rodad::verify_core
