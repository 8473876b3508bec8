// The engine's optional local identity: an Ed25519 key (a seed held in memory, or a public key
// kept beside the hardware signer that holds the private half), optionally paired with an
// ML-DSA-65 signer; the routines that sign with it; and the adapter that presents its Ed25519
// half through the keyring's HardwareSigner interface.
//
// Only the local identity makes hybrid signatures: the ML-DSA-65 half signs the message followed
// by the 64 Ed25519 bytes, so the halves cannot be mixed between signers or messages.
//
// Thread-safety: a LocalSigner is immutable after construction and shared by reference among the
// engine's handles, its tasks, the capsules and every adapter; the signers it holds protect their
// own state, so any number of routines may run at once.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "crypto/ed25519.h"
#include "errors/local_signer_error.h"
#include "keyring/signer.h"
#include "verify/hybrid_signature.h"

namespace rodad::engine {

using errors::LocalSignerError;

// An Ed25519 key held in memory; the seed is wiped when the key is destroyed.
class SoftwareEd25519Key {
 public:
  explicit SoftwareEd25519Key(const std::array<std::uint8_t, 32>& seed);
  ~SoftwareEd25519Key();
  SoftwareEd25519Key(SoftwareEd25519Key&&) = default;
  SoftwareEd25519Key(const SoftwareEd25519Key&) = delete;
  SoftwareEd25519Key& operator=(const SoftwareEd25519Key&) = delete;

  const crypto::Ed25519PublicKey& public_key() const { return key_.public_key(); }
  crypto::Ed25519Signature sign(crypto::ByteView message) const { return key_.sign(message); }

 private:
  crypto::Ed25519SigningKey key_;
};

// An Ed25519 key held by a hardware signer; its public key is kept here and never asked of the
// signer again.
struct HardwareEd25519Key {
  crypto::Ed25519PublicKey public_key;
  std::shared_ptr<keyring::HardwareSigner> signer;
};

using ClassicalKey = std::variant<SoftwareEd25519Key, HardwareEd25519Key>;

class LocalSigner {
 public:
  LocalSigner(std::string key_id, ClassicalKey classical, std::optional<std::string> pqc_key_id = std::nullopt,
              std::shared_ptr<keyring::PqcSigner> pqc_signer = nullptr);
  LocalSigner(const LocalSigner&) = delete;
  LocalSigner& operator=(const LocalSigner&) = delete;

  // The configured key id: the bare keystore alias, not the derived federation key id.
  const std::string& key_id() const { return key_id_; }
  const crypto::Ed25519PublicKey& public_key() const;
  const ClassicalKey& classical_key() const { return classical_; }

  // The ML-DSA-65 half: both present or both absent.
  const std::optional<std::string> pqc_key_id;
  const std::shared_ptr<keyring::PqcSigner> pqc_signer;

 private:
  std::string key_id_;
  ClassicalKey classical_;
};

// One Ed25519 signature with the classical key; a hardware key may fail, or answer other than 64
// bytes ("hardware signer returned {} bytes, expected 64 (Ed25519)").
std::expected<crypto::Ed25519Signature, LocalSignerError> classical_sign(const ClassicalKey& key,
                                                                         crypto::ByteView message);

// Synchronous: only a software key can answer without waiting on a signer.
std::expected<crypto::Ed25519Signature, LocalSignerError> sign_ed25519(const LocalSigner& local,
                                                                       crypto::ByteView message);

// The bound hybrid signature (suite NUV1, Ed25519 + ML-DSA-65, HybridRequired). Without an
// ML-DSA-65 signer it fails before anything is signed.
std::expected<verify::HybridSignature, LocalSignerError> sign_hybrid(const LocalSigner& local,
                                                                     crypto::ByteView message);

// An ML-DSA-65 signature of exactly `message`; the caller builds any binding itself.
std::expected<crypto::Bytes, LocalSignerError> pqc_sign_local(const LocalSigner& local, crypto::ByteView message);

// The ML-DSA-65 public key in padded base64; nothing (not an error) without an ML-DSA-65 signer.
std::expected<std::optional<std::string>, LocalSignerError> pqc_public_key_b64(const LocalSigner& local);

// The local identity as a HardwareSigner: Ed25519, software-only, in-memory, key alias the
// local key id. It signs and reports its key; key management and attestation are refused.
std::shared_ptr<keyring::HardwareSigner> local_signer_adapter(std::shared_ptr<const LocalSigner> local);

}  // namespace rodad::engine
