// The local signer error: the engine's local Ed25519 / ML-DSA-65 identity could not be loaded or
// could not sign. It has no code; its conversion to Python belongs to the keyring boundary, and
// the hybrid-signing error prints it with no prefix.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstddef>
#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace local_signer {

struct SeedRead {
  std::string path;
  std::string io_failure;
  static constexpr std::string_view text = "seed read ({}): {}";
  auto fields() const { return std::tie(path, io_failure); }
};

struct SeedWrongLength {
  std::size_t length;
  std::string path;
  static constexpr std::string_view text = "seed wrong length: got {} bytes from {}, expected 32";
  auto fields() const { return std::tie(length, path); }
};

using PqcConfigIncomplete =
    Fixed<kNoCode, "pqc_key_id and pqc_key_path must both be provided or both omitted">;

struct MlDsaSeedLoad {
  std::string path;
  std::string detail;
  static constexpr std::string_view text = "ML-DSA-65 local seed load ({}): {}";
  auto fields() const { return std::tie(path, detail); }
};

using PqcNotConfigured =
    Fixed<kNoCode, "PQC local not configured (set pqc_key_id + pqc_key_path)">;
using PqcSign = Detail<kNoCode, "PQC sign: {}">;
using ClassicalSign = Detail<kNoCode, "classical (Ed25519) sign: {}">;

// A key path that names a folder, a device or a FIFO: the caller's to mend, unlike a file that
// exists and cannot be read. `lead` is the text of the failing load ("seed read", "ML-DSA-65 local
// seed load").
struct SeedNotAFile {
  std::string lead;
  std::string path;
  std::string found;
  static constexpr std::string_view text = "{} ({}): not a readable regular file ({}); a key path names a file";
  auto fields() const { return std::tie(lead, path, found); }
};

}  // namespace local_signer

using LocalSignerErrorVariants = Variants<
    local_signer::SeedRead, local_signer::SeedWrongLength, local_signer::PqcConfigIncomplete,
    local_signer::MlDsaSeedLoad, local_signer::PqcNotConfigured, local_signer::PqcSign,
    local_signer::ClassicalSign, local_signer::SeedNotAFile>;

class LocalSignerError : public ErrorOf<LocalSignerErrorVariants> {
 public:
  using ErrorOf::ErrorOf;

  // A wrong seed length, a half-given ML-DSA-65 configuration, a missing ML-DSA-65 identity or a
  // key path that names no regular file is the caller's to mend (Python ValueError); the others
  // are failures of files and signers (RuntimeError).
  bool is_caller_error() const {
    const auto i = index();
    return i == 1 || i == 2 || i == 4 || i == 7;
  }
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<LocalSignerErrorVariants>;

}  // namespace rodad::errors
