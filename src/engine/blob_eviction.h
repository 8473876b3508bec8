// Giving blobs up: the signed retraction of this engine's holder claims, actor eviction, the
// eviction sweep under the storage budget and its background loop, and serving held blobs to
// peers under disk pressure.
//
// One key id names this engine as a holder everywhere (`own_holder_key_id`): the claims the sweep
// retracts, the key id its retractions are filed under and the holder that opens the serving gate.
// Its claims there are told by the key the engine signs with (`own_holder`), never by whichever row
// holds that key id: a stranger can register the deployment signer's alias.
// Eviction never removes stream content (chunks of a stream, chunk-DAG manifests and the chunks
// they list): a sealed stream must stay readable at its address.
//
// Thread-safety: any thread, without the Python interpreter lock. `cell_view` holds
// ENGINE_SINGLETON only while it copies the cell's references out; nothing else takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/cell.h"
#include "federation/blobs/store.h"

namespace rodad::engine {

using blobs::BlobResult;

// The local identity's derived federation key id when the engine has one (the only identity that
// signs retractions), else the deployment signer's derived id, else its key alias.
std::string own_holder_key_id(const Handle& h);
// That key id with the Ed25519 key the engine signs its claims and withdrawals with, none where it
// has no Ed25519 identity (the deployment signer alone, whose alias any key can register): the
// holder reads tell the engine's withdrawals by that key, beside its ML-DSA-65 key once its row
// holds it. Reads the engine's row.
blobs::OwnHolder own_holder(const Handle& h);

// Stores a federation-tier "withdraws" of `claim`, signed with both halves of the local identity
// and asserted at `now`.
BlobResult<void> emit_holds_bytes_withdraws(const Handle& h, const codec::Attestation& claim, codec::Instant now);

struct EvictActorReport {
  std::uint64_t blobs_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
};
std::string evict_actor_report_json(const EvictActorReport& report);
// Retracts every federation-tier claim of the actor and deletes each blob they name that no other
// holder (the engine's own claim or another key's) still claims, stream content aside. A key id whose
// row holds its key on another key's word alone acts for the claims filed under it that its key
// signed, where no other row holding the key is one its holder stands behind; where one is, it is no
// actor: nothing is retracted or deleted, the report is all zeros and the log says why. A retraction
// that fails is counted and the eviction goes on; one whose commit went unanswered (it may be
// stored) makes the answer that lost commit's once every claim was acted on.
BlobResult<EvictActorReport> evict_actor(const Handle& h, std::string_view attesting_key_id, codec::Instant now);

struct EvictionSweepReport {
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t rows_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
};
// One pass: brings the stored bytes back under budget × utilization when they exceed it. A
// retraction's failure is counted as evict_actor's is, and its lost commit answered alike.
BlobResult<EvictionSweepReport> eviction_sweep_pass(const Handle& h, const services::ReplicationConfig& config);

// What the engine-wide methods read from the published cell: a handle on it, its replication
// settings and the latest disk-pressure snapshot (the open one without a monitor).
struct CellView {
  Handle handle;
  std::shared_ptr<const services::ReplicationConfig> config;
  services::DiskPressureSnapshot pressure;
};
// None when no engine is published.
std::optional<CellView> cell_view();

// The background loop: a pass one interval after the start and one interval after each pass ends,
// until its stop notification fires. None for an unbounded budget.
std::optional<services::BackgroundTask> spawn_eviction_sweeper(const EngineCell& cell,
                                                               std::shared_ptr<const services::ReplicationConfig> config);

// The body of a held blob for a peer; under "stop" or worse only blobs this engine holds itself.
BlobResult<std::string> serve_blob_to_peer(const Handle& h, const blobs::Hash32& address,
                                           const services::DiskPressureSnapshot& pressure);

}  // namespace rodad::engine
