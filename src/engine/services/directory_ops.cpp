#include "engine/services/directory_ops.h"

#include "engine/services/directory_op_fields.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "common/time.h"
#include "federation/records/attestation_json.h"
#include "federation/records/key_record_json.h"
#include "json/decode.h"
#include "json/writer.h"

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

std::expected<codec::SharedInstanceLease, DecodeError> read_lease(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct SharedInstanceLease", kOrigin));
  codec::SharedInstanceLease lease;
  auto name = string_member(v, "instance_name");
  if (!name) return std::unexpected(name.error());
  lease.instance_name = std::move(*name);
  auto pid = member(v, "owner_pid");
  if (!pid) return std::unexpected(pid.error());
  auto pid_value = json::read_integer<std::int32_t>(**pid, "i32", kOrigin);
  if (!pid_value) return std::unexpected(pid_value.error());
  lease.owner_pid = *pid_value;
  auto host = string_member(v, "owner_hostname");
  if (!host) return std::unexpected(host.error());
  lease.owner_hostname = std::move(*host);
  for (auto [key, into] : {std::pair{"acquired_at", &lease.acquired_at}, {"last_heartbeat_at", &lease.last_heartbeat_at}}) {
    auto t = member(v, key);
    if (!t) return std::unexpected(t.error());
    auto parsed = codec::read_timestamp(**t, kOrigin);
    if (!parsed) return std::unexpected(parsed.error());
    *into = *parsed;
  }
  auto version = member(v, "lease_version");
  if (!version) return std::unexpected(version.error());
  auto version_value = json::read_integer<std::int64_t>(**version, "i64", kOrigin);
  if (!version_value) return std::unexpected(version_value.error());
  lease.lease_version = *version_value;
  return lease;
}

// A duration {"secs", "nanos"}; null or absent is none, and so is one beyond what a signed count
// of milliseconds holds (the store then uses its default). One beyond a count of nanoseconds but
// within that is the longest nanosecond count: it reaches back beyond any stored heartbeat.
std::expected<std::optional<std::chrono::nanoseconds>, DecodeError> read_duration(const Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) return std::unexpected(json::invalid_type(*v, "struct Duration", kOrigin));
  auto secs = member(*v, "secs");
  if (!secs) return std::unexpected(secs.error());
  auto s = json::read_integer<std::uint64_t>(**secs, "u64", kOrigin);
  if (!s) return std::unexpected(s.error());
  auto nanos = member(*v, "nanos");
  if (!nanos) return std::unexpected(nanos.error());
  auto n = json::read_integer<std::uint32_t>(**nanos, "u32", kOrigin);
  if (!n) return std::unexpected(n.error());
  constexpr std::uint64_t kMillisSecs = 9'223'372'036'854'775;
  if (*s > kMillisSecs || (*s == kMillisSecs && *n > 807'000'000)) return std::nullopt;
  constexpr std::uint64_t kNanosSecs = 9'223'372'035;
  if (*s > kNanosSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(*s) + std::chrono::nanoseconds(*n);
}

std::string key_records_result(const std::vector<codec::KeyRecord>& records) {
  json::Writer w(128);
  w.begin_object().key("KeyRecords");
  federation::encode_list(w, records);
  w.end_object();
  return w.take();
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
  if (!fields.is_object()) return std::unexpected(json::invalid_type(fields, "struct variant DirectoryOp", kOrigin));
  switch (op) {
    case N::LookupPublicKey: {
      auto key_id = string_member(fields, "key_id");
      if (!key_id) return std::unexpected(key_id.error());
      return result_or_err(dir.lookup_public_key(*key_id), [](const std::optional<codec::KeyRecord>& r) {
        json::Writer w(128);
        w.begin_object().key("PublicKey");
        if (r) federation::encode(w, *r);
        else w.null();
        w.end_object();
        return w.take();
      });
    }
    case N::PutPublicKey:
    case N::ApplyReplicatedKeyRecord: {
      auto v = member(fields, "record");
      if (!v) return std::unexpected(v.error());
      auto record = federation::decode<codec::KeyRecord>(**v, kOrigin);
      if (!record) return std::unexpected(record.error());
      if (op == N::PutPublicKey)
        return result_or_err(dir.put_public_key(std::move(*record)), [](auto) { return unit_result(); });
      auto outcome = dir.supersede_canonical_record(std::move(*record));
      return result_or_err(outcome, [](federation::ReplicatedKeyOutcome o) {
        json::Writer w(64);
        w.begin_object().key("ReplicatedKeyOutcome").string(federation::outcome_text(o)).end_object();
        return w.take();
      });
    }
    case N::PutAttestation: {
      auto v = member(fields, "attestation");
      if (!v) return std::unexpected(v.error());
      auto attestation = federation::decode<codec::Attestation>(**v, kOrigin);
      if (!attestation) return std::unexpected(attestation.error());
      return result_or_err(dir.put_attestation(std::move(*attestation)), [](auto) { return unit_result(); });
    }
    case N::ListAccordHolders: return result_or_err(dir.list_keys_by_identity_type("accord_holder"), key_records_result);
    case N::LookupSharedInstanceLease: {
      auto name = string_member(fields, "instance_name");
      if (!name) return std::unexpected(name.error());
      return result_or_err(dir.lookup_shared_instance_lease(*name), lease_result);
    }
    case N::AcquireSharedInstanceLease: {
      auto name = string_member(fields, "instance_name");
      if (!name) return std::unexpected(name.error());
      auto pid = member(fields, "owner_pid");
      if (!pid) return std::unexpected(pid.error());
      auto pid_value = json::read_integer<std::int32_t>(**pid, "i32", kOrigin);
      if (!pid_value) return std::unexpected(pid_value.error());
      auto host = string_member(fields, "owner_hostname");
      if (!host) return std::unexpected(host.error());
      auto stale = read_duration(fields.find("stale_after"));
      if (!stale) return std::unexpected(stale.error());
      return result_or_err(dir.try_acquire_shared_instance(*name, *pid_value, *host, *stale), lease_result);
    }
    case N::HeartbeatSharedInstance:
    case N::ReleaseSharedInstanceLease: {
      auto v = member(fields, "lease");
      if (!v) return std::unexpected(v.error());
      auto lease = read_lease(**v);
      if (!lease) return std::unexpected(lease.error());
      if (op == N::HeartbeatSharedInstance) return result_or_err(dir.heartbeat_shared_instance(*lease), lease_result);
      return result_or_err(dir.release_shared_instance_lease(*lease), [](auto) { return unit_result(); });
    }
    default: break;
  }
  if (auto r = dispatch_peer_ops(dir, op, fields)) return std::move(*r);
  if (auto r = dispatch_fountain_ops(dir, op, fields)) return std::move(*r);
  return err_result(federation::not_implemented(operation_name(op)).message());
}

std::string run(FederationDirectory& dir, std::string_view text) {
  auto parse_failure = [](const std::string& detail) { return err_result("directory op parse failure: " + detail); };
  auto value = json::parse(text);
  if (!value) return parse_failure(value.error().to_string());
  const auto& names = codec::Vocabulary<codec::DirectoryOpName>::names;
  if (!value->is_object() || value->members().size() != 1) {
    if (value->is_string()) return parse_failure(json::unknown_variant(value->as_string(), names, value->span().end).to_string());
    return parse_failure(json::invalid_type(*value, "enum DirectoryOp", kOrigin).to_string());
  }
  const auto& [name, fields] = value->members().front();
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return parse_failure(json::unknown_variant(name, names, fields.span().key_end).to_string());
  auto result = dispatch(dir, static_cast<codec::DirectoryOpName>(it - names.begin()), fields);
  if (!result) return parse_failure(result.error().to_string());
  return std::move(*result);
}

class DirectoryTask {
 public:
  DirectoryTask(DirectoryHandle handle, std::string op, DirectoryResultCallback callback, void* ctx)
      : handle_(std::move(handle)), op_(std::move(op)), callback_(callback), ctx_(ctx) {}

  void run() {
    if (done_) return;
    done_ = true;
    std::string result;
    try {
      // A forked child has neither the parent's runtime nor the right to use its connection.
      if (::getpid() != handle_.pid) result = err_result("directory op refused: capsule used across fork");
      else result = run_directory_op(*handle_.directory, op_);
    } catch (const std::exception& e) {
      result = err_result(e.what());
    } catch (...) {
      result = err_result("(opaque panic payload)");
    }
    callback_(ctx_, reinterpret_cast<const uint8_t*>(result.data()), result.size());
  }

 private:
  DirectoryHandle handle_;
  std::string op_;
  DirectoryResultCallback callback_;
  void* ctx_;
  bool done_ = false;
};

void destroy_task(void* task) { static_cast<DirectoryTask*>(task)->~DirectoryTask(); }
uint8_t poll_task(void* task, void*) {
  static_cast<DirectoryTask*>(task)->run();
  return 0;
}
constexpr TaskVTable kTaskVTable{destroy_task, sizeof(DirectoryTask), alignof(DirectoryTask), poll_task};

TaskOpaque* directory_build_op(void* data, const uint8_t* op_json, uint64_t op_json_len,
                               DirectoryResultCallback callback, void* ctx) noexcept {
  try {
    const auto& handle = *static_cast<const DirectoryHandle*>(data);
    void* storage = std::malloc(sizeof(DirectoryTask));
    auto* cell = static_cast<TaskOpaque*>(std::malloc(sizeof(TaskOpaque)));
    if (!storage || !cell) {
      std::free(storage);
      std::free(cell);
      return nullptr;
    }
    try {
      cell->task = new (storage)
          DirectoryTask(handle, std::string(reinterpret_cast<const char*>(op_json), op_json_len), callback, ctx);
    } catch (...) {
      std::free(storage);
      std::free(cell);
      return nullptr;
    }
    cell->vtable = &kTaskVTable;
    return cell;
  } catch (...) {
    return nullptr;
  }
}

void directory_drop(void* data) noexcept { delete static_cast<DirectoryHandle*>(data); }

constexpr DirectoryVTable kVTable{DIRECTORY_ABI_VERSION, directory_build_op, directory_drop};

}  // namespace

Directory* new_directory(std::shared_ptr<FederationDirectory> directory) {
  return new Directory{new DirectoryHandle{std::move(directory), ::getpid()}, &kVTable};
}

std::string run_directory_op(FederationDirectory& directory, std::string_view op_json) { return run(directory, op_json); }

}  // namespace rodad::engine::services
