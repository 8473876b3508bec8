// The signature verification error: a trace or a signed record (attestation, vote, contribution,
// moderation or promotion record, registration) does not verify against its registered signing
// key. Codes are `verify_` plus the kind token.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace verify {

using SignatureMismatch = Fixed<"verify_signature_mismatch", "signature mismatch">;
using CanonicalizationInternal = Detail<"verify_canonicalization_internal",
                                        "canonicalization byte-equivalence violated: {}">;

struct UnknownKey {
  std::string key_id;
  static constexpr std::string_view text = "unknown signing key id: {}";
  static constexpr std::string_view code() { return "verify_unknown_key"; }
  auto fields() const { return std::tie(key_id); }
};

using InvalidSignature = Detail<"verify_invalid_signature", "invalid signature encoding: {}">;

struct Internal {
  JsonFailure failure;
  static constexpr std::string_view text = "internal: {}";
  static constexpr std::string_view code() { return "verify_internal"; }
  auto fields() const { return std::tie(failure); }
};

struct UnsupportedSchemaVersion {
  std::string version;
  static constexpr std::string_view text = "unsupported schema version for verify dispatch: {}";
  static constexpr std::string_view code() { return "verify_unsupported_schema_version"; }
  auto fields() const { return std::tie(version); }
};

using HybridRequired =
    Fixed<"verify_hybrid_required",
          "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)">;
using HybridFailed = Detail<"verify_hybrid_failed", "hybrid verify failed: {}">;

}  // namespace verify

using SignatureVerifyErrorVariants = Variants<
    verify::SignatureMismatch, verify::CanonicalizationInternal, verify::UnknownKey,
    verify::InvalidSignature, verify::Internal, verify::UnsupportedSchemaVersion, verify::HybridRequired,
    verify::HybridFailed>;

class SignatureVerifyError : public ErrorOf<SignatureVerifyErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<SignatureVerifyErrorVariants>;

}  // namespace rodad::errors
