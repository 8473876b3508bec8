#include "federation/streams/operations.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "codec/id_bound.h"
#include "codec/writers.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/key_standing.h"
#include "records/signature_json.h"
#include "records/tree_head_json.h"
#include "verify/hybrid.h"

namespace rodad::streams {

namespace be = errors::blob;

namespace {

std::string hex(const Hash32& h) { return crypto::hex_encode(h); }

// The producer's key while it is in force, or the reason it cannot verify anything; or the
// store's failure to look it up, which says nothing of the signer (the statement may be sent again).
struct Standing {
  std::optional<codec::KeyRecord> record;
  std::string refusal;
  std::optional<be::Backend> failed;
};

Standing signer_standing(federation::FederationDirectory& dir, std::string_view key_id) {
  auto standing = federation::admission::key_standing(dir, key_id, time::now());
  if (!standing) {
    if (const auto* store = standing.error().get_if<errors::federation::Backend>())
      return {std::nullopt, {}, be::Backend{fmt::format("signer key lookup: {}", store->detail)}};
    return {std::nullopt, errors::HybridVerifyError(errors::verify_hybrid::Crypto{
                              fmt::format("federation directory lookup: {}", standing.error().message())})
                              .message(),
            std::nullopt};
  }
  if (!standing->record)
    return {std::nullopt, errors::HybridVerifyError(errors::verify_hybrid::Crypto{"verify_unknown_key"}).message(),
            std::nullopt};
  if (standing->refusal) return {std::nullopt, standing->refusal->reason(), std::nullopt};
  return {std::move(standing->record), {}, std::nullopt};
}

// Strict hybrid verification with the registered keys only; a ClassicalOnly signature carries no
// ML-DSA-65 half and so never passes.
std::expected<void, std::string> verify_signature(const codec::KeyRecord& key, crypto::ByteView signed_bytes,
                                                  const codec::HybridSignature& sig) {
  const std::string ed = crypto::base64_encode(sig.classical.signature);
  std::optional<std::string> ml;
  if (sig.mode != codec::SigningMode::ClassicalOnly) ml = crypto::base64_encode(sig.pqc.signature);
  std::optional<std::string_view> pqc_key;
  if (key.pubkey_ml_dsa_65_base64) pqc_key = *key.pubkey_ml_dsa_65_base64;
  auto ok = verify::verify_hybrid_encoded(signed_bytes, ed, ml ? std::optional<std::string_view>(*ml) : std::nullopt,
                                          key.pubkey_ed25519_base64, pqc_key, verify::StrictPolicy{}, std::nullopt);
  if (!ok) return std::unexpected(ok.error().message());
  return {};
}

// The most cosignatures a head keeps: a witness without a registered key costs nothing to name,
// so without a bound a relay could grow a head, and every later put and read of it, without end.
// A copy may carry more; what it adds is trimmed to the bound.
constexpr std::size_t kMaxWitnesses = 32;
// The bytes of a stored witness list read first: more than the bound's worth of the cosignatures
// the engine writes.
constexpr std::int64_t kWitnessBytesFirst = 1024 * 1024;

// A cosignature is a claim about another key than the producer's: where its witness has a key in
// force it counts only if it verifies over the head; where the witness has no registered key it
// cannot be checked and is kept as sent, but it never takes the place of one that verifies. A key
// that is registered but out of force verifies nothing. The producer is no witness of its own
// head, under whatever id its key, either half of it, or its signature comes.
class WitnessJudge {
 public:
  // The head's producer, whose own signatures count as no cosignature.
  struct Producer {
    std::string_view key_id;
    const codec::KeyRecord& record;
  };

  WitnessJudge(federation::FederationDirectory& dir, const codec::SignedTreeHead& head,
               std::optional<Producer> producer = std::nullopt)
      : dir_(dir),
        signed_bytes_(verify::sth_signing_bytes(head.log_id, head.tree_size, head.root_hash, head.timestamp)),
        tree_size_(head.tree_size),
        root_(head.root_hash),
        producer_(producer) {}

  // `forged`: the witness's key is in force and the cosignature does not verify under it;
  // `nobody`: its id is one no key can hold (a NUL, or beyond the id bound), so no witness signed it;
  // `witness`, which only `merge` tells apart: it verifies under a key in the witness role.
  enum class Verdict { witness, verifies, unverifiable, out_of_force, forged, nobody, producers };

  // Whether a cosignature so judged stands on a head: one that verifies under a key in force, or
  // one whose witness has no registered key and so cannot be checked.
  static bool stands(Verdict v) { return v == Verdict::witness || v == Verdict::verifies || v == Verdict::unverifiable; }

  BlobResult<Verdict> judge(const codec::WitnessSignature& w) {
    // Looked at before any lookup: a store could not even be asked for such an id alike on both
    // back-ends, and a relay's one bad cosignature must not cost the producer its head. No key
    // holds an empty id either.
    if (w.witness_id.empty() || w.witness_id.find('\0') != std::string::npos ||
        codec::id_length_refusal("witness_id", w.witness_id))
      return Verdict::nobody;
    // No signature covers the kind a cosignature names or its consistency proof: a relay may have
    // written either, so only the engine's own suite and a proof that holds are kept.
    if (w.signature.crypto_kind != codec::NUV1 || !proof_holds(w.consistency_proof)) return Verdict::nobody;
    if (producer_ && w.witness_id == producer_->key_id) return Verdict::producers;
    auto key = key_of(w.witness_id);
    if (!key) return std::unexpected(std::move(key.error()));
    const federation::admission::KeyStandingAt& standing = **key;
    if (!standing.record) {
      if (producer_ && verify_signature(producer_->record, signed_bytes_, w.signature)) return Verdict::producers;
      // A signer is known by its key, not by the id a relay names: a cosignature carrying a key
      // that is out of force is that key's, under whatever id no row holds.
      auto out = federation::admission::public_key_out_of_force(
          dir_, crypto::base64_encode(w.signature.classical.public_key), time::now());
      if (!out)
        return std::unexpected(be::Backend{fmt::format("stream-sth witness key lookup: {}", out.error().message())});
      if (*out) return Verdict::out_of_force;
      return Verdict::unverifiable;
    }
    if (standing.refusal) return Verdict::out_of_force;
    if (!verify_signature(*standing.record, signed_bytes_, w.signature)) return Verdict::forged;
    if (producer_ && shares_a_half(*standing.record, producer_->record)) return Verdict::producers;
    return Verdict::verifies;
  }

  // The list a head keeps: of `stored`, what still stands; then of `incoming`, a cosignature of each
  // witness the list does not hold yet, where it verifies or its witness has no key. One per
  // witness and at most kMaxWitnesses, chosen so that what anyone can add gives way first: keys in
  // the witness role (which only the accord's roster confers), then other keys that verify, then
  // unverifiable ones, each in the order they came; the kept ones stay in that order.
  BlobResult<std::vector<codec::WitnessSignature>> merge(const std::vector<codec::WitnessSignature>& stored,
                                                         const std::vector<codec::WitnessSignature>& incoming) {
    std::vector<std::pair<const codec::WitnessSignature*, Verdict>> kept;
    std::set<std::string, std::less<>> held;
    // A list stored before the bound held is read only up to it, so no put costs more than the bound.
    const auto stored_end = stored.begin() + static_cast<std::ptrdiff_t>(std::min(stored.size(), kMaxWitnesses));
    const auto consider = [&](const codec::WitnessSignature& w) -> BlobResult<void> {
      if (held.contains(w.witness_id)) return {};
      auto verdict = judge(w);
      if (!verdict) return std::unexpected(std::move(verdict.error()));
      if (*verdict == Verdict::verifies) {
        auto role = witness_role(w.witness_id);
        if (!role) return std::unexpected(std::move(role.error()));
        if (*role) verdict = Verdict::witness;
      }
      if (!stands(*verdict)) return {};
      held.insert(w.witness_id);
      kept.emplace_back(&w, *verdict);
      return {};
    };
    for (auto it = stored.begin(); it != stored_end; ++it)
      if (auto ok = consider(*it); !ok) return std::unexpected(std::move(ok.error()));
    for (const auto& w : incoming)
      if (auto ok = consider(w); !ok) return std::unexpected(std::move(ok.error()));
    auto distinct = one_per_signer(std::move(kept));
    if (!distinct) return std::unexpected(std::move(distinct.error()));
    kept = std::move(*distinct);
    std::vector<bool> chosen(kept.size(), false);
    std::size_t room = kMaxWitnesses;
    for (const Verdict rank : {Verdict::witness, Verdict::verifies, Verdict::unverifiable})
      for (std::size_t i = 0; i < kept.size() && room > 0; ++i)
        if (kept[i].second == rank) {
          chosen[i] = true;
          --room;
        }
    std::vector<codec::WitnessSignature> out;
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (chosen[i]) out.push_back(*kept[i].first);
    return out;
  }

  // Whether a cosignature that verifies (judged already) is its witness's seat in the role.
  BlobResult<bool> seated(const codec::WitnessSignature& w) { return witness_role(w.witness_id); }

  using Judged = std::vector<std::pair<const codec::WitnessSignature*, Verdict>>;

  // One cosignature per signing key, whatever ids a relay names it under: the ids of rows holding
  // one witness's Ed25519 key (the key a signer is known by; a row pairing it with another ML-DSA-65
  // key verifies the witness's own classical signature) are one witness, and so is an unregistered
  // id carrying a signature, bytes for bytes, that verified under such a row.
  // Of one witness's copies the one kept holds the place of the first and is the best: a seat in
  // the witness role, then a verified one, then one under the row its holder signed, then the
  // first to come. A seated witness is never crowded out by ids filed for its own key.
  BlobResult<Judged> one_per_signer(Judged judged) {
    const auto verified = [](Verdict v) { return v == Verdict::witness || v == Verdict::verifies; };
    const auto signature_mark = [](const codec::WitnessSignature& w) {
      return "s:" + crypto::base64_encode(w.signature.classical.signature);
    };
    std::set<std::string, std::less<>> verified_signatures;
    for (const auto& [w, verdict] : judged)
      if (verified(verdict)) verified_signatures.insert(signature_mark(*w));
    Judged out;
    std::vector<std::pair<int, int>> ranks;
    std::map<std::string, std::size_t, std::less<>> slot_of;
    for (const auto& [w, verdict] : judged) {
      if (!verified(verdict)) {
        // It names no key that verifies it: only a signature that verified elsewhere is known.
        if (!verified_signatures.contains(signature_mark(*w))) {
          out.emplace_back(w, verdict);
          ranks.emplace_back(static_cast<int>(verdict), 1);
        }
        continue;
      }
      const codec::KeyRecord& key = *keys_.at(w->witness_id).record;
      std::vector<std::string> marks{signature_mark(*w)};
      if (auto raw = crypto::base64_decode(key.pubkey_ed25519_base64); raw && !raw->empty())
        marks.push_back("e:" + crypto::base64_encode(*raw));
      auto signer = federation::admission::registration_signer(dir_, key);
      if (!signer)
        return std::unexpected(be::Backend{fmt::format("stream-sth witness key lookup: {}", signer.error().message())});
      const std::pair<int, int> rank{static_cast<int>(verdict),
                                     *signer == federation::admission::RegistrationSigner::holder ? 0 : 1};
      std::optional<std::size_t> slot;
      for (const auto& m : marks)
        if (auto it = slot_of.find(m); it != slot_of.end()) slot = it->second;
      if (!slot) {
        slot = out.size();
        out.emplace_back(w, verdict);
        ranks.push_back(rank);
      } else if (rank < ranks[*slot]) {
        out[*slot] = {w, verdict};
        ranks[*slot] = rank;
      }
      for (auto& m : marks) slot_of.emplace(std::move(m), *slot);
    }
    return out;
  }

 private:
  BlobResult<const federation::admission::KeyStandingAt*> key_of(const std::string& witness_id) {
    if (auto it = keys_.find(witness_id); it != keys_.end()) return &it->second;
    auto standing = federation::admission::key_standing(dir_, witness_id, time::now());
    if (!standing)
      return std::unexpected(
          be::Backend{fmt::format("stream-sth witness key lookup: {}", standing.error().message())});
    return &keys_.emplace(witness_id, std::move(*standing)).first->second;
  }

  // Whether the witness's registered key (looked up by `judge`) holds the witness role, asked once
  // per witness id.
  BlobResult<bool> witness_role(const std::string& witness_id) {
    if (auto it = roles_.find(witness_id); it != roles_.end()) return it->second;
    auto holds = federation::admission::holds_role(dir_, *keys_.at(witness_id).record, "witness");
    if (!holds)
      return std::unexpected(be::Backend{fmt::format("stream-sth witness role lookup: {}", holds.error().message())});
    return roles_.emplace(witness_id, *holds).first->second;
  }

  // A key is its holder's by either half: a row pairing the producer's ML-DSA-65 key with a fresh
  // Ed25519 key signs with the producer's own key, so its cosignature is the producer's again.
  static bool shares_a_half(const codec::KeyRecord& a, const codec::KeyRecord& b) {
    const auto same = [](std::string_view x, std::string_view y) {
      auto dx = crypto::base64_decode(x);
      auto dy = crypto::base64_decode(y);
      return dx && dy && !dx->empty() && *dx == *dy;
    };
    if (same(a.pubkey_ed25519_base64, b.pubkey_ed25519_base64)) return true;
    return a.pubkey_ml_dsa_65_base64 && b.pubkey_ml_dsa_65_base64 &&
           same(*a.pubkey_ml_dsa_65_base64, *b.pubkey_ml_dsa_65_base64);
  }

  // A cosignature's proof that the head extends the tree its witness saw before: a prior size not
  // above the head's, a path no longer than the tree is deep, and the path leading from the prior
  // root to the head's. A prior size of 0 or of the head's own size proves nothing and needs an
  // empty path (and, for the head's size, its root).
  bool proof_holds(const codec::WitnessConsistencyProof& p) const {
    if (p.prior_tree_size > tree_size_) return false;
    if (p.consistency_path.size() > static_cast<std::size_t>(std::bit_width(tree_size_)) + 1) return false;
    if (p.prior_tree_size == 0) return p.consistency_path.empty();
    if (p.prior_tree_size == tree_size_) return p.consistency_path.empty() && p.prior_root_hash == root_;
    return verify::verify_consistency(p.prior_tree_size, tree_size_, p.consistency_path, p.prior_root_hash, root_);
  }

  federation::FederationDirectory& dir_;
  std::vector<std::uint8_t> signed_bytes_;
  std::uint64_t tree_size_ = 0;
  codec::Hash32 root_{};
  std::optional<Producer> producer_;
  std::map<std::string, federation::admission::KeyStandingAt, std::less<>> keys_;
  std::map<std::string, bool, std::less<>> roles_;
};

BlobResult<std::int64_t> fits_i64(std::uint64_t v, std::string_view what, blobs::Dialect d) {
  if (v > blobs::I64_MAX)
    return std::unexpected(be::InvalidArgument{fmt::format("{} exceeds i64 — {}", what,
                                                           d == blobs::Dialect::postgres ? "BIGINT" : "INTEGER")});
  return static_cast<std::int64_t>(v);
}

// The most heads a read or a receipt judges by their producers' standing. Anyone with a registered
// key may file heads over a stream's chunks and then put that key out of force: a read that passed
// over all of them would cost what strangers file. Past the bound the read finds none, as it would
// find a stranger's head in force filed in the producer's place.
constexpr std::int64_t kMaxHeadsJudged = 32;

// A stored head speaks for its producer only while the producer's key is in force, judged when the
// head is read or a receipt leans on it, as at its admission: a head stored before its producer's
// revocation was filed stands for nothing once it is. Each producer key id is asked once.
class ProducerStanding {
 public:
  explicit ProducerStanding(federation::FederationDirectory& dir) : dir_(dir), now_(time::now()) {}

  // The first head whose producer is in force, and that `accept(head, producer's key)` takes, of
  // those `heads(limit)` reads in order, at most kMaxHeadsJudged; none when none is. The first head
  // alone is read unless it is passed over, so a stream whose latest head stands costs one row.
  template <class Heads, class Accept>
  BlobResult<std::optional<HeadSigner>> first_in_force(Heads heads, Accept accept) {
    for (const std::int64_t limit : {std::int64_t{1}, kMaxHeadsJudged}) {
      auto read = heads(limit);
      if (!read) return std::unexpected(std::move(read.error()));
      for (auto& head : *read) {
        auto known = known_.find(head.producer_key_id);
        if (known == known_.end()) {
          auto standing = federation::admission::key_standing(dir_, head.producer_key_id, now_);
          if (!standing)
            return std::unexpected(
                be::Backend{fmt::format("stream-sth producer key lookup: {}", standing.error().message())});
          std::optional<codec::KeyRecord> in_force;
          if (standing->in_force()) in_force = std::move(standing->record);
          known = known_.emplace(head.producer_key_id, std::move(in_force)).first;
        }
        if (!known->second) continue;
        BlobResult<bool> taken = accept(head, *known->second);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken) return std::optional<HeadSigner>(std::move(head));
      }
      if (static_cast<std::int64_t>(read->size()) < limit) break;
    }
    return std::optional<HeadSigner>();
  }

  template <class Heads>
  BlobResult<std::optional<HeadSigner>> first_in_force(Heads heads) {
    return first_in_force(heads, [](const HeadSigner&, const codec::KeyRecord&) -> BlobResult<bool> { return true; });
  }

 private:
  federation::FederationDirectory& dir_;
  codec::Instant now_;
  std::map<std::string, std::optional<codec::KeyRecord>, std::less<>> known_;
};

// Tries to add again when another copy changed the stored list in between.
constexpr int kWitnessAttempts = 4;

// A later copy of a stored head may bring cosignatures that verify: they join the stored ones, and
// those stored that no longer stand leave. Only a copy of the same signed head (same time) adds to
// it, as a cosignature covers the head's signed bytes.
BlobResult<void> add_witnesses(StreamStore& store, WitnessJudge& judge, const HeadRow& row,
                               const std::vector<codec::WitnessSignature>& incoming) {
  for (int attempt = 0; attempt < kWitnessAttempts; ++attempt) {
    auto stored = store.head_witnesses(row.stream_id, row.tree_size, row.producer_key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored || (*stored)->signed_at != row.signed_at) return {};
    auto list = records::witness_signatures_from_json((*stored)->witness_json);
    if (!list) return std::unexpected(be::Backend{"stream-sth witness sigs deserialize: " + list.error().to_string()});
    auto merged = judge.merge(*list, incoming);
    if (!merged) return std::unexpected(std::move(merged.error()));
    if (*merged == *list) return {};
    auto replaced = store.replace_head_witnesses(row.stream_id, row.tree_size, row.producer_key,
                                                 (*stored)->witness_json, records::witness_signatures_to_json(*merged));
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    if (*replaced) return {};
  }
  return std::unexpected(be::Backend{"put_stream_sth witnesses update: the stored head kept changing"});
}

}  // namespace

BlobResult<std::optional<std::string>> stream_inclusion_proof(StreamStore& store, std::string_view stream_id,
                                                              std::uint64_t leaf_index, std::uint64_t tree_size) {
  const auto answerable = [&](std::uint64_t leaves) { return leaves >= tree_size && leaf_index < tree_size; };
  const auto compute = [&](const verify::MerkleNodeRead& read) {
    return StreamInclusionProof{leaf_index, read(0, leaf_index),
                                verify::merkle_inclusion_path_from_nodes(read, leaf_index, tree_size),
                                verify::subtree_hash_from_nodes(read, 0, tree_size)};
  };
  auto tree = stream_tree_nodes(store, stream_id, [&](std::uint64_t leaves) {
    return answerable(leaves) ? NodeReads::plan(compute) : std::vector<NodeKey>{};
  });
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!answerable(tree->leaves)) return std::optional<std::string>();
  auto proof = NodeReads::run(tree->nodes, stream_id, compute);
  if (!proof) return std::unexpected(std::move(proof.error()));
  return std::optional<std::string>(inclusion_proof_to_json(*proof));
}

BlobResult<std::optional<std::string>> stream_consistency_proof(StreamStore& store, std::string_view stream_id,
                                                                std::uint64_t from_size, std::uint64_t to_size) {
  const auto compute = [&](const verify::MerkleNodeRead& read) {
    return verify::merkle_consistency_path_from_nodes(read, from_size, to_size);
  };
  const bool ranged = from_size >= 1 && from_size <= to_size;
  auto tree = stream_tree_nodes(store, stream_id, [&](std::uint64_t leaves) {
    return ranged && leaves >= to_size && from_size < to_size ? NodeReads::plan(compute) : std::vector<NodeKey>{};
  });
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (tree->leaves < to_size) return std::optional<std::string>();
  if (!ranged)
    return std::unexpected(be::Backend{fmt::format(
        "stream consistency_proof: invalid consistency-proof range: from={} to={} (tree_size={})", from_size, to_size,
        to_size)});
  codec::ConsistencyProof proof{from_size, to_size, {}};
  if (from_size < to_size) {
    auto hashes = NodeReads::run(tree->nodes, stream_id, compute);
    if (!hashes) return std::unexpected(std::move(hashes.error()));
    proof.proof_hashes.assign(hashes->begin(), hashes->end());
  }
  return std::optional<std::string>(codec::consistency_proof_to_json(proof));
}

BlobResult<void> put_stream_sth(StreamStore& store, federation::FederationDirectory& dir,
                                const codec::SignedTreeHead& head, std::string_view producer_key_id) {
  auto stream_id = stream_id_of_log(head.log_id);
  if (!stream_id) return std::unexpected(std::move(stream_id.error()));
  // Looked up before any store work holds the connection or a pooled client; judged after the
  // root check, which comes first.
  const Standing standing = signer_standing(dir, producer_key_id);

  const std::uint64_t size = head.tree_size;
  const auto compute = [&](const verify::MerkleNodeRead& read) { return verify::subtree_hash_from_nodes(read, 0, size); };
  auto tree = stream_tree_nodes(store, *stream_id, [&](std::uint64_t leaves) {
    return leaves >= size ? NodeReads::plan(compute) : std::vector<NodeKey>{};
  });
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (tree->leaves < size)
    return std::unexpected(be::InvalidArgument{fmt::format(
        "put_stream_sth: STH claims tree_size {} but persist holds only {} chunks for the stream", size, tree->leaves)});
  auto root = NodeReads::run(tree->nodes, *stream_id, compute);
  if (!root) return std::unexpected(std::move(root.error()));
  if (*root != head.root_hash)
    return std::unexpected(be::InvalidArgument{fmt::format(
        "put_stream_sth: root mismatch — STH claims {} but persist's {} chunks reproduce {} (anti-equivocation gate)",
        hex(head.root_hash), size, hex(*root))});

  const auto refuse_signature = [&](std::string_view reason) {
    return std::unexpected(be::InvalidArgument{fmt::format(
        "put_stream_sth: producer signature verification failed for key_id={}: {}", producer_key_id, reason)});
  };
  if (standing.failed) return std::unexpected(*standing.failed);
  if (!standing.record) return refuse_signature(standing.refusal);
  const auto signed_bytes = verify::sth_signing_bytes(head.log_id, head.tree_size, head.root_hash, head.timestamp);
  if (auto ok = verify_signature(*standing.record, signed_bytes, head.signature); !ok) return refuse_signature(ok.error());

  auto tree_size = fits_i64(size, "put_stream_sth: tree_size", store.dialect());
  if (!tree_size)
    return std::unexpected(be::InvalidArgument{
        fmt::format("put_stream_sth: tree_size exceeds i64 — federation_stream_sth.tree_size is {}",
                    store.dialect() == blobs::Dialect::postgres ? "BIGINT" : "INTEGER")});
  WitnessJudge judge(dir, head, WitnessJudge::Producer{producer_key_id, *standing.record});
  auto witnesses = judge.merge({}, head.witness_signatures);
  if (!witnesses) return std::unexpected(std::move(witnesses.error()));
  HeadRow row{*stream_id,
              *tree_size,
              head.root_hash,
              head.timestamp,
              std::string(producer_key_id),
              standing.record->pubkey_ed25519_base64,
              records::hybrid_signature_to_json(head.signature),
              records::witness_signatures_to_json(*witnesses)};
  auto written = store.insert_head(row);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written == HeadWrite::other_root)
    return std::unexpected(be::InvalidArgument{fmt::format(
        "put_stream_sth: equivocation — an STH at stream={} tree_size={} already exists with a different root",
        *stream_id, size)});
  if (*written == HeadWrite::same_root) return add_witnesses(store, judge, row, head.witness_signatures);
  return {};
}

BlobResult<std::optional<std::string>> latest_stream_sth(StreamStore& store, federation::FederationDirectory& dir,
                                                         std::string_view stream_id) {
  ProducerStanding producers(dir);
  std::optional<codec::SignedTreeHead> head;
  std::vector<codec::WitnessSignature> witnesses;
  // A head is served only as its producer signed it: one whose stored fields its producer's
  // signature does not cover was rewritten in the store, and speaks for nobody; an older head the
  // producer did sign is the newest the engine can stand behind.
  const auto signed_by_producer = [&](const HeadSigner& signer, const codec::KeyRecord& producer) -> BlobResult<bool> {
    // The list is taken from the store a part at a time, each twice the last, until the part holds
    // the bound's worth of cosignatures or the column's end: what lies past them is never read.
    std::int64_t bytes = kWitnessBytesFirst;
    auto row = store.head_of(stream_id, signer, kMaxWitnesses, bytes);
    while (row && *row && (*row)->witness_cut && !records::witness_list_cut((*row)->witness_json, kMaxWitnesses)) {
      bytes = bytes > std::numeric_limits<std::int64_t>::max() / 2 ? std::numeric_limits<std::int64_t>::max()
                                                                   : bytes * 2;
      row = store.head_of(stream_id, signer, kMaxWitnesses, bytes);
    }
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    const HeadColumns& c = **row;
    if (c.tree_size < 0) return std::unexpected(be::Backend{"latest_stream_sth: negative tree_size"});
    auto root = hash_from_column(c.root);
    if (!root) return std::unexpected(std::move(root.error()));
    auto signature = records::hybrid_signature_from_json(c.signature_blob);
    if (!signature)
      return std::unexpected(be::Backend{"stream-sth signature deserialize: " + signature.error().to_string()});
    // The engine keeps at most kMaxWitnesses cosignatures on a head; a longer stored list was
    // written beside it, and is read only up to the bound, so no read costs more than a put.
    auto listed = records::witness_signatures_from_json(c.witness_json, kMaxWitnesses);
    if (!listed)
      return std::unexpected(be::Backend{"stream-sth witness sigs deserialize: " + listed.error().to_string()});
    codec::SignedTreeHead read{"stream:" + std::string(stream_id), static_cast<std::uint64_t>(c.tree_size), *root,
                               c.signed_at, std::move(*signature), {}};
    const auto signed_bytes = verify::sth_signing_bytes(read.log_id, read.tree_size, read.root_hash, read.timestamp);
    if (!verify_signature(producer, signed_bytes, read.signature)) return false;
    head = std::move(read);
    witnesses = std::move(*listed);
    return true;
  };
  auto chosen = producers.first_in_force(
      [&](std::int64_t limit) { return store.heads_newest_first(stream_id, limit); }, signed_by_producer);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen || !head) return std::optional<std::string>();
  // Each cosignature is judged by its witness's standing now: one kept while its witness had no
  // key is shown only while no key of that witness in force contradicts it (one registered since
  // may unmask it without another copy coming), and a witness out of force since, revoked or
  // expired, cosigns nothing.
  WitnessJudge judge(dir, *head);
  WitnessJudge::Judged shown;
  for (const auto& w : witnesses) {
    auto verdict = judge.judge(w);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (*verdict == WitnessJudge::Verdict::verifies) {
      auto seated = judge.seated(w);
      if (!seated) return std::unexpected(std::move(seated.error()));
      if (*seated) verdict = WitnessJudge::Verdict::witness;
    }
    if (WitnessJudge::stands(*verdict)) shown.emplace_back(&w, *verdict);
  }
  // A list stored before one key counted once shows each witness once all the same.
  auto distinct = judge.one_per_signer(std::move(shown));
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  for (const auto& [w, verdict] : *distinct) head->witness_signatures.push_back(*w);
  json::Writer w;
  codec::serialize_signed_tree_head(w, *head);
  return std::optional<std::string>(w.take());
}

BlobResult<void> put_delivery_receipt(StreamStore& store, federation::FederationDirectory& dir,
                                      const DeliveryReceipt& receipt) {
  const auto refuse_signature = [&](std::string_view reason) {
    return std::unexpected(be::InvalidArgument{fmt::format(
        "put_delivery_receipt: subscriber signature verification failed for key_id={}: {}", receipt.subscriber_key_id,
        reason)});
  };
  // A receipt speaks for its subscriber only while the subscriber's key is in force, as a head
  // speaks for its producer: an expired or revoked key acknowledges nothing.
  const Standing standing = signer_standing(dir, receipt.subscriber_key_id);
  if (standing.failed) return std::unexpected(*standing.failed);
  if (!standing.record) return refuse_signature(standing.refusal);
  if (auto ok = verify_signature(*standing.record, receipt_signing_bytes(receipt), receipt.signature); !ok)
    return refuse_signature(ok.error());
  if (receipt.k > blobs::I64_MAX)
    return std::unexpected(be::InvalidArgument{
        fmt::format("put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k is {}",
                    store.dialect() == blobs::Dialect::postgres ? "BIGINT" : "INTEGER")});
  if (receipt.epoch > blobs::I64_MAX)
    return std::unexpected(be::InvalidArgument{"put_delivery_receipt: epoch exceeds i64"});
  const auto unpublished = [&] {
    // Leaf k belongs only to trees of more than k leaves.
    return std::unexpected(be::InvalidArgument{fmt::format(
        "put_delivery_receipt: no published STH for stream={} matches the acknowledged chunk_root at tree_size >= {} "
        "(a subscriber cannot acknowledge an unpublished root)",
        receipt.stream_id, receipt.k + 1)});
  };
  // A root stands published only under a head whose producer is in force now, as the latest head
  // is chosen; the producer's keys are asked before the store's transaction takes the connection.
  ProducerStanding producers(dir);
  auto publisher = producers.first_in_force([&](std::int64_t limit) {
    return store.heads_of_root(receipt.stream_id, receipt.chunk_root, static_cast<std::int64_t>(receipt.k), limit);
  });
  if (!publisher) return std::unexpected(std::move(publisher.error()));
  if (!*publisher) return unpublished();
  ReceiptRow row{receipt.stream_id,
                 receipt.subscriber_key_id,
                 static_cast<std::int64_t>(receipt.epoch),
                 static_cast<std::int64_t>(receipt.k),
                 receipt.chunk_root,
                 records::hybrid_signature_to_json(receipt.signature),
                 time::now(),
                 std::move((*publisher)->producer_key)};
  auto written = store.insert_receipt(row);
  if (!written) return std::unexpected(std::move(written.error()));
  switch (*written) {
    case ReceiptWrite::no_head:
      return unpublished();
    case ReceiptWrite::other_root:
      return std::unexpected(be::InvalidArgument{fmt::format(
          "put_delivery_receipt: subscriber equivocation — a receipt for stream={} subscriber={} k={} already exists "
          "with a different chunk_root",
          receipt.stream_id, receipt.subscriber_key_id, receipt.k)});
    case ReceiptWrite::inserted:
    case ReceiptWrite::same_root:
      break;
  }
  return {};
}

BlobResult<std::string> list_delivery_receipts_for(StreamStore& store, std::string_view stream_id, std::int64_t limit) {
  auto rows = store.list_receipts(stream_id, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<DeliveryReceipt> out;
  out.reserve(rows->size());
  for (ReceiptColumns& r : *rows) {
    auto root = hash_from_column(r.chunk_root);
    if (!root) return std::unexpected(std::move(root.error()));
    auto signature = records::hybrid_signature_from_json(r.signature_blob);
    if (!signature)
      return std::unexpected(be::Backend{"stream-sth signature deserialize: " + signature.error().to_string()});
    if (r.epoch < 0) return std::unexpected(be::Backend{"list_delivery_receipts_for: negative epoch"});
    if (r.k < 0) return std::unexpected(be::Backend{"list_delivery_receipts_for: negative k"});
    out.push_back({std::string(stream_id), std::move(r.subscriber_key_id), static_cast<std::uint64_t>(r.epoch),
                   static_cast<std::uint64_t>(r.k), *root, std::move(*signature)});
  }
  return receipts_to_json(out);
}

BlobResult<std::string> seal_stream(StreamStore& store, std::string_view stream_id) {
  auto address = store.seal(stream_id);
  if (!address) return std::unexpected(std::move(address.error()));
  return hex(*address);
}

}  // namespace rodad::streams
