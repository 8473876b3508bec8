// The hybrid-signing error of the engine's own signing. It has no code.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include "errors/error_base.h"
#include "errors/local_signer_error.h"

namespace rodad::errors {

namespace sign_hybrid {
using NoLocalSigner =
    Fixed<kNoCode,
          "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / "
          "with_signer_arcs, not from_shared. Cohabitation consumers can rebuild a LocalSigner "
          "from PyEngine::keyring_signer().">;
// Prints the signer's own message with no prefix.
using Signer = Wrap<"{}", LocalSignerError>;
}  // namespace sign_hybrid

using SignHybridErrorVariants = Variants<
    sign_hybrid::NoLocalSigner, sign_hybrid::Signer>;

class SignHybridError : public ErrorOf<SignHybridErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<SignHybridErrorVariants>;

}  // namespace rodad::errors
