/*
 * Routes each deny-list operation to the database the engine runs on. A call first checks the
 * identity hash and the reason, where it takes them, and returns a refusal without touching a
 * store. Then `store_of` builds a rules object for the back-end, one method runs on it, and the
 * object is gone when the call returns. Nothing is kept between calls; what lasts is in the
 * database.
 */
#include "blackhole/blackhole.h"

#include "blackhole/store.h"
#include "common/time.h"

namespace rodad::blackhole {
namespace {

// Whatever is not postgres is taken as SQLite, so the pointer that goes with `kind` must be set.
std::unique_ptr<BlackholeRules> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_blackhole_rules(*backend.postgres);
  return sqlite_blackhole_rules(*backend.sqlite);
}

}  // namespace

std::expected<std::vector<BlackholeRecord>, FederationError> list(const store::BackendDispatch& backend) {
  return store_of(backend)->list();
}

std::expected<void, FederationError> upsert(const store::BackendDispatch& backend, crypto::ByteView identity_hash,
                                            const std::optional<Instant>& until,
                                            const std::optional<std::string>& reason) {
  if (auto ok = check_identity_hash(identity_hash); !ok) return ok;
  if (auto ok = check_reason(reason); !ok) return ok;
  // The engine's own times enter the hash as the store gives them back: whole microseconds.
  return store_of(backend)->upsert(identity_hash, until, reason, codec::truncate_to_micros(time::now()));
}

std::expected<void, FederationError> remove(const store::BackendDispatch& backend, crypto::ByteView identity_hash) {
  if (auto ok = check_identity_hash(identity_hash); !ok) return ok;
  return store_of(backend)->remove(identity_hash);
}

std::expected<void, FederationError> record_hit(const store::BackendDispatch& backend,
                                                crypto::ByteView identity_hash) {
  if (auto ok = check_identity_hash(identity_hash); !ok) return ok;
  return store_of(backend)->record_hit(identity_hash);
}

std::expected<std::uint64_t, FederationError> prune_expired(const store::BackendDispatch& backend, Instant now) {
  return store_of(backend)->prune_expired(now);
}

}  // namespace rodad::blackhole
