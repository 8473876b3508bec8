// Which Python exception an engine error becomes, decided without touching Python: the code
// mapper for the record domains and the five per-domain converters (federation, trace read,
// audit, blob storage, store). Each returns the exception's class and message, and the
// converters also the WARN event to write first; the binding layer turns the record into the
// real exception and writes the event. Keeping the decision here keeps it in one table and lets
// it be tested without an interpreter.
//
// The converters build their log event only when the caller says WARN is enabled for the
// binding's log target, so a disabled level formats nothing.
//
// Thread-safety: pure functions over values; callable from any thread, with or without the
// interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/audit_error.h"
#include "errors/blob_error.h"
#include "errors/derived_error.h"
#include "errors/federation_error.h"
#include "errors/local_signer_error.h"
#include "errors/outbound_error.h"
#include "errors/read_error.h"
#include "errors/store_error.h"
#include "errors/verify_hybrid_error.h"

namespace rodad::ffi {

enum class PyErrClass : std::uint8_t { NotFound, Conflict, Transient, Permanent, ValueError, RuntimeError };

// An exception not yet created: its class and its one argument.
struct PyErrRecord {
  PyErrClass cls;
  std::string message;
};

// A WARN event to write before raising: fields `message`, `error` (the error's text) and `kind`
// (its code, left out for errors that have none), in that order.
struct WarnEvent {
  std::string_view message;
  std::string error;
  std::string_view kind;
};

struct ConvertedError {
  PyErrRecord exception;
  std::optional<WarnEvent> warn;
  // A second argument beside a code-alone message: a failure whose commit may have gone through
  // says so there ("commit: …; the write may be stored"), so the caller looks before resending.
  std::optional<std::string> detail = std::nullopt;
};

// The record domains' code mapper: exact, case-sensitive match of the whole code; the message
// moves into the exception unchanged.
PyErrRecord error_code_to_pyerr(std::string_view code, std::string message);

ConvertedError federation_error_to_python(errors::FederationError&& err, bool warn_enabled);
ConvertedError read_error_to_python(errors::ReadError&& err, bool warn_enabled);
ConvertedError audit_error_to_python(errors::AuditError&& err, bool warn_enabled);
ConvertedError blob_error_to_python(errors::BlobError&& err, bool warn_enabled);
// A detection, edge-detection or calibration store failure: ValueError for the caller's (invalid
// argument, conflict, unknown version), RuntimeError for the store's; the code alone is the
// message, the text reaches only the WARN event "derived error".
ConvertedError derived_error_to_python(errors::DerivedError&& err, bool warn_enabled);
ConvertedError fountain_store_error_to_python(errors::StoreError&& err, bool warn_enabled);
// An outbound queue failure: ValueError for the caller's (invalid argument, unknown row, invalid
// transition), RuntimeError for the store's; the code alone is the message, the text reaches only
// the WARN event "outbound error".
ConvertedError outbound_error_to_python(errors::OutboundQueueError&& err, bool warn_enabled);

// A failed hybrid verification: ValueError whose message is the token alone; the details reach
// only the WARN event `event` ("verify_hybrid rejected" and the like).
ConvertedError hybrid_verify_error_to_python(errors::HybridVerifyError&& err, std::string_view event,
                                             bool warn_enabled);

// An error of the local identity: ValueError for the caller's errors, RuntimeError for the
// others, the display text as the message, after the WARN event "local signer error".
ConvertedError local_signer_error_to_python(errors::LocalSignerError&& err, bool warn_enabled);

}  // namespace rodad::ffi
