/*
 * Turns environment variables and a look at the device nodes into a ready signer.
 * `create_platform_signer` probes once and picks a route: straight to the software signer, or
 * through `create_hardware_signer`, which probes again, tries the probe's TPM function and falls
 * back to software unless hardware is required. Both routes take their key folder from
 * `keyring_data_dir`, so a changed environment between two calls changes which keys are found. The
 * one object that lives on is the constant default probe, built as the library loads.
 */
#include "keyring/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "keyring/key_files.h"
#include "logging/environment.h"
#include "keyring/log.h"
#include "keyring/software_signer.h"
#include "keyring/tpm_plugin_signer.h"

namespace rodad::keyring {
namespace {

constexpr auto TARGET = log::TARGET_FACTORY;

// An empty path means that no home was found. HOME is taken as it stands when non-empty, and only
// otherwise is the password database asked.
std::filesystem::path home_dir() {
  if (const auto home = environment::read("HOME"); home && !home->empty()) return *home;
  // The strings `pw` points to live in this buffer, so the directory is copied into the returned
  // path before the buffer goes. An entry too large for it makes `getpwuid_r` return an error,
  // which ends in the empty path.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 does not prove an entry: for an unknown user id the call succeeds and leaves
  // `found` null, hence the separate test.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  return {};
}

// `has_hardware` steers the selection; `hardware_type` only reaches the log.
struct Capabilities {
  bool has_hardware;
  HardwareType hardware_type;
};

// The first existing node settles it. This proves a node, not a usable TPM, which is why a failed
// TPM try must still be handled after a positive answer.
Capabilities detect(const PlatformProbe& probe) {
  for (const auto& node : probe.tpm_device_nodes) {
    // The overload with an error code keeps an unreadable path from throwing; the search then goes
    // on to the next node.
    std::error_code ec;
    if (std::filesystem::exists(node, ec)) return {true, HardwareType::TpmFirmware};
  }
  return {false, HardwareType::SoftwareOnly};
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

std::optional<std::string> data_dir_setting_refusal() {
  const auto dir = environment::read("NUVRA_DATA_DIR");
  // A value that is not valid UTF-8 counts as unset here and in both folder functions below. The
  // three tests must stay alike, or a value could be used as the folder without having been
  // judged.
  if (!dir || !is_valid_utf8(*dir)) return std::nullopt;
  if (dir->empty())
    return std::string(
        "NUVRA_DATA_DIR is set but empty, which names no folder: the keys would follow the working folder, and a "
        "start from another one would sign under a new key and open none of the sealed secrets; set it to the "
        "absolute path of the engine's data folder, or unset it to use $XDG_DATA_HOME/nuvra-verify or "
        "~/.local/share/nuvra-verify");
  if (!std::filesystem::path(*dir).is_absolute())
    return fmt::format(
        "NUVRA_DATA_DIR is the relative path {}, which follows the working folder: a start from another one would "
        "sign under a new key and open none of the sealed secrets; set it to an absolute path",
        log::quoted(*dir));
  return std::nullopt;
}

// A refused NUVRA_DATA_DIR ends the search with nullopt and does not fall through to the XDG or
// home folder, since keys would then land somewhere the setting never named.
std::optional<std::filesystem::path> persistent_keyring_data_dir() {
  if (const auto dir = environment::read("NUVRA_DATA_DIR"); dir && is_valid_utf8(*dir)) {
    if (data_dir_setting_refusal()) return std::nullopt;
    return *dir;
  }
  std::filesystem::path base;
  // An empty XDG_DATA_HOME is not absolute, so it is passed over like a relative one. With
  // XDG_DATA_HOME=/srv/data the result is /srv/data/nuvra-verify; with XDG_DATA_HOME=data and
  // HOME=/home/u it is /home/u/.local/share/nuvra-verify.
  if (const auto xdg = environment::read("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
    base = *xdg;
  else if (const auto home = home_dir(); !home.empty())
    base = home / ".local/share";
  if (base.empty()) return std::nullopt;
  return base / "nuvra-verify";
}

std::filesystem::path keyring_data_dir() {
  // Returned before any refusal is considered, so an empty or relative setting passes through; a
  // caller that needs a lasting folder has to ask `persistent_keyring_data_dir` instead.
  if (const auto dir = environment::read("NUVRA_DATA_DIR"); dir && is_valid_utf8(*dir)) return *dir;
  return persistent_keyring_data_dir().value_or(".");
}

bool tpm_device_present() { return detect(default_platform_probe()).has_hardware; }

// A static inside the function is built on first call, so an initialiser in another source file
// that runs earlier still gets a finished probe.
const PlatformProbe& default_platform_probe() {
  static const PlatformProbe probe{{"/dev/tpm0", "/dev/tpmrm0"}, &try_tpm_plugin_signer};
  return probe;
}

namespace {

// Made as the library loads: a first build's thread inside the guard of a function's static when
// another thread forks leaves the child's copy of that guard taken for good, and the child's own
// build waits on it forever.
const bool probe_made = (default_platform_probe(), true);

}  // namespace

SignerResult create_platform_signer(const std::string& alias, const PlatformProbe& probe) {
  const Capabilities caps = detect(probe);
  log::event(log::Level::info, log::TARGET_ROOT, "Platform signer: detected capabilities",
             {{"hardware_type", name(caps.hardware_type)}, {"has_hardware", yes_no(caps.has_hardware)}});
  // Without a node the TPM function is not called at all, so the alias goes directly to the
  // software signer.
  if (!caps.has_hardware) return create_software_signer(alias);
  log::event(log::Level::info, log::TARGET_ROOT,
             fmt::format("Platform signer: attempting hardware signer (alias={})", alias));
  return create_hardware_signer(alias, false, probe);
}

SignerResult create_hardware_signer(const std::string& alias, bool require_hardware,
                                    const PlatformProbe& probe) {
  // Probed afresh, not handed over by `create_platform_signer`, because this function is also an
  // entry of its own. When hardware is not required, the result only feeds the log.
  const Capabilities caps = detect(probe);
  log::event(log::Level::info, TARGET, "create_hardware_signer: starting",
             {{"hardware_type", name(caps.hardware_type)},
              {"has_hardware", yes_no(caps.has_hardware)},
              {"require_hardware", yes_no(require_hardware)}});
  if (require_hardware && !caps.has_hardware)
    return std::unexpected(KeyringError{KeyringErrorKind::HardwareNotAvailable,
                                        "Hardware security module required but not available"});
  // The alias becomes part of file names on both paths; refuse it before anything is loaded.
  if (auto ok = validate_key_alias(alias); !ok) return std::unexpected(ok.error());

  const auto key_dir = keyring_data_dir();
  // An empty `std::function` would throw when called, so it is turned into a `NotSupported` error
  // that takes the same fallback as a failed plugin.
  SignerResult tpm = probe.try_tpm_signer
                         ? probe.try_tpm_signer(alias, key_dir)
                         : SignerResult(std::unexpected(KeyringError{
                               KeyringErrorKind::NotSupported, "no TPM signer path configured"}));
  if (tpm) {
    declare_storage_descriptor(**tpm);
    return tpm;
  }
  // A signer blob means this alias had a TPM-held key: signing with the software key from here on
  // is another identity, which an operator must hear about.
  const auto blob = tpm_signer_blob_path(key_dir, alias);
  // A failed look at the blob counts as no blob: it lowers the log level to debug but does not
  // stop the selection.
  std::error_code ec;
  if (std::filesystem::exists(blob, ec))
    log::event(log::Level::warn, TARGET,
               "TPM plugin signer unavailable although this alias has a TPM signer blob; continuing signer "
               "selection with the software key (identity downgrade)",
               {{"alias", alias}, {"signer_blob", blob.native()}, {"error", tpm.error().to_string()}});
  else
    log::event(log::Level::debug, TARGET, "TPM plugin signer unavailable, continuing signer selection",
               {{"error", tpm.error().to_string()}});
  // Tested only after the log above, so the plugin's own error is on record; the error returned
  // here does not carry it.
  if (require_hardware)
    return std::unexpected(KeyringError{KeyringErrorKind::HardwareNotAvailable,
                                        "No hardware security module available on this platform"});

  log::event(log::Level::info, TARGET, "Using software signer (no hardware security module)",
             {{"key_dir", key_dir.native()}});
  // Uses the `key_dir` already read for the TPM try, so the blob check and the software key
  // concern one folder even if the environment changes in between.
  auto software = SoftwareSigner::with_persistent_storage(alias, key_dir);
  if (!software) return std::unexpected(software.error());
  declare_storage_descriptor(**software);
  return std::shared_ptr<HardwareSigner>(std::move(*software));
}

SignerResult create_software_signer(const std::string& alias) {
  auto software = SoftwareSigner::with_persistent_storage(alias, keyring_data_dir());
  if (!software) return std::unexpected(software.error());
  return std::shared_ptr<HardwareSigner>(std::move(*software));
}

// Reads only what the signer reports about itself, so it serves TPM and software signers alike and
// must be called after construction has succeeded.
void declare_storage_descriptor(const HardwareSigner& signer) {
  const StorageDescriptor d = signer.storage_descriptor();
  const std::string descriptor = d.to_string();
  const auto disk = d.disk_path();
  const std::string disk_text = disk ? disk->string() : std::string();
  std::vector<log::Field> fields = {{"alias", signer.key_alias()},
                                    {"hardware_type", name(signer.hardware_type())},
                                    {"descriptor", descriptor},
                                    {"is_hardware_backed", yes_no(d.is_hardware_backed())}};
  if (disk) fields.emplace_back("disk_path", disk_text);  // absent when there is none
  log::event(log::Level::info, TARGET, "create_hardware_signer: storage descriptor declared",
             fields);
}

}  // namespace rodad::keyring
