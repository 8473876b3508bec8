// What this process holds of each tenant's transparency log: the frontier of the leaves it
// folded, the last of them, and the newest tree head it found those leaves give (or signed over
// them). A head is served, put in a receipt or gone on from only where it is the root of that
// fold. The first append or serve of a tenant in a process folds every stored leaf once: a head's
// kept frontier ties it to the leaves it was signed over, not to those the store now holds below
// it, so it resumes nothing this process has not folded.
// Later calls read only the leaves added since (by this or another process), after the stored
// leaf where the fold ended still reads as it was folded: one this process folded that reads
// otherwise was rewritten behind it, a break. A log cut back below the fold is held to the fold's
// own leaves at the size it was cut to (its last leaves are kept for that), never to a frontier the
// store keeps beside a head: a genuine head of another branch keeps its own. A head resumed from its
// kept frontier is gone on from only where the leaves stored past it reach the fold's end and give
// its root.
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

#include "audit/audit.h"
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
  // The fold's last leaves (from RECENT_LEAVES to twice as many) and the frontier of those before
  // them, so that the root of any size among them is the fold's own; none where the fold was not
  // made leaf by leaf (the counts then do not add up to the fold's size).
  verify::MerkleFrontier before_recent;
  std::vector<Hash32> recent;
};

// How far below its end a fold answers for a log cut back: a cut deeper than this below what a
// running process folded is refused until the process is started again.
inline constexpr std::uint64_t RECENT_LEAVES = 256;

// Folds `leaf` into `log`. `ahead`: how many leaves the caller folds after it, so that a long fold
// keeps its last leaves alone without folding the others twice.
void fold_leaf(VerifiedLog& log, const Hash32& leaf, std::uint64_t ahead = 0);
// The fold of the first `size` leaves of `log`, where its recent leaves reach that size.
std::optional<VerifiedLog> fold_prefix(const VerifiedLog& log, std::uint64_t size);

// The verified log kept for `tenant` of the store `owner` holds (by address, with a weak owner so
// that a new store at a reused address starts with none).
std::optional<VerifiedLog> kept_log(const std::shared_ptr<void>& owner, const std::string& tenant);
// A log grown from the one kept replaces it only where it is larger, so that of two appends that
// committed one after the other the later one's stays; a log folded again from its first leaf
// (`refolded`) replaces it whatever its size, since the store was cut back or rewritten at its end.
void keep_log(const std::shared_ptr<void>& owner, const std::string& tenant, VerifiedLog log, bool refolded);
// The kept fold of `fold_size` leaves (where it is still the one kept) notes that its leaves give
// the head of `head_size` below its end, so that head is not folded for again.
void note_head_below(const std::shared_ptr<void>& owner, const std::string& tenant, std::uint64_t fold_size,
                     std::uint64_t head_size, const Hash32& head_root);
std::shared_ptr<void> store_owner(const store::BackendDispatch& b);

// The newest entry past a head found proven (hash, signature and link from the head's last entry
// on), so that a head served again beside the same entries proves only those added since.
struct ProvenPast {
  std::uint64_t head_size = 0;
  std::int64_t sequence = 0;
  crypto::Bytes entry_hash;
};
std::optional<ProvenPast> kept_proven(const std::shared_ptr<void>& owner, const std::string& tenant);
void keep_proven(const std::shared_ptr<void>& owner, const std::string& tenant, ProvenPast proven);

// An entry a read found not to prove (a grant's entry the read refused over), so that no append of
// this process goes on over the chain that holds it until it proves again.
std::optional<std::int64_t> kept_broken(const std::shared_ptr<void>& owner, const std::string& tenant);
void keep_broken(const std::shared_ptr<void>& owner, const std::string& tenant, std::optional<std::int64_t> sequence);

// A break the open's self-check found in a tenant's chain (its sequence number and what it is), so
// that no append of this process signs a head over that chain until a walk of it answers whole
// again (the store restored).
struct FoundBreak {
  std::int64_t sequence = 0;
  std::string what;
  // Its kind, where a walk of this process found it (the boot check's summary names it in text
  // only): a refusal then rereads that place alone while the break stands there.
  std::optional<ChainBreak::Reason> reason;
};
std::optional<FoundBreak> kept_found_break(const std::shared_ptr<void>& owner, const std::string& tenant);
void keep_found_break(const std::shared_ptr<void>& owner, const std::string& tenant, std::optional<FoundBreak> found);

// The largest tree head this process signed of a tenant's log, so that a log cut back below it
// is not signed over again: a head of its size over other leaves, or of a smaller size over leaves
// past the cut, would be a second head of a size the engine already signed (a fork of its own log).
struct SignedMark {
  std::uint64_t size = 0;
  Hash32 root{};
};
std::optional<SignedMark> kept_signed(const std::shared_ptr<void>& owner, const std::string& tenant);
// Kept only where it is larger than the one kept.
void keep_signed(const std::shared_ptr<void>& owner, const std::string& tenant, SignedMark mark);

// At most `count` of the log's leaf hashes from index `from` on, in index order, ending at the
// first gap in the indices.
using LeavesFrom = std::function<std::expected<std::vector<Hash32>, AuditError>(std::int64_t from, std::int64_t count)>;

// The fold of a head's `size` leaves from the frontier of its first `size - 1` leaves (as the head
// keeps it; none for a head of one leaf) and its last leaf; none unless they give the
// head's `root`, which no other frontier and leaf of that size do.
std::optional<VerifiedLog> resumed_log(std::uint64_t size, const Hash32& root,
                                       const std::optional<crypto::Bytes>& before, const Hash32& last);

// Whether the head before a head of `size` leaves (`before_size` leaves of root `before_root`, whose
// kept frontier of all its leaves is `before_frontier`), grown by the stored leaves between them
// (`between`: leaves `before_size` to `size - 2`), gives the frontier `before_last` of the newer
// head's leaves but its last: the newer head then extends it, as no head of another branch does.
bool joins(std::uint64_t before_size, const Hash32& before_root, const crypto::Bytes& before_frontier,
           const std::vector<Hash32>& between, std::uint64_t size, const std::optional<crypto::Bytes>& before_last);

// The stored entries with after < sequence_number <= upto, ascending.
using EntriesBetween =
    std::function<std::expected<std::vector<AuditEntry>, AuditError>(std::int64_t after, std::int64_t upto)>;

// A stored leaf at a junction: the chain event it records and its hash.
struct JunctionLeaf {
  std::int64_t event = 0;
  Hash32 hash{};
};

// Whether `leaves` (in index order) record consecutive chain events whose stored entries are
// proven (hash, signature and the text the engine writes), each linked to the stored entry before
// it (the first too, where it has one, which is then proven as well), and are those entries'
// leaves. A newest head is resumed only at such a junction: its last leaf and those since the
// engine's head before it are the store's, of the store's chain.
std::expected<bool, AuditError> junction_holds(const EntriesBetween& entries, const std::vector<JunctionLeaf>& leaves);

// The fold of the head asked about, resumed from what the store keeps beside it; none where it
// keeps nothing that resumes it.
using Resume = std::function<std::expected<std::optional<VerifiedLog>, AuditError>()>;

struct CaughtUp {
  VerifiedLog log;  // the first `size` leaves, or as many as the store gives without a gap
  // Whether every one of the `size` leaves was there to fold.
  bool whole = true;
  // Whether the stored leaf where the kept fold ended no longer reads as it was folded (nothing
  // else is then read or folded), or the log folded anew past the kept fold does not give its root
  // at its size.
  bool end_rewritten = false;
  // Whether the log was folded again from its first leaf, or resumed from a head.
  bool refolded = false;
  // The index of the first leaf read and folded here (the leaves below it are the kept or resumed
  // fold's).
  std::uint64_t folded_from = 0;
  // The root of the first `at` leaves, where `at` is within what was folded (and, below the kept
  // fold, is the size of the head that fold was found to give).
  std::optional<Hash32> root_at;
  // Whether the leaves folded here pass the size of the largest head this process signed (the
  // `signed_mark` given) without giving its root: a log cut back below that head and grown again
  // over other leaves, which no head of this process may cover and no fold kept may stand for.
  bool forks_signed = false;
  // The root of the first `also_at` leaves, where the leaves folded here pass that size (the
  // engine's head before the asked one, held to the same fold without a second read).
  std::optional<Hash32> root_also;
  // Whether the store ends below the kept fold (its leaves there the fold's): `log` is the fold cut
  // to the store's size, and the kept fold stays as it is.
  bool cut_back = false;
};

// The verified log of `size` leaves from `kept` (none: nothing folded yet), reading only what the
// kept fold does not hold. `last`: the store's leaf at `size - 1` where the caller has read it
// already (then a log that ends as folded is taken without a read). Where the kept fold cannot be
// gone on from but covers the head of size `at`, that head is resumed (`resume`) before every leaf
// is folded again, where the store still reaches the fold's end; with no kept fold, every leaf is.
// A store that ends below the kept fold is answered from the fold's recent leaves alone.
std::expected<CaughtUp, AuditError> catch_up(const std::optional<VerifiedLog>& kept, std::int64_t size,
                                             const std::optional<Hash32>& last, std::uint64_t at,
                                             const LeavesFrom& read, const Resume& resume = {},
                                             const std::optional<SignedMark>& signed_mark = std::nullopt,
                                             std::uint64_t also_at = 0);

}  // namespace rodad::audit
