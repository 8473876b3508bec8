// The envelope entries of the engine: the two canonical forms of a JSON envelope, the digest of a
// raw body, and the canonical-form rules check (verify/canonical_validation.h).
//
// `canonicalize_envelope` gives the RFC 8785 form (federation envelopes, signatures left in);
// `canonicalize_envelope_for_signing` gives the persist signing form (top-level `signature` and
// `signature_pqc` removed). They are not interchangeable, and neither checks the canonical-form
// rules; callers who want those enforced validate first.
//
// The Python layer runs its argument checks and the engine's usable check before calling these,
// and maps `VerifyError::Kind` to the exception class (see the kind comments).
//
// Thread-safety: pure functions; any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/hash.h"

namespace rodad::verify {

struct VerifyError {
  enum class Kind {
    envelope_decode,  // ValueError: "envelope JSON decode: {reader's message}"
    now_parse,        // ValueError: "validate_envelope_canonical_form now_iso parse: {}"
    violation,        // ValueError: "{token}: {display}"
    canonicalize,     // RuntimeError: "canonicalize: …" / "canonicalize_envelope_for_signing: …"
  };
  Kind kind;
  std::string message;
  const std::string& to_string() const { return message; }
};

// The RFC 8785 bytes of the whole decoded document. A number beyond the double range fails with
// "canonicalize: jcs (rfc 8785): Integrity check error: JCS canonicalization failed: invalid float
// value".
std::expected<std::string, VerifyError> canonicalize_envelope(std::string_view envelope_json);

// The persist signing form of the decoded document; number text is kept as written.
std::expected<std::string, VerifyError> canonicalize_envelope_for_signing(std::string_view envelope_json);

// SHA-256 of the bytes exactly as given (no decoding, no canonicalisation), raw.
crypto::Sha256Digest body_sha256(std::span<const std::uint8_t> body);

}  // namespace rodad::verify
