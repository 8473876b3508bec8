// Completion of hybrid-pending federation rows with the engine's ML-DSA-65 half: the sweep over
// the key, attestation and revocation tables (on demand, and once in the background at start-up
// on PostgreSQL), and the per-row step that the key publication's cold path shares with it.
//
// The engine co-signs only what it made: a row is completed only when its scrub signer is the
// engine's own key, its Ed25519 half verifies under that key, and it is not a local-tier row.
// The sweep lists only rows scrubbed by the engine's key that are not local-tier, so pending rows
// of others, however many, never take its batch; a listed row that still cannot be completed is
// left as it is. On a key row of another
// key that the engine scrubbed, only the scrub signature's ML-DSA-65 half is added; the row's own
// ML-DSA-65 key field describes its subject and is not overwritten.
//
// The ML-DSA-65 half signs the bytes the row's Ed25519 half signs (the RFC 8785 form of the
// envelope, in every table) followed by the decoded Ed25519 signature, so the halves cannot be
// mixed between rows.
//
// Thread-safety: the functions use only what they are given (shared directory and signers, which
// guard themselves); any thread, without the Python interpreter lock. Attaching writes only where
// a row is still pending, so concurrent sweeps and cold paths complete each row once.
#pragma once

#include <functional>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/cell.h"
#include "engine/local_signer.h"
#include "federation/directory/directory.h"

namespace rodad::engine {

struct PqcTableCounts {
  std::int64_t scanned = 0;
  std::int64_t signed_rows = 0;
  std::int64_t failed = 0;
};

struct PqcSweepReport {
  PqcTableCounts keys;
  PqcTableCounts attestations;
  PqcTableCounts revocations;

  PqcTableCounts totals() const;
};

// Who completes rows: the engine's federation key id and Ed25519 key, and its ML-DSA-65 signer.
struct CompletionIdentity {
  std::shared_ptr<const LocalSigner> local;
  std::string key_id;
  crypto::Bytes ed25519_public;
};

// None without an ML-DSA-65 signer, or when the engine's signer has no federation key id (it is
// not a 32-byte Ed25519 key); the reason is logged.
std::optional<CompletionIdentity> completion_identity(const std::shared_ptr<keyring::HardwareSigner>& signer,
                                                      const std::shared_ptr<const LocalSigner>& local);

enum class PendingTable : std::uint8_t { keys, attestations, revocations };

// The engine's ML-DSA-65 half of a row its own key scrubbed, and the ML-DSA-65 public key that
// verifies it; refused (with why) when the row's Ed25519 half does not verify under the engine's key.
struct PqcHalf {
  std::string signature_b64;
  std::string public_key_b64;
};
std::expected<PqcHalf, std::string> cosign(const CompletionIdentity& me, const federation::HybridPendingRow& row);

enum class RowOutcome : std::uint8_t { completed, not_ours, sign_failed, attach_failed, completed_elsewhere };
struct RowCompletion {
  RowOutcome outcome;
  std::string error;  // for the two failures, and the conflict of a row completed elsewhere
};

// One pending row: checked, co-signed and attached, or left as it is.
RowCompletion complete_pending_row(federation::FederationDirectory& dir, const CompletionIdentity& me,
                                   PendingTable table, const federation::HybridPendingRow& row);

// One pass over the three tables, at most `batch_size` of the rows it may complete from each,
// oldest first. Never fails: a
// failed listing empties its own table's counts, a failed row is logged and counted. Once
// `stopped` answers true (the engine closed, its store let go under the pass) the pass ends
// quietly: what fails then is the close, not the row.
PqcSweepReport pqc_sweep_once(federation::FederationDirectory& dir, const CompletionIdentity& me,
                              std::int64_t batch_size, const std::function<bool()>& stopped = {});

// The start-up sweep: on PostgreSQL with an ML-DSA-65 signer, one pass of 1000 rows per table in
// the background; the constructor neither waits for it nor keeps it.
void spawn_startup_pqc_sweep(const Handle& h);

}  // namespace rodad::engine
