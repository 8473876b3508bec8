// Method rows of the capsule accessors: Python capsules through which other native modules in
// the process reach the engine's runtime, signers and store. None of them checks that the engine
// is usable; a capsule keeps what it carries alive for as long as Python keeps the capsule.
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "engine/admission_gate.h"
#include "engine/engine.h"
#include "engine/key_directory.h"
#include "engine/services/directory_ops.h"
#include "engine/services/executor.h"
#include "engine/services/outbound_queue_ops.h"
#include "engine/services/signer_ops.h"
#include "ffi/engine_services.h"

namespace rodad::ffi {
namespace {

namespace svc = engine::services;
using federation::FederationDirectory;

constexpr const char kExecutorName[] = "rodad_ovizara::executor_capsule_v1";
constexpr const char kRuntimeHandleName[] = "rodad_ovizara::runtime_handle";
constexpr const char kKeyringSignerName[] = "rodad_ovizara::keyring_signer";
constexpr const char kOutboundQueueName[] = "rodad_ovizara::outbound_queue";
constexpr const char kFederationDirectoryName[] = "rodad_ovizara::federation_directory";
constexpr const char kDirectoryOpsName[] = "rodad_ovizara::directory_ops_v1";
constexpr const char kSignerOpsName[] = "rodad_ovizara::signer_ops_v1";
constexpr const char kOutboundQueueOpsName[] = "rodad_ovizara::outbound_queue_ops_v1";
constexpr const char kLocalSignerName[] = "rodad_ovizara::local_signer";
constexpr const char kTrustScoringName[] = "rodad_ovizara::trust_scoring";
constexpr const char kBlobStorageName[] = "rodad_ovizara::blob_storage";

// The cached capsules among the handle's four.
constexpr size_t kSignerOpsCacheSlot = 0;
constexpr size_t kDirectoryOpsCacheSlot = 1;
constexpr size_t kOutboundQueueOpsCacheSlot = 2;
constexpr size_t kExecutorCacheSlot = 3;

// The three words behind a versioned capsule: the record's address, then a name copy the engine
// never makes (null) and its length.
template <class Record>
struct CapsuleHolder {
  Record* record;
  char* name_copy;
  size_t name_len;
};

// The records of the other capsules. Modules built against these definitions read them; each
// keeps its own references to what it carries.
struct RuntimeHandleRecord {
  uintptr_t scheduler_kind;  // 1: the multi-threaded scheduler
  std::shared_ptr<engine::Runtime> runtime;
};
using svc::KeyringSignerHandle;
struct OutboundQueueRecord {
  uintptr_t kind;  // 0 PostgreSQL, 1 SQLite
  void* store;
  store::BackendDispatch keep;
};
// The raw directory capsule: the directory object and its operation table, as this build lays them
// out, then the reference that keeps the object alive. Only modules built together with the
// engine can call through it.
struct FederationDirectoryRecord {
  federation::FederationDirectory* directory;
  const void* table;
  std::shared_ptr<federation::FederationDirectory> keep;
};

void* store_address(const store::BackendDispatch& backend) {
  return backend.kind == store::BackendKind::sqlite ? static_cast<void*>(backend.sqlite.get())
                                                    : static_cast<void*>(backend.postgres.get());
}

// VidiQueryError "{method}: {Python's own text}".
PyObject* raise_capsule_failure(std::string_view method) {
  return raise(Exc::VidiQueryError, fmt::format("{}: {}", method, take_pending_exception().text));
}

// Dropping the last reference to a runtime or a store joins worker threads or closes
// connections, which must not hold the interpreter lock meanwhile.
//
// A capsule that carries the store holds a pin on it as its context (engine::pin_store), so that a
// close does not take the store from under the module holding the capsule; the pin goes after
// the record.
std::shared_ptr<void>* store_pin_of(PyObject* capsule) {
  return static_cast<std::shared_ptr<void>*>(PyCapsule_GetContext(capsule));
}

PyObject* pinning_store(PyObject* capsule, const engine::Handle& handle) {
  if (!capsule) return nullptr;
  if (store_pin_of(capsule)) return capsule;  // a cached capsule, pinned when it was made
  if (PyCapsule_SetContext(capsule, new std::shared_ptr<void>(engine::pin_store(handle))) != 0) {
    Py_DECREF(capsule);
    return nullptr;
  }
  return capsule;
}

template <class Record>
void destroy_record(PyObject* capsule) {
  auto* record = static_cast<Record*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (!record) return PyErr_Clear();
  std::shared_ptr<void>* pin = store_pin_of(capsule);
  WithoutGil released;
  delete record;
  delete pin;
}

template <class Record>
PyObject* record_capsule(std::unique_ptr<Record> record, const char* name, std::string_view method) {
  PyObject* capsule = PyCapsule_New(record.get(), name, destroy_record<Record>);
  if (!capsule) return raise_capsule_failure(method);
  record.release();
  return capsule;
}

// A versioned record is released through its own table's drop entry, then freed with its holder.
template <class Record>
void destroy_versioned(PyObject* capsule) {
  auto* holder = static_cast<CapsuleHolder<Record>*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (!holder) return PyErr_Clear();
  if (Record* record = holder->record) {
    std::shared_ptr<void>* pin = store_pin_of(capsule);
    WithoutGil released;  // as for the other records
    record->vtable->drop(record->data);
    delete record;
    delete pin;
  }
  delete holder;
}

// Builds a versioned capsule once per Engine object and hands out the same one afterwards.
template <class Record>
PyObject* cached_versioned_capsule(EngineObject* self, size_t slot, Record* record, const char* name,
                                   std::string_view method) {
  PyObject*& cached = self->capsule_cache[slot];
  if (!cached) {
    auto holder = std::make_unique<CapsuleHolder<Record>>(CapsuleHolder<Record>{record, nullptr, 0});
    PyObject* capsule = PyCapsule_New(holder.get(), name, destroy_versioned<Record>);
    if (!capsule) {
      record->vtable->drop(record->data);
      delete record;
      return raise_capsule_failure(method);
    }
    holder.release();
    cached = capsule;
  } else {
    record->vtable->drop(record->data);
    delete record;
  }
  Py_INCREF(cached);
  return cached;
}

PyObject* executor_capsule_body(EngineObject* self) {
  if (PyObject* cached = self->capsule_cache[kExecutorCacheSlot]) return Py_NewRef(cached);
  return cached_versioned_capsule(self, kExecutorCacheSlot, svc::new_async_executor(self->handle->runtime, self->handle->pid),
                                  kExecutorName, "executor_capsule");
}

KeyringSignerHandle signer_handle_of(const engine::Handle& h) {
  return {h.signing_key_id, h.signer, h.local_signer ? h.local_signer->pqc_signer : nullptr};
}

PyObject* signer_ops_capsule_body(EngineObject* self) {
  if (PyObject* cached = self->capsule_cache[kSignerOpsCacheSlot]) return Py_NewRef(cached);
  return cached_versioned_capsule(self, kSignerOpsCacheSlot, svc::new_signer(signer_handle_of(*self->handle), self->handle->pid),
                                  kSignerOpsName, "signer_ops_capsule");
}

PyObject* local_signer_capsule_body(EngineObject* self) {
  const auto& local = self->handle->local_signer;
  if (!local) return raise(PyExc_ValueError, "local_signer_unavailable");
  return record_capsule(std::make_unique<std::shared_ptr<const engine::LocalSigner>>(local), kLocalSignerName,
                        "local_signer_capsule");
}

PyObject* runtime_handle_capsule_body(EngineObject* self) {
  return record_capsule(std::make_unique<RuntimeHandleRecord>(RuntimeHandleRecord{1, self->handle->runtime}),
                        kRuntimeHandleName, "runtime_handle_capsule");
}

PyObject* keyring_signer_capsule_body(EngineObject* self) {
  return record_capsule(std::make_unique<KeyringSignerHandle>(signer_handle_of(*self->handle)), kKeyringSignerName,
                        "keyring_signer_capsule");
}

std::unique_ptr<OutboundQueueRecord> store_record(const store::BackendDispatch& backend) {
  return std::make_unique<OutboundQueueRecord>(
      OutboundQueueRecord{static_cast<uintptr_t>(backend.kind), store_address(backend), backend});
}

PyObject* outbound_queue_capsule_body(EngineObject* self) {
  return pinning_store(record_capsule(store_record(self->handle->backend), kOutboundQueueName, "outbound_queue_capsule"),
                       *self->handle);
}

PyObject* outbound_queue_ops_capsule_body(EngineObject* self) {
  if (PyObject* cached = self->capsule_cache[kOutboundQueueOpsCacheSlot]) return Py_NewRef(cached);
  return pinning_store(cached_versioned_capsule(self, kOutboundQueueOpsCacheSlot,
                                                svc::new_outbound_queue(self->handle->backend, self->handle->pid),
                                                kOutboundQueueOpsName, "outbound_queue_ops_capsule"),
                       *self->handle);
}

// The blob storage capsule carries the same record: the consumer calls the blob operations on the
// store itself, and the record's reference keeps the store open for as long as the capsule lives.
PyObject* blob_storage_capsule_body(EngineObject* self) {
  return pinning_store(record_capsule(store_record(self->handle->backend), kBlobStorageName, "blob_storage_capsule"),
                       *self->handle);
}

PyObject* federation_directory_capsule_body(EngineObject* self) {
  auto directory = engine::directory_of(*self->handle);
  FederationDirectory* raw = directory.get();
  auto record = std::make_unique<FederationDirectoryRecord>(
      FederationDirectoryRecord{raw, *reinterpret_cast<const void* const*>(raw), std::move(directory)});
  return pinning_store(record_capsule(std::move(record), kFederationDirectoryName, "federation_directory_capsule"),
                       *self->handle);
}

PyObject* directory_ops_capsule_body(EngineObject* self) {
  if (PyObject* cached = self->capsule_cache[kDirectoryOpsCacheSlot]) return Py_NewRef(cached);
  const engine::Handle& h = *self->handle;
  return pinning_store(cached_versioned_capsule(self, kDirectoryOpsCacheSlot,
                                                svc::new_directory(engine::directory_of(h), h.backend, h.pid),
                                                kDirectoryOpsName, "directory_ops_capsule"),
                       h);
}

// One counted reference to the installed gate's scorer, in a cell of its own: replacing or removing
// the gate later leaves the capsule scoring through the scorer it was given.
PyObject* trust_scoring_capsule_body(EngineObject* self) {
  auto gate = engine::admission_gate(*self->handle);
  if (!gate) return raise(PyExc_ValueError, "trust_scoring_unavailable");
  return record_capsule(std::make_unique<std::shared_ptr<const verify::TrustScoring>>(gate->scorer),
                        kTrustScoringName, "trust_scoring_capsule");
}

}  // namespace

std::vector<PyMethodDef> engine_capsule_methods() {
  return {
      RODAD_METHOD_RETURNING(Engine, executor_capsule, "$self", "object",
                   "A capsule \"rodad_ovizara::executor_capsule_v1\" whose executor runs a native module's "
                   "tasks on the engine's runtime; the same capsule on every call on this handle.",
                   executor_capsule_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, runtime_handle_capsule, "$self", "object",
                   "A capsule \"rodad_ovizara::runtime_handle\" carrying the engine's runtime (superseded by "
                   "executor_capsule).",
                   runtime_handle_capsule_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, keyring_signer_capsule, "$self", "object",
                   "A capsule \"rodad_ovizara::keyring_signer\" carrying the signing key id, the deployment "
                   "signer and the optional ML-DSA-65 signer.",
                   keyring_signer_capsule_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, outbound_queue_capsule, "$self", "object",
                   "A capsule \"rodad_ovizara::outbound_queue\" carrying the back-end kind and store.",
                   outbound_queue_capsule_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, outbound_queue_ops_capsule, "$self", "object",
                   "A capsule \"rodad_ovizara::outbound_queue_ops_v1\" through which a native transport runs "
                   "outbound-queue operations: a versioned table (ABI 1) whose build_op turns one OutboundQueueOp "
                   "(JSON) into a task for the executor capsule, answering an OutboundQueueOpResult through the "
                   "caller's callback on a runtime worker. The same capsule on every call on this handle; it keeps "
                   "working after close(), and its operations are refused in a forked child.",
                   outbound_queue_ops_capsule_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, federation_directory_capsule, "$self", "object",
                   "A new capsule \"rodad_ovizara::federation_directory\" holding one reference to the engine's "
                   "federation directory object with its operation table, for modules built together with the "
                   "engine.",
                   federation_directory_capsule_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, directory_ops_capsule, "$self", "object",
                   "A capsule \"rodad_ovizara::directory_ops_v1\" through which native modules run federation "
                   "directory operations: a versioned table (ABI 1) whose build_op turns one DirectoryOp (JSON) into "
                   "a task for the executor capsule, answering a DirectoryOpResult through the caller's callback on "
                   "a runtime worker. The same capsule on every call on this handle; it keeps working after close(), "
                   "and its operations are refused in a forked child.",
                   directory_ops_capsule_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, signer_ops_capsule, "$self", "object",
                   "A capsule \"rodad_ovizara::signer_ops_v1\" through which native modules sign with the "
                   "engine's identities: a versioned table whose build_op turns one operation (JSON: Sign, "
                   "PqcSign, PublicKey, PqcPublicKey, KeyId) into a task for the executor capsule, which "
                   "answers through the caller's callback on a runtime worker without the interpreter lock. "
                   "The same capsule on every call on this handle; it keeps signing after close().",
                   signer_ops_capsule_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, local_signer_capsule, "$self", "object",
                   "A new capsule \"rodad_ovizara::local_signer\" holding one shared reference to the local "
                   "identity, for modules built together with the engine; ValueError "
                   "\"local_signer_unavailable\" without local_key_id.",
                   local_signer_capsule_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, trust_scoring_capsule, "$self", "object",
                   "A capsule \"rodad_ovizara::trust_scoring\" carrying the admission gate's trust scorer; "
                   "ValueError when no gate is installed.",
                   trust_scoring_capsule_body, unchecked),
      RODAD_METHOD_RETURNING(Engine, blob_storage_capsule, "$self", "object",
                   "A new capsule \"rodad_ovizara::blob_storage\" carrying the back-end kind (0 PostgreSQL, 1 "
                   "SQLite) and one reference to the engine's store, on which native modules built together with "
                   "the engine call the blob operations.",
                   blob_storage_capsule_body, unchecked),
  };
}

}  // namespace rodad::ffi
