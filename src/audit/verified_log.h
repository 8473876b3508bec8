// What this process has itself hashed of each tenant's transparency log: the frontier of the
// leaves it folded, the last of them, and the newest tree head it found those leaves give (or
// signed over them). A head is served, put in a receipt or gone on from only where it is the root
// of leaves this process hashed: the first append or serve of a tenant in a process folds every
// stored leaf once; later ones read only the leaves added since (by this or another process),
// after the stored leaf where the fold ended still reads as it was folded. A log that no longer
// ends as it was folded (cut back, or rewritten at its end) is folded again from its first leaf.
//
// Thread-safety: the store of verified logs has its own lock; catch_up runs on the caller's thread
// with the reader it is given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/entry.h"
#include "store/backend.h"
#include "verify/merkle.h"

namespace rodad::audit {

struct VerifiedLog {
  verify::MerkleFrontier frontier;
  Hash32 last_leaf{};
  // The newest head whose root was found to be the fold's at its size (0: none).
  std::uint64_t head_size = 0;
  Hash32 head_root{};
};

// The verified log kept for `tenant` of the store `owner` holds (by address, with a weak owner so
// that a new store at a reused address starts with none).
std::optional<VerifiedLog> kept_log(const std::shared_ptr<void>& owner, const std::string& tenant);
// A log grown from the one kept replaces it only where it is larger, so that of two appends that
// committed one after the other the later one's stays; a log folded again from its first leaf
// (`refolded`) replaces it whatever its size, since the store was cut back or rewritten at its end.
void keep_log(const std::shared_ptr<void>& owner, const std::string& tenant, VerifiedLog log, bool refolded);
std::shared_ptr<void> store_owner(const store::BackendDispatch& b);

// At most `count` of the log's leaf hashes from index `from` on, in index order, ending at the
// first gap in the indices.
using LeavesFrom = std::function<std::expected<std::vector<Hash32>, AuditError>(std::int64_t from, std::int64_t count)>;

struct CaughtUp {
  VerifiedLog log;  // the first `size` leaves, or as many as the store gives without a gap
  // Whether every one of the `size` leaves was there to fold.
  bool whole = true;
  // Whether the log was folded again from its first leaf.
  bool refolded = false;
  // The root of the first `at` leaves, where `at` is within what was folded (and, below the kept
  // fold, is the size of the head that fold was found to give).
  std::optional<Hash32> root_at;
};

// The verified log of `size` leaves from `kept` (none: nothing folded yet), reading only what the
// kept fold does not hold. `last`: the store's leaf at `size - 1` where the caller has read it
// already (then a log that ends as folded is taken without a read).
std::expected<CaughtUp, AuditError> catch_up(const std::optional<VerifiedLog>& kept, std::int64_t size,
                                             const std::optional<Hash32>& last, std::uint64_t at,
                                             const LeavesFrom& read);

}  // namespace rodad::audit
