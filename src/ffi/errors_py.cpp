#include "ffi/errors_py.h"

namespace rodad::ffi {

PyObject* raise_record(const PyErrRecord& record) {
  switch (record.cls) {
    case PyErrClass::NotFound: return raise(Exc::NotFound, record.message);
    case PyErrClass::Conflict: return raise(Exc::Conflict, record.message);
    case PyErrClass::Transient: return raise(Exc::Transient, record.message);
    case PyErrClass::Permanent: return raise(Exc::Permanent, record.message);
    case PyErrClass::ValueError: return raise(PyExc_ValueError, record.message);
    case PyErrClass::RuntimeError: break;
  }
  return raise(PyExc_RuntimeError, record.message);
}

PyObject* raise_converted(const ConvertedError& converted) {
  if (const auto& w = converted.warn) {
    if (w->kind.empty()) log::warn(kLogTarget, w->message, {{"message", w->message}, {"error", w->error}});
    else log::warn(kLogTarget, w->message, {{"message", w->message}, {"error", w->error}, {"kind", w->kind}});
  }
  return raise_record(converted.exception);
}

bool binding_warn_enabled() { return log::enabled(log::Level::warn); }

}  // namespace rodad::ffi
