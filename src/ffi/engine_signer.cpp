// Method rows of the deployment signer: sign, public_key_b64 and keyring_storage_kind. No key
// material crosses into Python.
#include <fmt/format.h>

#include "crypto/encoding.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

std::expected<Bytes, RuntimeErrorText> sign_body(const engine::Handle& h, Bytes message) {
  auto sig = h.signer->sign(crypto::as_bytes(message.data));
  if (!sig) return std::unexpected(RuntimeErrorText{fmt::format("sign: {}", sig.error().to_string())});
  return Bytes{crypto::to_string(*sig)};
}

std::expected<std::string, RuntimeErrorText> public_key_b64_body(const engine::Handle& h) {
  auto key = h.signer->public_key();
  if (!key) return std::unexpected(RuntimeErrorText{fmt::format("public_key: {}", key.error().to_string())});
  return crypto::base64_encode(*key);
}

PyObject* keyring_storage_kind_body(EngineObject* self) {
  const auto descriptor = self->handle->signer->storage_descriptor();
  const char* token = std::visit(
      [](const auto& d) -> const char* {
        using D = std::decay_t<decltype(d)>;
        using S = keyring::StorageDescriptor;
        if constexpr (std::is_same_v<D, S::Hardware>) return d.blob_path ? "hardware_wrapped_blob" : "hardware_hsm_only";
        else if constexpr (std::is_same_v<D, S::SoftwareFile>) return "software_file";
        else if constexpr (std::is_same_v<D, S::SoftwareOsKeyring>)
          return d.scope == keyring::OsKeyringScope::User     ? "software_os_keyring_user"
                 : d.scope == keyring::OsKeyringScope::System ? "software_os_keyring_system"
                                                              : "software_os_keyring_unknown";
        else return "in_memory";
      },
      descriptor.value);
  return PyUnicode_FromString(token);
}

}  // namespace

std::vector<PyMethodDef> engine_signer_methods() {
  return {
      RODAD_METHOD(Engine, sign, "$self, message",
                   "Sign bytes with the deployment signer; returns the classical signature as bytes.",
                   sign_body, checked),
      RODAD_METHOD(Engine, public_key_b64, "$self",
                   "The deployment signer's public key in standard base64.", public_key_b64_body, checked),
      RODAD_METHOD(Engine, keyring_storage_kind, "$self",
                   "Where the deployment key lives, as a stable token for health probes; answers on a "
                   "closed engine too.",
                   keyring_storage_kind_body, unchecked),
  };
}

}  // namespace rodad::ffi
