// The binding of the engine-level services: their method rows (consumers, subscriptions,
// settings, disk pressure, capsules), the conversion of their refusals into exceptions, and the
// reading of the constructor's `disk_pressure` argument into a plain description that the engine
// judges later, during construction.
//
// Thread-safety: needs the interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/services/disk_pressure.h"
#include "engine/services/service_error.h"
#include "ffi/binding.h"

namespace rodad::ffi {

template <>
struct ErrorConverter<engine::services::ServiceError> {
  static PyObject* raise(engine::services::ServiceError e);
};

// What `disk_pressure` held. A dictionary lookup that raised is kept here, unraised, until the
// engine decides the argument matters (a construction that only joins an existing engine never
// looks at it).
struct DiskPressureReading {
  std::optional<engine::services::DiskPressureArgument> argument;
  PyRef exc_type, exc_value, exc_traceback;

  // Restores the kept exception; nullptr for tail calls.
  PyObject* reraise();
};
DiskPressureReading read_disk_pressure_argument(PyObject* value);

// Takes the pending Python exception (clearing it) as its type's name and its str() text.
struct PendingException {
  std::string type_name;
  std::string text;
};
PendingException take_pending_exception();

std::vector<PyMethodDef> engine_services_methods();
std::vector<PyMethodDef> engine_capsule_methods();

}  // namespace rodad::ffi
