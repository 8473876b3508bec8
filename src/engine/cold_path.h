// The cold path: after a write has committed, a row the engine scrubbed itself and that arrived
// with its Ed25519 half alone is completed in the background with the engine's ML-DSA-65 half,
// so the writer never waits for the slow signature. It serves key, attestation and revocation
// rows alike and runs the PQC sweep's per-row step, so a row is checked, co-signed and attached
// the same way on both roads.
//
// No job is made for a row that brought an ML-DSA-65 half of its own (that half verifies under the
// row's signer and must stay), nor for a row another key scrubbed. At most
// MAX_COLD_PATH_JOBS jobs of the process are queued or running at once; a write that finds them
// all taken leaves its row pending for the sweep rather than queue one more task. A job reports
// failure only through a warning log event.
//
// Thread-safety: any thread, without the Python interpreter lock. A job holds its own references
// to the directory and the signer; the bound is one process-wide semaphore.
#pragma once

#include <atomic>

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/cell.h"
#include "engine/pqc_sweep.h"
#include "federation/directory/directory.h"

namespace rodad::engine {

inline constexpr std::ptrdiff_t MAX_COLD_PATH_JOBS = 8;

struct ColdPathPqcJob {
  PendingTable table;
  federation::HybridPendingRow row;
  std::shared_ptr<federation::FederationDirectory> store;
  CompletionIdentity me;
  // The engine's closed flag: a job whose store a close let go under it fails quietly.
  std::shared_ptr<std::atomic<bool>> closed = {};
};

// The job for a row about to be written; none when the engine has no ML-DSA-65 signer, the row
// carries its own ML-DSA-65 half, or its scrub key is not the engine's own.
std::optional<ColdPathPqcJob> cold_path_job(const Handle& h, PendingTable table, federation::HybridPendingRow row,
                                            bool arrived_with_pqc_half);

// Starts the job on the runtime's blocking pool when a slot is free; never waits.
void start_cold_path(const Handle& h, ColdPathPqcJob job);

// The job's work, run on the calling thread: one attempt, failures logged.
void cold_path_pqc_sign(const ColdPathPqcJob& job);

}  // namespace rodad::engine
