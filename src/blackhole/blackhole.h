// The deny-list as the engine's methods reach it: listing, upsert, removal, hit counting and the
// expiry sweep, each run on the engine's back-end. Malformed identity hashes and reasons are
// refused here, before any lock is taken or any client is checked out.
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "blackhole/records.h"
#include "store/backend.h"

namespace rodad::blackhole {

std::expected<std::vector<BlackholeRecord>, FederationError> list(const store::BackendDispatch& backend);
std::expected<void, FederationError> upsert(const store::BackendDispatch& backend, crypto::ByteView identity_hash,
                                            const std::optional<Instant>& until,
                                            const std::optional<std::string>& reason);
std::expected<void, FederationError> remove(const store::BackendDispatch& backend, crypto::ByteView identity_hash);
std::expected<void, FederationError> record_hit(const store::BackendDispatch& backend,
                                                crypto::ByteView identity_hash);
std::expected<std::uint64_t, FederationError> prune_expired(const store::BackendDispatch& backend, Instant now);

}  // namespace rodad::blackhole
