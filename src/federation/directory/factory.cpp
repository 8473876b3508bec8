/*
 * Picks the directory by the backend's kind: postgres gets the directory built on its Postgres
 * pointer, and every other kind falls through to SQLite, so a new kind needs its own branch.
 */
#include "federation/directory/directory.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::federation {

std::shared_ptr<FederationDirectory> sqlite_directory(std::shared_ptr<store::SqliteBackend> backend);
std::shared_ptr<FederationDirectory> postgres_directory(std::shared_ptr<store::PostgresBackend> backend);

std::shared_ptr<FederationDirectory> directory_for(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_directory(backend.postgres);
  return sqlite_directory(backend.sqlite);
}

}  // namespace rodad::federation
