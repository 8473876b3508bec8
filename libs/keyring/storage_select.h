// The choice of a secure blob storage for an alias in a key directory: the TPM-sealed storage
// when the TPM plugin loads and reports a usable device, else the software storage. The choice
// never fails for want of a TPM; only a key directory that cannot be created for the software
// storage ends it.
//
// On the TPM path the storage's own 32-byte key is sealed by the plugin into the seal file
// "{alias}.tpmplugin_seal" of the key directory: unsealed when the file exists, drawn, sealed and
// written atomically on first use (after archiving the key files earlier back-ends left for the
// alias). A failure anywhere on that path is logged at DEBUG and the software storage is chosen.
//
// Thread-safety: keeps no state; callable from any thread. Two first uses racing on one key
// directory could each write a seal file, the last rename winning, so a caller that then stores
// blobs serialises its first use (see acquire_file_lock).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "keyring/keyring_error.h"
#include "keyring/secure_blob_storage.h"

namespace rodad::keyring {

// Failure: `StorageError` "Failed to create storage directory: {}" (the system error text).
std::expected<std::unique_ptr<SecureBlobStorage>, KeyringError> select_secure_blob_storage(
    std::string_view alias, const std::filesystem::path& key_dir);

// The seal file of an alias's TPM-sealed storage.
std::filesystem::path tpm_seal_path(const std::filesystem::path& key_dir, std::string_view alias);

}  // namespace rodad::keyring
