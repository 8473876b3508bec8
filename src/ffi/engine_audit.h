// What the audit chain's method rows share with the rows that append to the chain themselves.
//
// Thread-safety: any thread; the signer it returns may be called from any thread.
#pragma once

#include "audit/audit.h"
#include "engine/engine.h"
#include "ffi/errors_py.h"

namespace rodad::ffi {

// The engine's local identity as the tree-head signer; none without one or without its ML-DSA-65
// half.
audit::TreeHeadSigner tree_head_signer(const engine::Handle& h);

// An audit error raised through the code mapper: Conflict, NotFound, Transient or Permanent, with
// the error's display text.
struct AuditByCode {
  errors::AuditError error;
};
template <>
struct ErrorConverter<AuditByCode> {
  static PyObject* raise(AuditByCode e) { return raise_record(error_code_to_pyerr(e.error.code(), e.error.message())); }
};

}  // namespace rodad::ffi
