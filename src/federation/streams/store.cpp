/*
 * Picks the database back-end for stream storage and answers requests for Merkle tree nodes from a
 * per-stream cache. A request first tries a read transaction, which gives up with an empty
 * optional if the cache is behind. Only then does a write transaction run the catch-up and the
 * same plan, so both paths share one node reader. Failures travel back as unexpected values
 * through each layer.
 */
#include "federation/streams/store.h"

#include <algorithm>

#include <fmt/format.h>

#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::streams {

namespace be = errors::blob;

std::unique_ptr<StreamStore> stream_store(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_stream_store(*backend.postgres);
  return sqlite_stream_store(*backend.sqlite);
}

BlobResult<CacheState> cache_state_of(std::int64_t leaves, std::optional<std::int64_t> last_seq, crypto::Bytes frontier,
                                      bool stale) {
  // Must come before the cast below: -1 would turn into 2^64 - 1 leaves.
  if (leaves < 0) return std::unexpected(be::Backend{"stream merkle state: negative leaf_count"});
  return CacheState{true, static_cast<std::uint64_t>(leaves), last_seq, std::move(frontier), stale};
}

BlobResult<SealChunk> seal_chunk_of(const crypto::Bytes& sha, std::int64_t size) {
  // The copy below takes its length from the source alone, so the size has to be settled first.
  if (sha.size() != 32)
    return std::unexpected(be::Backend{fmt::format("seal_stream: chunk_sha is {} bytes, expected 32", sha.size())});
  SealChunk c;
  std::copy(sha.begin(), sha.end(), c.sha.begin());
  c.size = size;
  return c;
}

namespace {

// Rows of nodes written per statement while catching up.
constexpr std::size_t kNodeBatch = 4096;

// Appends the leaves of the chunks the cache has not read, from scratch when the chunk index
// changed below what it read (or its stored frontier does not fit its leaf count).
BlobResult<CacheState> catch_up(CacheTx& tx) {
  auto state = tx.state();
  if (!state) return std::unexpected(std::move(state.error()));
  const bool existed = state->exists;
  bool rebuilt = false;
  std::optional<verify::MerkleFrontier> frontier;
  // An empty frontier after this line, whether from a stale mark or from bytes that don't fit,
  // selects the rebuild.
  if (!state->stale) frontier = frontier_from_bytes(state->leaves, state->frontier);
  if (!frontier) {
    rebuilt = true;
    if (auto dropped = tx.drop_nodes(); !dropped) return std::unexpected(std::move(dropped.error()));
    *state = CacheState{true, 0, std::nullopt, {}, false};
    frontier = verify::MerkleFrontier{};
  }
  // After a reset last_seq is empty, so this returns the whole index; otherwise just the chunks
  // past the cached position.
  auto chunks = tx.chunks_after(state->last_seq);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  std::vector<StoredNode> batch;
  for (const IndexedChunk& c : *chunks) {
    auto sha = hash_from_column(c.sha);
    if (!sha) return std::unexpected(std::move(sha.error()));
    const auto closed = frontier->append_closing(chunk_leaf_hash(*sha));
    // Level i holds nodes spanning 2^i leaves, and the one just completed is the last there. If
    // the append brings the size to 4 and closes three hashes, their keys are {0, 3}, {1, 1} and
    // {2, 0}.
    for (unsigned i = 0; i < closed.size(); ++i) batch.push_back({{i, (frontier->size() >> i) - 1}, closed[i]});
    if (batch.size() >= kNodeBatch) {
      if (auto put = tx.put_nodes(batch); !put) return std::unexpected(std::move(put.error()));
      batch.clear();
    }
  }
  if (!batch.empty())
    if (auto put = tx.put_nodes(batch); !put) return std::unexpected(std::move(put.error()));
  // A rebuild that finds no chunks still has to store its state, or the stale mark would send the
  // next read here again.
  if (!chunks->empty() || !existed || rebuilt) {
    if (!chunks->empty()) state->last_seq = chunks->back().seq;
    state->leaves = frontier->size();
    state->frontier = frontier_to_bytes(*frontier);
    state->stale = false;
    if (auto put = tx.put_state(*state); !put) return std::unexpected(std::move(put.error()));
  }
  return *state;
}

BlobResult<TreeNodes> read_planned(CacheTx& tx, std::uint64_t leaves, const NodePlan& plan) {
  TreeNodes out{leaves, {}};
  const auto keys = plan(leaves);
  if (keys.empty()) return out;
  auto nodes = tx.nodes(keys);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  out.nodes = std::move(*nodes);
  return out;
}

}  // namespace

BlobResult<TreeNodes> stream_tree_nodes(StreamStore& store, std::string_view stream_id, const NodePlan& plan) {
  auto current = store.read_tx(stream_id, [&](CacheTx& tx) -> BlobResult<std::optional<TreeNodes>> {
    auto state = tx.state();
    if (!state) return std::unexpected(std::move(state.error()));
    if (state->stale) return std::optional<TreeNodes>();
    // Without a cached state any chunk counts as newer, hence the empty position.
    auto newer = tx.has_chunk_after(state->exists ? state->last_seq : std::nullopt);
    if (!newer) return std::unexpected(std::move(newer.error()));
    if (*newer) return std::optional<TreeNodes>();
    // A stream without chunks and without a cache: nothing to read, nothing to write.
    auto nodes = read_planned(tx, state->exists ? state->leaves : 0, plan);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    return std::optional<TreeNodes>(std::move(*nodes));
  });
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) return std::move(**current);
  // The read snapshot has ended, so the state is read afresh here. If another caller caught up
  // meanwhile, no chunks remain and just the plan is run.
  return store.write_tx(stream_id, [&](CacheTx& tx) -> BlobResult<TreeNodes> {
    auto state = catch_up(tx);
    if (!state) return std::unexpected(std::move(state.error()));
    return read_planned(tx, state->leaves, plan);
  });
}

}  // namespace rodad::streams
