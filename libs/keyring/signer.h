// The signer interfaces of the keyring and the values they exchange. `HardwareSigner` is the
// classical signer behind the engine's deployment identity (a TPM-held key through the plugin,
// a software key file, or the engine's local Ed25519 identity behind an adapter); `PqcSigner`
// is the post-quantum (ML-DSA) signer. `StorageDescriptor` says where a signer's key lives and
// `PlatformAttestation` carries evidence about it.
//
// The operations the engine awaits (`public_key`, `sign`, `attestation`, key management) may
// block on files or on a TPM: the engine runs them on its blocking pool, never on an event-loop
// thread. The constant operations (`algorithm`, `hardware_type`, `key_alias`,
// `storage_descriptor`) never block.
//
// Thread-safety: signers are shared between the engine's handles, its worker threads and the
// capsules, and every operation may be called concurrently; an implementation guards any
// mutable state of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/algorithm.h"
#include "crypto/bytes.h"
#include "keyring/keyring_error.h"

namespace rodad::keyring {

using crypto::ByteView;
using crypto::Bytes;
using crypto::ClassicalAlgorithm;
using crypto::PqcAlgorithm;

// 0 is not a valid value. Every TPM signer of this system reports TpmFirmware, discrete or
// not; every software signer SoftwareOnly.
enum class HardwareType : std::uint8_t {
  AndroidKeystore = 1,
  AndroidStrongbox = 2,
  IosSecureEnclave = 3,
  TpmDiscrete = 4,
  TpmFirmware = 5,
  IntelSgx = 6,
  SoftwareOnly = 7,
  AwsCloudHsm = 8,
  AzureHsm = 9,
  GcpCloudHsm = 10,
  YubiHsm = 11,
  MacOsSecureEnclave = 12,
  ExternalSecureElement = 13,
};

std::string_view name(HardwareType t);
std::optional<HardwareType> hardware_type_from_byte(std::uint8_t v);

enum class OsKeyringScope : std::uint8_t { User = 0, System = 1, Unknown = 2 };

std::string_view name(OsKeyringScope s);

// Where a signer's key material lives.
struct StorageDescriptor {
  struct Hardware {
    HardwareType hardware_type;
    std::optional<std::filesystem::path> blob_path;  // a wrapped key blob on disk, if any
  };
  struct SoftwareFile {
    std::filesystem::path path;  // the key or seed file
  };
  struct SoftwareOsKeyring {
    std::string backend;
    OsKeyringScope scope;
  };
  struct InMemory {};

  std::variant<Hardware, SoftwareFile, SoftwareOsKeyring, InMemory> value;

  bool is_hardware_backed() const;
  // The blob path of Hardware when present, the path of SoftwareFile, else nothing.
  std::optional<std::filesystem::path> disk_path() const;
  // The structured-debug text written to logs, e.g.
  // `SoftwareFile { path: "/var/lib/nuvra/agent.p256.key" }` or `InMemory`.
  std::string to_string() const;
};

// Attestation records. Only Tpm and Software are produced by this system's signers; the
// others are decoded from peers' evidence.
struct PcrValue {
  std::uint8_t index = 0;
  Bytes digest;
};

struct TpmQuoteData {
  Bytes quoted;
  Bytes signature;
  Bytes pcr_selection;
  Bytes qualifying_data;
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  std::optional<std::vector<PcrValue>> pcr_values;
};

struct TpmAttestation {
  bool discrete = false;
  std::string tpm_version;
  std::string manufacturer;
  std::optional<TpmQuoteData> quote;
  std::optional<Bytes> ek_cert;
  std::optional<Bytes> ak_public_key;
};

struct SoftwareAttestation {
  std::string key_derivation;
  std::string storage;
  std::string security_warning;
};

struct AndroidAttestation {
  std::vector<Bytes> key_attestation_chain;
  bool strongbox_backed = false;
  std::optional<std::string> play_integrity_token;
};

struct IosAttestation {
  bool secure_enclave = false;
  std::optional<Bytes> app_attest;
  std::optional<Bytes> device_check_token;
};

struct ExternalSecureElementAttestation {
  bool fips_certified = false;
  std::string hardware_class;
  Bytes attestation_cert_der;
  std::vector<Bytes> attestation_chain_der;
  bool touch_always = false;
  std::optional<std::string> firmware;
  std::optional<std::uint32_t> serial;
};

using PlatformAttestation = std::variant<AndroidAttestation, IosAttestation, TpmAttestation,
                                         SoftwareAttestation, ExternalSecureElementAttestation>;

// The argument of `generate_key`; the signers of this system read only these two members.
struct KeyGenerationParams {
  std::string alias;
  bool require_hardware = false;
};

class HardwareSigner {
 public:
  virtual ~HardwareSigner() = default;

  virtual ClassicalAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  virtual std::expected<Bytes, KeyringError> public_key() const = 0;
  virtual std::expected<Bytes, KeyringError> sign(ByteView data) const = 0;
  virtual std::expected<PlatformAttestation, KeyringError> attestation() const = 0;
  // Signers without nonce-bound evidence ignore the nonce and answer `attestation`.
  virtual std::expected<PlatformAttestation, KeyringError> attestation_with_nonce(
      ByteView nonce) const;
  virtual std::expected<void, KeyringError> generate_key(const KeyGenerationParams& params) const = 0;
  virtual std::expected<bool, KeyringError> key_exists(std::string_view alias) const = 0;
  virtual std::expected<void, KeyringError> delete_key(std::string_view alias) const = 0;
  virtual const std::string& key_alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

class PqcSigner {
 public:
  virtual ~PqcSigner() = default;

  virtual PqcAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  virtual std::expected<Bytes, KeyringError> public_key() const = 0;
  virtual std::expected<Bytes, KeyringError> sign(ByteView data) const = 0;
  virtual std::expected<PlatformAttestation, KeyringError> attestation() const = 0;
  virtual const std::string& key_alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

}  // namespace rodad::keyring
