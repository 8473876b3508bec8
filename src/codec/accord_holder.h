// The gate in front of storing an accord-holder key: its `attestation_evidence` must name
// hardware the policy accepts, carry the fields that hardware class must carry, and have had its
// nonce captured recently enough.
//
// This checks shape, presence and freshness only. No certificate chain inside the evidence is
// validated against a manufacturer's root and no signature inside it is verified: a caller that
// fills the fields with made-up bytes passes. The database backs the first rule with its own
// constraint (an accord-holder row without evidence is refused by the table itself).
//
// Thread-safety: pure functions; the policy is an immutable value the stores share by reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/timestamp.h"
#include "crypto/bytes.h"
#include "errors/federation_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "keyring/signer.h"

namespace rodad::codec {

using keyring::HardwareType;

struct HardwareAttestationPolicy {
  std::set<HardwareType> accepted;
  std::chrono::nanoseconds max_age{0};

  // Every hardware type but SoftwareOnly, nonces at most 24 hours old. Each directory store holds
  // this one for its whole life.
  static HardwareAttestationPolicy default_policy();
};

// The hardware evidence of a key, as the five platforms state it. Read only, from a parsed value.
struct PcrValue {
  std::uint8_t index = 0;
  crypto::Bytes digest;
};
struct TpmQuoteData {
  crypto::Bytes quoted;
  crypto::Bytes signature;
  crypto::Bytes pcr_selection;
  crypto::Bytes qualifying_data;
  std::optional<std::vector<PcrValue>> pcr_values;
  std::uint64_t timestamp = 0;
};
struct AndroidAttestation {
  std::vector<crypto::Bytes> key_attestation_chain;
  std::optional<std::string> play_integrity_token;
  bool strongbox_backed = false;
};
struct IosAttestation {
  bool secure_enclave = false;
  std::optional<crypto::Bytes> app_attest;
  std::optional<crypto::Bytes> device_check_token;
};
struct TpmAttestation {
  std::string tpm_version;
  std::string manufacturer;
  bool discrete = false;
  std::optional<TpmQuoteData> quote;
  std::optional<crypto::Bytes> ek_cert;
  std::optional<crypto::Bytes> ak_public_key;
};
struct SoftwareAttestation {
  std::string key_derivation;
  std::string storage;
  std::string security_warning;
};
struct ExternalSecureElementAttestation {
  std::string hardware_class;
  crypto::Bytes attestation_cert_der;
  std::vector<crypto::Bytes> attestation_chain_der;
  std::optional<std::string> firmware;
  std::optional<std::uint32_t> serial;
  bool fips_certified = false;
  bool touch_always = false;
};
using PlatformAttestation = std::variant<AndroidAttestation, IosAttestation, TpmAttestation, SoftwareAttestation,
                                         ExternalSecureElementAttestation>;

struct AttestationEvidence {
  PlatformAttestation platform_attestation;
  Instant nonce_captured_at{};
};

std::expected<PlatformAttestation, json::DecodeError> platform_attestation_from_value(const json::Value& v);
// The `quote` of a TPM attestation: `null` is no quote.
std::expected<std::optional<TpmQuoteData>, json::DecodeError> tpm_quote_from_value(const json::Value& v);
std::expected<AttestationEvidence, json::DecodeError> attestation_evidence_from_value(const json::Value& v);

HardwareType hardware_type_of(const PlatformAttestation& p);

// Runs for keys whose identity type is exactly "accord_holder"; the stores pass the time they
// read just before the call and write nothing when it fails.
std::expected<void, errors::FederationError> check_accord_holder_attestation(
    const HardwareAttestationPolicy& policy, std::string_view key_id,
    const std::optional<json::Value>& attestation_evidence, Instant now);

}  // namespace rodad::codec
