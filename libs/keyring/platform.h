// The platform signer factory and the keyring's data directory. The factory decides which
// classical signer backs the engine's signing identity: a TPM signer through the plugin when a
// TPM device node is present and the plugin can serve it, else a `SoftwareSigner` with a key
// file in the data directory.
//
// Thread-safety: nothing is kept between calls; every call detects, loads and constructs
// afresh, so a retry repeats the whole selection. Callers must not build two signers for one
// alias and data directory at the same time (the engine holds its bootstrap lock).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keyring/signer.h"

namespace rodad::keyring {

// $NUVRA_DATA_DIR when set to valid UTF-8 (taken as it is, relative or empty included); else
// $XDG_DATA_HOME (when absolute) or $HOME/.local/share (the password database's home when HOME
// is unset or empty), joined with "nuvra-verify"; "." when there is no home directory at all.
std::filesystem::path keyring_data_dir();

// The same folder, or none where it would only be the working folder: for want of a home
// directory, or because NUVRA_DATA_DIR is empty or relative. No folder that a later start is
// bound to find again.
std::optional<std::filesystem::path> persistent_keyring_data_dir();

// Why NUVRA_DATA_DIR cannot name the data folder: set but empty, or a relative path, either of
// which would put the keys wherever the process happens to start, so that a start from another
// folder signs under a new key and finds no sealed secret. nullopt when it is unset or absolute.
std::optional<std::string> data_dir_setting_refusal();

// True when "/dev/tpm0" or "/dev/tpmrm0" exists (symbolic links followed; errors count as
// absent).
bool tpm_device_present();

using SignerResult = std::expected<std::shared_ptr<HardwareSigner>, KeyringError>;

// What the factory probes: the TPM device nodes, in order, and the TPM plugin signer path. The
// default uses the real device nodes and `try_tpm_plugin_signer`; tests substitute both.
struct PlatformProbe {
  std::vector<std::filesystem::path> tpm_device_nodes;
  // Builds the TPM signer for an alias in a key directory, or says why it cannot.
  std::function<SignerResult(const std::string& alias, const std::filesystem::path& key_dir)>
      try_tpm_signer;
};

const PlatformProbe& default_platform_probe();

// The TPM plugin signer path: load the plugin, require a usable TPM and the signer entry points,
// then reuse the signer blob "{alias}.tpmplugin_signer" in `key_dir` or have the plugin create
// one (tpm_plugin_signer.h). Failures: the loader's, `NotSupported` "nuvra-tpm-plugin reports no
// usable TPM device" or "nuvra-tpm-plugin has no signer path (ABI v1)", `StorageError` "create
// storage dir: {}" or "read signer blob: {}", and the plugin calls' errors; the library is
// closed on each.
SignerResult try_tpm_plugin_signer(const std::string& alias, const std::filesystem::path& key_dir);

// The engine's entry: with a TPM device node the hardware path (not required, so it falls back
// to software), without one the software signer directly.
SignerResult create_platform_signer(const std::string& alias,
                                    const PlatformProbe& probe = default_platform_probe());

// Tries the TPM signer (also without a device node when hardware is not required). With
// `require_hardware`, no device node fails with `HardwareNotAvailable` "Hardware security
// module required but not available" before anything is loaded, and a failed TPM try with
// `HardwareNotAvailable` "No hardware security module available on this platform"; otherwise
// a failed try is logged and the software signer is built. The log is DEBUG, or WARN when the
// alias has a signer blob (its identity was TPM-held before and now changes).
SignerResult create_hardware_signer(const std::string& alias, bool require_hardware,
                                    const PlatformProbe& probe = default_platform_probe());

// A `SoftwareSigner` in the data directory; its error is returned as it is.
SignerResult create_software_signer(const std::string& alias);

// Logs the signer's storage descriptor at INFO ("create_hardware_signer: storage descriptor
// declared").
void declare_storage_descriptor(const HardwareSigner& signer);

}  // namespace rodad::keyring
