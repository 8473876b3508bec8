// The secrets store as the engine's methods reach it: direct encryption and decryption under the
// master keys, the round-trip probe, master-key rotation, re-encryption of every secret, the move
// to a hardware-backed key, and the vault (keyed store and retrieve, recall and forget by
// identifier, listing, the access log, statistics and health).
//
// Each operation is written once here and runs the store of the engine's back-end (store.h) for
// its database steps. Key material stays in this layer: the master key's bytes come from the
// custody (custody.h), and every derivation and cipher call happens with no connection lock or
// pool client held. Every completed auditing operation writes one access-log row after its own
// work; a failure to write that row never changes the operation's result.
//
// Thread-safety: callable from any thread except the runtime's workers; several operations may
// run at once, each taking the SQLite connection lock or a pool client step by step.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/crypto.h"
#include "secrets/records.h"
#include "store/backend.h"

namespace rodad::secrets {

using Backend = store::BackendDispatch;

// "v2:{key_ref}:" and the base64 of salt, nonce and the sealed text.
std::expected<std::string, SecretsError> direct_encrypt(const Backend& b, std::string_view plaintext);
std::expected<std::string, SecretsError> direct_decrypt(const Backend& b, std::string_view ciphertext);
std::expected<bool, SecretsError> test_encryption(const Backend& b);

// A new software master key (the given 32 bytes, or drawn): active at once when no key is, else
// staged for reencrypt_all.
std::expected<MasterKeyRef, SecretsError> rotate_master_key(const Backend& b, const std::optional<SecretBytes>& new_master,
                                                            std::string_view accessor);
std::expected<RotationResult, SecretsError> reencrypt_all(const Backend& b, const MasterKeyRef& target,
                                                          std::string_view accessor);
std::expected<MasterKeyRef, SecretsError> migrate_to_hardware_key(const Backend& b, std::string_view accessor);

std::expected<void, SecretsError> store_secret(const Backend& b, std::string_view key, std::string_view value,
                                               std::string_view accessor);
std::expected<std::optional<std::string>, SecretsError> retrieve_secret(const Backend& b, std::string_view key,
                                                                        std::string_view accessor);
std::expected<SecretRecallResult, SecretsError> recall_secret(const Backend& b, std::string_view uuid,
                                                              std::string_view purpose, std::string_view accessor,
                                                              bool decrypt);
std::expected<bool, SecretsError> forget_secret(const Backend& b, std::string_view uuid, std::string_view accessor);
std::expected<std::vector<SecretReference>, SecretsError> list_stored_secrets(const Backend& b,
                                                                              const SecretsListFilter& filter,
                                                                              std::uint64_t limit);
std::expected<std::vector<AccessLogEntry>, SecretsError> get_access_logs(const Backend& b,
                                                                         const std::optional<std::string>& secret_uuid,
                                                                         std::uint64_t limit);
std::expected<SecretsServiceStats, SecretsError> get_service_stats(const Backend& b);
std::expected<bool, SecretsError> is_healthy(const Backend& b);

}  // namespace rodad::secrets
