// The back-end an engine keeps its data in, chosen once from the DSN. Every data operation
// matches on `kind` and runs that back-end's own body; copying a BackendDispatch shares the
// store, which closes when its last holder lets go.
//
// Thread-safety: a BackendDispatch is immutable after the open; the stores guard themselves.
#pragma once

#include <cstdint>
#include <memory>

namespace rodad::store {

class SqliteBackend;
class PostgresBackend;

enum class BackendKind : uint8_t { postgres = 0, sqlite = 1 };

struct BackendDispatch {
  BackendKind kind = BackendKind::sqlite;
  std::shared_ptr<SqliteBackend> sqlite;
  std::shared_ptr<PostgresBackend> postgres;
};

}  // namespace rodad::store
