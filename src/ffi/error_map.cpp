#include "ffi/error_map.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "errors/lost_commit.h"

namespace rodad::ffi {
namespace {

using errors::CodeText;
using errors::join_code;

// The domains whose not-found, conflict and back-end codes the mapper recognises.
constexpr std::array<std::string_view, 20> kMappedDomains = {
    "audit",
    "tasks",
    "secrets",
    "tickets",
    "wa_cert",
    "incident",
    "thoughts",
    "sequence",
    "nuvranode",
    "nuvragraph",
    "occurrence",
    "correlations",
    "scheduled_tasks",
    "deferral_reports",
    "legacy_migration",
    "maintenance_locks",
    "feedback_mappings",
    "creation_ceremonies",
    "continuity_awareness",
    "service_token_revocation",
};

struct MappedCode {
  CodeText code;
  PyErrClass cls;
};

// Every recognised code, sorted by length so that the candidates for a code are one short run;
// anything else is Permanent.
constexpr auto kMapped = [] {
  std::array<MappedCode, kMappedDomains.size() * 3 + 3> t{};
  std::size_t n = 0;
  for (std::string_view d : kMappedDomains) {
    t[n++] = {join_code(d, "not_found"), PyErrClass::NotFound};
    t[n++] = {join_code(d, "conflict"), PyErrClass::Conflict};
    t[n++] = {join_code(d, "backend"), PyErrClass::Transient};
  }
  // Telemetry has no conflict kind of its own and maintenance maps only its back-end failures.
  t[n++] = {join_code("telemetry", "not_found"), PyErrClass::NotFound};
  t[n++] = {join_code("telemetry", "backend"), PyErrClass::Transient};
  t[n++] = {join_code("maintenance", "backend"), PyErrClass::Transient};
  std::sort(t.begin(), t.end(),
            [](const MappedCode& a, const MappedCode& b) { return a.code.size < b.code.size; });
  return t;
}();

constexpr std::size_t kMaxMappedLength = kMapped.back().code.size;

// kRunStart[n] .. kRunStart[n + 1] are the entries of length n.
constexpr auto kRunStart = [] {
  std::array<std::uint8_t, kMaxMappedLength + 2> start{};
  for (std::size_t len = 0; len <= kMaxMappedLength + 1; ++len) {
    std::size_t i = 0;
    while (i < kMapped.size() && kMapped[i].code.size < len) ++i;
    start[len] = static_cast<std::uint8_t>(i);
  }
  return start;
}();

PyErrClass mapped_class(std::string_view code) {
  const std::size_t n = code.size();
  if (n > kMaxMappedLength) return PyErrClass::Permanent;
  for (std::size_t i = kRunStart[n]; i < kRunStart[n + 1]; ++i)
    if (std::memcmp(kMapped[i].code.data, code.data(), n) == 0) return kMapped[i].cls;
  return PyErrClass::Permanent;
}

template <class E>
std::optional<WarnEvent> warn_event(bool enabled, std::string_view message, const E& err,
                                    std::string_view kind) {
  if (!enabled) return std::nullopt;
  return WarnEvent{message, err.message(), kind};
}

// The exception carries the stable code; the error's text reaches only the log.
template <class E>
ConvertedError code_as_message(const E& err, PyErrClass cls, std::string_view event,
                               bool warn_enabled) {
  const std::string_view code = err.code();
  ConvertedError converted{{cls, std::string(code)}, warn_event(warn_enabled, event, err, code)};
  if (cls == PyErrClass::RuntimeError) {
    const std::string text = err.message();
    if (const auto lost = errors::lost_commit_of(text)) converted.detail = std::string(*lost);
  }
  return converted;
}

// The stable code followed by the detail, for refusals whose caller needs the detail to act.
template <class E>
ConvertedError code_with_detail(const E& err, std::string_view detail, PyErrClass cls, std::string_view event,
                                bool warn_enabled) {
  const std::string_view code = err.code();
  std::string message;
  message.reserve(code.size() + 2 + detail.size());
  message.append(code).append(": ").append(detail);
  return {{cls, std::move(message)}, warn_event(warn_enabled, event, err, code)};
}

}  // namespace

PyErrRecord error_code_to_pyerr(std::string_view code, std::string message) {
  return {mapped_class(code), std::move(message)};
}

ConvertedError federation_error_to_python(errors::FederationError&& err, bool warn_enabled) {
  namespace f = errors::federation;
  const auto& v = err.variant();
  // Refusals of the input are ValueError; throttling and failures of the engine's side are not.
  const bool engine_side = std::holds_alternative<f::RateLimited>(v) ||
                           std::holds_alternative<f::Backend>(v) ||
                           std::holds_alternative<f::Unsupported>(v);
  return code_as_message(err, engine_side ? PyErrClass::RuntimeError : PyErrClass::ValueError,
                         "federation error", warn_enabled);
}

ConvertedError read_error_to_python(errors::ReadError&& err, bool warn_enabled) {
  static constexpr std::array<PyErrClass, 4> kClass = {
      PyErrClass::ValueError,    // invalid_argument
      PyErrClass::ValueError,    // invalid_cursor
      PyErrClass::RuntimeError,  // backend
      PyErrClass::ValueError,    // scope_refused
  };
  static_assert(kClass.size() == errors::ReadError::variant_count);
  return code_as_message(err, kClass[err.index()], "read error", warn_enabled);
}

ConvertedError audit_error_to_python(errors::AuditError&& err, bool warn_enabled) {
  static constexpr std::array<PyErrClass, 12> kClass = {
      PyErrClass::ValueError,    // invalid_argument
      PyErrClass::ValueError,    // chain_integrity
      PyErrClass::ValueError,    // signature
      PyErrClass::ValueError,    // conflict
      PyErrClass::ValueError,    // not_found
      PyErrClass::RuntimeError,  // backend
      PyErrClass::RuntimeError,  // not_implemented
      PyErrClass::RuntimeError,  // internal
      PyErrClass::RuntimeError,  // merkle
      PyErrClass::RuntimeError,  // trust_grant
      PyErrClass::RuntimeError,  // interrupted (a back-end code)
      PyErrClass::RuntimeError,  // unreached (a back-end code)
  };
  static_assert(kClass.size() == errors::AuditError::variant_count);
  return code_as_message(err, kClass[err.index()], "audit error", warn_enabled);
}

ConvertedError blob_error_to_python(errors::BlobError&& err, bool warn_enabled) {
  constexpr std::string_view kEvent = "blob storage error";
  if (std::holds_alternative<errors::blob::Backend>(err.variant()))
    return code_as_message(err, PyErrClass::RuntimeError, kEvent, warn_enabled);
  // The caller needs to know which emission step failed, so the detail travels with the code.
  if (const auto* failed = err.get_if<errors::blob::AttestationEmissionFailed>())
    return code_with_detail(err, failed->detail, PyErrClass::ValueError, kEvent, warn_enabled);
  return code_as_message(err, PyErrClass::ValueError, kEvent, warn_enabled);
}

ConvertedError outbound_error_to_python(errors::OutboundQueueError&& err, bool warn_enabled) {
  static constexpr std::array<PyErrClass, 4> kClass = {
      PyErrClass::ValueError,    // invalid_argument
      PyErrClass::ValueError,    // not_found
      PyErrClass::ValueError,    // invalid_transition
      PyErrClass::RuntimeError,  // backend
  };
  static_assert(kClass.size() == errors::OutboundQueueError::variant_count);
  return code_as_message(err, kClass[err.index()], "outbound error", warn_enabled);
}

ConvertedError derived_error_to_python(errors::DerivedError&& err, bool warn_enabled) {
  static constexpr std::array<PyErrClass, 5> kClass = {
      PyErrClass::ValueError,    // invalid_argument
      PyErrClass::ValueError,    // conflict
      PyErrClass::ValueError,    // calibration_version_not_found
      PyErrClass::RuntimeError,  // backend
      PyErrClass::RuntimeError,  // not_implemented
  };
  static_assert(kClass.size() == errors::DerivedError::variant_count);
  return code_as_message(err, kClass[err.index()], "derived error", warn_enabled);
}

ConvertedError fountain_store_error_to_python(errors::StoreError&& err, bool warn_enabled) {
  constexpr std::string_view kEvent = "fountain store error";
  // Refusals of the input answer their stable code; failures of the store itself answer the
  // error's text, which names what broke.
  static constexpr std::array<bool, 9> kTextAsMessage = {
      false,  // schema
      true,   // not implemented
      true,   // backend
      false,  // fountain admission
      false,  // fountain integrity
      false,  // aggregation meta
      false,  // storage budget install
      true,   // migration
      false,  // fountain conflict
  };
  static_assert(kTextAsMessage.size() == errors::StoreError::variant_count);
  // A taken content id: the sender needs the key whose manifest holds it, so the detail travels
  // with the code.
  if (const auto* taken = err.get_if<errors::store::FountainConflict>())
    return code_with_detail(err, taken->detail, PyErrClass::Conflict, kEvent, warn_enabled);
  if (!kTextAsMessage[err.index()])
    return code_as_message(err, PyErrClass::ValueError, kEvent, warn_enabled);
  const std::string_view code = err.code();
  std::string text = err.message();
  std::optional<WarnEvent> warn;
  if (warn_enabled) warn = WarnEvent{kEvent, text, code};
  return {{PyErrClass::RuntimeError, std::move(text)}, std::move(warn)};
}

ConvertedError hybrid_verify_error_to_python(errors::HybridVerifyError&& err, std::string_view event,
                                             bool warn_enabled) {
  return code_as_message(err, PyErrClass::ValueError, event, warn_enabled);
}

ConvertedError local_signer_error_to_python(errors::LocalSignerError&& err, bool warn_enabled) {
  std::string text = err.message();
  std::optional<WarnEvent> warn;
  if (warn_enabled) warn = WarnEvent{"local signer error", text, {}};
  return {{err.is_caller_error() ? PyErrClass::ValueError : PyErrClass::RuntimeError, std::move(text)},
          std::move(warn)};
}

}  // namespace rodad::ffi
