#include "engine/services/directory_ops.h"

#include "engine/services/directory_op_fields.h"
#include "engine/services/op_text.h"
#include "engine/services/directory_op_trace.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include "codec/timestamp.h"
#include "codec/wire_records.h"
#include "codec/vocabulary.h"
#include "common/time.h"
#include "federation/records/attestation_json.h"
#include "federation/records/key_record_json.h"
#include "json/decode.h"
#include "json/writer.h"
#include "records/record_forms.h"

namespace rodad::engine::services {
namespace {

using namespace directory_ops_detail;
using federation::FederationDirectory;
using json::DecodeError;
using json::Origin;
using json::Value;

void write_lease(json::Writer& w, const std::optional<codec::SharedInstanceLease>& lease) {
  if (!lease) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("instance_name").string(lease->instance_name);
  w.key("owner_pid").integer(lease->owner_pid);
  w.key("owner_hostname").string(lease->owner_hostname);
  w.key("acquired_at").string(codec::timestamp_text(lease->acquired_at));
  w.key("last_heartbeat_at").string(codec::timestamp_text(lease->last_heartbeat_at));
  w.key("lease_version").integer(lease->lease_version);
  w.end_object();
}

struct LeaseNameFields {
  std::string instance_name;
};
struct AcquireFields {
  std::string instance_name;
  std::int32_t owner_pid = 0;
  std::string owner_hostname;
  std::optional<records::Duration> stale_after;
};
struct LeaseFields {
  codec::SharedInstanceLease lease;
};

constexpr json::Field<LeaseNameFields> LEASE_NAME_FIELDS[] = {
    {"instance_name", true, json::field<&LeaseNameFields::instance_name, json::read_string>},
};
constexpr json::Field<AcquireFields> ACQUIRE_FIELDS[] = {
    {"instance_name", true, json::field<&AcquireFields::instance_name, json::read_string>},
    {"owner_pid", true, json::field<&AcquireFields::owner_pid, records::read_i32>},
    {"owner_hostname", true, json::field<&AcquireFields::owner_hostname, json::read_string>},
    {"stale_after", false, json::field<&AcquireFields::stale_after, json::optional_of<records::read_duration>>},
};
constexpr json::Field<LeaseFields> LEASE_FIELDS[] = {
    {"lease", true, json::field<&LeaseFields::lease, codec::shared_instance_lease_from_value>},
};

// The bound handed to the store: one beyond what a signed count of milliseconds holds is none
// (the store then uses its default); one beyond a count of nanoseconds but within that is the
// longest nanosecond count, which reaches back beyond any stored heartbeat.
std::optional<std::chrono::nanoseconds> stale_bound(const std::optional<records::Duration>& d) {
  if (!d) return std::nullopt;
  constexpr std::uint64_t kMillisSecs = 9'223'372'036'854'775;
  if (d->secs > kMillisSecs || (d->secs == kMillisSecs && d->nanos > 807'000'000)) return std::nullopt;
  constexpr std::uint64_t kNanosSecs = 9'223'372'035;
  if (d->secs > kNanosSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(d->secs) + std::chrono::nanoseconds(d->nanos);
}

std::string lease_result(const std::optional<codec::SharedInstanceLease>& lease) {
  json::Writer w(128);
  w.begin_object().key("SharedLease");
  write_lease(w, lease);
  w.end_object();
  return w.take();
}

// The directory operation a capsule operation runs, named as the interface names it
// ("PutRevocation" runs put_revocation).
std::string operation_name(codec::DirectoryOpName op) {
  const std::string_view camel = codec::Vocabulary<codec::DirectoryOpName>::names[static_cast<size_t>(op)];
  std::string snake;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      if (!snake.empty()) snake += '_';
      snake += static_cast<char>(c - 'A' + 'a');
    } else {
      snake += c;
    }
  }
  return snake;
}

OpResult dispatch(FederationDirectory& dir, codec::DirectoryOpName op, const Value& fields) {
  using N = codec::DirectoryOpName;
  if (!fields.is_object() && !fields.is_array())
    return std::unexpected(json::invalid_type(fields, "struct " + variant_type_name(op), kOrigin));
  if (auto r = dispatch_key_ops(dir, op, fields)) return std::move(*r);
  switch (op) {
    case N::LookupSharedInstanceLease: {
      auto f = decode_fields<LeaseNameFields>(fields, op, LEASE_NAME_FIELDS);
      if (!f) return std::unexpected(f.error());
      return result_or_err(dir.lookup_shared_instance_lease(f->instance_name), lease_result);
    }
    case N::AcquireSharedInstanceLease: {
      auto f = decode_fields<AcquireFields>(fields, op, ACQUIRE_FIELDS);
      if (!f) return std::unexpected(f.error());
      // The lease table is keyed by the name; the stores take it as given.
      if (auto ok = federation::ids_within_bound({{"instance_name", f->instance_name}}); !ok)
        return err_result(ok.error().message());
      return result_or_err(
          dir.try_acquire_shared_instance(f->instance_name, f->owner_pid, f->owner_hostname, stale_bound(f->stale_after)),
          lease_result);
    }
    case N::HeartbeatSharedInstance:
    case N::ReleaseSharedInstanceLease: {
      auto f = decode_fields<LeaseFields>(fields, op, LEASE_FIELDS);
      if (!f) return std::unexpected(f.error());
      if (op == N::HeartbeatSharedInstance) return result_or_err(dir.heartbeat_shared_instance(f->lease), lease_result);
      return result_or_err(dir.release_shared_instance_lease(f->lease), [](auto) { return unit_result(); });
    }
    default: break;
  }
  if (auto r = dispatch_peer_ops(dir, op, fields)) return std::move(*r);
  if (auto r = dispatch_fountain_ops(dir, op, fields)) return std::move(*r);
  return err_result(federation::not_implemented(operation_name(op)).message());
}

// --- Reading the operation text ------------------------------------------------------------------

// Only the fields of an operation whose text fails further on: whether they fail to read, and
// where. Nothing runs (see `FieldsCheck`).
std::optional<DecodeError> fields_fault(FederationDirectory& dir, codec::DirectoryOpName op, const Value& fields) {
  const FieldsCheck check;
  auto read = dispatch(dir, op, fields);
  if (read || read.error().message() == FIELDS_READ) return std::nullopt;
  return read.error();
}

// The operation read front to back: the first fault in the text is the one reported, a field
// that fails to read before a later syntax fault included.
std::expected<DecodedOp, std::string> decode_front_to_back(FederationDirectory& dir, std::string_view text) {
  auto read = read_op_text(text, codec::Vocabulary<codec::DirectoryOpName>::names);
  if (!read) return std::unexpected(read.error().to_string());
  const auto op = static_cast<codec::DirectoryOpName>(read->variant);
  if (settle_op_text(*read, std::nullopt)) {
    // The fields decide only if they fail before the text does; they are read again when the
    // task runs only for a sound text, so here they are read without running anything.
    if (auto fault = settle_op_text(*read, fields_fault(dir, op, read->fields))) return std::unexpected(fault->to_string());
  }
  return DecodedOp{op, std::move(read->fields)};
}

// --- The task --------------------------------------------------------------------------------------

// One decoded operation with the directory it runs on; the shared operation task answers it once,
// and answers the fork answer instead in any process other than the engine's, also when the
// executor there releases the task unrun.
struct DirectoryWork {
  std::shared_ptr<federation::FederationDirectory> directory;
  std::expected<DecodedOp, std::string> op;
  std::string trace;
  std::shared_ptr<void> store_pin;  // a close lets the store go only once the task is done

  std::string operator()() {
    directory_trace("EXECUTE", trace);
    std::string result;
    try {
      if (!op) result = err_result("directory op parse failure: " + op.error());
      else result = run_decoded(*directory, *op);
    } catch (const std::exception& e) {
      result = err_result(e.what());
    } catch (...) {
      result = err_result("(opaque panic payload)");
    }
    directory_trace("COMPLETE", trace);
    directory_trace("CALLBACK", trace);
    return result;
  }
};

TaskOpaque* directory_build_op(void* data, const uint8_t* op_json, uint64_t op_json_len,
                               DirectoryResultCallback callback, void* ctx) noexcept {
  const auto& handle = *static_cast<const DirectoryHandle*>(data);
  // In a forked child nothing is read: the task carries the fork answer alone.
  return new_op_task<DirectoryWork>(
      handle.pid,
      [&] {
        const std::string_view text(reinterpret_cast<const char*>(op_json), op_json_len);
        std::string trace_copy;
        if (directory_trace_on()) {
          trace_copy = directory_trace_copy(text);
          directory_trace("BUILD_OP", trace_copy);
        }
        return DirectoryWork{handle.directory, decode_directory_op(*handle.directory, text), std::move(trace_copy),
                             store::pin_store(handle.backend)};
      },
      callback, ctx);
}

void directory_drop(void* data) noexcept { delete static_cast<DirectoryHandle*>(data); }

constexpr DirectoryVTable kVTable{DIRECTORY_ABI_VERSION, directory_build_op, directory_drop};

}  // namespace

Directory* new_directory(std::shared_ptr<FederationDirectory> directory, store::BackendDispatch backend,
                         uint32_t engine_pid) {
  return new Directory{new DirectoryHandle{std::move(directory), std::move(backend), engine_pid}, &kVTable};
}

std::expected<DecodedOp, std::string> decode_directory_op(FederationDirectory& directory, std::string_view op_json) {
  return decode_front_to_back(directory, op_json);
}

std::string run_decoded(FederationDirectory& directory, const DecodedOp& op) {
  auto result = dispatch(directory, op.op, op.fields);
  if (!result) return err_result("directory op parse failure: " + result.error().to_string());
  return std::move(*result);
}

std::string run_directory_op(FederationDirectory& directory, std::string_view op_json) {
  auto op = decode_directory_op(directory, op_json);
  if (!op) return err_result("directory op parse failure: " + op.error());
  return run_decoded(directory, *op);
}

}  // namespace rodad::engine::services
