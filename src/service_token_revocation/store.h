// The one interface behind which each back-end keeps its revocation SQL: sqlite.cpp implements
// it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The
// argument checks are made outside (revocations.cpp).
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their one statement (the listing for its whole
// scan); the PostgreSQL bodies take one pool client with a single checkout and hold no other.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "service_token_revocation/records.h"
#include "store/backend.h"

namespace rodad::service_token_revocation {

// The four columns in table order.
inline constexpr std::string_view REVOCATION_COLUMNS = "token_hash, revoked_at, revoked_by, reason";

class RevocationStore {
 public:
  virtual ~RevocationStore() = default;

  // Inserts the revocation unless its digest is stored already; the first record of a digest wins.
  virtual std::expected<void, RevocationError> record(const RevokedServiceToken& token) = 0;
  virtual std::expected<std::optional<RevokedServiceToken>, RevocationError> check(std::string_view token_hash) = 0;
  // Every stored revocation, in no particular order.
  virtual std::expected<std::vector<RevokedServiceToken>, RevocationError> list() = 0;
};

std::unique_ptr<RevocationStore> sqlite_revocation_store(store::SqliteBackend& backend);
std::unique_ptr<RevocationStore> postgres_revocation_store(store::PostgresBackend& backend);

}  // namespace rodad::service_token_revocation
