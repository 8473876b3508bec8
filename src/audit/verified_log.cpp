// The verified logs of each store's tenants, and how a kept fold is brought to the store's log.
#include "audit/verified_log.h"

#include "audit/audit.h"
#include "common/process.h"

#include <map>
#include <mutex>
#include <unordered_map>

namespace rodad::audit {
namespace {

// Process-wide, and used by a forked child's own engine: taken inside a ForkExclusion, so that no
// child finds the mutex held for good by a thread it does not have, or a map half changed.
class Kept {
 public:
  std::optional<VerifiedLog> get(const std::shared_ptr<void>& owner, const std::string& tenant) {
    ForkExcludedLock g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.tenants.find(tenant);
    if (it == slot.tenants.end()) return std::nullopt;
    return it->second;
  }
  std::optional<ProvenPast> proven(const std::shared_ptr<void>& owner, const std::string& tenant) {
    ForkExcludedLock g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.proven.find(tenant);
    if (it == slot.proven.end()) return std::nullopt;
    return it->second;
  }
  void put_proven(const std::shared_ptr<void>& owner, const std::string& tenant, ProvenPast p) {
    ForkExcludedLock g(mutex_);
    slot_for(owner).proven[tenant] = std::move(p);
  }
  std::optional<std::int64_t> broken(const std::shared_ptr<void>& owner, const std::string& tenant) {
    ForkExcludedLock g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.broken.find(tenant);
    if (it == slot.broken.end()) return std::nullopt;
    return it->second;
  }
  void put_broken(const std::shared_ptr<void>& owner, const std::string& tenant, std::optional<std::int64_t> seq) {
    ForkExcludedLock g(mutex_);
    auto& slot = slot_for(owner);
    if (seq) slot.broken[tenant] = *seq;
    else slot.broken.erase(tenant);
  }
  std::optional<FoundBreak> found(const std::shared_ptr<void>& owner, const std::string& tenant) {
    ForkExcludedLock g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.found.find(tenant);
    if (it == slot.found.end()) return std::nullopt;
    return it->second;
  }
  void put_found(const std::shared_ptr<void>& owner, const std::string& tenant, std::optional<FoundBreak> found) {
    ForkExcludedLock g(mutex_);
    auto& slot = slot_for(owner);
    if (found) slot.found[tenant] = std::move(*found);
    else slot.found.erase(tenant);
  }
  std::optional<SignedMark> signed_mark(const std::shared_ptr<void>& owner, const std::string& tenant) {
    ForkExcludedLock g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.signed_marks.find(tenant);
    if (it == slot.signed_marks.end()) return std::nullopt;
    return it->second;
  }
  void put_signed(const std::shared_ptr<void>& owner, const std::string& tenant, SignedMark mark) {
    ForkExcludedLock g(mutex_);
    auto& kept = slot_for(owner).signed_marks[tenant];
    if (mark.size > kept.size) kept = mark;
  }
  void note(const std::shared_ptr<void>& owner, const std::string& tenant, std::uint64_t fold_size,
            std::uint64_t head_size, const Hash32& head_root) {
    ForkExcludedLock g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.tenants.find(tenant);
    if (it == slot.tenants.end() || it->second.frontier.size() != fold_size) return;
    it->second.head_size = head_size;
    it->second.head_root = head_root;
  }
  void put(const std::shared_ptr<void>& owner, const std::string& tenant, VerifiedLog log, bool refolded) {
    ForkExcludedLock g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.tenants.find(tenant);
    if (!refolded && it != slot.tenants.end() && it->second.frontier.size() >= log.frontier.size()) return;
    slot.tenants[tenant] = std::move(log);
  }

 private:
  struct Slot {
    std::weak_ptr<void> owner;
    std::unordered_map<std::string, VerifiedLog> tenants;
    std::unordered_map<std::string, ProvenPast> proven;
    std::unordered_map<std::string, std::int64_t> broken;
    std::unordered_map<std::string, FoundBreak> found;
    std::unordered_map<std::string, SignedMark> signed_marks;
  };
  Slot& slot_for(const std::shared_ptr<void>& owner) {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.owner.expired()) it = slots_.erase(it);
      else ++it;
    }
    auto& slot = slots_[owner.get()];
    if (slot.owner.expired()) slot = Slot{owner, {}, {}, {}, {}, {}};
    return slot;
  }
  std::mutex mutex_;
  std::map<const void*, Slot> slots_;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

std::optional<VerifiedLog> kept_log(const std::shared_ptr<void>& owner, const std::string& tenant) {
  return kept().get(owner, tenant);
}

void keep_log(const std::shared_ptr<void>& owner, const std::string& tenant, VerifiedLog log, bool refolded) {
  kept().put(owner, tenant, std::move(log), refolded);
}

std::optional<ProvenPast> kept_proven(const std::shared_ptr<void>& owner, const std::string& tenant) {
  return kept().proven(owner, tenant);
}

void keep_proven(const std::shared_ptr<void>& owner, const std::string& tenant, ProvenPast proven) {
  kept().put_proven(owner, tenant, std::move(proven));
}

std::optional<std::int64_t> kept_broken(const std::shared_ptr<void>& owner, const std::string& tenant) {
  return kept().broken(owner, tenant);
}

void keep_broken(const std::shared_ptr<void>& owner, const std::string& tenant, std::optional<std::int64_t> sequence) {
  kept().put_broken(owner, tenant, sequence);
}

std::optional<FoundBreak> kept_found_break(const std::shared_ptr<void>& owner, const std::string& tenant) {
  return kept().found(owner, tenant);
}

void keep_found_break(const std::shared_ptr<void>& owner, const std::string& tenant, std::optional<FoundBreak> found) {
  kept().put_found(owner, tenant, std::move(found));
}

std::optional<SignedMark> kept_signed(const std::shared_ptr<void>& owner, const std::string& tenant) {
  return kept().signed_mark(owner, tenant);
}

void keep_signed(const std::shared_ptr<void>& owner, const std::string& tenant, SignedMark mark) {
  kept().put_signed(owner, tenant, mark);
}

void note_head_below(const std::shared_ptr<void>& owner, const std::string& tenant, std::uint64_t fold_size,
                     std::uint64_t head_size, const Hash32& head_root) {
  kept().note(owner, tenant, fold_size, head_size, head_root);
}

std::shared_ptr<void> store_owner(const store::BackendDispatch& b) {
  if (b.kind == store::BackendKind::postgres) return b.postgres;
  return b.sqlite;
}

std::optional<VerifiedLog> resumed_log(std::uint64_t size, const Hash32& root,
                                       const std::optional<crypto::Bytes>& before, const Hash32& last) {
  if (size == 0) return std::nullopt;
  verify::MerkleFrontier f;
  if (size > 1) {
    if (!before) return std::nullopt;
    auto from = verify::MerkleFrontier::from_bytes(size - 1, *before);
    if (!from) return std::nullopt;
    f = std::move(*from);
  }
  VerifiedLog out;
  out.before_recent = f;
  f.append(last);
  if (f.root() != root) return std::nullopt;
  out.frontier = std::move(f);
  out.last_leaf = last;
  out.head_size = size;
  out.head_root = root;
  out.recent.push_back(last);
  return out;
}

void fold_leaf(VerifiedLog& log, const Hash32& leaf, std::uint64_t ahead) {
  if (ahead < RECENT_LEAVES && log.before_recent.size() + log.recent.size() != log.frontier.size()) {
    log.before_recent = log.frontier;
    log.recent.clear();
  }
  log.frontier.append(leaf);
  log.last_leaf = leaf;
  if (ahead >= RECENT_LEAVES) return;
  log.recent.push_back(leaf);
  if (log.recent.size() >= 2 * RECENT_LEAVES) {
    for (size_t i = 0; i < RECENT_LEAVES; ++i) log.before_recent.append(log.recent[i]);
    log.recent.erase(log.recent.begin(), log.recent.begin() + static_cast<std::ptrdiff_t>(RECENT_LEAVES));
  }
}

std::optional<VerifiedLog> fold_prefix(const VerifiedLog& log, std::uint64_t size) {
  const std::uint64_t base = log.before_recent.size();
  if (base + log.recent.size() != log.frontier.size() || size <= base || size > log.frontier.size())
    return std::nullopt;
  VerifiedLog out;
  out.frontier = log.before_recent;
  out.before_recent = log.before_recent;
  out.recent.assign(log.recent.begin(), log.recent.begin() + static_cast<std::ptrdiff_t>(size - base));
  for (const auto& h : out.recent) out.frontier.append(h);
  out.last_leaf = out.recent.back();
  if (log.head_size <= size) {
    out.head_size = log.head_size;
    out.head_root = log.head_root;
  }
  return out;
}

bool joins(std::uint64_t before_size, const Hash32& before_root, const crypto::Bytes& before_frontier,
           const std::vector<Hash32>& between, std::uint64_t size, const std::optional<crypto::Bytes>& before_last) {
  if (before_size == 0 || before_size >= size || !before_last) return false;
  if (between.size() != size - 1 - before_size) return false;
  auto f = verify::MerkleFrontier::from_bytes(before_size, before_frontier);
  if (!f || f->root() != before_root) return false;
  for (const auto& h : between) f->append(h);
  auto last = verify::MerkleFrontier::from_bytes(size - 1, *before_last);
  return last && last->subtrees() == f->subtrees();
}

std::expected<bool, AuditError> junction_holds(const EntriesBetween& entries, const std::vector<JunctionLeaf>& leaves) {
  if (leaves.empty()) return false;
  const std::int64_t first = leaves.front().event;
  const std::int64_t last = first + static_cast<std::int64_t>(leaves.size()) - 1;
  if (first < 1 || leaves.back().event != last) return false;
  auto run = entries(first > 1 ? first - 2 : 0, last);
  if (!run) return std::unexpected(std::move(run.error()));
  std::optional<crypto::Bytes> prev;
  std::int64_t seq = first > 1 ? first - 1 : first;
  for (const auto& e : *run) {
    if (e.sequence_number != seq || !proven(e) || (prev && e.prev_hash != *prev)) return false;
    if (seq >= first) {
      const JunctionLeaf& leaf = leaves[static_cast<size_t>(seq - first)];
      if (leaf.event != seq || leaf_hash_of(canonical_for_hash(e)) != leaf.hash) return false;
    }
    prev = e.entry_hash;
    ++seq;
  }
  return seq == last + 1;
}

std::expected<CaughtUp, AuditError> catch_up(const std::optional<VerifiedLog>& kept, std::int64_t size,
                                             const std::optional<Hash32>& last, std::uint64_t at,
                                             const LeavesFrom& read, const Resume& resume,
                                             const std::optional<SignedMark>& signed_mark, std::uint64_t also_at) {
  CaughtUp out;
  const auto want = static_cast<std::uint64_t>(size < 0 ? 0 : size);
  std::vector<Hash32> added;
  // Whether `fold` is gone on from: the store still ends, at the leaf where the fold ended, as it
  // was folded; `added` then holds the leaves past it.
  const auto goes_on = [&](const VerifiedLog& fold) -> std::expected<bool, AuditError> {
    const std::uint64_t n = fold.frontier.size();
    added.clear();
    if (n == 0) return true;
    if (n == want && last) return *last == fold.last_leaf;
    auto got = read(static_cast<std::int64_t>(n - 1), static_cast<std::int64_t>(want - n + 1));
    if (!got) return std::unexpected(std::move(got.error()));
    if (got->empty() || got->front() != fold.last_leaf) return false;
    added.assign(got->begin() + 1, got->end());
    return true;
  };
  // A store cut back below the kept fold: the head asked about is held to the fold's own leaves at
  // the size the store now ends, not to a frontier the store keeps beside it (a genuine head of
  // another branch put back keeps its own). Where the fold no longer keeps that size's leaves, or
  // the stored leaf there is not the one folded, nothing is gone on from.
  const std::uint64_t kept_end = kept ? kept->frontier.size() : 0;
  if (kept_end > want) {
    const auto root_of = [&](std::uint64_t at_size) -> std::optional<Hash32> {
      if (at_size == kept->head_size) return kept->head_root;
      if (auto p = fold_prefix(*kept, at_size)) return p->frontier.root();
      return std::nullopt;
    };
    auto cut = fold_prefix(*kept, want);
    if (cut) {
      auto on = goes_on(*cut);
      if (!on) return std::unexpected(std::move(on.error()));
      if (!*on) cut.reset();
      if (cut && at != 0) {
        out.root_at = root_of(at);
        if (!out.root_at) cut.reset();
      }
    } else if (at != 0 && at == want && resume) {
      // Below the fold's recent leaves, where the store still holds every leaf the fold does (only
      // heads above were deleted): the head asked about is resumed and the stored leaves from its
      // last on are folded to the fold's end, where they must give the fold's root.
      // Where no frontier the store keeps resumes it, every stored leaf to the fold's end is folded.
      auto r = resume();
      if (!r) return std::unexpected(std::move(r.error()));
      const std::uint64_t from = *r ? want - 1 : 0;
      auto got = read(static_cast<std::int64_t>(from), static_cast<std::int64_t>(kept_end - from));
      if (!got) return std::unexpected(std::move(got.error()));
      if (got->size() == kept_end - from && (!*r || got->front() == (**r).last_leaf)) {
        VerifiedLog to_end = *r ? **r : VerifiedLog{};
        std::optional<VerifiedLog> at_want = *r;
        for (std::uint64_t i = *r ? 1 : 0; i < got->size(); ++i) {
          fold_leaf(to_end, (*got)[i], got->size() - 1 - i);
          if (to_end.frontier.size() == want) at_want = to_end;
        }
        if (to_end.frontier.root() == kept->frontier.root() && at_want) {
          out.root_at = at_want->frontier.root();
          cut = std::move(at_want);
        }
      }
    }
    if (!cut) {
      out.end_rewritten = true;
      return out;
    }
    if (also_at != 0 && also_at <= want) out.root_also = root_of(also_at);
    out.log = std::move(*cut);
    out.folded_from = want;
    out.cut_back = true;
    return out;
  }
  std::optional<VerifiedLog> base;
  bool resumed = false;
  bool fell_back = false;
  // The kept fold cut back to its first `p` leaves, where it keeps them and the store still reads at
  // the leaf where they end as it was folded (`added` then holds the stored leaves past them).
  const auto cut_to = [&](std::uint64_t p) -> std::expected<std::optional<VerifiedLog>, AuditError> {
    if (p == 0 || p >= kept_end) return std::nullopt;
    auto below = fold_prefix(*kept, p);
    if (!below) return std::nullopt;
    auto on = goes_on(*below);
    if (!on) return std::unexpected(std::move(on.error()));
    if (!*on) return std::nullopt;
    return below;
  };
  // The kept fold, where the head asked about is one this process can answer for without folding
  // leaves it does not keep.
  if (kept && kept_end <= want && (at == 0 || at >= kept_end || at == kept->head_size)) {
    auto on = goes_on(*kept);
    if (!on) return std::unexpected(std::move(on.error()));
    if (*on) {
      base = kept;
    } else if (kept_end > 0) {
      // A leaf this process folded that reads otherwise now was rewritten behind it: the store is
      // gone on from only below it, from the fold's own leaves at the head asked about (or the head
      // it found below its end), never from a head the store keeps beside them.
      std::expected<std::optional<VerifiedLog>, AuditError> below = std::nullopt;
      if (at != 0 && at < kept_end) {
        // The head this process found below its fold's end (the store was cut back to it): the
        // leaves past it are another branch's, over which a head this process signed is forked.
        below = cut_to(at);
        fell_back = true;
      } else if (at > kept_end && kept->before_recent.size() + kept->recent.size() == kept_end) {
        // A head past the fold's end over leaves that part from it: the fold is gone on from where
        // the stored leaves first part from its recent ones, and the leaves past that are folded
        // as a first call folds them (a head this process signed there is then forked, and nothing
        // is signed over them).
        const std::uint64_t from = kept->before_recent.size();
        auto got = read(static_cast<std::int64_t>(from), static_cast<std::int64_t>(kept_end - from));
        if (!got) return std::unexpected(std::move(got.error()));
        std::uint64_t same = 0;
        while (same < got->size() && same < kept->recent.size() && (*got)[same] == kept->recent[same]) ++same;
        below = cut_to(from + same);
        fell_back = true;
      }
      if (!below) return std::unexpected(std::move(below.error()));
      if (!*below) {
        out.end_rewritten = true;
        return out;
      }
      base = std::move(*below);
    }
  } else if (kept && at != 0 && at < kept_end && kept_end <= want) {
    auto below = cut_to(at);
    if (!below) return std::unexpected(std::move(below.error()));
    if (*below) base = std::move(*below);
  }
  // A kept fold that the store's log still reaches but that was not gone on from (the newest head
  // is below it and not the one it holds: heads above were deleted) still answers for its leaves:
  // the log folded anew must give its root where it ends.
  const bool held_to_kept =
      kept_end > 0 && kept_end <= want && (!base || base->frontier.size() < kept_end);
  // A head is resumed only over leaves this process folded: after an open none is, and a head's kept
  // frontier joins it to the leaves it was signed over, not to those the store holds below its
  // junction, which every first call of a process folds once instead. The store here reaches the
  // kept fold's end (it was not cut back below it), so the leaves folded past the resumed head must
  // give the kept fold's root: only then are the head's own leaves the ones the fold holds.
  if (!base && resume && kept && kept->frontier.size() >= at && at != 0 && at <= want) {
    auto r = resume();
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) {
      auto on = goes_on(**r);
      if (!on) return std::unexpected(std::move(on.error()));
      if (*on) {
        base = std::move(*r);
        resumed = true;
      }
    }
  }
  const std::uint64_t n = base ? base->frontier.size() : 0;
  if (base) {
    out.log = *base;
    out.folded_from = n;
    out.refolded = resumed;
    if (at != 0 && at == base->head_size && at <= n) out.root_at = base->head_root;
    if (at != 0 && at == n) out.root_at = base->frontier.root();
  } else {
    out.refolded = true;
  }
  // Below where the stored leaves part from the fold, the fold answers for them; the head asked
  // about is held to the heads before it as where every leaf is folded.
  if (fell_back) {
    out.refolded = true;
    out.folded_from = 0;
  }
  // Folded from the first leaf: afresh, or on from an empty fold.
  if (!base || n == 0) {
    auto got = read(0, static_cast<std::int64_t>(want));
    if (!got) return std::unexpected(std::move(got.error()));
    added = std::move(*got);
  }
  if (added.size() > want - out.log.frontier.size()) added.resize(want - out.log.frontier.size());
  for (size_t i = 0; i < added.size(); ++i) {
    const Hash32& h = added[i];
    fold_leaf(out.log, h, added.size() - 1 - i);
    if (out.log.frontier.size() == at) out.root_at = out.log.frontier.root();
    if (also_at != 0 && out.log.frontier.size() == also_at) out.root_also = out.log.frontier.root();
    if (signed_mark && out.log.frontier.size() == signed_mark->size && out.log.frontier.root() != signed_mark->root)
      out.forks_signed = true;
    // Past a head this process signed over other leaves the fold is never kept (the append refuses
    // to sign over them), and a larger head the stored leaves give is still served.
    if (held_to_kept && out.log.frontier.size() == kept_end && out.log.frontier.root() != kept->frontier.root()) {
      if (!out.forks_signed || !fell_back) {
        out.end_rewritten = true;
        return out;
      }
    }
  }
  out.whole = out.log.frontier.size() == want;
  return out;
}

}  // namespace rodad::audit
