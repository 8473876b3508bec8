// Where the bytes of secrets master keys live. The master-key table names keys and records their
// lifecycle but never holds key material; the bytes are in:
// - the process-wide key store `software_keys` (key ref -> bytes), shared by every engine of the
//   process and kept across `close` and `reset_engine`; every use of a master key reads it here;
// - sealed at rest in the keyring folder of the data directory the signing key lives in
//   ($NUVRA_DATA_DIR, else the user's data folder, then "keyring"), for software keys: each one a
//   blob of the keyring's secure blob storage, so that the secrets stored under it survive a
//   restart and other processes on the same database can read them. Where no such folder can be
//   had, no software key is made;
// - derived again from a seed kept in TPM-sealed blob storage under the data directory, for the
//   hardware-backed key, whose bytes are the same for every key ref of one data directory.
//
// Thread-safety: every function may be called from any thread. The key store's lock is held for
// one map operation only. Creating the hardware seal and seed is serialised by a lock file in the
// key directory, across threads and processes alike; after that, derivations only read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/crypto.h"

namespace rodad::secrets {

std::optional<SecretBytes> in_process_key_lookup(std::string_view key_ref);
// Inserts the entry or replaces (and wipes) the bytes of an existing one.
void in_process_key_register(std::string key_ref, SecretBytes bytes);
void in_process_key_remove(std::string_view key_ref);

// Seals a software key under the data directory. False, with nothing written, when there is no
// data directory. Failure: Internal "seal master key {}: {}" with the keyring's error, a data or
// keyring folder the engine may not trust included.
std::expected<bool, SecretsError> seal_software_key(std::string_view key_ref, ByteView bytes);
// The key sealed under the data directory, registered in the key store once read; none when
// there is no data directory or no such key. Failure: Crypto "sealed master key {} does not
// open: {}".
std::expected<std::optional<SecretBytes>, SecretsError> load_sealed_software_key(std::string_view key_ref);
// The folder software keys are sealed in ({data directory}/keyring); none without a data directory.
std::optional<std::string> software_key_folder();
// Removes a sealed key whose rotation did not complete; a failure only leaves the file behind.
void discard_sealed_software_key(std::string_view key_ref);

struct HardwareKey {
  SecretBytes bytes;
  std::string descriptor;
};

// The hardware-backed master key of the data directory. Failures: HardwareKeyUnavailable with the
// custody's refusals ("NUVRA_DATA_DIR is not set — ...", "secure storage init failed: {}", "no
// hardware-backed secure storage on this platform ...", "seal secrets seed: {}", "verify
// derive_symmetric_key failed: {}"), or Crypto "random: {}". It does file work, loads a library and
// talks to the TPM: it blocks.
std::expected<HardwareKey, SecretsError> derive_hardware_master_key();

}  // namespace rodad::secrets
