/*
 * Makes Ed25519 signatures with either an in-memory key or a hardware signer, and builds the
 * hybrid and plain ML-DSA-65 signatures on top. classical_sign is the common path: both
 * sign_hybrid and the adapter go through it, so each works with either kind of key. sign_ed25519
 * is the exception and answers for a software key only. Failures of the underlying signers are
 * returned as errors carrying the signer's own text.
 */
#include "engine/local_signer.h"

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::engine {
namespace {

namespace ls = errors::local_signer;
using keyring::KeyringError;
using keyring::KeyringErrorKind;

KeyringError not_supported(std::string_view operation) {
  return {KeyringErrorKind::NotSupported, fmt::format("{} (not supported by the local-signer adapter)", operation)};
}

// Shares ownership of the local identity, so the identity lives at least as long as any adapter
// over it. The pointer must not be null, since signing, the public key and the alias all read
// through it.
class LocalSignerAdapter final : public keyring::HardwareSigner {
 public:
  explicit LocalSignerAdapter(std::shared_ptr<const LocalSigner> local) : local_(std::move(local)) {}

  crypto::ClassicalAlgorithm algorithm() const override { return crypto::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  std::expected<crypto::Bytes, KeyringError> public_key() const override {
    return crypto::Bytes(local_->public_key().begin(), local_->public_key().end());
  }
  std::expected<crypto::Bytes, KeyringError> sign(crypto::ByteView data) const override {
    // Goes through classical_sign and not sign_ed25519, which would refuse a hardware-held key.
    // The error is rewrapped because this interface speaks KeyringError.
    auto sig = classical_sign(local_->classical_key(), data);
    if (!sig)
      return std::unexpected(
          KeyringError{KeyringErrorKind::SigningFailed, fmt::format("local-signer adapter: {}", sig.error())});
    return crypto::Bytes(sig->begin(), sig->end());
  }
  std::expected<keyring::PlatformAttestation, KeyringError> attestation() const override {
    return std::unexpected(not_supported("attestation"));
  }
  std::expected<void, KeyringError> generate_key(const keyring::KeyGenerationParams&) const override {
    return std::unexpected(not_supported("generate_key"));
  }
  std::expected<bool, KeyringError> key_exists(std::string_view) const override {
    return std::unexpected(not_supported("key_exists"));
  }
  std::expected<void, KeyringError> delete_key(std::string_view) const override {
    return std::unexpected(not_supported("delete_key"));
  }
  // The reference points into the shared identity, so it is valid while that identity is alive.
  const std::string& key_alias() const override { return local_->key_id(); }
  keyring::StorageDescriptor storage_descriptor() const override { return {keyring::StorageDescriptor::InMemory{}}; }

 private:
  std::shared_ptr<const LocalSigner> local_;
};

}  // namespace

// The seed itself is not kept: OpenSSL holds the private key and cleanses it when freed.
SoftwareEd25519Key::SoftwareEd25519Key(const std::array<std::uint8_t, 32>& seed) : key_(crypto::Ed25519Seed(seed)) {}

SoftwareEd25519Key::~SoftwareEd25519Key() = default;

// The arguments are stored as given: passing the ML-DSA-65 id and signer together is up to the
// caller. The signing functions below look at the signer alone to decide whether that half exists.
LocalSigner::LocalSigner(std::string key_id, ClassicalKey classical, std::optional<std::string> pqc_key_id,
                         std::shared_ptr<keyring::PqcSigner> pqc_signer)
    : pqc_key_id(std::move(pqc_key_id)),
      pqc_signer(std::move(pqc_signer)),
      key_id_(std::move(key_id)),
      classical_(std::move(classical)) {}

// Answers from memory for both kinds of key, so it cannot fail the way asking a hardware signer
// could. The reference lives as long as this object.
const crypto::Ed25519PublicKey& LocalSigner::public_key() const {
  if (const auto* hw = std::get_if<HardwareEd25519Key>(&classical_)) return hw->public_key;
  return std::get<SoftwareEd25519Key>(classical_).public_key();
}

// A software key answers directly; only the hardware path can produce an error here.
std::expected<crypto::Ed25519Signature, LocalSignerError> classical_sign(const ClassicalKey& key,
                                                                         crypto::ByteView message) {
  if (const auto* sw = std::get_if<SoftwareEd25519Key>(&key)) return sw->sign(message);
  auto sig = std::get<HardwareEd25519Key>(key).signer->sign(message);
  if (!sig) return std::unexpected(LocalSignerError(ls::ClassicalSign{sig.error().to_string()}));
  // The hardware answer has a variable length and is copied into a fixed array, so the length must
  // be checked first. An answer of 72 bytes would write past the end, and one of 60 would leave
  // the last four bytes unset.
  if (sig->size() != crypto::ED25519_SIGNATURE_LEN)
    return std::unexpected(LocalSignerError(
        ls::ClassicalSign{fmt::format("hardware signer returned {} bytes, expected 64 (Ed25519)", sig->size())}));
  crypto::Ed25519Signature out;
  std::copy(sig->begin(), sig->end(), out.begin());
  return out;
}

// Refuses a hardware key without calling its signer, even though classical_sign could use it;
// callers that may hold either kind need another route.
std::expected<crypto::Ed25519Signature, LocalSignerError> sign_ed25519(const LocalSigner& local,
                                                                       crypto::ByteView message) {
  if (const auto* sw = std::get_if<SoftwareEd25519Key>(&local.classical_key())) return sw->sign(message);
  return std::unexpected(LocalSignerError(
      ls::ClassicalSign{"synchronous sign_ed25519 is unavailable for a hardware-custodied classical key (its "
                        "HardwareSigner::sign is async); use sign_hybrid"}));
}

// The order is fixed: the ML-DSA-65 half covers the Ed25519 signature, so the classical half must
// exist first. For a 100-byte message, the second signer receives 164 bytes: the message and then
// the 64 signature bytes.
std::expected<verify::HybridSignature, LocalSignerError> sign_hybrid(const LocalSigner& local,
                                                                     crypto::ByteView message) {
  if (!local.pqc_signer) return std::unexpected(LocalSignerError(ls::PqcNotConfigured{}));
  auto classical = classical_sign(local.classical_key(), message);
  if (!classical) return std::unexpected(std::move(classical.error()));
  // The bound buffer lives only until the ML-DSA-65 half is made.
  auto pqc = local.pqc_signer->sign(verify_core::bound_message(message, *classical));
  if (!pqc) return std::unexpected(LocalSignerError(ls::PqcSign{pqc.error().to_string()}));
  // The public key is placed in the result beside its signature. If it cannot be read, the whole
  // call fails and both finished signatures are dropped, so no partial hybrid is returned.
  auto pqc_public = local.pqc_signer->public_key();
  if (!pqc_public) return std::unexpected(LocalSignerError(ls::PqcSign{pqc_public.error().to_string()}));
  const auto& pk = local.public_key();
  return verify::HybridSignature{verify::NUV1,
                                 {crypto::ClassicalAlgorithm::Ed25519, crypto::Bytes(classical->begin(), classical->end()),
                                  crypto::Bytes(pk.begin(), pk.end())},
                                 {crypto::PqcAlgorithm::MlDsa65, std::move(*pqc), std::move(*pqc_public)},
                                 verify::SigningMode::HybridRequired};
}

// Adds no Ed25519 bytes of its own, unlike sign_hybrid. A caller passing a bare message gets a
// signature that is not tied to any classical one.
std::expected<crypto::Bytes, LocalSignerError> pqc_sign_local(const LocalSigner& local, crypto::ByteView message) {
  if (!local.pqc_signer) return std::unexpected(LocalSignerError(ls::PqcNotConfigured{}));
  auto sig = local.pqc_signer->sign(message);
  if (!sig) return std::unexpected(LocalSignerError(ls::PqcSign{sig.error().to_string()}));
  return std::move(*sig);
}

// There are three outcomes to tell apart: an error when the signer cannot give its key, an empty
// optional when there is no signer, and otherwise the encoded key. Testing the outer result alone
// does not show that a key is present.
std::expected<std::optional<std::string>, LocalSignerError> pqc_public_key_b64(const LocalSigner& local) {
  if (!local.pqc_signer) return std::nullopt;
  auto key = local.pqc_signer->public_key();
  if (!key) return std::unexpected(LocalSignerError(ls::PqcSign{key.error().to_string()}));
  return crypto::base64_encode(*key);
}

// Each call makes a new adapter, but all of them share the one identity and copy no key material.
std::shared_ptr<keyring::HardwareSigner> local_signer_adapter(std::shared_ptr<const LocalSigner> local) {
  return std::make_shared<LocalSignerAdapter>(std::move(local));
}

}  // namespace rodad::engine
