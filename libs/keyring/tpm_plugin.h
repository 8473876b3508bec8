// The TPM plugin: a shared library loaded at run time that does all TPM work (sealing, a
// TPM-held ECDSA P-256 signing key, attestation quotes). The system never talks to a TPM itself.
//
// The library is "libnuvra_tpm_plugin.so" from the system's library search, or what
// NUVRA_TPM_PLUGIN names (ignored in set-user-id processes). Because that value comes from the
// environment, it is not handed to the loader unchecked:
// - an empty value loads nothing: the entry points are looked up among the symbols already in
//   the process;
// - a bare file name (no "/"), like the default, is looked for by the engine along the search the
//   loader would make (its library path as the loader holds it, its cache, the system's folders),
//   every folder on the way held to the rule of the folders a plugin's libraries are looked for in
//   (an empty or relative entry refused, a folder not made yet judged by the nearest one above it),
//   and the file found is then checked and loaded as a path is;
// - a path must be absolute; it is resolved through its symbolic links, and the file must be a
//   regular file owned by root or by this process's user that no one else can write, in
//   directories that are likewise owned and that no one else can write (a sticky directory such
//   as /tmp excepted), so no other user can put code in its place. "No one else" is the rule of
//   every file the engine trusts (others_can_write): a group whose only member is this user is
//   this user. The file is opened once, by a walk from descriptors through those folders, examined
//   through that descriptor and loaded through it (/proc/self/fd/N), so the file checked is the file
//   run; the libraries it finds beside it through RUNPATH or RPATH $ORIGIN (an RPATH the libraries it
//   loads inherit) are opened from the folder it was opened in and checked alike, and the plugin is loaded through links to those descriptors in a
//   private folder made for the load, which is its $ORIGIN (see load_tpm_plugin's source). A plugin
//   that does not load, lacks the interface or reports an ABI version outside 1 to 3 is logged at WARN
//   ("TPM plugin not loaded"). A refused path fails like a library
//   that cannot be opened, naming the file, its owner and mode and how to mend it, and is logged at
//   WARN ("TPM plugin refused").
//
// Thread-safety: a `TpmPlugin` is immutable once loaded and owns the library handle; calls into
// the plugin are as thread-safe as the plugin is. The signer serialises its own calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "keyring/keyring_error.h"
#include "keyring/tpm_plugin_abi.h"

namespace rodad::keyring {

inline constexpr std::string_view TPM_PLUGIN_DEFAULT_NAME = "libnuvra_tpm_plugin.so";

class TpmPlugin {
 public:
  TpmPlugin(TpmPlugin&& other) noexcept;
  TpmPlugin& operator=(TpmPlugin&& other) noexcept;
  TpmPlugin(const TpmPlugin&) = delete;
  TpmPlugin& operator=(const TpmPlugin&) = delete;
  ~TpmPlugin();  // closes the library

  std::uint32_t abi_version() const { return abi_version_; }
  // `nuvra_tpm_available` answered 1.
  bool available() const;
  bool has_signer() const { return signer_create_ != nullptr; }
  bool has_attestation() const { return ak_create_ != nullptr; }

  // Each returns the plugin's output through `tpm_plugin_take_output` under the operation name
  // in its comment. Without the signer group the signer calls fail with `NotSupported`
  // "nuvra-tpm-plugin has no signer path (ABI v1)"; without the attestation group the
  // attestation calls with "nuvra-tpm-plugin has no quote path (ABI < v3)".
  std::expected<crypto::Bytes, KeyringError> seal(crypto::ByteView secret) const;    // "seal"
  std::expected<crypto::Bytes, KeyringError> unseal(crypto::ByteView sealed) const;  // "unseal"
  std::expected<crypto::Bytes, KeyringError> signer_create() const;                  // "signer_create"
  std::expected<crypto::Bytes, KeyringError> signer_public(crypto::ByteView blob) const;  // "signer_public"
  std::expected<crypto::Bytes, KeyringError> signer_sign(crypto::ByteView blob,
                                                         crypto::ByteView data) const;  // "signer_sign"
  std::expected<crypto::Bytes, KeyringError> ak_create() const;                          // "ak_create"
  std::expected<crypto::Bytes, KeyringError> quote(crypto::ByteView ak_blob,
                                                   crypto::ByteView nonce) const;  // "quote", raw
  std::expected<crypto::Bytes, KeyringError> ek_certificate() const;               // "ek_certificate"

 private:
  friend std::expected<TpmPlugin, KeyringError> load_tpm_plugin();
  explicit TpmPlugin(void* handle) : handle_(handle) {}

  void* handle_ = nullptr;
  std::uint32_t abi_version_ = 0;
  nuvra_tpm_available_fn available_ = nullptr;
  nuvra_tpm_seal_fn seal_ = nullptr;
  nuvra_tpm_unseal_fn unseal_ = nullptr;
  nuvra_tpm_free_fn free_ = nullptr;
  nuvra_tpm_signer_create_fn signer_create_ = nullptr;
  nuvra_tpm_signer_public_fn signer_public_ = nullptr;
  nuvra_tpm_signer_sign_fn signer_sign_ = nullptr;
  nuvra_tpm_ak_create_fn ak_create_ = nullptr;
  nuvra_tpm_quote_fn quote_ = nullptr;
  nuvra_tpm_ek_certificate_fn ek_certificate_ = nullptr;
};

// Opens the library with lazy binding, checks its ABI version (1 to 3) and resolves the entry
// points; an optional group with a missing entry point is left out whole. Failures, after which
// the library is closed again:
// - `NotSupported` "nuvra-tpm-plugin not loadable ({name}): {loader error or refusal}";
// - `HardwareError` "plugin missing abi_version symbol: {}" (likewise available, seal, unseal,
//   free);
// - `NotSupported` "nuvra-tpm-plugin ABI v{} unsupported (this build speaks v1..=v3)".
std::expected<TpmPlugin, KeyringError> load_tpm_plugin();

// Why the plugin path NUVRA_TPM_PLUGIN names is refused (the file or folder, its owner and mode,
// and how to mend it), or why the default or a bare name found along the loader's search is, for a
// caller's answer that would otherwise only say no TPM serves; nullopt where nothing is refused (a
// plugin that passes, or none found). It loads nothing, but names the last plugin of that name that
// loaded without the interface or with an ABI version this engine does not speak, in the loader's
// words; NUVRA_TPM_PLUGIN set empty is named as the setting, since it names no file.
std::optional<std::string> tpm_plugin_refusal();

// Turns one plugin call into bytes: a non-zero status is `HardwareError` "nuvra-tpm-plugin {name}
// failed (code {status})" and the output is left untouched; a null output is empty; a non-empty
// output is copied and released through `free_fn`; a non-null output of length zero is empty
// and not released.
std::expected<crypto::Bytes, KeyringError> tpm_plugin_take_output(nuvra_tpm_free_fn free_fn, int status,
                                                                  std::uint8_t* ptr, std::size_t len,
                                                                  std::string_view name);

std::expected<crypto::Bytes, KeyringError> tpm_plugin_unseal(const TpmPlugin& plugin, crypto::ByteView sealed);

struct TpmQuoteFields {
  crypto::Bytes quoted;
  crypto::Bytes signature;
  crypto::Bytes pcr_selection;
  crypto::Bytes ak_public_key;
};

// Exactly four length-prefixed fields and nothing after them: a length running past the end is
// `HardwareError` "nuvra-tpm-plugin quote framing truncated"; any other shape (fewer than four
// bytes, another number of fields, bytes left over) "nuvra-tpm-plugin quote framing malformed
// (expected 4 fields)".
std::expected<TpmQuoteFields, KeyringError> parse_framed_quote(crypto::ByteView framed);

std::expected<TpmQuoteFields, KeyringError> tpm_plugin_quote(const TpmPlugin& plugin, crypto::ByteView ak_blob,
                                                             crypto::ByteView nonce);

}  // namespace rodad::keyring
