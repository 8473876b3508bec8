/*
 * Provides a post-quantum signer whose key is held in process memory. The factory derives the key
 * from a seed and is the only way to get an instance; signing and public key export then work from
 * that stored key. The optional seed path is never opened here: it only decides whether
 * attestation and storage descriptor report a file or memory.
 */
#include "keyring/mldsa65_signer.h"

#include <fmt/format.h>

#include "keyring/log.h"

namespace rodad::keyring {
namespace {

constexpr std::string_view kTargetPqc = "nuvra_keyring::pqc";

}  // namespace

std::expected<std::shared_ptr<MlDsa65SoftwareSigner>, crypto::PqcError> MlDsa65SoftwareSigner::from_seed_bytes(
    std::string alias, std::span<const std::uint8_t> seed, std::optional<std::filesystem::path> seed_path) {
  auto key = crypto::mldsa65_signer_from_seed(seed);
  // A refused seed returns before the log calls, so an import is logged only once a key exists.
  if (!key) return std::unexpected(std::move(key.error()));
  log::event(log::Level::info, kTargetPqc, "MlDsa65SoftwareSigner: key imported from bytes", {{"alias", alias}});
  log::event(log::Level::warn, kTargetPqc,
             "MlDsa65SoftwareSigner: NO HARDWARE BINDING — software-only PQC signing, suitable for cold-path "
             "fill-in but not for tier-restricted operations",
             {{"alias", alias}});
  // The constructor is private, which std::make_shared could not call, hence the plain new. The
  // alias is moved only here because both log events above still read it.
  return std::shared_ptr<MlDsa65SoftwareSigner>(
      new MlDsa65SoftwareSigner(std::move(alias), std::move(*key), std::move(seed_path)));
}

std::expected<Bytes, KeyringError> MlDsa65SoftwareSigner::public_key() const {
  return Bytes(key_.public_key().begin(), key_.public_key().end());
}

std::expected<Bytes, KeyringError> MlDsa65SoftwareSigner::sign(ByteView data) const {
  // Has no failure path of its own; the expected type comes from the PqcSigner interface.
  const auto sig = crypto::mldsa65_sign(key_, data);
  return Bytes(sig.begin(), sig.end());
}

std::expected<PlatformAttestation, KeyringError> MlDsa65SoftwareSigner::attestation() const {
  // With a seed path of /keys/a.seed the second text is "software-file:/keys/a.seed", and without
  // one it is "memory".
  return SoftwareAttestation{
      "seed-bytes-or-file", seed_path_ ? fmt::format("software-file:{}", seed_path_->string()) : std::string("memory"),
      "ML-DSA-65 software signer without hardware binding: suited to the cold-path PQC fill-in of "
      "federation_keys, federation_attestations and federation_revocations, where the classical Ed25519 "
      "signature covers the synchronous path"};
}

StorageDescriptor MlDsa65SoftwareSigner::storage_descriptor() const {
  // Tests the same optional as the attestation, so the two cannot disagree about where the seed
  // lives.
  if (seed_path_) return {StorageDescriptor::SoftwareFile{*seed_path_}};
  return {StorageDescriptor::InMemory{}};
}

}  // namespace rodad::keyring
