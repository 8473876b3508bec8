/*
 * Turns key locations and hardware kinds into log text, and supplies the default for nonce-bound
 * attestation. The enum names feed the descriptor's text, whose wording follows the alternative
 * its variant holds. Nothing here keeps state or touches the disk: paths are reported, not opened.
 */
#include "keyring/signer.h"

#include <fmt/format.h>

#include "keyring/log.h"

namespace rodad::keyring {

std::string_view name(HardwareType t) {
  switch (t) {
    case HardwareType::AndroidKeystore: return "AndroidKeystore";
    case HardwareType::AndroidStrongbox: return "AndroidStrongbox";
    case HardwareType::IosSecureEnclave: return "IosSecureEnclave";
    case HardwareType::TpmDiscrete: return "TpmDiscrete";
    case HardwareType::TpmFirmware: return "TpmFirmware";
    case HardwareType::IntelSgx: return "IntelSgx";
    case HardwareType::SoftwareOnly: return "SoftwareOnly";
    case HardwareType::AwsCloudHsm: return "AwsCloudHsm";
    case HardwareType::AzureHsm: return "AzureHsm";
    case HardwareType::GcpCloudHsm: return "GcpCloudHsm";
    case HardwareType::YubiHsm: return "YubiHsm";
    case HardwareType::MacOsSecureEnclave: return "MacOsSecureEnclave";
    case HardwareType::ExternalSecureElement: return "ExternalSecureElement";
  }
  return "?";
}

// The bounds mirror the enumerators, which run from 1 to 13 without a gap: 5 gives TpmFirmware, 0
// and 14 give nullopt. An enumerator added past 13 needs the upper bound raised too, or its byte
// is rejected.
std::optional<HardwareType> hardware_type_from_byte(std::uint8_t v) {
  if (v >= 1 && v <= 13) return static_cast<HardwareType>(v);
  return std::nullopt;
}

std::string_view name(OsKeyringScope s) {
  switch (s) {
    case OsKeyringScope::User: return "User";
    case OsKeyringScope::System: return "System";
    case OsKeyringScope::Unknown: return "Unknown";
  }
  return "?";
}

bool StorageDescriptor::is_hardware_backed() const {
  return std::holds_alternative<Hardware>(value);
}

std::optional<std::filesystem::path> StorageDescriptor::disk_path() const {
  if (const auto* h = std::get_if<Hardware>(&value)) return h->blob_path;
  if (const auto* f = std::get_if<SoftwareFile>(&value)) return f->path;
  return std::nullopt;
}

std::string StorageDescriptor::to_string() const {
  // One overload per alternative: std::visit stops compiling if the variant gains one that is not
  // described here.
  struct Describe {
    std::string operator()(const Hardware& h) const {
      // Doubled braces print as single ones, so a TPM key without a blob reads `Hardware {
      // hardware_type: TpmFirmware, blob_path: None }`.
      return fmt::format("Hardware {{ hardware_type: {}, blob_path: {} }}", name(h.hardware_type),
                         h.blob_path ? "Some(" + log::quoted(h.blob_path->string()) + ")"
                                     : std::string("None"));
    }
    std::string operator()(const SoftwareFile& f) const {
      return fmt::format("SoftwareFile {{ path: {} }}", log::quoted(f.path.string()));
    }
    std::string operator()(const SoftwareOsKeyring& k) const {
      return fmt::format("SoftwareOsKeyring {{ backend: {}, scope: {} }}", log::quoted(k.backend),
                         name(k.scope));
    }
    std::string operator()(const InMemory&) const { return "InMemory"; }
  };
  return std::visit(Describe{}, value);
}

// The nonce is dropped and the virtual call reaches the derived signer's own evidence; a signer
// that can bind a nonce has to override this.
std::expected<PlatformAttestation, KeyringError> HardwareSigner::attestation_with_nonce(
    ByteView) const {
  return attestation();
}

}  // namespace rodad::keyring
