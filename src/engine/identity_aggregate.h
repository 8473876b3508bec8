// The node's role bundle: the signing keys of the local identity (Ed25519, and ML-DSA-65 when
// configured), the transport keys the host passes in (the engine holds no transport identity),
// and the engine's own content KEM keys, bound together by one digest.
//
// The digest covers the six public-key texts as they stand in the record, each framed by its role
// label, a presence byte and (when present) an 8-byte little-endian length, so no two bundles
// frame alike; key ids and the time stay outside it.
//
// Thread-safety: the functions read the immutable handle and the content key tables (whose first
// writer wins); any thread, without the Python interpreter lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "engine/cell.h"
#include "errors/blob_error.h"
#include "errors/local_signer_error.h"

namespace rodad::engine {

inline constexpr std::uint32_t AGGREGATE_VERSION = 1;

struct LocalIdentityAggregate {
  std::uint32_t aggregate_version = AGGREGATE_VERSION;
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  std::string ed25519_pubkey_b64;
  std::optional<std::string> ml_dsa_65_pubkey_b64;
  std::optional<std::string> reticulum_x25519_pubkey_b64;
  std::optional<std::string> reticulum_ed25519_pubkey_b64;
  std::string content_x25519_pubkey_b64;
  std::string content_ml_kem_768_pubkey_b64;
  std::string identity_hash;
  std::int64_t evaluated_at_unix_ms = 0;
};

struct AggregateInput {
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  std::string ed25519_pubkey_b64;
  std::optional<std::string> transport_x25519_b64;
  std::optional<std::string> transport_ed25519_b64;
};

using AggregateError = std::variant<errors::LocalSignerError, errors::BlobError>;

// Loads (or mints) the content KEM identity before it checks the transport keys, so a call
// refused for them still leaves the identity in place.
std::expected<LocalIdentityAggregate, AggregateError> build_local_identity_aggregate(const Handle& h,
                                                                                    AggregateInput in);

// Lowercase hex SHA-256 over the domain tag, the version and the six framed role fields.
std::string aggregate_identity_hash(const LocalIdentityAggregate& a);

// Compact JSON, members in record order, every member present (absent values as null).
std::string encode_json(const LocalIdentityAggregate& a);

}  // namespace rodad::engine
