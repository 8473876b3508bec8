// Method rows of the audit chain. JSON arguments are decoded while the interpreter lock is held
// (a ValueError before any store work); the operation then runs with the lock released. The
// append, the listing and the walk raise their audit errors by code with the whole display text;
// the chain head and the current tree head raise the kind's code alone, after a WARN event.
#include <fmt/format.h>

#include "audit/audit.h"
#include "engine/local_signer.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {

// An audit error raised through the code mapper: Conflict, NotFound, Transient or Permanent, with
// the error's display text.
struct AuditByCode {
  errors::AuditError error;
};
template <>
struct ErrorConverter<AuditByCode> {
  static PyObject* raise(AuditByCode e) { return raise_record(error_code_to_pyerr(e.error.code(), e.error.message())); }
};

namespace {

// The engine's local identity as the tree-head signer; none without one.
audit::TreeHeadSigner tree_head_signer(const engine::Handle& h) {
  if (!h.local_signer) return {};
  return [local = h.local_signer](crypto::ByteView bytes) -> std::expected<codec::HybridSignature, std::string> {
    auto sig = engine::sign_hybrid(*local, bytes);
    if (!sig) return std::unexpected(sig.error().message());
    return std::move(*sig);
  };
}

template <class T>
std::expected<T, AuditByCode> by_code(std::expected<T, errors::AuditError> r) {
  if (!r) return std::unexpected(AuditByCode{std::move(r.error())});
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

PyObject* canonical_body(EngineObject*, const std::string& entry_json, bool for_signing) {
  auto entry = audit::decode_audit_entry_json(entry_json);
  if (!entry) return raise(PyExc_ValueError, fmt::format("AuditEntry JSON decode: {}", entry.error().to_string()));
  return to_py(Bytes{for_signing ? audit::canonical_for_signing(*entry) : audit::canonical_for_hash(*entry)});
}

PyObject* canonicalize_for_hash_body(EngineObject* self, std::string entry_json) {
  return canonical_body(self, entry_json, false);
}

PyObject* canonicalize_for_signing_body(EngineObject* self, std::string entry_json) {
  return canonical_body(self, entry_json, true);
}

PyObject* record_entry_body(EngineObject* self, std::string entry_json) {
  auto entry = audit::decode_audit_entry_json(entry_json);
  if (!entry) return raise(PyExc_ValueError, fmt::format("AuditEntry decode: {}", entry.error().to_string()));
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return by_code(audit::record_entry(h.backend, tree_head_signer(h), std::move(*entry))); });
}

}  // namespace

std::vector<PyMethodDef> engine_audit_methods() {
  return {
      RODAD_METHOD(Engine, audit_canonicalize_for_hash, "$self, entry_json",
                   "The bytes whose SHA-256 is the entry's entry_hash: its canonical JSON with entry_hash empty "
                   "and no signature.",
                   canonicalize_for_hash_body, checked),
      RODAD_METHOD(Engine, audit_canonicalize_for_signing, "$self, entry_json",
                   "The bytes the entry's Ed25519 signature covers: its canonical JSON with its entry_hash and no "
                   "signature.",
                   canonicalize_for_signing_body, checked),
      RODAD_METHOD(Engine, audit_record_entry, "$self, entry_json",
                   "Append a hashed and signed entry to its tenant's chain, publishing its transparency leaf and a "
                   "signed tree head when the engine has a local identity.",
                   record_entry_body, checked),
  };
}

}  // namespace rodad::ffi
