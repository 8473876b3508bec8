// How a door that signs into the store answers an engine whose keys are not those its directory
// row holds (engine::own_key_refusal): the same refusal on every such door, whatever family the
// door's other failures belong to, since no retry or other argument mends it.
//
// Thread-safety: needs the interpreter lock, as every converter.
#pragma once

#include "engine/key_directory.h"
#include "ffi/errors_py.h"

namespace rodad::ffi {

// `Permanent` with the refusal's text; `Transient` "backend: …" where the row could not be read
// (nothing was stored: the call may be made again).
template <>
struct ErrorConverter<engine::OwnKeyRefusal> {
  static PyObject* raise(engine::OwnKeyRefusal r) {
    if (r.lookup_failed)
      return raise_record(PyErrRecord{PyErrClass::Transient, fmt::format("backend: {}", r.text)});
    return raise_record(PyErrRecord{PyErrClass::Permanent, std::move(r.text)});
  }
};

}  // namespace rodad::ffi
