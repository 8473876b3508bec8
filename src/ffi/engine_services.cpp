// Method rows of the engine-level services: the consumer registry, change subscriptions, the
// cache and replication settings and disk pressure.
#include "ffi/engine_services.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "engine/services/cell_services.h"
#include "engine/services/consumers.h"
#include "engine/services/substrates.h"
#include "engine/services/subscriptions.h"
#include "ffi/errors_py.h"

namespace rodad::ffi {

namespace svc = engine::services;

// Callers return the result directly, since it is null with the Python exception set. The inner
// calls are written ffi::raise because this member is itself named raise and would hide the
// namespace's function.
PyObject* ErrorConverter<svc::ServiceError>::raise(svc::ServiceError e) {
  switch (e.kind) {
    case svc::ServiceError::Kind::value_error: return ffi::raise(PyExc_ValueError, e.message);
    case svc::ServiceError::Kind::engine_closed: return ffi::raise(Exc::EngineClosed, e.message);
    // Breaks out to the RuntimeError below, which also catches a kind outside the enumeration.
    case svc::ServiceError::Kind::runtime_error: break;
  }
  return ffi::raise(PyExc_RuntimeError, e.message);
}

// Empties Python's error indicator and returns the exception as plain text, so the caller can log
// it and go on. The interpreter lock must be held. A raised ValueError("bad") gives the type name
// ValueError and the text bad.
PendingException take_pending_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // A fetched value may still be a bare argument or null; normalizing makes it a real exception
  // instance, so that str() below gives its message.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  // These defaults remain when nothing was pending, or when the name or text cannot be had as
  // UTF-8.
  PendingException taken{"?", ""};
  if (PyRef name = PyRef::steal(t ? PyType_GetName(reinterpret_cast<PyTypeObject*>(t.get())) : nullptr))
    if (const char* s = PyUnicode_AsUTF8(name.get())) taken.type_name = s;
  if (PyRef str = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr))
    if (const char* s = PyUnicode_AsUTF8(str.get())) taken.text = s;
  PyErr_Clear();  // a failing str() leaves its own error behind
  return taken;
}

// Puts the saved exception back as the pending one and returns null for the caller to pass on.
// PyErr_Restore takes over the three references, hence the release calls. They leave the reading
// empty, so this works once: a second call would restore nothing and return null without an
// exception.
PyObject* DiskPressureReading::reraise() {
  PyErr_Restore(exc_type.release(), exc_value.release(), exc_traceback.release());
  return nullptr;
}

namespace {

using Entry = svc::DiskPressureEntry;

// A str, a non-negative integer of 64 bits (int, bool, anything with __index__), or "other";
// a conversion that raises only means "other".
Entry read_entry(PyObject* value) {
  Entry entry;
  if (PyUnicode_Check(value)) {
    // Taking the length along keeps a NUL inside the text from cutting it short.
    Py_ssize_t len = 0;
    // Fails for a str with lone surrogates, which has no UTF-8 form; control then drops to the end
    // and the entry becomes "other".
    if (const char* s = PyUnicode_AsUTF8AndSize(value, &len)) {
      entry.kind = Entry::Kind::text;
      entry.text.assign(s, static_cast<size_t>(len));
      return entry;
    }
  } else if (PyRef index = PyRef::steal(PyNumber_Index(value))) {
    const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
    // All bits set is both the error signal and the valid value 18446744073709551615, so only a
    // pending exception tells them apart. True reads as 1, while -1 and 2 to the power of 64 raise
    // OverflowError and end as "other".
    if (!(n == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      entry.kind = Entry::Kind::integer;
      entry.integer = n;
      return entry;
    }
  }
  // The failed conversion must not stay pending, or the key lookup that follows in
  // read_disk_pressure_argument would take it for its own error.
  PyErr_Clear();
  entry.kind = Entry::Kind::other;
  return entry;
}

}  // namespace

// Copies what is needed out of the Python object with the lock held, so the engine can judge it
// later without touching Python. The argument stays empty for None, and a value that is no dict is
// recorded as such with no entries read.
DiskPressureReading read_disk_pressure_argument(PyObject* value) {
  DiskPressureReading reading;
  if (value == Py_None) return reading;
  auto& argument = reading.argument.emplace();
  argument.is_dict = PyDict_Check(value);
  if (!argument.is_dict) return reading;
  // Entry i belongs to key i of DISK_PRESSURE_KEYS, so the two must keep the same order and size.
  for (size_t i = 0; i < svc::DISK_PRESSURE_KEYS.size(); ++i) {
    const auto key_name = svc::DISK_PRESSURE_KEYS[i];
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(key_name.data(), static_cast<Py_ssize_t>(key_name.size())));
    // PyDict_GetItemWithError tells an absent key, null with no exception, from a failed lookup,
    // null with one pending. An absent key leaves its entry at the default. The item it returns is
    // borrowed; the PyRef takes its own reference, because __index__ in read_entry can run Python
    // code that changes the dict.
    PyRef item = key ? PyRef::borrow(PyDict_GetItemWithError(value, key.get())) : PyRef();
    if (item) {
      argument.entries[i] = read_entry(item.get());
    } else if (PyErr_Occurred()) {
      // Keys are read in order and the first failure ends the reading; the engine meets this
      // one only if no earlier key failed.
      PyObject *type, *exc, *tb;
      // The exception is set aside rather than left pending, so that reraise can bring it back
      // once the engine has reached this entry.
      PyErr_Fetch(&type, &exc, &tb);
      reading.exc_type = PyRef::steal(type);
      reading.exc_value = PyRef::steal(exc);
      reading.exc_traceback = PyRef::steal(tb);
      argument.entries[i].kind = Entry::Kind::lookup_failed;
      break;
    }
  }
  return reading;
}

namespace {

constexpr std::string_view kChangeFeedTarget = "rodad_ovizara::ffi::change_feed";

PyObject* raise_service_error(svc::ServiceError e) { return ErrorConverter<svc::ServiceError>::raise(std::move(e)); }

// ---------------------------------------------------------------------------------------------
// Consumers

PyObject* register_consumer_body(EngineObject* self, std::string name,
                                 std::optional<std::vector<std::string>> substrates) {
  const engine::Handle& h = *self->handle;
  // None and an empty list are the same here: a consumer that owns no families.
  auto families = substrates ? std::move(*substrates) : std::vector<std::string>{};
  return result_to_py(svc::register_consumer(*h.consumers, *h.closed, name, std::move(families)));
}

PyObject* deregister_consumer_body(EngineObject* self, std::string name) {
  return to_py(svc::deregister_consumer(*self->handle->consumers, name));
}

PyObject* list_consumers_body(EngineObject* self) { return to_py(svc::list_consumers(*self->handle->consumers)); }

PyObject* substrate_owner_body(EngineObject* self, std::string substrate) {
  return to_py(svc::substrate_owner(*self->handle->consumers, substrate));
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

class PyChangeCallback final : public svc::ChangeCallback {
 public:
  // Takes a reference of its own, so the callable outlives the subscribe call; the interpreter
  // lock must be held for that.
  explicit PyChangeCallback(PyObject* callable) : callable_(PyRef::borrow(callable)) {}
  PyObject* get() const { return callable_.get(); }

 private:
  PyRef callable_;  // safe to drop without the interpreter lock (a reset drops registries so)
};

// The family is checked before the callback, so a call with both wrong reports the family. The
// callable test here means a bad callback fails at subscription and not at the first publish.
PyObject* subscribe_body(EngineObject* self, std::string substrate, PyObject* callback) {
  if (auto known = svc::check_substrate(substrate); !known) return raise_service_error(std::move(known.error()));
  if (!PyCallable_Check(callback)) return raise(PyExc_ValueError, "callback must be callable");
  return result_to_py(
      svc::subscribe(*self->handle->subscriptions, substrate, std::make_shared<PyChangeCallback>(callback)));
}

PyObject* unsubscribe_body(EngineObject* self, uint64_t subscription_id) {
  return to_py(svc::unsubscribe(*self->handle->subscriptions, subscription_id));
}

// Works on its own list of shared pointers, taken before the first call. A callback may therefore
// subscribe or unsubscribe without disturbing the loop, and one that is unsubscribed by an earlier
// callback of the same event is still called.
PyObject* publish_change_body(EngineObject* self, std::string substrate, std::string event_json) {
  auto callbacks = svc::subscribers_of(*self->handle->subscriptions, substrate);
  if (!callbacks) return raise_service_error(std::move(callbacks.error()));
  PyRef substrate_str = PyRef::steal(to_py(substrate));
  PyRef event_str = PyRef::steal(to_py(event_json));
  if (!substrate_str || !event_str) return nullptr;
  for (auto& callback : *callbacks) {
    // The cast is unchecked and relies on subscribe_body being what fills the registry, with
    // PyChangeCallback objects.
    PyObject* callable = static_cast<const PyChangeCallback&>(*callback).get();
    PyObject* args[] = {substrate_str.get(), event_str.get()};
    PyRef result = PyRef::steal(PyObject_Vectorcall(callable, args, 2, nullptr));
    if (!result) {
      // The exception has to be cleared before the next callback, since Python code must not be
      // entered with one pending.
      const auto raised = take_pending_exception();
      const std::string error = fmt::format("{}: {}", raised.type_name, raised.text);
      log::warn(kChangeFeedTarget, "change-feed subscriber callback raised; continuing",
                {{"substrate", substrate}, {"error", error}});
    }
    // Drops the reference as soon as the callback has run but keeps its slot, so the size returned
    // below is unchanged. With three subscribers of which the second raises, the result is 3.
    callback.reset();
  }
  return to_py(callbacks->size());
}

PyObject* list_subscriptions_body(EngineObject* self) {
  return to_py(svc::list_subscriptions(*self->handle->subscriptions));
}

// ---------------------------------------------------------------------------------------------
// Settings and disk pressure: these wait for ENGINE_SINGLETON, which is only ever waited for
// without the interpreter lock.

template <class F>
auto released(F&& f) {
  // The lock is taken back when this guard is destroyed, after the result of f has been built. f
  // must therefore not touch Python objects, while the caller may convert the result at once.
  WithoutGil unlocked;
  return f();
}

// The conversion to Python sits outside released, where the lock is held again. By the documented
// clamp a threshold of 1.7 takes effect as 1.0.
PyObject* set_trust_threshold_body(EngineObject*, Real threshold) {
  return result_to_py(released([&] { return svc::set_trust_threshold(threshold.value); }));
}

PyObject* set_storage_budget_bytes_body(EngineObject*, uint64_t budget) {
  return result_to_py(released([&] { return svc::set_storage_budget_bytes(budget); }));
}

PyObject* cache_budget_bytes_body(EngineObject*) {
  return result_to_py(released([] { return svc::cache_budget_bytes(); }));
}

// Two waits without the lock, with a return to it in between, because raising the error of the
// first step needs the lock. backend lives in this frame until the count is finished.
PyObject* cache_usage_bytes_body(EngineObject* self) {
  auto backend = released([] { return svc::cache_usage_backend(); });
  if (!backend) return raise_service_error(std::move(backend.error()));
  return run_released(*self->handle, [&] { return svc::federation_blob_bytes(*backend); });
}

// The snapshot is taken without the lock and the dict built with it, so all six items describe the
// same poll.
PyObject* disk_pressure_state_body(EngineObject*) {
  auto state = released([] { return svc::disk_pressure_state(); });
  if (!state) return raise_service_error(std::move(state.error()));
  const auto& s = state->snapshot;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, PyRef> items[] = {
      {"active", PyRef::steal(to_py(state->active))},
      {"free_bytes", PyRef::steal(to_py(s.free_bytes))},
      {"tier", PyRef::steal(to_py(std::string(svc::tier_name(s.tier))))},
      {"refuses_proxy_writes", PyRef::steal(to_py(s.refuses_proxy_writes))},
      {"refuses_proxy_serves", PyRef::steal(to_py(s.refuses_proxy_serves))},
      {"force_evicts_proxy", PyRef::steal(to_py(s.force_evicts_proxy))},
  };
  // PyDict_SetItemString adds its own reference, so the array still frees its values on each path.
  // A null value means its conversion failed and left the exception that this return passes on.
  for (const auto& [key, value] : items)
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
  return dict.release();
}

}  // namespace

// The two unchecked rows, unsubscribe and list_subscriptions, are the ones documented to work on a
// closed engine, so that subscriptions can still be inspected and removed after closing. A new row
// that needs an open engine belongs under checked.
std::vector<PyMethodDef> engine_services_methods() {
  return {
      RODAD_METHOD_RETURNING(Engine, register_consumer, "$self, name, substrates=None", "None",
                   "Announce an in-process adapter attached to this engine, with the substrate families it "
                   "owns. Registering a name again replaces its families. A substrate family is one of "
                   "reruzuver, reruzuver_secrets, dudaravid_aradevu, nuvragraph and nuvranode; another is "
                   "ValueError.",
                   register_consumer_body, checked),
      RODAD_METHOD_RETURNING(Engine, deregister_consumer, "$self, name", "bool",
                   "Remove a consumer on the adapter's teardown; true if it was registered.",
                   deregister_consumer_body, checked),
      RODAD_METHOD_RETURNING(Engine, list_consumers, "$self", "str",
                   "The registered consumers as a JSON object: name → registered_at and substrates.",
                   list_consumers_body, checked),
      RODAD_METHOD_RETURNING(Engine, substrate_owner, "$self, substrate", "str | None",
                   "The consumer that declared a substrate family (the first name in byte order), or None; a "
                   "name that is no family (reruzuver, reruzuver_secrets, dudaravid_aradevu, nuvragraph, "
                   "nuvranode) has none.",
                   substrate_owner_body, checked),
      RODAD_METHOD_RETURNING(Engine, subscribe, "$self, substrate, callback", "int",
                   "Call callback(substrate, event_json) for every change published on a substrate family; "
                   "returns the subscription id. A substrate family is one of reruzuver, reruzuver_secrets, "
                   "dudaravid_aradevu, nuvragraph and nuvranode; another is ValueError.",
                   subscribe_body, checked),
      RODAD_METHOD_RETURNING(Engine, unsubscribe, "$self, subscription_id", "bool",
                   "Remove a subscription; true if it existed. Works on a closed engine.", unsubscribe_body,
                   unchecked),
      RODAD_METHOD_RETURNING(Engine, publish_change, "$self, substrate, event_json", "int",
                   "Call every callback subscribed to the substrate family with the event, in subscription "
                   "order; a raising callback is logged and skipped. Returns the number of callbacks called. A "
                   "substrate family is one of reruzuver, reruzuver_secrets, dudaravid_aradevu, nuvragraph and "
                   "nuvranode; another is ValueError."
                   "\n\nevent_json: any text; each subscriber's callback receives it as given.",
                   publish_change_body, checked),
      RODAD_METHOD_RETURNING(Engine, list_subscriptions, "$self", "str",
                   "The live subscriptions as a JSON object: id → substrate family. Works on a closed engine.",
                   list_subscriptions_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, disk_pressure_state, "$self", "dict[str, Any]",
                   "Poll the disk-pressure monitor and return its state as a dict (active, free_bytes, tier "
                   "and the three proxy flags); inactive when no monitor was configured.",
                   disk_pressure_state_body, checked),
      RODAD_METHOD_RETURNING(Engine, cache_usage_bytes, "$self", "int", "Bytes held in the local blob store.",
                   cache_usage_bytes_body, checked),
      RODAD_METHOD_RETURNING(Engine, cache_budget_bytes, "$self", "int",
                   "The local blob storage budget in force; 18446744073709551615 means unbounded.",
                   cache_budget_bytes_body, checked),
      RODAD_METHOD_RETURNING(Engine, set_trust_threshold, "$self, threshold", "None",
                   "Set the minimum aggregate trust score for attested writes, clamped to 0.0 … 1.0.",
                   set_trust_threshold_body, checked),
      RODAD_METHOD_RETURNING(Engine, set_storage_budget_bytes, "$self, budget", "None",
                   "Set the local blob storage budget and restart the eviction sweeper under it.",
                   set_storage_budget_bytes_body, checked),
  };
}

}  // namespace rodad::ffi
