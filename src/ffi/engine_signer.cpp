// Method rows of the engine's signers: the deployment signer (sign, public_key_b64,
// keyring_storage_kind) and the optional local Ed25519 and ML-DSA-65 identity. No key material
// crosses into Python.
#include <fmt/format.h>

#include "crypto/encoding.h"
#include "engine/local_signer.h"
#include "engine/signing.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

using errors::LocalSignerError;

// The three methods over the local Ed25519 identity (sign, public key, key id) raise this one
// text, so a caller meets the same message whichever it tries first.
constexpr std::string_view kNoLocalKey =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";
// Stands for more than a missing identity: the public key and key id methods also raise it when an
// identity exists but has no ML-DSA-65 part.
constexpr std::string_view kNoLocalPqcKey =
    "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)";

namespace ls = errors::local_signer;

// Bytes the raw doors refuse are the caller's mistake, not a failure of the key: ValueError, with
// the text a signing failure of the same door has.
using SignFailure = std::variant<ValueErrorText, RuntimeErrorText>;

// Both failures carry the prefix "sign: ", so the exception type alone separates them: a refusal
// whose text is "refused: x" becomes ValueError "sign: refused: x", while an error of the signer
// becomes RuntimeError with the same prefix.
std::expected<Bytes, SignFailure> sign_body(const engine::Handle& h, Bytes message) {
  // Must stay ahead of the signer call: refused bytes never reach the key. The second argument
  // says which signature half is about to be made, and local_pqc_sign_body passes the other value.
  if (auto refusal = engine::raw_signing_refusal(crypto::as_bytes(message.data), engine::Half::classical))
    return std::unexpected(ValueErrorText{fmt::format("sign: {}", *refusal)});
  auto sig = h.signer->sign(crypto::as_bytes(message.data));
  if (!sig) return std::unexpected(RuntimeErrorText{fmt::format("sign: {}", sig.error().to_string())});
  return Bytes{crypto::to_string(*sig)};
}

// The key is asked of the signer on each call and the request can fail, hence the RuntimeError
// path. Its prefix is "public_key: ", not the Python method's full name.
std::expected<std::string, RuntimeErrorText> public_key_b64_body(const engine::Handle& h) {
  auto key = h.signer->public_key();
  if (!key) return std::unexpected(RuntimeErrorText{fmt::format("public_key: {}", key.error().to_string())});
  return crypto::base64_encode(*key);
}

// Registered unchecked, so it also runs after the engine is closed. It follows self->handle and
// the signer without a test, which means both must stay in place once closing is done.
PyObject* keyring_storage_kind_body(EngineObject* self) {
  const auto descriptor = self->handle->signer->storage_descriptor();
  // Each branch yields a string literal, so the pointer stays valid after the visitor returns and
  // the descriptor is gone. The tokens are read by health probes, so changing one changes what
  // callers match on.
  const char* token = std::visit(
      [](const auto& d) -> const char* {
        using D = std::decay_t<decltype(d)>;
        using S = keyring::StorageDescriptor;
        // A hardware descriptor with a blob path gives "hardware_wrapped_blob", one without gives
        // "hardware_hsm_only". The final else takes each alternative not named here, so a new kind
        // of storage reports "in_memory" until it gets its own branch. A keyring scope that is
        // neither User nor System reports the "unknown" token.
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

// The local Ed25519 identity. Signing is synchronous and reads the message in place.

PyObject* local_sign_body(EngineObject* self, BytesView message) {
  // Bound by reference, so the identity is not copied out of the handle.
  const auto& local = self->handle->local_signer;
  if (!local) return raise(PyExc_ValueError, kNoLocalKey);
  // Wrapping the refusal in ClassicalSign gives it the wording of a failed signature, but it is
  // raised directly as ValueError instead of through the converter, which picks the exception for
  // real signing errors.
  if (auto refusal = engine::raw_signing_refusal(crypto::as_bytes(message.data), engine::Half::classical))
    return raise(PyExc_ValueError, LocalSignerError(ls::ClassicalSign{std::move(*refusal)}).message());
  auto sig = engine::sign_ed25519(*local, crypto::as_bytes(message.data));
  if (!sig) return ErrorConverter<LocalSignerError>::raise(std::move(sig.error()));
  return to_py(Bytes{crypto::to_string(*sig)});
}

// Unlike the deployment signer's key, the local public key comes back as a plain value, so a
// missing identity is the one refusal here.
PyObject* local_public_key_b64_body(EngineObject* self) {
  const auto& local = self->handle->local_signer;
  if (!local) return raise(PyExc_ValueError, kNoLocalKey);
  return to_py(crypto::base64_encode(local->public_key()));
}

PyObject* local_key_id_body(EngineObject* self) {
  const auto& local = self->handle->local_signer;
  if (!local) return raise(PyExc_ValueError, kNoLocalKey);
  return to_py(local->key_id());
}

// Asks the engine's signer, which is the adapter over the local identity when the constructor
// composed one, else the keyring's signer: no local identity is needed.
std::expected<std::string, ValueErrorText> local_derived_key_id_body(const engine::Handle& h) {
  // Passes h.signer and not h.local_signer, so there is no "not configured" answer; an error is
  // raised as ValueError with its own text and no prefix.
  auto id = engine::local_derived_key_id(*h.signer);
  if (!id) return std::unexpected(ValueErrorText{id.error().message()});
  return std::move(*id);
}

// The local ML-DSA-65 identity. Three layers answer "not configured" differently: no local
// identity at all, an identity without an ML-DSA-65 signer, and one without an ML-DSA-65 key id.

using LocalPqcFailure = std::variant<ValueErrorText, LocalSignerError>;

// The order of the tests decides the answer. No identity gives the fixed text; an identity without
// an ML-DSA-65 signer skips the refusal check and takes its error from pqc_sign_local; only with a
// signer present are the bytes judged before signing.
std::expected<Bytes, LocalPqcFailure> local_pqc_sign_body(const engine::Handle& h, Bytes message) {
  if (!h.local_signer) return std::unexpected(ValueErrorText{std::string(kNoLocalPqcKey)});
  // Without an ML-DSA-65 signer nothing is signed: the answer stays "not configured".
  if (h.local_signer->pqc_signer)
    if (auto refusal = engine::raw_signing_refusal(crypto::as_bytes(message.data), engine::Half::post_quantum))
      return std::unexpected(ValueErrorText{LocalSignerError(ls::PqcSign{std::move(*refusal)}).message()});
  auto sig = engine::pqc_sign_local(*h.local_signer, crypto::as_bytes(message.data));
  if (!sig) return std::unexpected(std::move(sig.error()));
  return Bytes{crypto::to_string(*sig)};
}

// The lookup has three outcomes: an error, which keeps its LocalSignerError type, success with an
// empty optional, which means no ML-DSA-65 key, and the encoded key. The double dereference at the
// end opens first the expected, then the optional.
std::expected<std::string, LocalPqcFailure> local_pqc_public_key_b64_body(const engine::Handle& h) {
  if (!h.local_signer) return std::unexpected(ValueErrorText{std::string(kNoLocalPqcKey)});
  auto key = engine::pqc_public_key_b64(*h.local_signer);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(ValueErrorText{std::string(kNoLocalPqcKey)});
  return std::move(**key);
}

// Looks at the key id alone, so the answer does not show whether an ML-DSA-65 signer is present.
// The identity is tested first because the second test reads through it.
PyObject* local_pqc_key_id_body(EngineObject* self) {
  const auto& local = self->handle->local_signer;
  if (!local || !local->pqc_key_id) return raise(PyExc_ValueError, kNoLocalPqcKey);
  return to_py(*local->pqc_key_id);
}

}  // namespace

// Bodies that return a raw PyObject* use the RETURNING form and spell out the Python result type;
// bodies with a typed C++ result do not need to. Only keyring_storage_kind is unchecked.
std::vector<PyMethodDef> engine_signer_methods() {
  return {
      RODAD_METHOD(Engine, sign, "$self, message",
                   "Sign bytes with the deployment signer; returns the classical signature as bytes. The bytes "
                   "of a statement that bears power (a registration, revocation or attestation of such a type) "
                   "are refused with ValueError \"sign: refused: …\".",
                   sign_body, checked),
      RODAD_METHOD(Engine, public_key_b64, "$self",
                   "The deployment signer's public key in standard base64.", public_key_b64_body, checked),
      RODAD_METHOD_RETURNING(Engine, keyring_storage_kind, "$self", "str",
                   "Where the deployment key lives, as a stable token for health probes; answers on a "
                   "closed engine too.",
                   keyring_storage_kind_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, local_sign, "$self, message", "bytes",
                   "Sign bytes with the local Ed25519 identity; returns the 64-byte signature. The bytes of a "
                   "statement that bears power are refused with ValueError \"classical (Ed25519) sign: "
                   "refused: …\".",
                   local_sign_body, checked),
      RODAD_METHOD_RETURNING(Engine, local_public_key_b64, "$self", "str",
                   "The local Ed25519 public key in standard base64.", local_public_key_b64_body, checked),
      RODAD_METHOD_RETURNING(Engine, local_key_id, "$self", "str",
                   "The local identity's key id as configured (the keystore alias, not the federation key id).",
                   local_key_id_body, checked),
      RODAD_METHOD(Engine, local_derived_key_id, "$self",
                   "The federation key id of the engine's signer: the slug of its alias, a hyphen and a "
                   "fingerprint of its Ed25519 public key.",
                   local_derived_key_id_body, checked),
      RODAD_METHOD(Engine, local_pqc_sign, "$self, message",
                   "Sign exactly these bytes with the local ML-DSA-65 identity; returns the 3309-byte "
                   "signature. For the PQC half of a hybrid signature, pass the canonical bytes followed by "
                   "the Ed25519 signature. The bytes of a statement that bears power (alone or followed by "
                   "an Ed25519 signature) are refused with ValueError \"PQC sign: refused: …\".",
                   local_pqc_sign_body, checked),
      RODAD_METHOD(Engine, local_pqc_public_key_b64, "$self",
                   "The local ML-DSA-65 public key in standard base64.", local_pqc_public_key_b64_body, checked),
      RODAD_METHOD_RETURNING(Engine, local_pqc_key_id, "$self", "str", "The local ML-DSA-65 key id as configured.",
                   local_pqc_key_id_body, checked),
  };
}

}  // namespace rodad::ffi
