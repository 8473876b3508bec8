// The `Engine` class: construction, deallocation, the read-only properties and the method
// table gathered from every domain's rows.
#include <fmt/format.h>

#include "common/process.h"
#include "engine/engine.h"
#include "ffi/engine_services.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

constexpr const char kEngineSignature[] =
    "Engine(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
    "local_pqc_key_id=None, local_pqc_key_path=None, pqc_sweep_on_init=True, "
    "replication_sweeper_enabled=True, cache_mode=None, max_cache_bytes=None, "
    "cache_ttl_seconds=None, disk_pressure=None)";

constexpr const char kEngineProse[] =
    "A process-singleton handle to the persistence engine. The runtime and the back-end pool are "
    "built once per process; constructing again with the same configuration returns a cheap "
    "handle to the existing engine, and a different configuration raises EngineConfigMismatch. "
    "close() tears the engine down deterministically; a closed engine raises EngineClosed, and "
    "use across fork() raises EngineUsedAcrossFork; in a forked child, Engine(...) builds the child's own "
    "engine.";

// Holds the host's scrubber callable for trace ingest; dropping it off the interpreter lock is
// safe (PyRef queues the decrement).
class PyScrubber final : public engine::Scrubber {
 public:
  explicit PyScrubber(PyObject* callable) : callable_(PyRef::borrow(callable)) {}

  bool rewrites() const override { return true; }
  std::expected<std::pair<std::string, std::uint64_t>, errors::ScrubError> scrub(
      const std::string& batch_json) const override {
    HostCallGil gil;
    if (!gil.entered())
      return std::unexpected(errors::ScrubError(errors::scrub::External{"the interpreter is exiting: the scrubber was not called"}));
    return scrub_locked(batch_json);
  }

 private:
  static errors::ScrubError external(std::string_view step) {
    const auto e = take_pending_exception();
    return errors::ScrubError(errors::scrub::External{fmt::format("{}: {}: {}", step, e.type_name, e.text)});
  }
  static errors::ScrubError shape(std::string text) {
    return errors::ScrubError(errors::scrub::External{"scrubber return shape: " + std::move(text)});
  }

  std::expected<std::pair<std::string, std::uint64_t>, errors::ScrubError> scrub_locked(const std::string& text) const {
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return std::unexpected(external("import json"));
    PyRef batch = PyRef::steal(PyObject_CallMethod(json.get(), "loads", "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!batch) return std::unexpected(external("json.loads"));
    PyRef answer = PyRef::steal(PyObject_CallOneArg(callable_.get(), batch.get()));
    if (!answer) return std::unexpected(external("scrubber call"));
    if (!PyTuple_Check(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2)
      return std::unexpected(shape(fmt::format("expected a tuple of 2 elements, got {}", Py_TYPE(answer.get())->tp_name)));
    PyRef index = PyRef::steal(PyNumber_Index(PyTuple_GET_ITEM(answer.get(), 1)));
    const unsigned long long count = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
    if (!index || PyErr_Occurred()) {
      const auto e = take_pending_exception();
      return std::unexpected(shape(fmt::format("{}: {}", e.type_name, e.text)));
    }
    PyRef dumped = PyRef::steal(PyObject_CallMethod(json.get(), "dumps", "O", PyTuple_GET_ITEM(answer.get(), 0)));
    if (!dumped) return std::unexpected(external("json.dumps"));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(dumped.get()) ? PyUnicode_AsUTF8AndSize(dumped.get(), &size) : nullptr;
    if (!utf8) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(dumped.get())->tp_name);
      return std::unexpected(external("dumps extract"));
    }
    return std::pair{std::string(utf8, static_cast<std::size_t>(size)), static_cast<std::uint64_t>(count)};
  }

  PyRef callable_;
};

}  // namespace

template <>
struct ErrorConverter<engine::ConstructError> {
  static PyObject* raise(engine::ConstructError e) {
    switch (e.kind) {
      case engine::ConstructErrorKind::config_mismatch: return ffi::raise(Exc::EngineConfigMismatch, e.message);
      case engine::ConstructErrorKind::value_error: return ffi::raise(PyExc_ValueError, e.message);
      case engine::ConstructErrorKind::runtime_error:
      case engine::ConstructErrorKind::binding_error: break;  // the binding raises its own first
    }
    return ffi::raise(PyExc_RuntimeError, e.message);
  }
};

// The constructor's scrubber: kept as given (nothing is checked until a batch is scrubbed), and
// written in the docstring and the stub as the callable trace ingest calls.
struct ScrubberArgument {
  PyObject* object = nullptr;
};
template <>
struct Convert<ScrubberArgument> {
  static bool from(PyObject* o, ScrubberArgument& out, std::string_view) {
    out.object = o;
    return true;
  }
};
template <>
struct PyParamType<ScrubberArgument> {
  static std::string name() { return "Callable[[dict[str, Any]], tuple[dict[str, Any], int]] | None"; }
};

namespace {

using ConstructArgs =
    std::tuple<std::string, std::string, ScrubberArgument, std::optional<std::string>, std::optional<std::string>,
               std::optional<std::string>, std::optional<std::string>, bool, bool, std::optional<std::string>,
               std::optional<std::string>, std::optional<uint32_t>, PyObject*>;

RODAD_RETHROWS_FORCED_UNWIND PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return trampoline([&]() -> PyObject* {
    static const Signature sig = Signature::parse("Engine", kEngineSignature);
    PyObject* bound[std::tuple_size_v<ConstructArgs>] = {};
    if (!bind_tuple(sig, args, kwargs, bound)) return nullptr;
    ConstructArgs a;
    if (!convert_args(sig, bound, a, std::make_index_sequence<std::tuple_size_v<ConstructArgs>>{})) return nullptr;

    engine::EngineConfig config;
    config.dsn = std::move(std::get<0>(a));
    config.signing_key_id = std::move(std::get<1>(a));
    if (PyObject* scrubber = std::get<2>(a).object; scrubber != Py_None)
      config.scrubber = std::make_shared<PyScrubber>(scrubber);
    config.local_key_id = std::move(std::get<3>(a));
    config.local_key_path = std::move(std::get<4>(a));
    config.local_pqc_key_id = std::move(std::get<5>(a));
    config.local_pqc_key_path = std::move(std::get<6>(a));
    config.pqc_sweep_on_init = std::get<7>(a);
    config.replication_sweeper_enabled = std::get<8>(a);
    config.cache_mode = std::move(std::get<9>(a));
    config.max_cache_bytes = std::move(std::get<10>(a));
    config.cache_ttl_seconds = std::get<11>(a);
    DiskPressureReading disk_pressure = read_disk_pressure_argument(std::get<12>(a));
    config.disk_pressure = disk_pressure.argument;

    std::optional<std::expected<engine::Handle, engine::ConstructError>> built;
    std::string panic;
    {
      WithoutGil released;
      try {
        built.emplace(engine::construct_engine(std::move(config)));
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        panic = current_panic_message();
      }
    }
    if (!built) return raise_caught_panic(panic);
    if (!*built && built->error().kind == engine::ConstructErrorKind::binding_error) return disk_pressure.reraise();
    if (!*built) return ErrorConverter<engine::ConstructError>::raise(std::move(built->error()));
    return new_engine_object(type, std::move(**built));
  });
}

void engine_dealloc(PyObject* self) {
  auto* e = reinterpret_cast<EngineObject*>(self);
  for (PyObject*& c : e->capsule_cache) Py_CLEAR(c);
  if (engine::Handle* h = std::exchange(e->handle, nullptr)) {
    // The last handle may take the runtime down, which waits for its workers; they must be able
    // to take the interpreter lock meanwhile.
    WithoutGil released;
    delete h;
  }
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

template <class F>
PyObject* property_getter(PyObject* self, F&& read) {
  return trampoline([&]() -> PyObject* {
    auto* e = reinterpret_cast<EngineObject*>(self);
    SharedBorrow<EngineObject> borrow(e);
    if (!borrow) return nullptr;
    return read(*e->handle);
  });
}

PyObject* get_is_closed(PyObject* self, void*) {
  return property_getter(self, [](const engine::Handle& h) { return to_py(h.is_closed()); });
}
PyObject* get_consumer_count(PyObject* self, void*) {
  return property_getter(self, [](const engine::Handle& h) { return to_py(h.consumers->size()); });
}
PyObject* get_subscription_count(PyObject* self, void*) {
  return property_getter(self, [](const engine::Handle& h) { return to_py(h.subscriptions->size()); });
}

PyGetSetDef engine_getset[] = {
    {"is_closed", get_is_closed, nullptr,
     "True once close() or reset_engine() has closed this engine, through any handle.\n\nReturns: bool", nullptr},
    {"consumer_count", get_consumer_count, nullptr, "Number of registered consumers.\n\nReturns: int", nullptr},
    {"subscription_count", get_subscription_count, nullptr, "Number of live change subscriptions.\n\nReturns: int",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

std::vector<PyMethodDef>& engine_methods() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> all;
    for (auto rows : {engine_core_methods(), engine_signer_methods(), engine_verify_methods(), engine_services_methods(),
                      engine_capsule_methods(), engine_key_exchange_methods(), engine_maintenance_methods(),
                      engine_task_methods(), engine_thought_methods(), engine_scheduled_task_methods(),
                      engine_ticket_methods(), engine_deferral_methods(), engine_feedback_methods(),
                      engine_secrets_methods(), engine_graph_methods(), engine_detection_methods(),
                      engine_incident_methods(), engine_correlation_methods(), engine_blackhole_methods(),
                      engine_legacy_migration_methods(), engine_key_directory_methods(),
                      engine_identity_methods(), engine_audit_methods(), engine_traces_methods(),
                      engine_trust_grant_methods(),
                      engine_attestation_methods(),
                      engine_revocation_methods(),
                      engine_wa_cert_methods(), engine_service_token_revocation_methods(),
                      engine_group_methods(),
                      engine_ceremony_methods(), engine_continuity_methods(),
                      engine_occurrence_methods(),
                      engine_analytics_methods(),
                      engine_scoring_methods(),
                      engine_accord_methods(), engine_canonical_methods(),
                      engine_blob_methods(),
                      engine_telemetry_methods(),
                      engine_storage_budget_methods(),
                      engine_coordination_methods(),
                      engine_tsdb_methods(),
                      engine_delegation_methods(),
                      engine_organization_methods(),
                      engine_stream_methods(),
                      engine_outbound_methods(),
                      engine_blob_holder_methods(),
                      engine_moderation_methods(),
                      engine_peer_methods(),
                      engine_group_record_methods(),
                      engine_node_contribution_methods(),
                      engine_node_takedown_methods(),
                      engine_cohort_methods(),
                      engine_node_goal_methods(),
                      engine_node_ledger_methods(),
                      engine_node_attestation_methods(),
                      engine_cohort_governance_methods(),
                      engine_fountain_methods()})
      all.insert(all.end(), rows.begin(), rows.end());
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
  }();
  return table;
}

}  // namespace

PyObject* new_engine_object(PyTypeObject* type, engine::Handle handle) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;  // the handle's references go with it
  auto* e = reinterpret_cast<EngineObject*>(obj);
  e->handle = new engine::Handle(std::move(handle));
  new (&e->borrow) std::atomic<Py_ssize_t>(0);
  for (PyObject*& c : e->capsule_cache) c = nullptr;
  return obj;
}

PyTypeObject* engine_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static const std::string doc = fmt::format("{}\n--\n\n{}\n\nArguments: {}", kEngineSignature, kEngineProse,
                                             parameter_types<ConstructArgs>(kEngineSignature));
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {Py_tp_new, reinterpret_cast<void*>(engine_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
      {Py_tp_methods, engine_methods().data()},
      {Py_tp_getset, engine_getset},
      {0, nullptr},
  };
  PyType_Spec type_spec = {"rodad_ovizara.Engine", sizeof(EngineObject), 0, Py_TPFLAGS_DEFAULT, slots};
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  return type;
}

}  // namespace rodad::ffi
