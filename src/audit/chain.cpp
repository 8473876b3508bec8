// The append and its publication, written once for both back-ends over ChainTx, each head signed over
// the leaves this process has hashed (verified_log.h).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "audit/audit.h"
#include "audit/chain_tx.h"
#include "audit/verified_log.h"
#include "codec/id_bound.h"
#include "codec/timestamp.h"
#include "crypto/encoding.h"
#include "crypto/ed25519.h"
#include "json/json.h"
#include "json/jcs.h"
#include "crypto/hash.h"
#include "errors/lost_commit.h"
#include "crypto/uuid.h"
#include "errors/transparency_error.h"
#include "federation/records/trust_grant_json.h"
#include "logging/log.h"
#include "records/signature_json.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "verify/hybrid_signature.h"
#include "verify/merkle.h"

namespace rodad::audit {
namespace {

namespace a = errors::audit;

// The key id whose directory row an append by `signer` is held to: none without a signer.
const std::string& held_key_of(const TreeHeadSigner& signer) {
  static const std::string none;
  return signer ? directory_key_held_to(signer) : none;
}

std::expected<void, AuditError> run_chain_tx(const store::BackendDispatch& b, const std::string& tenant,
                                              const TreeHeadSigner& signer, const ChainTxBody& body) {
  if (b.kind == store::BackendKind::postgres)
    return pg_chain_tx(*b.postgres, tenant, static_cast<bool>(signer), held_key_of(signer), body);
  return sqlite_chain_tx(*b.sqlite, tenant, body);
}

bool all_zero(const crypto::Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

crypto::Bytes frontier_bytes(const verify::MerkleFrontier& f) {
  crypto::Bytes out;
  for (const auto& h : f.subtrees()) out.insert(out.end(), h.begin(), h.end());
  return out;
}

// What a publication leaves for after the commit: the verified log grown by its leaves, the head it
// signed, and a signing failure that still lets the entry and its leaves commit.
struct Published {
  std::optional<VerifiedLog> log;
  std::optional<codec::SignedTreeHead> head;
  std::optional<AuditError> deferred;
};

// A log that no longer holds what the engine published is refused rather than built on: a head
// signed over it would be a genuine signature over a tree the store does not hold.
AuditError broken_log(std::string what) {
  return a::ChainIntegrity{fmt::format("{}: the stored chain is broken (restore the store from a copy taken before it "
                                       "was changed)",
                                       std::move(what))};
}

// Why `e` is not the chain's entry at its place (its hash its own, its signature its actor's, its
// link the entry before it, whose hash is `prev` where known); none when it is.
std::optional<std::string> unproven(const AuditEntry& e, std::int64_t seq, const std::optional<crypto::Bytes>& prev) {
  if (e.sequence_number != seq) return fmt::format("entry {} is missing", seq);
  if (!e.stored_fault.empty()) return fmt::format("entry {} is not stored as the engine wrote it: {}", seq, e.stored_fault);
  const Hash32 computed = compute_entry_hash(e);
  if (!std::equal(computed.begin(), computed.end(), e.entry_hash.begin(), e.entry_hash.end()))
    return fmt::format("entry {} does not hash to its entry_hash", seq);
  if (auto ok = verify_audit_entry_signature(e); !ok)
    return fmt::format("the signature of entry {} does not verify: {}", seq, ok.error().message());
  if (prev && e.prev_hash != *prev) return fmt::format("entry {} does not link to entry {}", seq, seq - 1);
  return std::nullopt;
}

// Adds the leaves of every entry up to `tail_seq` that has none yet, then the leaf of `fresh`
// (whose hash form the append's checks have already written)
// when given, and signs one tree head over the result. The newest head must be the engine's and
// the log must still give it: a head that does not verify under the engine's keys, a leaf past
// the chain's tail, a head larger than the log, or a log whose leaves do not give the root of the
// head of their size is a break, and nothing is written. The head covers only what the engine
// proved: every entry past the newest head (with a leaf written behind the engine or none) is
// proven, hash, signature and link, and each stored leaf past it must record its entry; one that
// is not is a break too. `held_by_check`: the break the open's self-check found in the chain,
// which refuses the head once those checks have passed.
std::expected<Published, AuditError> publish(ChainTx& tx, const std::shared_ptr<void>& owner,
                                             const std::string& tenant, const TreeHeadSigner& signer,
                                             std::int64_t tail_seq, const AuditEntry* fresh,
                                             const std::string* fresh_form, const AuditError* held_by_check) {
  auto last = tx.last_leaf();
  if (!last) return std::unexpected(std::move(last.error()));
  auto newest = tx.newest_head();
  if (!newest) return std::unexpected(std::move(newest.error()));
  std::int64_t size = *last ? (*last)->leaf_index + 1 : 0;
  const std::int64_t last_event = *last ? (*last)->chain_event_id : 0;
  if (last_event > tail_seq)
    return std::unexpected(broken_log(fmt::format(
        "leaf {} of the Merkle log of tenant {} records entry {}, which the chain (at {}) no longer holds",
        size - 1, tenant, last_event, tail_seq)));
  // The chain numbers its entries from 1 with no gaps and the log gives each one leaf in that
  // order, so the entry of leaf i is at least i + 1: where entries after the last leaf's are to get
  // their leaves, a last leaf below that names an entry some earlier leaf records, or none, and
  // leaves of entries that have them would be written again.
  if (*last && last_event < tail_seq && last_event < size)
    return std::unexpected(broken_log(fmt::format(
        "leaf {} of the Merkle log of tenant {} records entry {}, which cannot follow the {} leaves before it",
        size - 1, tenant, last_event, size - 1)));
  const auto kept = kept_log(owner, tenant);
  // The newest head must be the engine's before anything goes on from it: one this process signed
  // or found its fold to give is, any other is checked under the engine's keys (only a signer that
  // knows none holds no head to them). A signature that cannot be read holds the log (nothing is
  // written) and its failure is the answer.
  if (*newest && signer.knows_keys() &&
      !(kept && kept->head_size == static_cast<std::uint64_t>((*newest)->tree_size) &&
        kept->head_root == (*newest)->root)) {
    auto stored = tx.head_signature(static_cast<std::uint64_t>((*newest)->tree_size));
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::optional<codec::HybridSignature> signature;
    if (*stored)
      if (auto sig = records::hybrid_signature_from_json(**stored)) signature = std::move(*sig);
    const auto bytes = verify::sth_signing_bytes(fmt::format("tenant:{}", tenant),
                                                 static_cast<std::uint64_t>((*newest)->tree_size), (*newest)->root,
                                                 (*newest)->signed_at);
    if (!signature || !signer.made(*signature, bytes)) {
      // A head that verifies under keys other than the engine's was signed by an engine of other
      // keys: this one was started with another keys folder, and the store is whole for the one
      // that signed it, so the remedy is that folder, not a copy of the store.
      bool other_keys = false;
      if (signature && signature->classical.public_key != signer.classical_key()) {
        const auto named = verify::verify_hybrid_signature_record(codec::NUV1, bytes, *signature);
        other_keys = named && *named;
      }
      if (other_keys)
        return std::unexpected(a::ChainIntegrity{fmt::format(
            "the tree head of size {} of tenant {} is signed with Ed25519 key {}, which this engine does not hold "
            "(it holds {}): it was started with keys other than those that signed this store's heads, and signs "
            "nothing over them; open the engine with the keys folder that signed them",
            (*newest)->tree_size, tenant, crypto::base64_encode(signature->classical.public_key),
            crypto::base64_encode(signer.classical_key()))});
      return std::unexpected(broken_log(
          fmt::format("the tree head of size {} of tenant {} does not verify under the engine's keys",
                      (*newest)->tree_size, tenant)));
    }
  }
  const bool held = *newest && signer.knows_keys();
  const auto head_not_given = [&]() -> AuditError {
    return broken_log(fmt::format("the Merkle log of tenant {} does not give the root of its tree head of size {}",
                                  tenant, (*newest)->tree_size));
  };

  // The log is gone on from only as this process holds it: its kept fold grown by the leaves added
  // since, the newest head resumed where that fold held its leaves, or every stored leaf folded
  // again (the first append of a process, or a log that no longer ends as either did). What is read here is committed (this transaction has written no leaf yet), so
  // it is kept whatever the append's answer, once it holds the engine's newest head and its leaves
  // past that head are proven.
  const std::uint64_t at = *newest ? static_cast<std::uint64_t>((*newest)->tree_size) : 0;
  // The engine's head before the newest, read once where a resume or a fold of every leaf holds
  // the newest to it: none where there is none or it does not verify under the engine's keys.
  std::optional<std::optional<HeadBefore>> prior_read;
  const auto prior = [&]() -> std::expected<const std::optional<HeadBefore>*, AuditError> {
    if (!prior_read) {
      auto p = tx.head_before(at);
      if (!p) return std::unexpected(std::move(p.error()));
      if (*p) {
        const NewestHead& h = (*p)->head;
        auto signature = records::hybrid_signature_from_json((*p)->signature);
        if (!signature ||
            !signer.made(*signature, verify::sth_signing_bytes(fmt::format("tenant:{}", tenant),
                                                               static_cast<std::uint64_t>(h.tree_size), h.root,
                                                               h.signed_at)))
          p->reset();
      }
      prior_read = std::move(*p);
    }
    return &*prior_read;
  };
  const Resume resume = [&]() -> std::expected<std::optional<VerifiedLog>, AuditError> {
    if (!held) return std::nullopt;
    std::optional<crypto::Bytes> before;
    if (at > 1) {
      auto f = tx.frontier_before_last(at);
      if (!f) return std::unexpected(std::move(f.error()));
      if (!*f) return std::nullopt;
      before = std::move(*f);
    }
    auto leaf = tx.leaves_from(static_cast<std::int64_t>(at - 1));
    if (!leaf) return std::unexpected(std::move(leaf.error()));
    if (leaf->empty() || leaf->front().leaf_index != static_cast<std::int64_t>(at - 1)) return std::nullopt;
    // The head must extend the engine's head before it by the leaves stored between them: a
    // genuine head of another branch put back with its frontier and last leaf does not.
    std::vector<JunctionLeaf> junction;
    if (at > 1) {
      auto before_it = prior();
      if (!before_it) return std::unexpected(std::move(before_it.error()));
      const std::optional<HeadBefore>& found = **before_it;
      if (!found || !found->frontier) return std::nullopt;
      const auto& p = found->head;
      // The junction starts at the earlier head's own last leaf: it too must record the chain's
      // entry at its place, or the store joins the two heads over an entry they were not signed over.
      std::vector<Hash32> between;
      auto got = tx.leaves_from(p.tree_size - 1);
      if (!got) return std::unexpected(std::move(got.error()));
      if (got->empty() || got->front().leaf_index != p.tree_size - 1) return std::nullopt;
      junction.push_back({got->front().chain_event_id, got->front().leaf_hash});
      for (auto l = got->begin() + 1; l != got->end(); ++l) {
        if (l->leaf_index != p.tree_size + static_cast<std::int64_t>(between.size()) ||
            l->leaf_index >= static_cast<std::int64_t>(at - 1))
          break;
        between.push_back(l->leaf_hash);
        junction.push_back({l->chain_event_id, l->leaf_hash});
      }
      if (!joins(static_cast<std::uint64_t>(p.tree_size), p.root, *found->frontier, between, at, before))
        return std::nullopt;
    }
    // And those leaves with the head's last must record the chain's entries at their places, the
    // first linked to the stored entry before it: a leaf and entry of another branch put back with
    // its heads resume nothing.
    junction.push_back({leaf->front().chain_event_id, leaf->front().leaf_hash});
    auto joined = junction_holds([&](std::int64_t after, std::int64_t upto) { return tx.entries_between(after, upto); },
                                 junction);
    if (!joined) return std::unexpected(std::move(joined.error()));
    if (!*joined) return std::nullopt;
    return resumed_log(at, (*newest)->root, before, leaf->front().leaf_hash);
  };
  // Another head of the size this process holds a head of, with another root, is a fork of the
  // log: whichever of the two the store holds now, nothing goes on from it.
  if (held && kept && kept->head_size == at && kept->head_root != (*newest)->root)
    return std::unexpected(head_not_given());
  // A log cut back below the largest head this process signed is not signed over again: a head
  // of its size, or one past it over leaves that do not give it (those stored since the cut, or
  // appended here), would fork the engine's own log.
  const auto mark = kept_signed(owner, tenant);
  const auto forks = [&](std::uint64_t at_size) {
    return broken_log(fmt::format(
        "the Merkle log of tenant {} was cut back below the tree head of size {} this engine signed, and a head of "
        "size {} over it would fork the engine's own log",
        tenant, mark->size, at_size));
  };
  // A first call folds every leaf: the engine's head before the newest is held to that same fold.
  std::uint64_t before_at = 0;
  if (held && at > 1 && !kept) {
    auto before_it = prior();
    if (!before_it) return std::unexpected(std::move(before_it.error()));
    if (const std::optional<HeadBefore>& found = **before_it)
      before_at = static_cast<std::uint64_t>(found->head.tree_size);
  }
  auto caught = catch_up(kept, size, *last ? std::optional((*last)->leaf_hash) : std::nullopt, at,
                         [&](std::int64_t from, std::int64_t) -> std::expected<std::vector<Hash32>, AuditError> {
                           auto leaves = tx.leaves_from(from);
                           if (!leaves) return std::unexpected(std::move(leaves.error()));
                           std::vector<Hash32> out;
                           out.reserve(leaves->size());
                           for (const auto& l : *leaves) out.push_back(l.leaf_hash);
                           return out;
                         },
                         resume, mark, before_at);
  if (!caught) return std::unexpected(std::move(caught.error()));
  if (caught->end_rewritten) {
    // Heads this process signed or served above the newest one were deleted, and the leaves they
    // covered were rewritten: the newest head left is genuine, the log past it is not.
    if (held && kept->frontier.size() > at && kept->head_size != at)
      return std::unexpected(broken_log(fmt::format(
          "the Merkle log of tenant {} does not give the root of the {} leaves this engine folded", tenant,
          kept->frontier.size())));
    if (held) return std::unexpected(head_not_given());
    return std::unexpected(broken_log(fmt::format(
        "leaf {} of the Merkle log of tenant {} is not the leaf this engine folded there", kept->frontier.size() - 1,
        tenant)));
  }
  if (!caught->whole)
    return std::unexpected(
        broken_log(fmt::format("the leaf indices of the Merkle log of tenant {} are not dense", tenant)));
  if (caught->root_at && *caught->root_at == (*newest)->root) {
    caught->log.head_size = at;
    caught->log.head_root = (*newest)->root;
  } else if (caught->root_at && held) {
    return std::unexpected(head_not_given());
  }
  // Where every leaf was folded afresh, the engine's head before the newest must be the root of its
  // leaves as well: a newest head that does not join it is a branch the store no longer holds.
  if (held && at > 1 && caught->refolded && caught->folded_from == 0) {
    auto before_it = prior();
    if (!before_it) return std::unexpected(std::move(before_it.error()));
    if (const std::optional<HeadBefore>& found = **before_it) {
      std::optional<Hash32> root;
      if (before_at != 0 && before_at == static_cast<std::uint64_t>(found->head.tree_size)) root = caught->root_also;
      if (!root) {
        auto leaves = tx.leaves_from(0);
        if (!leaves) return std::unexpected(std::move(leaves.error()));
        verify::MerkleFrontier f;
        for (const auto& l : *leaves) {
          if (static_cast<std::int64_t>(f.size()) == found->head.tree_size) break;
          f.append(l.leaf_hash);
        }
        root = f.root();
      }
      if (*root != found->head.root)
        return std::unexpected(broken_log(fmt::format(
            "the tree head of size {} of tenant {} does not join the tree head of size {} before it", at, tenant,
            found->head.tree_size)));
    }
  }

  // Every entry past what the newest head and the fold answer for is proven before a leaf or a
  // head covers it: the stored leaves past them must record those entries, in order, and the
  // entries after the last leaf get theirs here.
  const std::int64_t proof_from = static_cast<std::int64_t>(std::max<std::uint64_t>(at, caught->folded_from));
  std::vector<AuditEntry> pending;
  if (proof_from < size || last_event < tail_seq) {
    std::int64_t before_event = 0;
    std::vector<LastLeaf> leaves;
    if (proof_from < size) {
      auto got = tx.leaves_from(proof_from == 0 ? 0 : proof_from - 1);
      if (!got) return std::unexpected(std::move(got.error()));
      leaves = std::move(*got);
      if (proof_from > 0) {
        if (leaves.empty() || leaves.front().leaf_index != proof_from - 1)
          return std::unexpected(
              broken_log(fmt::format("the leaf indices of the Merkle log of tenant {} are not dense", tenant)));
        before_event = leaves.front().chain_event_id;
        leaves.erase(leaves.begin());
      }
    } else {
      before_event = last_event;
    }
    auto run = tx.entries_between(before_event, tail_seq);
    if (!run) return std::unexpected(std::move(run.error()));
    std::optional<crypto::Bytes> prev;
    if (before_event > 0) {
      auto stored = tx.stored_at(before_event);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored)
        return std::unexpected(broken_log(fmt::format(
            "entry {} of tenant {}, which leaf {} records, is missing", before_event, tenant, proof_from - 1)));
      prev = (*stored)->first;
    }
    const auto count = static_cast<size_t>(tail_seq - before_event);
    for (size_t i = 0; i < count; ++i) {
      const std::int64_t seq = before_event + 1 + static_cast<std::int64_t>(i);
      if (i >= run->size())
        return std::unexpected(broken_log(fmt::format("entry {} of tenant {} is missing", seq, tenant)));
      const AuditEntry& e = (*run)[i];
      if (auto why = unproven(e, seq, prev))
        return std::unexpected(broken_log(fmt::format("{} of tenant {} is not proven: {}", 
                                                      i < leaves.size() ? fmt::format("leaf {}", leaves[i].leaf_index)
                                                                        : fmt::format("entry {}", seq),
                                                      tenant, *why)));
      if (i < leaves.size() &&
          (leaves[i].leaf_index != proof_from + static_cast<std::int64_t>(i) || leaves[i].chain_event_id != seq ||
           leaves[i].leaf_hash != leaf_hash_of(canonical_for_hash(e))))
        return std::unexpected(broken_log(fmt::format(
            "leaf {} of the Merkle log of tenant {} does not record entry {}", leaves[i].leaf_index, tenant, seq)));
      prev = e.entry_hash;
    }
    if (leaves.size() > count)
      return std::unexpected(broken_log(fmt::format(
          "leaf {} of the Merkle log of tenant {} records entry {}, which the chain (at {}) no longer holds",
          leaves[count].leaf_index, tenant, leaves[count].chain_event_id, tail_seq)));
    pending.assign(std::make_move_iterator(run->begin() + static_cast<std::ptrdiff_t>(leaves.size())),
                   std::make_move_iterator(run->begin() + static_cast<std::ptrdiff_t>(count)));
  }
  // The held head must be reached by the log the pending entries complete before anything goes on
  // from it.
  {
    verify::MerkleFrontier grown = caught->log.frontier;
    for (const auto& e : pending) {
      grown.append(leaf_hash_of(canonical_for_hash(e)));
      if (held && static_cast<std::int64_t>(grown.size()) == (*newest)->tree_size && grown.root() != (*newest)->root)
        return std::unexpected(head_not_given());
    }
    if (held && (*newest)->tree_size > static_cast<std::int64_t>(grown.size()))
      return std::unexpected(broken_log(fmt::format(
          "the tree head of size {} of tenant {} covers leaves its Merkle log no longer holds (it holds {})",
          (*newest)->tree_size, tenant, grown.size())));
  }
  // A fold over leaves that fork a head this process signed is never kept: a later append going on
  // from it would read no leaf at that size again.
  if (!caught->forks_signed && (!kept || caught->refolded || caught->log.frontier.size() > kept->frontier.size() ||
                                caught->log.head_size != kept->head_size))
    keep_log(owner, tenant, caught->log, caught->refolded);
  std::optional<VerifiedLog> verified;
  if (!caught->forks_signed) verified = std::move(caught->log);
  const size_t total = pending.size() + (fresh ? 1 : 0);
  if (total == 0) return Published{std::move(verified), std::nullopt, std::nullopt};
  // A break the open's self-check found in the chain holds every head over it, whatever the
  // leaves and entries this append reads.
  if (held_by_check) return std::unexpected(*held_by_check);
  if (caught->forks_signed) return std::unexpected(forks(static_cast<std::uint64_t>(size) + total));
  // A log cut back below what this process folded grows again only by the leaves it folded there:
  // a head over others would fork a head it served over them.
  const std::uint64_t kept_end = caught->cut_back ? kept->frontier.size() : 0;
  const auto cut_fork = [&]() -> std::optional<AuditError> {
    const auto as_folded = fold_prefix(*kept, static_cast<std::uint64_t>(size));
    if (as_folded && as_folded->frontier.root() == verified->frontier.root()) return std::nullopt;
    return broken_log(fmt::format(
        "the Merkle log of tenant {} was cut back below the {} leaves this engine folded, and a head of size {} "
        "over other leaves would fork them",
        tenant, kept_end, size));
  };
  verify::MerkleFrontier before_last;
  for (size_t i = 0; i < total; ++i) {
    const bool is_fresh = i == pending.size();
    const AuditEntry& e = is_fresh ? *fresh : pending[i];
    const std::string canonical = is_fresh ? *fresh_form : canonical_for_hash(e);
    const Hash32 h = leaf_hash_of(canonical);
    const std::string serialized = write_audit_leaf_json(AuditLeaf{e, e.sequence_number});
    if (auto ok = tx.insert_leaf(size, e.sequence_number, h, canonical, serialized); !ok)
      return std::unexpected(std::move(ok.error()));
    before_last = verified->frontier;
    fold_leaf(*verified, h);
    ++size;
    if (mark && static_cast<std::uint64_t>(size) == mark->size && i + 1 < total && verified->frontier.root() != mark->root)
      return std::unexpected(forks(static_cast<std::uint64_t>(size + static_cast<std::int64_t>(total - i - 1))));
    if (i + 1 < total && static_cast<std::uint64_t>(size) == kept_end)
      if (auto fork = cut_fork()) return std::unexpected(std::move(*fork));
  }

  const Hash32 root = verified->frontier.root();
  if (mark && static_cast<std::uint64_t>(size) <= mark->size &&
      !(static_cast<std::uint64_t>(size) == mark->size && root == mark->root))
    return std::unexpected(forks(static_cast<std::uint64_t>(size)));
  if (static_cast<std::uint64_t>(size) <= kept_end)
    if (auto fork = cut_fork()) return std::unexpected(std::move(*fork));
  // Cut to the microsecond before signing: both back-ends store no finer, so the stored fields
  // reproduce the signed bytes.
  const Instant ts = codec::truncate_to_micros(time::now());
  const auto bytes = verify::sth_signing_bytes(fmt::format("tenant:{}", tenant), static_cast<std::uint64_t>(size),
                                               root, ts);
  auto sig = signer(bytes);
  // The entry and its leaves still commit: the answer says so.
  if (!sig)
    return Published{std::move(verified), std::nullopt,
                     AuditError(a::Merkle{errors::after_commit_text(
                         "record_entry", fmt::format("sign_hybrid: {}", sig.error()))})};
  if (auto ok = tx.insert_sth(static_cast<std::uint64_t>(size), root, ts, *sig, frontier_bytes(verified->frontier),
                                frontier_bytes(before_last));
      !ok)
    return std::unexpected(std::move(ok.error()));
  verified->head_size = static_cast<std::uint64_t>(size);
  verified->head_root = root;
  codec::SignedTreeHead head;
  head.log_id = fmt::format("tenant:{}", tenant);
  head.tree_size = static_cast<std::uint64_t>(size);
  head.root_hash = root;
  head.timestamp = ts;
  head.signature = std::move(*sig);
  return Published{std::move(verified), std::move(head), std::nullopt};
}

// The checks before any database work; the entry's hash form, which its leaf hashes too.
std::expected<std::string, AuditError> precheck(const AuditEntry& e) {
  if (e.sequence_number < 1) return std::unexpected(a::InvalidArgument{"sequence_number must be >= 1"});
  if (e.tenant_id.empty()) return std::unexpected(a::InvalidArgument{"tenant_id must be non-empty"});
  if (auto refusal = codec::id_length_refusal({{"tenant_id", e.tenant_id},
                                               {"actor_id", e.actor_id},
                                               {"subject_kind", e.subject_kind},
                                               {"subject_id", e.subject_id}}))
    return std::unexpected(a::InvalidArgument{*refusal});
  // The entry carries its hashes in base64 while the chain head gives prev_hash in hex: the
  // refusal says which form is wanted, since 64 hex digits also decode, as base64, to 48 bytes.
  if (e.prev_hash.size() != 32)
    return std::unexpected(a::InvalidArgument{fmt::format(
        "prev_hash must be 32 bytes, got {} (the 32 bytes in standard base64 with padding, 44 characters; "
        "audit_next_chain_position gives prev_hash as 64 hex digits, to be re-encoded)",
        e.prev_hash.size())});
  if (e.entry_hash.size() != 32)
    return std::unexpected(a::InvalidArgument{fmt::format(
        "entry_hash must be 32 bytes, got {} (the SHA-256 in standard base64 with padding, 44 characters)",
        e.entry_hash.size())});
  // Both back-ends keep whole microseconds: a finer time would be stored cut and its hash would
  // never verify again.
  if (codec::truncate_to_micros(e.recorded_at) != e.recorded_at)
    return std::unexpected(a::InvalidArgument{"recorded_at must not carry digits below the microsecond"});
  std::string form = canonical_for_hash(e);
  const Hash32 computed = entry_hash_of_form(form);
  if (!std::equal(computed.begin(), computed.end(), e.entry_hash.begin(), e.entry_hash.end()))
    return std::unexpected(
        a::ChainIntegrity{"entry_hash mismatch: caller-claimed differs from canonical-bytes derivation"});
  if (auto ok = verify_audit_entry_signature(e); !ok) return std::unexpected(std::move(ok.error()));
  // PostgreSQL keeps the id as a UUID and gives it back in this form only; any other would no
  // longer hash the same there, so neither back-end takes one.
  auto id = crypto::uuid_parse(e.entry_id);
  if (!id) return std::unexpected(a::InvalidArgument{fmt::format("entry_id parse: {}", id.error())});
  if (crypto::uuid_to_string(*id) != e.entry_id)
    return std::unexpected(a::InvalidArgument{"entry_id must be a lowercase hyphenated UUID"});
  if (std::find(std::begin(AUDIT_ACTION_TYPES), std::end(AUDIT_ACTION_TYPES), e.action_type) ==
      std::end(AUDIT_ACTION_TYPES))
    return std::unexpected(a::InvalidArgument{fmt::format(
        "action_type \"{}\" is not an audit action (one of: {})", e.action_type, fmt::join(AUDIT_ACTION_TYPES, ", "))});
  return form;
}

// The largest sequence number has no successor: only a rewritten store holds it, so the chain is
// refused as broken rather than numbered past it.
std::optional<AuditError> no_successor(const TailRow& tail, const std::string& tenant) {
  if (tail.sequence_number != std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return a::ChainIntegrity{fmt::format(
      "sequence_number {} of tenant {} has no successor: the stored chain is broken", tail.sequence_number, tenant)};
}

std::expected<void, AuditError> chain_rules(const AuditEntry& e, const std::optional<TailRow>& tail, bool postgres) {
  if (tail) {
    if (auto refusal = no_successor(*tail, e.tenant_id)) return std::unexpected(std::move(*refusal));
    const std::int64_t expected = tail->sequence_number + 1;
    // A position another append already filled is a lost race, not a broken chain: the caller
    // reads the next position again and retries.
    if (e.sequence_number < expected)
      return std::unexpected(a::Conflict{fmt::format(
          "sequence {} of tenant {} is taken (the chain is at {}): read the next chain position and retry",
          e.sequence_number, e.tenant_id, tail->sequence_number)});
    if (e.sequence_number != expected)
      return std::unexpected(
          a::ChainIntegrity{fmt::format("sequence gap: expected {} but got {}", expected, e.sequence_number)});
    if (e.prev_hash != tail->entry_hash)
      return std::unexpected(a::ChainIntegrity{
          fmt::format("prev_hash mismatch at sequence {} for tenant {}", e.sequence_number, e.tenant_id)});
    return {};
  }
  if (e.sequence_number != 1)
    return std::unexpected(a::ChainIntegrity{fmt::format("first entry for tenant {} must have sequence_number=1, got {}",
                                                         e.tenant_id, e.sequence_number)});
  if (!all_zero(e.prev_hash))
    log::info(postgres ? "rodad_ovizara::audit::postgres" : "rodad_ovizara::audit::sqlite",
              "audit chain bridge entry — non-zero prev_hash on sequence_number=1",
              {{"tenant_id", e.tenant_id}, {"prev_hash_hex", crypto::hex_encode(e.prev_hash)}});
  return {};
}

// The projection of a grant entry into `federation_trust_grants`, inside the append's transaction
// so that the entry and its row commit together. Rows name keys by their directory ids: the
// granter is the directory key holding the entry's signing key (`preferred_granter` first); an
// entry signed by a key the directory does not hold is kept in the chain without a row. The
// engine's own key id grants only what the key the engine holds signed, whatever its directory row
// was rewritten to hold.
std::expected<void, AuditError> project_trust_grant(ChainTx& tx, const AuditEntry& e, const TreeHeadSigner& signer,
                                                    const std::string& preferred_granter) {
  if (e.subject_kind != "trust_grant") return {};
  auto payload = federation::decode<federation::TrustGrantPayload>(e.payload, json::Origin::tree);
  if (!payload)
    return std::unexpected(a::TrustGrant{fmt::format("payload deserialize: {}", payload.error().to_string())});
  if (e.actor_id == payload->grantee_key)
    return std::unexpected(a::TrustGrant{"self-grant rejected (granter == grantee)"});
  static const std::string none;
  const bool engine_signed =
      signer.classical_key().empty() || e.actor_id == crypto::base64_encode(signer.classical_key());
  auto granter = tx.key_id_of(e.actor_id, preferred_granter, engine_signed ? none : signer.key_id());
  if (!granter) return std::unexpected(std::move(granter.error()));
  // Filed after the row, which reads every outcome sent before it as its own.
  const auto file = [&](bool projected) {
    return tx.insert_grant_entry(e, payload->grantee_key, codec::token(payload->purpose), payload->scope, projected);
  };
  if (!*granter) {
    if (auto filed = file(false); !filed) return filed;
    log::warn(tx.postgres() ? "rodad_ovizara::audit::postgres" : "rodad_ovizara::audit::sqlite",
              "trust grant entry not projected: its signer is not a registered federation key",
              {{"tenant_id", e.tenant_id}, {"sequence_number", std::to_string(e.sequence_number)},
               {"actor_id", e.actor_id}});
    return {};
  }
  if (**granter == payload->grantee_key)
    return std::unexpected(a::TrustGrant{"self-grant rejected (granter == grantee)"});
  const Instant now = codec::truncate_to_micros(time::now());
  const bool lapsed = payload->expires_at && *payload->expires_at <= now;
  const GrantProjection g{payload->grantee_key, **granter, codec::token(payload->purpose), payload->scope,
                          e.recorded_at, payload->expires_at, e.sequence_number, e.entry_hash, e.tenant_id,
                          lapsed ? std::optional(now) : std::nullopt};
  if (auto done = tx.upsert_trust_grant(g); !done) return std::unexpected(a::TrustGrant{done.error()});
  return file(true);
}

}  // namespace

std::string ml_dsa_key_name(crypto::ByteView key) {
  const auto digest = crypto::sha256(key);
  return fmt::format("ML-DSA-65 key sha256:{}", crypto::hex_encode(crypto::ByteView(digest.data(), 8)));
}

namespace {

std::string ml_dsa_name(const std::string& b64) {
  auto key = crypto::base64_decode(b64);
  if (!key) return fmt::format("ML-DSA-65 key \"{}\" (not base64)", b64.substr(0, 16));
  return ml_dsa_key_name(crypto::ByteView(*key));
}

}  // namespace

bool engine_stands_behind(const TreeHeadSigner& signer, const DirectoryKeys& row) {
  if (signer.classical_key().empty() || row.scrub_key_id != signer.key_id()) return false;
  auto envelope = json::parse(row.envelope);
  if (!envelope) return false;
  auto canonical = json::jcs_canonicalize(*envelope);
  auto signature = crypto::base64_decode(row.scrub_signature);
  if (!canonical || !signature) return false;
  auto ok = crypto::ed25519_verify(signer.classical_key(), crypto::as_bytes(*canonical), *signature);
  return ok && *ok;
}

bool row_stands_behind_itself(const std::string& key_id, const DirectoryKeys& row) {
  if (row.scrub_key_id != key_id) return false;
  auto envelope = json::parse(row.envelope);
  if (!envelope) return false;
  // A signature counts only as the registration of the key id its envelope names.
  const json::Value* named = envelope->find("key_id");
  if (!named || !named->is_string() || named->as_string() != key_id) return false;
  auto canonical = json::jcs_canonicalize(*envelope);
  auto key = crypto::base64_decode(row.ed25519);
  auto signature = crypto::base64_decode(row.scrub_signature);
  if (!canonical || !key || !signature) return false;
  auto ok = crypto::ed25519_verify(*key, crypto::as_bytes(*canonical), *signature);
  return ok && *ok;
}

std::optional<std::string> directory_disagreement(const TreeHeadSigner& signer,
                                                  const std::optional<DirectoryKeys>& held) {
  if (!held || signer.classical_key().empty() || signer.key_id().empty()) return std::nullopt;
  const std::string classical = crypto::base64_encode(signer.classical_key());
  std::optional<std::string> found;
  if (held->ed25519 != classical)
    found = fmt::format("the directory holds Ed25519 key {} for this engine's key id {}; the engine was given {}",
                        held->ed25519, signer.key_id(), classical);
  // A row still waiting for its ML-DSA-65 half names no key that could disagree; an engine holding
  // its Ed25519 key alone is given none to compare, and its heads are held to the row's one by one.
  else if (signer.knows_keys() && held->ml_dsa_65 && *held->ml_dsa_65 != crypto::base64_encode(signer.pqc_key()))
    found = fmt::format("the directory holds {} for this engine's key id {}; the engine was given {}",
                        ml_dsa_name(*held->ml_dsa_65), signer.key_id(), ml_dsa_key_name(signer.pqc_key()));
  // Checked only where the row disagrees, so that an agreeing row costs no signature check.
  if (found && !engine_stands_behind(signer, *held)) return std::nullopt;
  return found;
}

namespace {

// A head is signed only with the keys the directory holds for the engine. The row is read in the
// append's own transaction, so that the check costs no round trip of its own and sees the row as
// it stands when the tail is locked, whoever changed it; it runs before the first write, and a
// refusal rolls back with nothing stored.
std::expected<void, AuditError> held_by_directory(ChainTx& tx, const TreeHeadSigner& signer) {
  const std::string& key_id = held_key_of(signer);
  if (key_id.empty()) return {};
  auto held = tx.directory_keys(key_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto refusal = directory_disagreement(signer, *held))
    return std::unexpected(a::Merkle{fmt::format("sign_hybrid: tree head refused: {}", *refusal)});
  return {};
}

}  // namespace

const std::string& directory_key_held_to(const TreeHeadSigner& signer) {
  static const std::string none;
  return signer.knows_keys() ? signer.key_id() : none;
}

bool TreeHeadSigner::made(const codec::HybridSignature& signature, crypto::ByteView message) const {
  if (classical_key_.empty() || pqc_key_.empty()) return false;
  if (signature.classical.public_key != classical_key_ || signature.pqc.public_key != pqc_key_) return false;
  auto ok = verify::verify_hybrid_signature_record(codec::NUV1, message, signature);
  return ok && *ok;
}

std::string merkle_store_text(bool postgres, std::string_view label, std::string_view text) {
  const errors::TransparencyError e = errors::transparency::Storage{
      fmt::format("{} merkle store {}: {}", postgres ? "pg" : "sqlite", label, text)};
  return e.message();
}

AuditError leaf_store_error(bool postgres, std::string_view label, std::string_view text) {
  return a::Merkle{fmt::format("append: {}", merkle_store_text(postgres, label, text))};
}

std::expected<void, AuditError> record_entry(const store::BackendDispatch& backend, const TreeHeadSigner& signer,
                                             AuditEntry entry, const std::string& preferred_granter,
                                             const Reposition& reposition, codec::SignedTreeHead* signed_head) {
  const bool postgres = backend.kind == store::BackendKind::postgres;
  auto form = precheck(entry);
  if (!form) return std::unexpected(std::move(form.error()));
  const auto owner = store_owner(backend);
  // A break the open's self-check found holds every append of the tenant until a walk of its chain
  // answers whole again (the store restored), walked before the append's transaction takes the
  // store.
  // The append's own checks answer first, as without the hold: the hold refuses only what they
  // would let through.
  // A break this process's walk found, which still stands where it was found, answers without
  // another walk.
  std::optional<AuditError> held_by_check;
  if (const auto found = kept_found_break(owner, entry.tenant_id)) {
    bool stands = false;
    if (found->reason) {
      auto still = break_still_stands(backend, entry.tenant_id, found->sequence, *found->reason);
      if (!still) return std::unexpected(std::move(still.error()));
      stands = *still;
    }
    if (stands) {
      held_by_check = broken_log(fmt::format("the chain of tenant {} is broken at sequence {} ({})", entry.tenant_id,
                                             found->sequence, found->what));
    } else {
      auto walked = verify_chain(backend, signer.keys_only(), entry.tenant_id, 1, std::nullopt);
      if (!walked) return std::unexpected(std::move(walked.error()));
      if (walked->outcome) {
        const ChainBreak& b = *walked->outcome;
        FoundBreak again{b.at_sequence, fmt::format("{}: {}", reason_name(b.reason), b.detail), b.reason};
        held_by_check = broken_log(fmt::format("the chain of tenant {} is broken at sequence {} ({})", entry.tenant_id,
                                               again.sequence, again.what));
        keep_found_break(owner, entry.tenant_id, std::move(again));
      } else {
        keep_found_break(owner, entry.tenant_id, std::nullopt);
      }
    }
  }
  Published published;
  auto done = run_chain_tx(backend, entry.tenant_id, signer, [&](ChainTx& tx) -> std::expected<void, AuditError> {
    auto tail = tx.tail(&entry.entry_id);
    if (!tail) return std::unexpected(std::move(tail.error()));
    if (auto ok = held_by_directory(tx, signer); !ok) return ok;
    // An entry a read of this process found not to prove holds every append until it proves again
    // (the store restored from a copy).
    if (const auto broken = kept_broken(owner, entry.tenant_id)) {
      auto stored = tx.entries_between(*broken - 1, *broken);
      if (!stored) return std::unexpected(std::move(stored.error()));
      // One the chain no longer holds (the store cut back to before it) is not met again.
      if (!stored->empty() && !proven(stored->front()))
        return std::unexpected(broken_log(fmt::format("entry {} of tenant {} is not proven", *broken, entry.tenant_id)));
      keep_broken(owner, entry.tenant_id, std::nullopt);
    }
    // A resend of the stored entry (its first answer was lost with a cut commit) is answered as
    // the first append was; only a different entry at a taken position is a conflict.
    if (*tail && entry.sequence_number <= (*tail)->sequence_number) {
      auto stored = tx.stored_at(entry.sequence_number);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (*stored && (*stored)->first == entry.entry_hash && (*stored)->second == entry.signature) return {};
      // The engine's own entry, whose place another writer took since its position was read,
      // follows the tail read under the lock instead.
      if (reposition && !no_successor(**tail, entry.tenant_id)) {
        if (auto moved = reposition(entry, (*tail)->sequence_number + 1, (*tail)->entry_hash); !moved) return moved;
        auto again = precheck(entry);
        if (!again) return std::unexpected(std::move(again.error()));
        form = std::move(again);
      }
    }
    if (auto ok = chain_rules(entry, *tail, postgres); !ok) return ok;
    // An id names one entry: another entry under a stored entry's id is refused, naming where the
    // stored one is.
    auto holder = tx.entry_holder();
    if (!holder) return std::unexpected(std::move(holder.error()));
    if (*holder)
      return std::unexpected(a::Conflict{fmt::format(
          "entry_id {} is already stored, as sequence {} of tenant {}: an entry is appended once, under an id of "
          "its own",
          entry.entry_id, (*holder)->second, (*holder)->first)});
    if (held_by_check && !signer) return std::unexpected(*held_by_check);
    if (auto ok = tx.insert_entry(entry); !ok) return ok;
    if (signer) {
      auto p = publish(tx, owner, entry.tenant_id, signer, *tail ? (*tail)->sequence_number : 0, &entry,
                       &*form, held_by_check ? &*held_by_check : nullptr);
      if (!p) return std::unexpected(std::move(p.error()));
      published = std::move(*p);
    }
    if (auto ok = project_trust_grant(tx, entry, signer, preferred_granter); !ok) return ok;
    return tx.commit();
  });
  if (!done) return done;
  if (published.head) keep_signed(owner, entry.tenant_id, {published.head->tree_size, published.head->root_hash});
  if (published.log) keep_log(owner, entry.tenant_id, std::move(*published.log), false);
  if (published.deferred) return std::unexpected(std::move(*published.deferred));
  if (signed_head && published.head) *signed_head = std::move(*published.head);
  return {};
}

}  // namespace rodad::audit
