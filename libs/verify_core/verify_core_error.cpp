/*
 * Puts the fixed prefix of the error's kind before its detail text.
 */
#include "verify_core/verify_core_error.h"

namespace rodad::verify_core {

std::string VerifyCoreError::to_string() const {
  return (kind == Kind::Integrity ? "Integrity check error: " : "Keyring error: ") + detail;
}

}  // namespace rodad::verify_core
