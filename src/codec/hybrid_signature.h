// `HybridSignature`: the self-describing record of one hybrid signature (suite tag, classical
// half, post-quantum half, signing mode) and its JSON form. Tree heads, witness signatures and
// delivery receipts carry it, and the verifier checks it (verify/hybrid_signature.h).
//
// The JSON form is stored in rows and held by peers, so it is byte-exact: members in record
// order, no whitespace, bytes as arrays of decimal integers, the suite tag as four integers.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>

#include "codec/vocabulary.h"
#include "crypto/algorithm.h"
#include "crypto/bytes.h"
#include "crypto/crypto_error.h"
#include "json/writer.h"

namespace rodad::codec {

// The engine's hybrid suite: Ed25519 + ML-DSA-65, the ASCII bytes "NUV1".
inline constexpr crypto::CryptoKind NUV1 = {'N', 'U', 'V', '1'};

enum class SigningMode : std::uint8_t { ClassicalOnly, HybridRequired, PqcOnly };
template <>
struct Vocabulary<SigningMode> {
  static constexpr std::string_view type_name = "SignatureMode";
  static constexpr std::array<std::string_view, 3> names = {"ClassicalOnly", "HybridRequired", "PqcOnly"};
};

struct TaggedClassicalSignature {
  crypto::ClassicalAlgorithm algorithm = crypto::ClassicalAlgorithm::Ed25519;
  crypto::Bytes signature;
  crypto::Bytes public_key;
  friend bool operator==(const TaggedClassicalSignature&, const TaggedClassicalSignature&) = default;
};

struct TaggedPqcSignature {
  crypto::PqcAlgorithm algorithm = crypto::PqcAlgorithm::MlDsa65;
  crypto::Bytes signature;
  crypto::Bytes public_key;
  friend bool operator==(const TaggedPqcSignature&, const TaggedPqcSignature&) = default;
};

// The halves carry the signer's public keys, but no decision may rest on them: a verifier takes
// the signer's key from the directory entry the row names, so a record cannot vouch for itself.
struct HybridSignature {
  crypto::CryptoKind crypto_kind = NUV1;
  TaggedClassicalSignature classical;
  TaggedPqcSignature pqc;
  SigningMode mode = SigningMode::HybridRequired;
  friend bool operator==(const HybridSignature&, const HybridSignature&) = default;
};

// Writes the record as one JSON value at the writer's position.
void serialize_hybrid_signature(json::Writer& w, const HybridSignature& signature);

// Writes the member `signature` holding the record.
void serialize_hybrid_signature_member(json::Writer& w, const HybridSignature& signature);

}  // namespace rodad::codec
