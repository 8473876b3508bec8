/*
 * Finds the signer that a key id names and screens bytes before raw signing. Selection compares
 * the configured ids and the key alias first and derives federation ids only when those miss.
 * Screening gives a refusal text, or nothing when the bytes may be signed.
 */
#include "engine/signing.h"

#include <fmt/format.h>

#include "crypto/ed25519.h"
#include "federation/admission/signed_fields.h"
#include "logging/quote.h"
#include "verify_core/fedcode.h"

namespace rodad::engine {
namespace {

namespace ls = errors::local_signer;

std::unexpected<errors::SignHybridError> classical_failure(std::string detail) {
  return std::unexpected(
      errors::SignHybridError(errors::sign_hybrid::Signer{LocalSignerError(ls::ClassicalSign{std::move(detail)})}));
}

}  // namespace

std::expected<std::string, errors::SignHybridError> local_derived_key_id(const keyring::HardwareSigner& signer) {
  auto key = signer.public_key();
  if (!key)
    return classical_failure(
        fmt::format("local_derived_key_id: hardware public_key read failed: {}", key.error().to_string()));
  // Checked before deriving, so an id is never computed from a key of another length.
  if (key->size() != crypto::ED25519_PUBLIC_KEY_LEN)
    return classical_failure(fmt::format(
        "local_derived_key_id: signer public_key is {} bytes, not a 32-byte Ed25519 key — the engine's federation "
        "signing identity must be Ed25519 (got a non-Ed25519 signer; pass an Ed25519 local_key_id/local_key_path)",
        key->size()));
  return verify_core::derive_key_id(signer.key_alias(), *key);
}

std::expected<std::shared_ptr<keyring::HardwareSigner>, std::string> select_signer_for_key(const Handle& handle,
                                                                                           std::string_view key_id) {
  const auto& local = handle.local_signer;
  // The local identity is compared first, so it wins when its key id equals one of the deployment
  // names.
  if (local && key_id == local->key_id()) return local_signer_adapter(local);
  if (key_id == handle.signing_key_id || key_id == handle.signer->key_alias()) return handle.signer;
  if (local && key_id == verify_core::derive_key_id(local->key_id(), local->public_key()))
    return local_signer_adapter(local);
  // Comes last because it asks the signer for its public key, which can fail. Such a failure is
  // not passed on: the caller gets the same "no signer" refusal as for an unknown id.
  if (auto derived = local_derived_key_id(*handle.signer); derived && key_id == *derived) return handle.signer;
  return std::unexpected(fmt::format("no signer for key id {}: neither the local identity nor the deployment key",
                                     quoted(key_id)));
}

std::optional<std::string> raw_signing_refusal(crypto::ByteView message, Half half) {
  const auto text = [](crypto::ByteView bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  // The whole message is tested for both halves, so a bare statement without a trailing signature
  // is refused for the post-quantum half too.
  auto why = federation::admission::power_bearing_statement(text(message));
  // Reached only when the whole message passed. A 300-byte message is tested again as its first
  // 236 bytes, without the 64-byte signature. The strict comparison keeps that prefix from being
  // empty.
  if (!why && half == Half::post_quantum && message.size() > crypto::ED25519_SIGNATURE_LEN)
    why = federation::admission::power_bearing_statement(
        text(message.first(message.size() - crypto::ED25519_SIGNATURE_LEN)));
  if (!why) return std::nullopt;
  return fmt::format("refused: the bytes are a statement that bears power ({}); raw signing does not make the "
                     "engine's registrations, revocations or attestations of such types",
                     *why);
}

}  // namespace rodad::engine
