// How a node-governance error reaches Python: its code ("nuvranode_" and the kind) chooses the
// class through the shared code table, and its text is the message.
//
// Thread-safety: needs the interpreter lock.
#pragma once

#include "errors/nuvranode_error.h"
#include "ffi/errors_py.h"

namespace rodad::ffi {

template <>
struct ErrorConverter<errors::NodeError> {
  static PyObject* raise(errors::NodeError e) { return raise_record(error_code_to_pyerr(e.code(), e.message())); }
};

}  // namespace rodad::ffi
