// The one interface behind which each back-end keeps the deny-list's SQL: sqlite.cpp implements it
// over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The identity
// length is checked before these bodies run (blackhole.cpp); a body assumes it passed.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation; the PostgreSQL bodies take one
// client with the retrying checkout and hold no other at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blackhole/records.h"
#include "store/backend.h"

namespace rodad::blackhole {

class BlackholeRules {
 public:
  virtual ~BlackholeRules() = default;

  // Every rule, oldest `added_at` first.
  virtual std::expected<std::vector<BlackholeRecord>, FederationError> list() = 0;
  // Creates the rule (hits 0, added now) or revises its expiry and reason, keeping `added_at` and
  // `hits`; one transaction.
  virtual std::expected<void, FederationError> upsert(crypto::ByteView identity_hash,
                                                      const std::optional<Instant>& until,
                                                      const std::optional<std::string>& reason, Instant now) = 0;
  // Neither reports whether a rule was there.
  virtual std::expected<void, FederationError> remove(crypto::ByteView identity_hash) = 0;
  virtual std::expected<void, FederationError> record_hit(crypto::ByteView identity_hash) = 0;
  // Deletes the rules whose expiry lies strictly before `now`; how many.
  virtual std::expected<std::uint64_t, FederationError> prune_expired(Instant now) = 0;
};

std::unique_ptr<BlackholeRules> sqlite_blackhole_rules(store::SqliteBackend& backend);
std::unique_ptr<BlackholeRules> postgres_blackhole_rules(store::PostgresBackend& backend);

}  // namespace rodad::blackhole
