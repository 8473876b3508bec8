// The verified logs of each store's tenants, and how a kept fold is brought to the store's log.
#include "audit/verified_log.h"

#include "audit/audit.h"

#include <map>
#include <mutex>
#include <unordered_map>

namespace rodad::audit {
namespace {

class Kept {
 public:
  std::optional<VerifiedLog> get(const std::shared_ptr<void>& owner, const std::string& tenant) {
    std::lock_guard g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.tenants.find(tenant);
    if (it == slot.tenants.end()) return std::nullopt;
    return it->second;
  }
  std::optional<ProvenPast> proven(const std::shared_ptr<void>& owner, const std::string& tenant) {
    std::lock_guard g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.proven.find(tenant);
    if (it == slot.proven.end()) return std::nullopt;
    return it->second;
  }
  void put_proven(const std::shared_ptr<void>& owner, const std::string& tenant, ProvenPast p) {
    std::lock_guard g(mutex_);
    slot_for(owner).proven[tenant] = std::move(p);
  }
  std::optional<std::int64_t> broken(const std::shared_ptr<void>& owner, const std::string& tenant) {
    std::lock_guard g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.broken.find(tenant);
    if (it == slot.broken.end()) return std::nullopt;
    return it->second;
  }
  void put_broken(const std::shared_ptr<void>& owner, const std::string& tenant, std::optional<std::int64_t> seq) {
    std::lock_guard g(mutex_);
    auto& slot = slot_for(owner);
    if (seq) slot.broken[tenant] = *seq;
    else slot.broken.erase(tenant);
  }
  std::optional<FoundBreak> found(const std::shared_ptr<void>& owner, const std::string& tenant) {
    std::lock_guard g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.found.find(tenant);
    if (it == slot.found.end()) return std::nullopt;
    return it->second;
  }
  void put_found(const std::shared_ptr<void>& owner, const std::string& tenant, std::optional<FoundBreak> found) {
    std::lock_guard g(mutex_);
    auto& slot = slot_for(owner);
    if (found) slot.found[tenant] = std::move(*found);
    else slot.found.erase(tenant);
  }
  std::optional<SignedMark> signed_mark(const std::shared_ptr<void>& owner, const std::string& tenant) {
    std::lock_guard g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.signed_marks.find(tenant);
    if (it == slot.signed_marks.end()) return std::nullopt;
    return it->second;
  }
  void put_signed(const std::shared_ptr<void>& owner, const std::string& tenant, SignedMark mark) {
    std::lock_guard g(mutex_);
    auto& kept = slot_for(owner).signed_marks[tenant];
    if (mark.size > kept.size) kept = mark;
  }
  void note(const std::shared_ptr<void>& owner, const std::string& tenant, std::uint64_t fold_size,
            std::uint64_t head_size, const Hash32& head_root) {
    std::lock_guard g(mutex_);
    auto& slot = slot_for(owner);
    auto it = slot.tenants.find(tenant);
    if (it == slot.tenants.end() || it->second.frontier.size() != fold_size) return;
    it->second.head_size = head_size;
    it->second.head_root = head_root;
  }
  void put(const std::shared_ptr<void>& owner, const std::string& tenant, VerifiedLog log, bool refolded) {
    std::lock_guard g(mutex_);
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
  f.append(last);
  if (f.root() != root) return std::nullopt;
  return VerifiedLog{std::move(f), last, size, root};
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
  std::optional<VerifiedLog> base;
  bool resumed = false;
  // The kept fold, where the head asked about is one this process can answer for without folding
  // leaves it does not keep.
  if (kept && kept->frontier.size() <= want &&
      (at == 0 || at >= kept->frontier.size() || at == kept->head_size)) {
    auto on = goes_on(*kept);
    if (!on) return std::unexpected(std::move(on.error()));
    if (*on) base = kept;
    // A leaf this process folded that reads otherwise now was rewritten behind it: no head resumes
    // a log that holds it.
    else if (kept->frontier.size() > 0) {
      out.end_rewritten = true;
      return out;
    }
  }
  // A kept fold that the store's log still reaches but that was not gone on from (the newest head
  // is below it and not the one it holds: heads above were deleted) still answers for its leaves:
  // the log folded anew must give its root where it ends.
  const bool held_to_kept = !base && kept && kept->frontier.size() > 0 && kept->frontier.size() <= want;
  // A head is resumed only over leaves this process folded: after an open none is, and a head's kept
  // frontier joins it to the leaves it was signed over, not to those the store holds below its
  // junction, which every first call of a process folds once instead.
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
  // Folded from the first leaf: afresh, or on from an empty fold.
  if (!base || n == 0) {
    auto got = read(0, static_cast<std::int64_t>(want));
    if (!got) return std::unexpected(std::move(got.error()));
    added = std::move(*got);
  }
  if (added.size() > want - out.log.frontier.size()) added.resize(want - out.log.frontier.size());
  for (const auto& h : added) {
    out.log.frontier.append(h);
    out.log.last_leaf = h;
    if (out.log.frontier.size() == at) out.root_at = out.log.frontier.root();
    if (also_at != 0 && out.log.frontier.size() == also_at) out.root_also = out.log.frontier.root();
    if (signed_mark && out.log.frontier.size() == signed_mark->size && out.log.frontier.root() != signed_mark->root)
      out.forks_signed = true;
    if (held_to_kept && out.log.frontier.size() == kept->frontier.size() &&
        out.log.frontier.root() != kept->frontier.root()) {
      out.end_rewritten = true;
      return out;
    }
  }
  out.whole = out.log.frontier.size() == want;
  return out;
}

}  // namespace rodad::audit
