// The error of the secrets domain: the vault, its master keys and their encryption. Eight kinds
// in a fixed order, each with its code and its text; the code alone chooses the Python class
// (`secrets_backend` Transient, `secrets_not_found` NotFound, every other one Permanent).
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/error_base.h"

namespace rodad::errors {

namespace secrets {
using InvalidArgument = Detail<"secrets_invalid_argument", "invalid argument: {}">;
using NotAuthorized = Detail<"secrets_not_authorized", "not authorized: {}">;
using NotFound = Detail<"secrets_not_found", "not found: {}">;
using Crypto = Detail<"secrets_crypto", "crypto: {}">;
using Backend = Detail<"secrets_backend", "backend: {}">;
using HardwareKeyUnavailable = Detail<"secrets_hw_unavailable", "hardware key path unavailable: {}">;
using RotationConflict = Detail<"secrets_rotation_conflict", "rotation conflict: {}">;
using Internal = Detail<"secrets_internal", "internal: {}">;
}  // namespace secrets

using SecretsErrorVariants = Variants<
    secrets::InvalidArgument, secrets::NotAuthorized, secrets::NotFound, secrets::Crypto, secrets::Backend,
    secrets::HardwareKeyUnavailable, secrets::RotationConflict, secrets::Internal>;

class SecretsError : public ErrorOf<SecretsErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<SecretsErrorVariants>;

}  // namespace rodad::errors
