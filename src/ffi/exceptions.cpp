/*
 * Builds the module's exception classes on demand and sets them as the pending error.
 * exception_class fills one process-wide slot per Exc value, creating the shared base first where
 * one is needed, and the raise functions return nullptr after setting the error.
 */
#include "ffi/exceptions.h"

#include <string>

namespace rodad::ffi {
namespace {

// Indexed by the numeric value of Exc, as is the name table below, so a new enumerator needs a
// slot here and a name at the same position.
PyObject* created[9] = {};
PyObject* panic_class = nullptr;

PyObject* new_exception(const char* name, PyObject* base) {
  const std::string dotted = std::string("rodad_ovizara.") + name;
  return PyErr_NewExceptionWithDoc(dotted.c_str(), nullptr, base, nullptr);
}

}  // namespace

const char* exception_name(Exc e) {
  static const char* const names[] = {
      "VidiQueryError", "VazarivError",         "NotFound",     "Conflict",
      "Transient",      "Permanent",            "EngineConfigMismatch",
      "EngineClosed",   "EngineUsedAcrossFork",
  };
  return names[static_cast<int>(e)];
}

PyObject* exception_class(Exc e) {
  PyObject*& slot = created[static_cast<int>(e)];
  if (slot) return slot;
  PyObject* base = PyExc_Exception;
  // The two roots derive from Exception directly, which also ends the recursion: NotFound first
  // creates VazarivError, then itself. A failed creation leaves its slot null, so the next call
  // tries again.
  if (e != Exc::VidiQueryError && e != Exc::VazarivError) {
    base = exception_class(Exc::VazarivError);
    if (!base) return nullptr;
  }
  // Creation runs under the interpreter lock and does not release it, so no second thread can
  // be half-way through creating the same class.
  slot = new_exception(exception_name(e), base);
  return slot;
}

PyObject* panic_exception_class() {
  if (!panic_class) panic_class = new_exception("PanicException", PyExc_BaseException);
  return panic_class;
}

PyObject* raise(PyObject* cls, std::string_view message) {
  if (!cls) return nullptr;  // creating the class failed and set its own error
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (!text) return nullptr;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise(Exc e, std::string_view message) { return raise(exception_class(e), message); }

PyObject* raise_token(PyObject* cls, std::string_view token, std::optional<std::string_view> detail) {
  // The parentheses make a tuple, which Python unpacks into the constructor's arguments.
  PyObject* args = detail ? Py_BuildValue("(s#s#)", token.data(), static_cast<Py_ssize_t>(token.size()),
                                          detail->data(), static_cast<Py_ssize_t>(detail->size()))
                          : Py_BuildValue("(s#)", token.data(), static_cast<Py_ssize_t>(token.size()));
  if (!args) return nullptr;
  PyErr_SetObject(cls, args);
  Py_DECREF(args);
  return nullptr;
}

}  // namespace rodad::ffi
