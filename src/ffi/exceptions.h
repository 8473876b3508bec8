// The module's exception classes, created once per process on first need and kept for the life
// of the process (re-importing the module reuses them), and the binding layer's own panic
// exception for native failures outside any engine operation.
//
// Thread-safety: needs the interpreter lock.
#pragma once

#include <optional>
#include <string_view>

#include "ffi/py.h"

namespace rodad::ffi {

enum class Exc {
  VidiQueryError,
  VazarivError,
  NotFound,
  Conflict,
  Transient,
  Permanent,
  EngineConfigMismatch,
  EngineClosed,
  EngineUsedAcrossFork,
};
inline constexpr Exc kModuleExceptions[] = {
    Exc::VidiQueryError, Exc::VazarivError,         Exc::NotFound,
    Exc::Conflict,       Exc::Transient,            Exc::Permanent,
    Exc::EngineConfigMismatch, Exc::EngineClosed,   Exc::EngineUsedAcrossFork,
};

const char* exception_name(Exc e);
// The class (a borrowed reference), or nullptr with a Python error set.
PyObject* exception_class(Exc e);
// Derives from BaseException, so a broad `except Exception` in the host does not swallow it.
PyObject* panic_exception_class();

// Sets `cls(message)` as the current exception; always returns nullptr for tail calls.
PyObject* raise(PyObject* cls, std::string_view message);
PyObject* raise(Exc e, std::string_view message);
// Sets `cls(token, detail)`, or `cls(token)` without a detail: a refusal whose first argument is
// its stable token and whose second names what was wrong, never merged into it.
PyObject* raise_token(PyObject* cls, std::string_view token, std::optional<std::string_view> detail);

}  // namespace rodad::ffi
