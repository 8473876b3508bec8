#include "store/release_gate.h"

#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::store {

ReleaseGate& release_gate_of(const BackendDispatch& backend) {
  return backend.sqlite ? backend.sqlite->release_gate() : backend.postgres->release_gate();
}

std::shared_ptr<void> pin_store(const BackendDispatch& backend) {
  // The pair lets the pin go before its own reference to the store.
  return std::make_shared<std::pair<BackendDispatch, std::shared_ptr<void>>>(backend, release_gate_of(backend).pin());
}

}  // namespace rodad::store
