// Turns the error map's records into real Python exceptions, writing the converters' WARN
// event first. The decision of which class and message lives in error_map; this is the only
// place that touches Python for it.
//
// Thread-safety: needs the interpreter lock.
#pragma once

#include "errors/maintenance_error.h"
#include "errors/nuvranode_error.h"
#include "errors/record_error.h"
#include "errors/secrets_error.h"
#include "errors/telemetry_error.h"
#include "ffi/binding.h"
#include "ffi/error_map.h"

namespace rodad::ffi {

// With a detail, the exception's arguments are the record's message and the detail: how a converter
// whose message is the error's code alone carries what the binding refused (binding.h).
PyObject* raise_record(const PyErrRecord& record, std::optional<std::string_view> detail = std::nullopt);
PyObject* raise_converted(const ConvertedError& converted, std::optional<std::string_view> detail = std::nullopt);

// Whether the converters should build their WARN event.
bool binding_warn_enabled();

// The per-domain converters, one per error type: a method body that returns
// std::expected<T, errors::FederationError> raises through federation_error_to_python, and so on.
// Those whose message is the code alone take the detail of a refusal by the binding.
template <>
struct ErrorConverter<errors::FederationError> {
  static PyObject* raise(errors::FederationError e, std::optional<std::string_view> detail = std::nullopt) {
    return raise_converted(federation_error_to_python(std::move(e), binding_warn_enabled()), detail);
  }
};
template <>
struct ErrorConverter<errors::ReadError> {
  static PyObject* raise(errors::ReadError e, std::optional<std::string_view> detail = std::nullopt) {
    return raise_converted(read_error_to_python(std::move(e), binding_warn_enabled()), detail);
  }
};
template <>
struct ErrorConverter<errors::AuditError> {
  static PyObject* raise(errors::AuditError e, std::optional<std::string_view> detail = std::nullopt) {
    return raise_converted(audit_error_to_python(std::move(e), binding_warn_enabled()), detail);
  }
};
template <>
struct ErrorConverter<errors::LocalSignerError> {
  static PyObject* raise(errors::LocalSignerError e) {
    return raise_converted(local_signer_error_to_python(std::move(e), binding_warn_enabled()));
  }
};
template <>
struct ErrorConverter<errors::BlobError> {
  static PyObject* raise(errors::BlobError e, std::optional<std::string_view> detail = std::nullopt) {
    return raise_converted(blob_error_to_python(std::move(e), binding_warn_enabled()), detail);
  }
};
template <>
struct ErrorConverter<errors::StoreError> {
  static PyObject* raise(errors::StoreError e) {
    return raise_converted(fountain_store_error_to_python(std::move(e), binding_warn_enabled()));
  }
};
template <>
struct ErrorConverter<errors::DerivedError> {
  static PyObject* raise(errors::DerivedError e, std::optional<std::string_view> detail = std::nullopt) {
    return raise_converted(derived_error_to_python(std::move(e), binding_warn_enabled()), detail);
  }
};
template <>
struct ErrorConverter<errors::OutboundQueueError> {
  static PyObject* raise(errors::OutboundQueueError e, std::optional<std::string_view> detail = std::nullopt) {
    return raise_converted(outbound_error_to_python(std::move(e), binding_warn_enabled()), detail);
  }
};

// Errors whose code alone chooses the class, with their text as the message.
template <>
struct ErrorConverter<errors::MaintenanceError> {
  static PyObject* raise(errors::MaintenanceError e) { return raise_record(error_code_to_pyerr(e.code(), e.message())); }
};
template <>
struct ErrorConverter<errors::SecretsError> {
  static PyObject* raise(errors::SecretsError e) { return raise_record(error_code_to_pyerr(e.code(), e.message())); }
};
template <>
struct ErrorConverter<errors::TelemetryError> {
  static PyObject* raise(errors::TelemetryError e) { return raise_record(error_code_to_pyerr(e.code(), e.message())); }
};
template <>
struct ErrorConverter<errors::NodeError> {
  static PyObject* raise(errors::NodeError e) { return raise_record(error_code_to_pyerr(e.code(), e.message())); }
};
template <errors::RecordDomain D>
struct ErrorConverter<errors::RecordErrorOf<D>> {
  static PyObject* raise(errors::RecordErrorOf<D> e) { return raise_record(error_code_to_pyerr(e.code(), e.message())); }
};

}  // namespace rodad::ffi
