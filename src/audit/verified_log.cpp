// The verified logs of each store's tenants, and how a kept fold is brought to the store's log.
#include "audit/verified_log.h"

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
  };
  Slot& slot_for(const std::shared_ptr<void>& owner) {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.owner.expired()) it = slots_.erase(it);
      else ++it;
    }
    auto& slot = slots_[owner.get()];
    if (slot.owner.expired()) slot = Slot{owner, {}};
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

std::shared_ptr<void> store_owner(const store::BackendDispatch& b) {
  if (b.kind == store::BackendKind::postgres) return b.postgres;
  return b.sqlite;
}

std::expected<CaughtUp, AuditError> catch_up(const std::optional<VerifiedLog>& kept, std::int64_t size,
                                             const std::optional<Hash32>& last, std::uint64_t at,
                                             const LeavesFrom& read) {
  CaughtUp out;
  const auto want = static_cast<std::uint64_t>(size < 0 ? 0 : size);
  const std::uint64_t n = kept ? kept->frontier.size() : 0;
  // The kept fold is gone on from where the store still ends as it was folded and the head asked
  // about is one this process can answer for without folding leaves it does not keep.
  bool reuse = kept && n <= want && (at == 0 || at >= n || at == kept->head_size);
  std::vector<Hash32> added;
  if (reuse && n > 0) {
    if (n == want && last) {
      reuse = *last == kept->last_leaf;
    } else {
      auto got = read(static_cast<std::int64_t>(n - 1), static_cast<std::int64_t>(want - n + 1));
      if (!got) return std::unexpected(std::move(got.error()));
      reuse = !got->empty() && got->front() == kept->last_leaf;
      if (reuse) added.assign(got->begin() + 1, got->end());
    }
  }
  if (reuse) {
    out.log = *kept;
    if (at != 0 && at == kept->head_size && at <= n) out.root_at = kept->head_root;
    if (at != 0 && at == n) out.root_at = kept->frontier.root();
  } else {
    out.refolded = true;
  }
  // Folded from the first leaf: afresh, or on from an empty fold.
  if (!reuse || n == 0) {
    auto got = read(0, static_cast<std::int64_t>(want));
    if (!got) return std::unexpected(std::move(got.error()));
    added = std::move(*got);
  }
  if (added.size() > want - out.log.frontier.size()) added.resize(want - out.log.frontier.size());
  for (const auto& h : added) {
    out.log.frontier.append(h);
    out.log.last_leaf = h;
    if (out.log.frontier.size() == at) out.root_at = out.log.frontier.root();
  }
  out.whole = out.log.frontier.size() == want;
  return out;
}

}  // namespace rodad::audit
