/*
 * The last step from a decided error to a pending Python exception. raise_converted writes the
 * WARN event while no exception has been set yet, settles the detail and hands over to
 * raise_record, which looks up the class and sets one or two arguments. Both return nullptr, so a
 * method body can return their result directly.
 */
#include "ffi/errors_py.h"

namespace rodad::ffi {

namespace {

PyObject* class_of(PyErrClass cls) {
  switch (cls) {
    case PyErrClass::NotFound: return exception_class(Exc::NotFound);
    case PyErrClass::Conflict: return exception_class(Exc::Conflict);
    case PyErrClass::Transient: return exception_class(Exc::Transient);
    case PyErrClass::Permanent: return exception_class(Exc::Permanent);
    case PyErrClass::ValueError: return PyExc_ValueError;
    case PyErrClass::RuntimeError: break;
  }
  return PyExc_RuntimeError;
}

}  // namespace

PyObject* raise_record(const PyErrRecord& record, std::optional<std::string_view> detail) {
  PyObject* cls = class_of(record.cls);
  if (!cls) return nullptr;  // creating the class failed and set its own error
  if (detail) return raise_token(cls, record.message, detail);
  return raise(cls, record.message);
}

PyObject* raise_converted(const ConvertedError& converted, std::optional<std::string_view> detail) {
  if (const auto& w = converted.warn) {
    if (w->kind.empty()) log::warn(kLogTarget, w->message, {{"message", w->message}, {"error", w->error}});
    else log::warn(kLogTarget, w->message, {{"message", w->message}, {"error", w->error}, {"kind", w->kind}});
  }
  // The caller's detail wins over the converter's own. The view borrows from `converted`, which
  // outlives the raise below.
  if (!detail && converted.detail) detail = *converted.detail;
  return raise_record(converted.exception, detail);
}

bool binding_warn_enabled() { return log::enabled(log::Level::warn); }

}  // namespace rodad::ffi
