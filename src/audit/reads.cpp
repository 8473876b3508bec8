// The read operations of the audit chain, written once over AuditReads: the walk, verification of
// every chain with the boot self-check, the chain head, the current tree head, the listing and
// the lineage proof, with their JSON forms.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "audit/reads.h"
#include "audit/verified_log.h"
#include "federation/records/trust_grant_json.h"
#include "codec/timestamp.h"
#include "codec/writers.h"
#include "crypto/encoding.h"
#include "codec/record_json.h"
#include "common/process.h"
#include "json/decode.h"
#include "errors/transparency_error.h"
#include "logging/log.h"
#include "logging/quote.h"
#include "records/signature_json.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "verify/hybrid_signature.h"
#include "verify/merkle.h"

namespace rodad::audit {
namespace {

namespace a = errors::audit;

std::unique_ptr<AuditReads> reads_for(const store::BackendDispatch& b) {
  if (b.kind == store::BackendKind::postgres) return pg_reads(*b.postgres);
  return sqlite_reads(*b.sqlite);
}

ChainBreak make_break(std::int64_t seq, ChainBreak::Reason reason, std::string detail) {
  return ChainBreak{seq, reason, std::move(detail)};
}

constexpr json::Field<AuditFilter> FILTER_FIELDS[] = {
    {"tenant_id", true, json::field<&AuditFilter::tenant_id, federation::read_text>},
    {"action_type", false, json::field<&AuditFilter::action_type, json::optional_of<federation::read_text>>},
    {"actor_id", false, json::field<&AuditFilter::actor_id, json::optional_of<federation::read_text>>},
    {"subject_kind", false, json::field<&AuditFilter::subject_kind, json::optional_of<federation::read_text>>},
    {"subject_id", false, json::field<&AuditFilter::subject_id, json::optional_of<federation::read_text>>},
    {"recorded_after", false, json::field<&AuditFilter::recorded_after, json::optional_of<federation::read_time>>},
    {"recorded_before", false, json::field<&AuditFilter::recorded_before, json::optional_of<federation::read_time>>},
};

constexpr json::Field<AuditCursor> CURSOR_FIELDS[] = {
    {"version", true, json::field<&AuditCursor::version, federation::read_text>},
    {"last_ts", true, json::field<&AuditCursor::last_ts, federation::read_time>},
    {"last_id", true, json::field<&AuditCursor::last_id, federation::read_text>},
};

AuditError walk_stopped() { return a::Internal{"walk stopped: the engine closed"}; }

// Whether a stored head is the engine's: signed with the two keys it holds (without keys, under the
// keys the head names), and those the keys the directory holds for it.
class HeadJudge {
 public:
  static std::expected<HeadJudge, AuditError> of(AuditReads& reads, const TreeHeadSigner& signer) {
    HeadJudge j{signer};
    if (j.holds_classical() && !signer.key_id().empty()) {
      auto held = reads.directory_keys(signer.key_id());
      if (!held) return std::unexpected(std::move(held.error()));
      j.disagreement_ = directory_disagreement(signer, *held);
      // An engine holding its Ed25519 key alone holds each head's ML-DSA-65 half to the key its own
      // row holds.
      if (!signer.knows_keys() && *held && (*held)->ml_dsa_65 && engine_stands_behind(signer, **held))
        if (auto key = crypto::base64_decode(*(*held)->ml_dsa_65)) j.row_pqc_ = std::move(*key);
    }
    return j;
  }

  // Why the head is not the engine's; none when it is.
  std::optional<std::string> fault(const std::string& tenant, std::uint64_t size, crypto::ByteView root,
                                   Instant signed_at, const std::optional<codec::HybridSignature>& signature) const {
    if (!signature || root.size() != 32) return "its signature does not read";
    Hash32 r{};
    std::copy(root.begin(), root.end(), r.begin());
    const auto bytes = verify::sth_signing_bytes(fmt::format("tenant:{}", tenant), size, r, signed_at);
    if (!signer_.knows_keys()) {
      if (holds_classical() && signature->classical.public_key != signer_.classical_key())
        return other_ed25519(*signature);
      if (!verifies_as_named(bytes, *signature)) return "it does not verify under the keys it names";
      if (disagreement_) return fmt::format("it is signed with keys the directory does not hold: {}", *disagreement_);
      if (row_pqc_ && signature->pqc.public_key != *row_pqc_)
        return fmt::format("it is signed with keys the directory does not hold: the directory holds {} for this "
                           "engine's key id {}; the head is signed with {}",
                           ml_dsa_key_name(*row_pqc_), signer_.key_id(), ml_dsa_key_name(signature->pqc.public_key));
      return std::nullopt;
    }
    if (!signer_.made(*signature, bytes)) {
      if (signature->classical.public_key != signer_.classical_key()) return other_ed25519(*signature);
      if (signature->pqc.public_key != signer_.pqc_key())
        return fmt::format("it is signed with {}, which this engine does not hold (it holds {})",
                           ml_dsa_key_name(signature->pqc.public_key), ml_dsa_key_name(signer_.pqc_key()));
      return "its signature does not verify under the engine's keys it names: it was altered after it was signed";
    }
    if (disagreement_) return fmt::format("it is signed with keys the directory does not hold: {}", *disagreement_);
    return std::nullopt;
  }
  std::optional<std::string> fault(const codec::SignedTreeHead& h) const {
    return fault(h.log_id.substr(std::string_view("tenant:").size()), h.tree_size, h.root_hash, h.timestamp,
                 h.signature);
  }
  // Whether the head is signed with the keys the engine holds, whatever its directory holds: with
  // its Ed25519 key alone, a head whose Ed25519 half is that key and that verifies as it names.
  bool signed_with_held_keys(const codec::SignedTreeHead& h) const {
    const auto bytes = verify::sth_signing_bytes(h.log_id, h.tree_size, h.root_hash, h.timestamp);
    if (signer_.knows_keys()) return signer_.made(h.signature, bytes);
    return holds_classical() && h.signature.classical.public_key == signer_.classical_key() &&
           verifies_as_named(bytes, h.signature);
  }
  // Whether the engine holds a key its own heads are signed with (its Ed25519 key at least).
  bool holds_classical() const { return !signer_.classical_key().empty(); }

 private:
  static bool verifies_as_named(const std::vector<std::uint8_t>& bytes, const codec::HybridSignature& signature) {
    auto ok = verify::verify_hybrid_signature_record(codec::NUV1, bytes, signature);
    return ok && *ok;
  }
  std::string other_ed25519(const codec::HybridSignature& signature) const {
    return fmt::format("it is signed with Ed25519 key {}, which this engine does not hold (it holds {})",
                       crypto::base64_encode(signature.classical.public_key),
                       crypto::base64_encode(signer_.classical_key()));
  }

  explicit HeadJudge(const TreeHeadSigner& signer) : signer_(signer) {}
  const TreeHeadSigner& signer_;
  std::optional<std::string> disagreement_;
  std::optional<crypto::Bytes> row_pqc_;
};

// Whether any stored head of the tenant is signed with the keys the engine holds.
std::expected<bool, AuditError> any_head_signed_with_held_keys(AuditReads& reads, const HeadJudge& judge,
                                                               const std::string& tenant, const WalkStopped& stopped) {
  for (std::int64_t below = std::numeric_limits<std::int64_t>::max();;) {
    if (stopped && stopped()) return std::unexpected(walk_stopped());
    auto page = reads.newest_heads(tenant, below, WALK_PAGE_ROWS);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const auto& h : *page)
      if (judge.signed_with_held_keys(h)) return true;
    if (static_cast<std::int64_t>(page->size()) < WALK_PAGE_ROWS) return false;
    below = static_cast<std::int64_t>(page->back().tree_size);
  }
}

// Why the leaves of the tenant's log, as this process has hashed them, do not give `head`; none
// when they do. The kept fold answers for the leaves it holds: only the stored leaf where it ends
// (which must still read as it was folded) and those past it are read; where there is no fold yet,
// or the log no longer ends as it did, every leaf the head covers is read and folded.
std::expected<std::optional<std::string>, AuditError> not_reproduced(AuditReads& reads, const HeadJudge& judge,
                                                                   const std::shared_ptr<void>& owner,
                                                                   const std::string& tenant,
                                                                   const codec::SignedTreeHead& head) {
  const std::uint64_t n = head.tree_size;
  const std::string not_given =
      fmt::format("the stored leaves do not give the root of the tree head of size {}", n);
  if (n == 0) return std::nullopt;
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return not_given;
  const auto size = static_cast<std::int64_t>(n);
  const auto kept = kept_log(owner, tenant);
  // A head below the kept fold's end that this process found its leaves to give (the heads above it
  // were deleted) is not folded for again on every serve.
  if (kept && kept->frontier.size() > n && kept->head_size == n && kept->head_root == head.root_hash)
    return std::nullopt;
  // The engine's head before it, read once where a resume or a fold of every leaf holds the head to
  // it: none where there is none or it is not the engine's.
  std::optional<std::optional<codec::SignedTreeHead>> prior_read;
  const auto prior = [&]() -> std::expected<const std::optional<codec::SignedTreeHead>*, AuditError> {
    if (!prior_read) {
      auto p = reads.newest_heads(tenant, size, 1);
      if (!p) return std::unexpected(std::move(p.error()));
      prior_read.emplace();
      if (!p->empty() && !judge.fault(p->front())) *prior_read = std::move(p->front());
    }
    return &*prior_read;
  };
  // The head (the engine's: its signature was checked) resumed from the frontier of its leaves but
  // the last that it keeps and its stored last leaf.
  const Resume resume = [&]() -> std::expected<std::optional<VerifiedLog>, AuditError> {
    std::optional<crypto::Bytes> before;
    if (n > 1) {
      auto f = reads.frontier_before_last(tenant, size);
      if (!f) return std::unexpected(std::move(f.error()));
      if (!*f) return std::nullopt;
      before = std::move(*f);
    }
    auto leaf = reads.leaf_page(tenant, size - 1, 1);
    if (!leaf) return std::unexpected(std::move(leaf.error()));
    if (leaf->empty() || leaf->front().leaf_index != size - 1) return std::nullopt;
    // The head must extend the engine's head before it by the leaves stored between them: a
    // genuine head of another branch put back with its frontier and last leaf does not.
    std::vector<JunctionLeaf> junction;
    if (n > 1) {
      auto before_it = prior();
      if (!before_it) return std::unexpected(std::move(before_it.error()));
      if (!**before_it) return std::nullopt;
      const codec::SignedTreeHead& p = ***before_it;
      const auto p_size = static_cast<std::int64_t>(p.tree_size);
      auto frontier = reads.head_frontier(tenant, p_size);
      if (!frontier) return std::unexpected(std::move(frontier.error()));
      if (!*frontier) return std::nullopt;
      // The junction starts at the earlier head's own last leaf: it too must record the chain's
      // entry at its place, or the store joins the two heads over an entry they were not signed over.
      std::vector<Hash32> between;
      auto got = reads.leaf_page(tenant, p_size - 1, size - p_size);
      if (!got) return std::unexpected(std::move(got.error()));
      if (got->empty() || got->front().leaf_index != p_size - 1) return std::nullopt;
      junction.push_back({got->front().chain_event_id, got->front().leaf_hash});
      for (auto l = got->begin() + 1; l != got->end(); ++l) {
        if (l->leaf_index != p_size + static_cast<std::int64_t>(between.size())) break;
        between.push_back(l->leaf_hash);
        junction.push_back({l->chain_event_id, l->leaf_hash});
      }
      if (!joins(p.tree_size, p.root_hash, **frontier, between, n, before)) return std::nullopt;
    }
    // Those leaves and its last must record the chain's entries at their places, the first linked
    // to the stored entry before it (a leaf and entry of another branch put back with its heads
    // resume nothing).
    junction.push_back({leaf->front().chain_event_id, leaf->front().leaf_hash});
    auto joined = junction_holds(
        [&](std::int64_t after, std::int64_t upto) -> std::expected<std::vector<AuditEntry>, AuditError> {
          auto rows = reads.scan_page(tenant, after + 1, upto, upto - after);
          if (!rows) return std::unexpected(std::move(rows.error()));
          std::vector<AuditEntry> out;
          // A row that does not decode ends the run short, which joins nothing.
          for (auto& row : *rows) {
            if (!row) break;
            out.push_back(std::move(*row));
          }
          return out;
        },
        junction);
    if (!joined) return std::unexpected(std::move(joined.error()));
    if (!*joined) return std::nullopt;
    return resumed_log(n, head.root_hash, before, leaf->front().leaf_hash);
  };
  // A first call folds every leaf: the engine's head before this one is held to that same fold.
  std::uint64_t before_at = 0;
  if (n > 1 && !kept) {
    auto before_it = prior();
    if (!before_it) return std::unexpected(std::move(before_it.error()));
    if (const auto& p = **before_it) before_at = p->tree_size;
  }
  auto caught = catch_up(kept, size, std::nullopt, n,
                         [&](std::int64_t from, std::int64_t count) -> std::expected<std::vector<Hash32>, AuditError> {
                           std::vector<Hash32> out;
                           while (count > 0) {
                             const std::int64_t limit = std::min(count, WALK_PAGE_HASHES);
                             auto page = reads.leaf_page(tenant, from, limit);
                             if (!page) return std::unexpected(std::move(page.error()));
                             for (const auto& leaf : *page) {
                               if (leaf.leaf_index != from) return out;
                               out.push_back(leaf.leaf_hash);
                               ++from;
                               --count;
                             }
                             if (static_cast<std::int64_t>(page->size()) < limit) break;
                           }
                           return out;
                         },
                         resume, kept_signed(owner, tenant), before_at);
  if (!caught) return std::unexpected(std::move(caught.error()));
  if (caught->end_rewritten) return not_given;
  if (!caught->whole)
    return fmt::format("leaf {} of the tree head of size {} is missing", caught->log.frontier.size(), n);
  if (caught->root_at != head.root_hash) return not_given;
  // Where every leaf was folded afresh, the engine's head before it must be the root of its leaves
  // as well: a head that does not join it is a branch the store no longer holds.
  if (n > 1 && caught->refolded && caught->folded_from == 0) {
    auto before_it = prior();
    if (!before_it) return std::unexpected(std::move(before_it.error()));
    if (const auto& p = **before_it) {
      std::optional<Hash32> root;
      if (before_at != 0 && before_at == p->tree_size) root = caught->root_also;
      if (!root) {
        verify::MerkleFrontier f;
        for (std::int64_t from = 0; f.size() < p->tree_size;) {
          const auto limit = static_cast<std::int64_t>(
              std::min<std::uint64_t>(p->tree_size - f.size(), static_cast<std::uint64_t>(WALK_PAGE_HASHES)));
          auto page = reads.leaf_page(tenant, from, limit);
          if (!page) return std::unexpected(std::move(page.error()));
          for (const auto& leaf : *page) f.append(leaf.leaf_hash);
          if (static_cast<std::int64_t>(page->size()) < limit) break;
          from += limit;
        }
        root = f.root();
      }
      if (*root != p->root_hash)
        return fmt::format("the tree head of size {} does not join the tree head of size {} before it", n,
                           p->tree_size);
    }
  }
  caught->log.head_size = n;
  caught->log.head_root = head.root_hash;
  if (kept && kept->frontier.size() > n) note_head_below(owner, tenant, kept->frontier.size(), n, head.root_hash);
  // The head is the store's to serve, but a fold over leaves that fork a head this process signed
  // is not kept: the next append folds them again and refuses to sign over them.
  if (caught->forks_signed) return std::nullopt;
  keep_log(owner, tenant, std::move(caught->log), caught->refolded && (!kept || kept->frontier.size() <= n));
  return std::nullopt;
}

// Why the entries past the head of size `size` (the chain's entries numbered above it, one per
// leaf) are not the chain's own: an entry whose hash, signature or link does not hold is a break
// no head may be served beside; none when every one of them is proven. Those this process proved
// beside the same head are not proven again: where the newest of them still holds its hash, only
// the entries after it are read.
std::expected<std::optional<std::string>, AuditError> unproven_past(AuditReads& reads,
                                                                   const std::shared_ptr<void>& owner,
                                                                   const std::string& tenant, std::int64_t size) {
  auto tail = reads.tail_seq(tenant);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (*tail <= size) return std::nullopt;
  std::int64_t base = size;
  if (auto memo = kept_proven(owner, tenant);
      memo && memo->head_size == static_cast<std::uint64_t>(size) && memo->sequence > size && memo->sequence <= *tail) {
    auto at = reads.scan_page(tenant, memo->sequence, memo->sequence, 1);
    if (!at) return std::unexpected(std::move(at.error()));
    if (!at->empty() && at->front() && at->front()->sequence_number == memo->sequence &&
        at->front()->entry_hash == memo->entry_hash) {
      if (memo->sequence == *tail) return std::nullopt;
      base = memo->sequence;
    }
  }
  std::optional<crypto::Bytes> prev;
  std::int64_t expect = base + 1;
  for (std::int64_t from = base > 0 ? base : 1;;) {
    auto rows = reads.scan_page(tenant, from, *tail, WALK_PAGE_ROWS);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) {
      if (!row) return std::unexpected(std::move(row.error()));
      const std::int64_t seq = row->sequence_number;
      if (seq <= base) {
        prev = row->entry_hash;
        continue;
      }
      if (seq != expect) return fmt::format("entry {} is missing", expect);
      if (!proven(*row)) return fmt::format("entry {} does not verify as its actor's", seq);
      if (prev && row->prev_hash != *prev) return fmt::format("entry {} does not link to entry {}", seq, seq - 1);
      prev = row->entry_hash;
      ++expect;
    }
    if (expect > *tail) {
      if (prev) keep_proven(owner, tenant, ProvenPast{static_cast<std::uint64_t>(size), *tail, *prev});
      return std::nullopt;
    }
    if (static_cast<std::int64_t>(rows->size()) < WALK_PAGE_ROWS) return fmt::format("entry {} is missing", expect);
    from = rows->back()->sequence_number + 1;
  }
}

// The whole text of a head that is not the engine's; where none of the tenant's heads is, it says
// that the engine holds no key that signed them.
std::expected<std::string, AuditError> head_fault_text(AuditReads& reads, const HeadJudge& judge,
                                                       const std::string& tenant, std::uint64_t size,
                                                       const std::string& fault, const WalkStopped& stopped) {
  std::string text = fmt::format("tree head of size {} is not the engine's: {}", size, fault);
  if (!judge.holds_classical()) return text;
  auto any = any_head_signed_with_held_keys(reads, judge, tenant, stopped);
  if (!any) return std::unexpected(std::move(any.error()));
  if (!*any)
    text += "; none of the tenant's tree heads is signed with the keys this engine holds, so it was started with "
            "keys other than those that signed this store's heads";
  return text;
}

// The first stored head whose root differs from the root of the leaves it covers, or that is not
// the engine's, among the heads whose last leaf records an entry numbered from `from` to `bound`.
// The roots are rebuilt leaf by leaf from the first; leaves past `bound`, a gap in the leaf indices
// or heads larger than the log end the check.

std::expected<std::optional<ChainBreak>, AuditError> check_heads(AuditReads& reads, const HeadJudge& judge,
                                                                 const std::string& tenant, std::int64_t from,
                                                                 std::int64_t bound, const WalkStopped& stopped) {
  verify::MerkleFrontier frontier;
  std::vector<HeadRow> heads;
  size_t at = 0;
  std::int64_t heads_after = 0;
  bool heads_done = false;
  // The next stored head not below `size`, reading the next page when this one is used up.
  const auto head_for = [&](std::int64_t size) -> std::expected<const HeadRow*, AuditError> {
    for (;;) {
      while (at < heads.size() && heads[at].tree_size < size) ++at;
      if (at < heads.size()) return &heads[at];
      if (heads_done) return nullptr;
      if (stopped && stopped()) return std::unexpected(walk_stopped());
      auto page = reads.head_page(tenant, heads_after, WALK_PAGE_HASHES);
      if (!page) return std::unexpected(std::move(page.error()));
      heads_done = static_cast<std::int64_t>(page->size()) < WALK_PAGE_HASHES;
      if (!page->empty()) heads_after = page->back().tree_size;
      heads = std::move(*page);
      at = 0;
    }
  };
  for (std::int64_t next = 0;;) {
    if (stopped && stopped()) return std::unexpected(walk_stopped());
    auto leaves = reads.leaf_page(tenant, next, WALK_PAGE_HASHES);
    if (!leaves) return std::unexpected(std::move(leaves.error()));
    for (const auto& leaf : *leaves) {
      if (leaf.leaf_index != next || leaf.chain_event_id > bound) return std::nullopt;
      frontier.append(leaf.leaf_hash);
      ++next;
      if (leaf.chain_event_id < from) continue;
      auto head = head_for(next);
      if (!head) return std::unexpected(std::move(head.error()));
      if (!*head) return std::nullopt;
      if ((*head)->tree_size != next) continue;
      const Hash32 root = frontier.root();
      if (!std::equal(root.begin(), root.end(), (*head)->root.begin(), (*head)->root.end()))
        return make_break(leaf.chain_event_id, ChainBreak::Reason::TreeHeadMismatch,
                          fmt::format("tree head of size {} does not match the leaves it covers", next));
      auto signature = records::hybrid_signature_from_json((*head)->signature);
      const auto fault = judge.fault(tenant, static_cast<std::uint64_t>(next), (*head)->root, (*head)->signed_at,
                                     signature ? std::optional(std::move(*signature)) : std::nullopt);
      if (fault) {
        auto text = head_fault_text(reads, judge, tenant, static_cast<std::uint64_t>(next), *fault, stopped);
        if (!text) return std::unexpected(std::move(text.error()));
        return make_break(leaf.chain_event_id, ChainBreak::Reason::TreeHeadMismatch, std::move(*text));
      }
    }
    if (static_cast<std::int64_t>(leaves->size()) < WALK_PAGE_HASHES) return std::nullopt;
  }
}

// The chain held to the stored leaves of its log, each recomputed from the entry it records as
// the chain holds it now: with `size`, the first `size` leaves, every one of which must be stored
// (they feed `frontier`); without, every leaf still stored, gaps passed over. `what` names what
// the leaves belong to in the break's detail.
std::expected<std::optional<ChainBreak>, AuditError> hold_to_leaves(AuditReads& reads, const std::string& tenant,
                                                                    std::optional<std::int64_t> size,
                                                                    const std::string& what, ChainBreak::Reason reason,
                                                                    const WalkStopped& stopped,
                                                                    verify::MerkleFrontier& frontier) {
  const auto broken = [&](std::int64_t at, std::string detail) {
    return std::optional(make_break(at, reason, std::move(detail)));
  };
  for (std::int64_t next = 0; !size || next < *size;) {
    if (stopped && stopped()) return std::unexpected(walk_stopped());
    const std::int64_t limit = size ? std::min(WALK_PAGE_ROWS, *size - next) : WALK_PAGE_ROWS;
    auto leaves = reads.leaf_page(tenant, next, limit, true);
    if (!leaves) return std::unexpected(std::move(leaves.error()));
    if (!size && leaves->empty()) break;
    if (leaves->empty() || leaves->front().leaf_index != next) {
      if (size) return broken(next + 1, fmt::format("leaf {} of {} is missing", next, what));
      next = leaves->front().leaf_index;
    }
    // The entries the page's leaves record, read in runs of consecutive sequence numbers (one run
    // when the leaves follow the chain's order, as the engine writes them).
    std::map<std::int64_t, AuditEntry> entries;
    for (size_t i = 0; i < leaves->size();) {
      size_t j = i + 1;
      while (j < leaves->size() && (*leaves)[j].chain_event_id == (*leaves)[j - 1].chain_event_id + 1) ++j;
      const std::int64_t first = (*leaves)[i].chain_event_id, last = (*leaves)[j - 1].chain_event_id;
      auto rows = reads.scan_page(tenant, first, last, last - first + 1);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (auto& row : *rows) {
        if (!row) return std::unexpected(std::move(row.error()));
        entries.emplace(row->sequence_number, std::move(*row));
      }
      i = j;
    }
    for (const auto& leaf : *leaves) {
      if (leaf.leaf_index != next) {
        if (size) return broken(next + 1, fmt::format("leaf {} of {} is missing", next, what));
        next = leaf.leaf_index;
      }
      auto e = entries.find(leaf.chain_event_id);
      if (e == entries.end())
        return broken(leaf.chain_event_id, fmt::format("entry {} is missing: {} covers it (leaf {})",
                                                       leaf.chain_event_id, what, next));
      if (!e->second.stored_fault.empty())
        return broken(leaf.chain_event_id,
                      fmt::format("entry {}, which leaf {} of {} records, is not stored as the engine wrote it: {}",
                                  leaf.chain_event_id, next, what, e->second.stored_fault));
      const std::string canonical = canonical_for_hash(e->second);
      const Hash32 h = leaf_hash_of(canonical);
      if (h != leaf.leaf_hash)
        return broken(leaf.chain_event_id,
                      fmt::format("entry {} is not the entry leaf {} of {} records", leaf.chain_event_id, next, what));
      // The bytes a leaf keeps are what its proofs hand out: they must be those it hashes.
      if (crypto::to_string(leaf.canonical) != canonical)
        return broken(leaf.chain_event_id, fmt::format("the bytes leaf {} of {} keeps are not the entry {} it records",
                                                       next, what, leaf.chain_event_id));
      if (size) frontier.append(h);
      ++next;
    }
    if (!size && static_cast<std::int64_t>(leaves->size()) < limit) break;
  }
  return std::nullopt;
}

// The chain held to the newest tree head the engine signed: a log whose entries were cut off, or
// rewritten and signed again by another key, is still whole link by link, but no longer reaches
// that head or gives its root. Each leaf of the head is recomputed from the entry it records, as
// the chain holds it now. A stored head above it that is not the engine's breaks the chain for any
// range: it was written behind the engine (its leaves may be rewritten with it), and a later head
// signed over them does not make it the engine's. No head: nothing to hold the chain to.
std::expected<std::optional<ChainBreak>, AuditError> check_signed_head(AuditReads& reads, const HeadJudge& judge,
                                                                       const std::string& tenant,
                                                                       const WalkStopped& stopped) {
  std::optional<codec::SignedTreeHead> head;
  // The smallest head above the engine's newest that is not the engine's, and why.
  std::optional<std::pair<std::uint64_t, std::string>> foreign;
  for (std::int64_t below = std::numeric_limits<std::int64_t>::max(); !head;) {
    if (stopped && stopped()) return std::unexpected(walk_stopped());
    auto page = reads.newest_heads(tenant, below, WALK_PAGE_ROWS);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& h : *page) {
      auto fault = judge.fault(h);
      if (!fault) {
        head = std::move(h);
        break;
      }
      foreign.emplace(h.tree_size, std::move(*fault));
    }
    if (head || static_cast<std::int64_t>(page->size()) < WALK_PAGE_ROWS) break;
    below = static_cast<std::int64_t>(page->back().tree_size);
  }
  if (foreign) {
    auto text = head_fault_text(reads, judge, tenant, foreign->first, foreign->second, stopped);
    if (!text) return std::unexpected(std::move(text.error()));
    return make_break(static_cast<std::int64_t>(foreign->first), ChainBreak::Reason::TreeHeadMismatch,
                      std::move(*text));
  }
  if (!head) return std::nullopt;
  const auto size = static_cast<std::int64_t>(head->tree_size);
  verify::MerkleFrontier frontier;
  auto held = hold_to_leaves(reads, tenant, size, fmt::format("the signed tree head of size {}", size),
                             ChainBreak::Reason::SignedTreeHeadMismatch, stopped, frontier);
  if (!held || *held) return held;
  if (frontier.root() != head->root_hash)
    return make_break(size, ChainBreak::Reason::SignedTreeHeadMismatch,
                      fmt::format("the leaves of the signed tree head of size {} do not give its root", size));
  return std::nullopt;
}

// The chain held to its newest signed head, then to every leaf the log still stores, as a head
// would hold it: where every head was deleted too (or the engine never signs one), a tail
// rewritten and signed again no longer gives the leaves that recorded it.
std::expected<std::optional<ChainBreak>, AuditError> hold_to_log(AuditReads& reads, const HeadJudge& judge,
                                                                 const std::string& tenant, const WalkStopped& stopped) {
  auto held = check_signed_head(reads, judge, tenant, stopped);
  if (!held || *held) return held;
  verify::MerkleFrontier unused;
  return hold_to_leaves(reads, tenant, std::nullopt, "the tenant's Merkle log", ChainBreak::Reason::TreeHeadMismatch,
                        stopped, unused);
}

}  // namespace

std::expected<std::optional<codec::SignedTreeHead>, std::string> head_from_parts(
    const std::string& tenant, std::int64_t tree_size, const crypto::Bytes& root, Instant signed_at,
    std::string_view signature_json,
    std::expected<std::vector<codec::WitnessSignature>, json::DecodeError> witnesses,
    fmt::format_string<std::string> witness_error) {
  const auto storage = [](std::string text) {
    const errors::TransparencyError e = errors::transparency::Storage{std::move(text)};
    return e.message();
  };
  auto sig = records::hybrid_signature_from_json(signature_json);
  if (!sig) return std::unexpected(storage(fmt::format("sth signature deserialize: {}", sig.error().to_string())));
  if (!witnesses) return std::unexpected(storage(fmt::format(witness_error, witnesses.error().to_string())));
  if (root.size() != 32)
    return std::unexpected(storage(fmt::format("root_hash column expected 32 bytes, got {}", root.size())));
  codec::SignedTreeHead h;
  h.log_id = fmt::format("tenant:{}", tenant);
  h.tree_size = tree_size < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(tree_size);
  std::copy(root.begin(), root.end(), h.root_hash.begin());
  h.timestamp = signed_at;
  h.signature = std::move(*sig);
  h.witness_signatures = std::move(*witnesses);
  return h;
}

std::string_view reason_token(ChainBreak::Reason r) {
  static constexpr std::string_view kTokens[] = {"entry_hash_mismatch", "prev_hash_mismatch", "sequence_gap",
                                                 "signature_failure", "genesis_prev_hash_not_zero",
                                                 "tree_head_mismatch", "signed_tree_head_mismatch"};
  return kTokens[static_cast<size_t>(r)];
}

std::string_view reason_name(ChainBreak::Reason r) {
  static constexpr std::string_view kNames[] = {"EntryHashMismatch", "PrevHashMismatch", "SequenceGap",
                                                "SignatureFailure", "GenesisPrevHashNotZero", "TreeHeadMismatch",
                                                "SignedTreeHeadMismatch"};
  return kNames[static_cast<size_t>(r)];
}

std::string write_chain_verification_json(const ChainVerification& v) {
  json::Writer w;
  w.begin_object();
  w.key("tenant_id").string(v.tenant_id);
  w.key("from_sequence").integer(v.from_sequence);
  w.key("to_sequence").integer(v.to_sequence);
  w.key("entries_walked").unsigned_integer(v.entries_walked);
  w.key("outcome").begin_object();
  if (!v.outcome) {
    w.key("outcome").string("ok");
  } else {
    w.key("outcome").string("break");
    w.key("at_sequence").integer(v.outcome->at_sequence);
    w.key("reason").string(reason_token(v.outcome->reason));
    w.key("detail").string(v.outcome->detail);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::expected<ChainVerification, AuditError> verify_chain(const store::BackendDispatch& backend,
                                                          const TreeHeadSigner& signer, const std::string& tenant_id,
                                                          std::int64_t from_sequence,
                                                          std::optional<std::int64_t> to_sequence,
                                                          const WalkStopped& stopped) {
  if (tenant_id.empty()) return std::unexpected(a::InvalidArgument{"tenant_id must be non-empty"});
  if (from_sequence < 1) return std::unexpected(a::InvalidArgument{"from_sequence must be >= 1"});
  if (to_sequence && *to_sequence < from_sequence)
    return std::unexpected(
        a::InvalidArgument{fmt::format("to_sequence ({}) < from_sequence ({})", *to_sequence, from_sequence)});
  // The walk reads and writes nothing else: entries committed without their leaves get them at
  // the next append, which proves each of them first.
  auto reads = reads_for(backend);
  auto judge = HeadJudge::of(*reads, signer);
  if (!judge) return std::unexpected(std::move(judge.error()));
  ChainVerification v{tenant_id, from_sequence, 0, 0, std::nullopt};
  std::int64_t bound = 0;
  if (to_sequence) {
    bound = *to_sequence;
  } else {
    auto tail = reads->tail_seq(tenant_id);
    if (!tail) return std::unexpected(std::move(tail.error()));
    bound = *tail;
    if (bound < from_sequence) {
      v.to_sequence = bound;
      auto held = hold_to_log(*reads, *judge, tenant_id, stopped);
      if (!held) return std::unexpected(std::move(held.error()));
      v.outcome = std::move(*held);
      return v;
    }
  }
  v.to_sequence = bound;
  std::optional<std::int64_t> prev_seq;
  crypto::Bytes prev_hash;
  std::optional<AuditError> failed;
  // Answers false at the first finding or failure, which ends the scan.
  const auto examine = [&](DecodedEntry row) -> bool {
    ++v.entries_walked;
    if (!row) {
      failed = std::move(row.error());
      return false;
    }
    const AuditEntry& e = *row;
    const std::int64_t seq = e.sequence_number;
    if (!prev_seq) {
      // Sequence 1 links to the zero hash (a genesis entry) or to the tail of an older chain
      // kept elsewhere (a bridge entry, which the append accepts and logs); either is 32 bytes.
      if (seq == 1 && e.prev_hash.size() != 32) {
        v.outcome = make_break(seq, ChainBreak::Reason::GenesisPrevHashNotZero,
                               "genesis entry must have prev_hash = all zeros");
        return false;
      }
    } else {
      if (seq != *prev_seq + 1) {
        v.outcome =
            make_break(seq, ChainBreak::Reason::SequenceGap, fmt::format("expected {} got {}", *prev_seq + 1, seq));
        return false;
      }
      if (e.prev_hash != prev_hash) {
        v.outcome = make_break(seq, ChainBreak::Reason::PrevHashMismatch,
                               fmt::format("prev_hash at seq {} did not match prior entry's entry_hash", seq));
        return false;
      }
    }
    // Its hash and signature would prove only the value the engine reads of it, not what the
    // store's own reads of the row find.
    if (!e.stored_fault.empty()) {
      v.outcome = make_break(seq, ChainBreak::Reason::EntryHashMismatch,
                             fmt::format("entry at seq {} is not stored as the engine wrote it: {}", seq, e.stored_fault));
      return false;
    }
    const Hash32 computed = compute_entry_hash(e);
    if (!std::equal(computed.begin(), computed.end(), e.entry_hash.begin(), e.entry_hash.end())) {
      v.outcome = make_break(seq, ChainBreak::Reason::EntryHashMismatch,
                             fmt::format("entry_hash at seq {} does not match canonical-bytes derivation", seq));
      return false;
    }
    if (auto sig = verify_audit_entry_signature(e); !sig) {
      v.outcome = make_break(seq, ChainBreak::Reason::SignatureFailure,
                             fmt::format("signature failed at seq {}: {}", seq, sig.error().message()));
      return false;
    }
    prev_seq = seq;
    prev_hash = e.entry_hash;
    return true;
  };
  for (std::int64_t next = from_sequence;;) {
    if (stopped && stopped()) return std::unexpected(walk_stopped());
    // A fork waits for one page's read inside SQLite (the store's own scope), never for the
    // checks between pages nor for a read on PostgreSQL.
    auto rows = reads->scan_page(tenant_id, next, bound, WALK_PAGE_ROWS);
    if (!rows) return std::unexpected(std::move(rows.error()));
    bool more = static_cast<std::int64_t>(rows->size()) == WALK_PAGE_ROWS;
    for (auto& row : *rows)
      if (!examine(std::move(row))) {
        more = false;
        break;
      }
    if (!more || *prev_seq >= bound) break;
    next = *prev_seq + 1;
  }
  if (failed) return std::unexpected(std::move(*failed));
  if (!v.outcome) {
    auto heads = check_heads(*reads, *judge, tenant_id, from_sequence, bound, stopped);
    if (!heads) return std::unexpected(std::move(heads.error()));
    v.outcome = std::move(*heads);
  }
  if (!v.outcome) {
    auto held = hold_to_log(*reads, *judge, tenant_id, stopped);
    if (!held) return std::unexpected(std::move(held.error()));
    v.outcome = std::move(*held);
  }
  return v;
}

std::expected<AllChainsSummary, AuditError> verify_all_chains(const store::BackendDispatch& backend,
                                                               const TreeHeadSigner& signer,
                                                               const WalkStopped& stopped) {
  auto tenants = reads_for(backend)->tenants();
  if (!tenants) return std::unexpected(std::move(tenants.error()));
  AllChainsSummary s;
  s.tenants_checked = tenants->size();
  for (const auto& tenant : *tenants) {
    if (stopped && stopped()) break;
    auto v = verify_chain(backend, signer, tenant, 1, std::nullopt, stopped);
    // A walk cut off by a lost connection found no break: the whole verification fails as it did.
    if (!v && v.error().code() == "audit_backend") return std::unexpected(std::move(v.error()));
    if (!v) {
      s.all_ok = false;
      s.breaks.push_back({tenant, 0, fmt::format("verify_chain error: {}", v.error().message())});
      continue;
    }
    s.total_entries_walked += v->entries_walked;
    if (v->outcome) {
      s.all_ok = false;
      s.breaks.push_back({tenant, v->outcome->at_sequence,
                          fmt::format("{}: {}", reason_name(v->outcome->reason), v->outcome->detail)});
    }
  }
  return s;
}

std::string write_all_chains_json(const AllChainsSummary& s) {
  json::Writer w;
  w.begin_object();
  w.key("all_ok").boolean(s.all_ok);
  w.key("breaks").begin_array();
  for (const auto& b : s.breaks) {
    w.begin_object();
    w.key("at_sequence").integer(b.at_sequence);
    w.key("reason").string(b.reason);
    w.key("tenant_id").string(b.tenant_id);
    w.end_object();
  }
  w.end_array();
  w.key("tenants_checked").unsigned_integer(s.tenants_checked);
  w.key("total_entries_walked").unsigned_integer(s.total_entries_walked);
  w.end_object();
  return w.take();
}

void boot_audit_self_check(const store::BackendDispatch& backend, const TreeHeadSigner& signer,
                           const WalkStopped& stopped) {
  constexpr std::string_view kTarget = "rodad_ovizara::ffi";
  // Only a walk: the boot check writes nothing, so its signer knows the engine's keys and signs
  // nothing.
  auto s = verify_all_chains(backend, signer.keys_only(), stopped);
  if (stopped && stopped()) return;  // a check cut short by the close has nothing to report
  BackgroundStep step;
  if (!s) {
    log::warn(kTarget, "nuvra-persist: boot audit self-check failed", {{"error", s.error().message()}});
    return;
  }
  if (s->all_ok) {
    log::info(kTarget, "nuvra-persist: boot audit self-check passed",
              {{"tenants", std::to_string(s->tenants_checked)}, {"entries_walked", std::to_string(s->total_entries_walked)}});
    return;
  }
  log::warn(kTarget, "nuvra-persist: boot audit self-check found chain breaks",
            {{"tenants", std::to_string(s->tenants_checked)}, {"breaks", std::to_string(s->breaks.size())}});
  for (const auto& b : s->breaks) {
    // A break found holds the tenant's appends in this process as one a read meets does; a walk
    // that failed (at no sequence) found none.
    if (b.at_sequence > 0) keep_found_break(store_owner(backend), b.tenant_id, FoundBreak{b.at_sequence, b.reason});
    log::warn(kTarget, "nuvra-persist: audit chain break",
              {{"tenant_id", b.tenant_id}, {"at_sequence", std::to_string(b.at_sequence)}, {"reason", b.reason}});
  }
}

std::expected<ChainPosition, AuditError> next_chain_position(const store::BackendDispatch& backend,
                                                             const std::string& tenant_id) {
  if (tenant_id.empty()) return std::unexpected(a::InvalidArgument{"tenant_id must be non-empty"});
  auto tail = reads_for(backend)->tail_row(tenant_id);
  if (!tail) return std::unexpected(std::move(tail.error()));
  ChainPosition p;
  if (!*tail) return p;
  if ((*tail)->entry_hash.size() != 32)
    return std::unexpected(
        a::Backend{fmt::format("entry_hash column expected 32 bytes, got {}", (*tail)->entry_hash.size())});
  if ((*tail)->sequence_number == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(a::ChainIntegrity{fmt::format(
        "sequence_number {} of tenant {} has no successor: the stored chain is broken", (*tail)->sequence_number,
        tenant_id)});
  p.next_sequence_number = (*tail)->sequence_number + 1;
  std::copy((*tail)->entry_hash.begin(), (*tail)->entry_hash.end(), p.prev_hash.begin());
  return p;
}

std::string write_chain_position_json(const ChainPosition& p) {
  json::Writer w;
  w.begin_object();
  w.key("next_sequence_number").integer(p.next_sequence_number);
  w.key("prev_hash").string(hex_of(p.prev_hash));
  w.end_object();
  return w.take();
}

namespace {

// The newest head where it is the engine's; with `leaves`, also where the stored leaves reproduce
// it.
std::expected<std::optional<codec::SignedTreeHead>, AuditError> newest_head(const store::BackendDispatch& backend,
                                                                          const TreeHeadSigner& signer,
                                                                          const std::string& tenant_id, bool leaves) {
  if (tenant_id.empty()) return std::unexpected(a::InvalidArgument{"tenant_id must be non-empty"});
  auto reads = reads_for(backend);
  auto heads = reads->newest_heads(tenant_id, std::numeric_limits<std::int64_t>::max(), 1);
  if (!heads) return std::unexpected(std::move(heads.error()));
  if (heads->empty()) return std::nullopt;
  // A head written behind the engine is never handed out as signed, nor an older one in its
  // place: the store holds a break until it is restored.
  auto judge = HeadJudge::of(*reads, signer);
  if (!judge) return std::unexpected(std::move(judge.error()));
  if (auto fault = judge->fault(heads->front())) {
    auto text = head_fault_text(*reads, *judge, tenant_id, heads->front().tree_size, *fault, {});
    if (!text) return std::unexpected(std::move(text.error()));
    return std::unexpected(a::Merkle{fmt::format("latest_sth: {}", *text)});
  }
  if (leaves) {
    // A genuine head over leaves the store no longer holds is no statement about the log it holds.
    auto unheld = not_reproduced(*reads, *judge, store_owner(backend), tenant_id, heads->front());
    if (!unheld) return std::unexpected(std::move(unheld.error()));
    if (*unheld) return std::unexpected(a::Merkle{fmt::format("latest_sth: {}", **unheld)});
    // Nor is it served beside an entry past it that the engine would refuse to sign over.
    auto past = unproven_past(*reads, store_owner(backend), tenant_id,
                              static_cast<std::int64_t>(heads->front().tree_size));
    if (!past) return std::unexpected(std::move(past.error()));
    if (*past)
      return std::unexpected(a::Merkle{fmt::format(
          "latest_sth: the chain past the tree head of size {} is broken: {}", heads->front().tree_size, **past)});
  }
  // The engine cosigns nothing onto its own heads and admits no cosignature to them, so one found
  // beside a head was written behind it and is no witness's.
  heads->front().witness_signatures.clear();
  return std::move(heads->front());
}

}  // namespace

std::expected<std::optional<codec::SignedTreeHead>, AuditError> current_sth(const store::BackendDispatch& backend,
                                                                          const TreeHeadSigner& signer,
                                                                          const std::string& tenant_id) {
  return newest_head(backend, signer, tenant_id, true);
}

std::expected<std::optional<codec::SignedTreeHead>, AuditError> newest_engine_head(
    const store::BackendDispatch& backend, const TreeHeadSigner& signer, const std::string& tenant_id) {
  return newest_head(backend, signer, tenant_id, false);
}

std::expected<std::optional<std::string>, AuditError> tree_head_refusal(const store::BackendDispatch& backend,
                                                                        const TreeHeadSigner& signer) {
  const std::string& key_id = directory_key_held_to(signer);
  if (key_id.empty()) return std::nullopt;
  auto held = reads_for(backend)->directory_keys(key_id);
  if (!held) return std::unexpected(std::move(held.error()));
  return directory_disagreement(signer, *held);
}

AuditError recorded_as_no_instant(std::int64_t seq, const std::string& tenant, const std::string& text) {
  return a::ChainIntegrity{fmt::format(
      "entry {} of tenant {} is not stored as the engine wrote it (its recorded_at is stored as \"{}\", not as the "
      "engine writes an instant): the stored chain is broken (restore the store from a copy taken before it was "
      "changed)",
      seq, tenant, text)};
}

std::string write_signed_tree_head_json(const codec::SignedTreeHead& h) {
  json::Writer w;
  codec::serialize_signed_tree_head(w, h);
  return w.take();
}

std::expected<AuditFilter, json::DecodeError> decode_audit_filter(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<AuditFilter>(*v, "AuditFilter", FILTER_FIELDS, json::Origin::text);
}

std::expected<AuditCursor, json::DecodeError> decode_audit_cursor(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<AuditCursor>(*v, "AuditCursor", CURSOR_FIELDS, json::Origin::text);
}

std::expected<std::string, AuditError> list_entries(const store::BackendDispatch& backend, const AuditFilter& filter,
                                                    const std::optional<AuditCursor>& cursor, std::int64_t limit) {
  if (filter.tenant_id.empty())
    return std::unexpected(a::InvalidArgument{"tenant_id is required (AV-51 — no cross-tenant reads)"});
  if (limit < 1 || limit > 10000)
    return std::unexpected(a::InvalidArgument{fmt::format("limit must be in [1, 10000], got {}", limit)});
  std::optional<AuditCursor> continuation;
  if (cursor) {
    if (cursor->version != "v1")
      return std::unexpected(
          a::InvalidArgument{fmt::format("AuditCursor version {} unsupported (expected v1)", cursor->version)});
    if (!cursor->last_id.empty()) {
      if (backend.kind == store::BackendKind::postgres) {
        if (auto id = crypto::uuid_parse(cursor->last_id); !id)
          return std::unexpected(a::InvalidArgument{fmt::format("entry_id parse: {}", id.error())});
      }
      continuation = cursor;
    }
  }
  auto rows = reads_for(backend)->list(filter, continuation, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Writer w;
  w.begin_object();
  w.key("items").begin_array();
  for (const auto& e : *rows) codec::write_audit_entry_json(w, e);
  w.end_array();
  if (static_cast<std::int64_t>(rows->size()) == limit) {
    w.key("next_cursor").begin_object();
    w.key("version").string("v1");
    w.key("last_ts").string(codec::timestamp_text(rows->back().recorded_at));
    w.key("last_id").string(rows->back().entry_id);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

namespace {

errors::TransparencyError storage_error(std::string text) { return errors::transparency::Storage{std::move(text)}; }

std::expected<std::vector<Hash32>, TransparencyError> leaf_hashes(const store::BackendDispatch& backend,
                                                                  const std::string& tenant_id) {
  auto hashes = reads_for(backend)->all_leaf_hashes(tenant_id);
  if (!hashes && hashes.error().unreached)
    return std::unexpected(errors::transparency::Unreached{std::move(hashes.error().text)});
  if (!hashes) return std::unexpected(storage_error(std::move(hashes.error().text)));
  return std::move(*hashes);
}

std::expected<std::optional<std::pair<crypto::Bytes, std::string>>, TransparencyError> leaf_at(
    const store::BackendDispatch& backend, const std::string& tenant_id, std::uint64_t index) {
  if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(storage_error("index exceeds i64 range"));
  auto row = reads_for(backend)->leaf_at(tenant_id, static_cast<std::int64_t>(index));
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  return std::move(*row);
}

}  // namespace

std::expected<std::uint64_t, TransparencyError> transparency_tree_size(const store::BackendDispatch& backend,
                                                                      const std::string& tenant_id) {
  auto hashes = leaf_hashes(backend, tenant_id);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  return hashes->size();
}

std::expected<std::optional<AuditLeaf>, TransparencyError> transparency_get(const store::BackendDispatch& backend,
                                                                           const std::string& tenant_id,
                                                                           std::uint64_t index) {
  auto row = leaf_at(backend, tenant_id, index);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto leaf = deserialize_audit_leaf((*row)->second);
  if (!leaf)
    return std::unexpected(storage_error(merkle_store_text(backend.kind == store::BackendKind::postgres,
                                                           "deserialize leaf", leaf.error().to_string())));
  return std::move(*leaf);
}

std::expected<std::optional<Hash32>, TransparencyError> transparency_leaf_hash_at(
    const store::BackendDispatch& backend, const std::string& tenant_id, std::uint64_t index) {
  auto row = leaf_at(backend, tenant_id, index);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  const crypto::Bytes& h = (*row)->first;
  if (h.size() != 32)
    return std::unexpected(storage_error(fmt::format("leaf_hash column expected 32 bytes, got {}", h.size())));
  Hash32 out{};
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

std::expected<Hash32, TransparencyError> transparency_root(const store::BackendDispatch& backend,
                                                           const std::string& tenant_id) {
  auto hashes = leaf_hashes(backend, tenant_id);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  return verify::merkle_tree_hash(*hashes);
}

std::expected<InclusionProof, TransparencyError> transparency_inclusion_proof(
    const store::BackendDispatch& backend, const std::string& tenant_id, std::uint64_t index,
    std::optional<std::uint64_t> tree_size) {
  auto hashes = leaf_hashes(backend, tenant_id);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  if (tree_size && *tree_size < hashes->size()) hashes->resize(*tree_size);
  const std::uint64_t n = hashes->size();
  if (index >= n) return std::unexpected(errors::transparency::IndexOutOfRange{index, n});
  InclusionProof p;
  p.entry_index = index;
  p.leaf_hash = (*hashes)[index];
  if (n >= 2) p.siblings = verify::merkle_inclusion_path(*hashes, index);
  p.root = verify::merkle_tree_hash(*hashes);
  return p;
}

std::expected<codec::ConsistencyProof, TransparencyError> transparency_consistency_proof(
    const store::BackendDispatch& backend, const std::string& tenant_id, std::uint64_t old_size,
    std::uint64_t new_size) {
  auto hashes = leaf_hashes(backend, tenant_id);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  const std::uint64_t n = hashes->size();
  if (old_size < 1 || old_size > new_size || new_size > n)
    return std::unexpected(errors::transparency::ConsistencyRange{old_size, new_size, n});
  codec::ConsistencyProof p{old_size, new_size, {}};
  if (old_size < new_size) {
    const std::span<const Hash32> first(hashes->data(), new_size);
    for (const auto& h : verify::merkle_consistency_path(old_size, first)) p.proof_hashes.push_back(h);
  }
  return p;
}

bool proven(const AuditEntry& e) {
  if (!e.stored_fault.empty()) return false;
  const Hash32 computed = compute_entry_hash(e);
  return std::equal(computed.begin(), computed.end(), e.entry_hash.begin(), e.entry_hash.end()) &&
         verify_audit_entry_signature(e).has_value();
}

std::expected<std::optional<AuditEntry>, AuditError> proven_entry_at(const store::BackendDispatch& backend,
                                                                     const std::string& tenant,
                                                                     std::int64_t sequence_number) {
  auto rows = reads_for(backend)->scan_page(tenant, sequence_number, sequence_number, 1);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty() || !rows->front() || !proven(*rows->front())) return std::nullopt;
  return std::move(*rows->front());
}

std::expected<bool, AuditError> break_still_stands(const store::BackendDispatch& backend, const std::string& tenant,
                                                   std::int64_t sequence, ChainBreak::Reason reason) {
  using R = ChainBreak::Reason;
  if (reason != R::EntryHashMismatch && reason != R::SignatureFailure && reason != R::PrevHashMismatch &&
      reason != R::SequenceGap && reason != R::GenesisPrevHashNotZero)
    return false;
  const std::int64_t from = sequence > 1 ? sequence - 1 : sequence;
  auto rows = reads_for(backend)->scan_page(tenant, from, sequence, sequence - from + 1);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const DecodedEntry* at = nullptr;
  const DecodedEntry* before = nullptr;
  for (const auto& row : *rows) {
    if (!row) return true;  // a row that does not decode stands as broken as it was
    if (row->sequence_number == sequence) at = &row;
    else if (row->sequence_number == sequence - 1) before = &row;
  }
  if (!at) return false;
  switch (reason) {
    case R::EntryHashMismatch:
    case R::SignatureFailure: return !proven(**at);
    case R::PrevHashMismatch: return before && (*at)->prev_hash != (*before)->entry_hash;
    case R::SequenceGap: return sequence > 1 && !before;
    case R::GenesisPrevHashNotZero: return sequence == 1 && (*at)->prev_hash.size() != 32;
    default: return false;
  }
}

std::expected<std::optional<AuditEntry>, AuditError> newest_grant_entry(const store::BackendDispatch& backend,
                                                                        const TreeHeadSigner& signer,
                                                                        const std::string& tenant,
                                                                        const std::string& grantee_key,
                                                                        const std::string& granter_key,
                                                                        std::string_view purpose,
                                                                        const std::string& scope,
                                                                        std::int64_t from_sequence) {
  auto reads = reads_for(backend);
  // What is signed under the engine's own key id is its own key's, never its directory row's.
  std::string actor;
  if (!signer.classical_key().empty() && !signer.key_id().empty() && granter_key == signer.key_id()) {
    actor = crypto::base64_encode(signer.classical_key());
  } else {
    auto granter = reads->directory_keys(granter_key);
    if (!granter) return std::unexpected(std::move(granter.error()));
    if (!*granter || !row_stands_behind_itself(granter_key, **granter)) return std::nullopt;
    actor = (*granter)->ed25519;
  }
  for (std::int64_t below = std::numeric_limits<std::int64_t>::max();;) {
    auto page = reads->grant_entries(tenant, actor, grantee_key, purpose, scope, from_sequence, below, WALK_PAGE_ROWS);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& e : *page) {
      // A newer entry of this grant that does not prove (a revocation given another's signature or
      // a byte of another payload) would leave an older one answering in its place.
      if (!proven(e)) {
        keep_broken(store_owner(backend), tenant, e.sequence_number);
        return std::unexpected(a::ChainIntegrity{fmt::format(
            "entry {} of tenant {}, a trust grant entry of {} {} in scope {}, {}: the stored chain is broken "
            "(restore the store from a copy taken before it was changed)",
            e.sequence_number, tenant, grantee_key, purpose, scope,
            e.stored_fault.empty() ? "does not hash to its entry_hash or its signature does not verify"
                                   : fmt::format("is not stored as the engine wrote it ({})", e.stored_fault))});
      }
      if (e.actor_id != actor || e.subject_kind != "trust_grant") continue;
      auto payload = federation::decode<federation::TrustGrantPayload>(e.payload, json::Origin::tree);
      if (payload && payload->grantee_key == grantee_key && codec::token(payload->purpose) == purpose &&
          payload->scope == scope)
        return std::move(e);
    }
    if (static_cast<std::int64_t>(page->size()) < WALK_PAGE_ROWS) return std::nullopt;
    below = page->back().sequence_number;
  }
}

std::expected<std::string, ReadText> audit_chain_proof(const store::BackendDispatch& backend,
                                                       const TreeHeadSigner& signer, const std::string& trace_id) {
  auto reads = reads_for(backend);
  // Sequence numbers are each tenant's own and any tenant may name any trace, so no order among
  // tenants says whose chain is the trace's lineage: one tenant's, or a refusal naming them.
  auto found = reads->locate(trace_id, LINEAGE_TENANTS_NAMED + 1);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->size() > 1) {
    std::string names;
    for (std::int64_t i = 0; i < std::ssize(*found) && i < LINEAGE_TENANTS_NAMED; ++i)
      names += fmt::format("{}{}", i == 0 ? "" : ", ", quoted((*found)[static_cast<size_t>(i)].first));
    if (std::ssize(*found) > LINEAGE_TENANTS_NAMED) names += " and others";
    return std::unexpected(ReadText{fmt::format("trace {} is named by audit entries of more than one tenant: {}",
                                                quoted(trace_id), names)});
  }
  const std::optional<std::pair<std::string, std::int64_t>> lineage =
      found->empty() ? std::nullopt : std::optional(std::move(found->front()));
  json::Writer w;
  w.begin_object();
  w.key("trace_id").string(trace_id);
  w.key("entries").begin_array();
  std::optional<std::string> head_text;
  if (lineage) {
    auto rows = reads->walk(lineage->first, lineage->second);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& r : *rows) {
      w.begin_object();
      w.key("sequence_number").integer(r.sequence_number);
      w.key("tenant_id").string(r.tenant_id);
      w.key("action_type").string(r.action_type);
      w.key("timestamp").string(codec::timestamp_text(r.timestamp));
      w.key("row_hash").string(crypto::hex_encode(r.row_hash));
      if (r.sequence_number != 1) w.key("prev_hash").string(crypto::hex_encode(r.prev_hash));
      w.end_object();
    }
    // A head that cannot be read only leaves the proof without it; one the store was not reached
    // for is no answer at all.
    auto head = current_sth(backend, signer, lineage->first);
    if (!head && is_unreached(head.error())) return std::unexpected(ReadText{head.error().message(), true});
    if (head && *head) head_text = write_signed_tree_head_json(**head);
  }
  w.end_array();
  if (head_text) w.key("head_signature").string(*head_text);
  w.end_object();
  return w.take();
}

}  // namespace rodad::audit
