/*
 * Finds rows signed with the engine's Ed25519 key that still lack their ML-DSA-65 half, co-signs
 * them and writes the half back. Control runs from pqc_sweep_once through sweep_table, which lists
 * a batch, to complete_pending_row, which checks ownership, calls cosign and hands the result to
 * attach. A CompletionIdentity carries the key id, the Ed25519 public key and the signer along
 * that path. Failures come back as values and end up as log lines and counts, so one bad row does
 * not end a pass. The start-up sweep takes the same path on the runtime's blocking pool.
 */
#include "engine/pqc_sweep.h"

#include "common/process.h"

#include <fmt/format.h>

#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "engine/signing.h"
#include "json/jcs.h"
#include "logging/log.h"

namespace rodad::engine {
namespace {

namespace fe = errors::federation;
using federation::FederationDirectory;
using federation::HybridPendingRow;

constexpr std::string_view kTarget = "rodad_ovizara::ffi::pqc_sweep";
// A limit per table, so the start-up pass handles at most 3000 rows over the three. The spawn log
// line spells the number out as text, so both change together.
constexpr std::int64_t kStartupBatch = 1000;

struct TablePass {
  PendingTable table;
  std::string_view id_field;
  std::string_view list_failed;
  std::string_view attach_failed;
};

// pqc_sweep_once pairs these entries with the report's counts by index, so the order must stay
// keys, attestations, revocations in both places.
constexpr TablePass kPasses[] = {
    {PendingTable::keys, "key_id", "sweep_keys: list_hybrid_pending_keys failed",
     "sweep: attach_key_pqc_signature failed"},
    {PendingTable::attestations, "attestation_id", "sweep_attestations: list failed",
     "sweep: attach_attestation_pqc_signature failed"},
    {PendingTable::revocations, "revocation_id", "sweep_revocations: list failed",
     "sweep: attach_revocation_pqc_signature failed"},
};

// The bytes the row's Ed25519 half signs: the RFC 8785 form of its envelope, in every table.
std::expected<std::string, std::string> signed_bytes(const json::Value& envelope) {
  auto jcs = json::jcs_canonicalize(envelope);
  if (!jcs) return std::unexpected(fmt::format("canonicalize: {}", jcs.error().to_string()));
  return std::move(*jcs);
}

}  // namespace

std::expected<PqcHalf, std::string> cosign(const CompletionIdentity& me, const HybridPendingRow& row) {
  auto canonical = signed_bytes(row.envelope);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto classical = crypto::base64_decode(row.scrub_signature_classical);
  if (!classical) return std::unexpected(fmt::format("classical_sig base64 decode: {}", classical.error().to_string()));
  // The ML-DSA-65 half vouches for the Ed25519 half it binds: never put it on one that does not hold.
  auto verified = crypto::ed25519_verify(me.ed25519_public, crypto::as_bytes(*canonical), *classical);
  // An error here means the check could not be carried out; a false result below means it ran and
  // the signature did not match. Both refuse the row before anything is signed.
  if (!verified) return std::unexpected(fmt::format("classical_sig: {}", verified.error().to_string()));
  if (!*verified) return std::unexpected(fmt::format("classical_sig does not verify under {}", me.key_id));
  // The decoded signature bytes are appended, not their base64 text: a 300-byte canonical envelope
  // and a 64-byte Ed25519 signature give a 364-byte message. A verifier has to join the same two
  // parts in the same order.
  crypto::Bytes message(canonical->begin(), canonical->end());
  message.insert(message.end(), classical->begin(), classical->end());
  auto signature = pqc_sign_local(*me.local, message);
  if (!signature) return std::unexpected(fmt::format("sign: {}", signature.error().message()));
  auto public_key = pqc_public_key_b64(*me.local);
  if (!public_key) return std::unexpected(fmt::format("public_key: {}", public_key.error().message()));
  // The outer result reports a failed read, the inner optional a missing ML-DSA-65 signer; both
  // are tested before the double dereference below.
  if (!*public_key) return std::unexpected(std::string("public_key: no ML-DSA-65 signer"));
  return PqcHalf{crypto::base64_encode(*signature), std::move(**public_key)};
}

namespace {

// A key row whose id is the engine's own key id also gets the ML-DSA-65 public key, since the row
// describes that very key; other rows get the signature alone.
federation::FedResult<void> attach(FederationDirectory& dir, const CompletionIdentity& me, PendingTable table,
                                   const HybridPendingRow& row, const PqcHalf& half) {
  switch (table) {
    case PendingTable::keys:
      if (row.id == me.key_id)
        return dir.attach_key_pqc_signature(row.id, half.public_key_b64, half.signature_b64, half.public_key_b64);
      return dir.attach_key_scrub_pqc_signature(row.id, half.signature_b64);
    case PendingTable::attestations: return dir.attach_attestation_pqc_signature(row.id, half.signature_b64);
    case PendingTable::revocations: return dir.attach_revocation_pqc_signature(row.id, half.signature_b64);
  }
  return std::unexpected(fe::Backend{"unknown table"});
}

// Only the rows the engine may complete are listed: pending rows of other keys, however many,
// never fill the batch ahead of the engine's own.
federation::FedResult<std::vector<HybridPendingRow>> list_pending(FederationDirectory& dir, const CompletionIdentity& me,
                                                                  PendingTable table, std::int64_t limit) {
  switch (table) {
    case PendingTable::keys: return dir.list_hybrid_pending_keys(limit, me.key_id);
    case PendingTable::attestations: return dir.list_hybrid_pending_attestations(limit, me.key_id);
    case PendingTable::revocations: return dir.list_hybrid_pending_revocations(limit, me.key_id);
  }
  return std::unexpected(fe::Backend{"unknown table"});
}

// Rows that are not ours or were completed elsewhere count as scanned only: five listed rows with
// three completed, one conflict and one signing failure give scanned 5, signed_rows 3, failed 1.
PqcTableCounts sweep_table(FederationDirectory& dir, const CompletionIdentity& me, const TablePass& pass,
                           std::int64_t batch_size, const std::function<bool()>& stopped) {
  PqcTableCounts counts;
  const auto closed = [&] { return stopped && stopped(); };
  if (closed()) return counts;
  auto rows = list_pending(dir, me, pass.table, batch_size);
  if (!rows) {
    // After a close, a failed listing is put down to the close, so no warning is logged.
    if (closed()) return counts;
    log::warn(kTarget, pass.list_failed, {{"message", pass.list_failed}, {"error", rows.error().message()}});
    return counts;
  }
  counts.scanned = static_cast<std::int64_t>(rows->size());
  for (const auto& row : *rows) {
    if (closed()) break;
    auto done = complete_pending_row(dir, me, pass.table, row);
    // Only an attach failure is excused by a close, because cosign does not touch the directory; a
    // signing failure is still counted and logged.
    if (done.outcome == RowOutcome::attach_failed && closed()) break;
    switch (done.outcome) {
      case RowOutcome::completed: ++counts.signed_rows; break;
      case RowOutcome::not_ours:
        log::event(log::Level::debug, kTarget, "sweep: row not scrubbed by this engine; left pending",
                   {{pass.id_field, row.id}, {"scrub_key_id", row.scrub_key_id}});
        break;
      case RowOutcome::completed_elsewhere:
        log::event(log::Level::debug, kTarget, "sweep: row hybrid-completed by another worker",
                   {{"message", "sweep: row hybrid-completed by another worker"}, {pass.id_field, row.id}});
        break;
      case RowOutcome::sign_failed:
        ++counts.failed;
        log::warn(kTarget, "sweep: cold_path_pqc_sign failed",
                  {{"message", "sweep: cold_path_pqc_sign failed"}, {pass.id_field, row.id}, {"error", done.error}});
        break;
      case RowOutcome::attach_failed:
        ++counts.failed;
        log::warn(kTarget, pass.attach_failed,
                  {{"message", pass.attach_failed}, {pass.id_field, row.id}, {"error", done.error}});
        break;
    }
  }
  return counts;
}

}  // namespace

PqcTableCounts PqcSweepReport::totals() const {
  return {keys.scanned + attestations.scanned + revocations.scanned,
          keys.signed_rows + attestations.signed_rows + revocations.signed_rows,
          keys.failed + attestations.failed + revocations.failed};
}

std::optional<CompletionIdentity> completion_identity(const std::shared_ptr<keyring::HardwareSigner>& signer,
                                                      const std::shared_ptr<const LocalSigner>& local) {
  // `local` is tested before its pqc_signer is read, and a missing signer returns without a log
  // line.
  if (!local || !local->pqc_signer || !signer) return std::nullopt;
  auto key_id = local_derived_key_id(*signer);
  if (!key_id) {
    log::warn(kTarget, "PQC completion: the engine's signer has no federation key id; no row is completed",
              {{"error", key_id.error().message()}});
    return std::nullopt;
  }
  auto public_key = signer->public_key();
  if (!public_key) return std::nullopt;  // read just now by the derivation
  return CompletionIdentity{local, std::move(*key_id), std::move(*public_key)};
}

RowCompletion complete_pending_row(FederationDirectory& dir, const CompletionIdentity& me, PendingTable table,
                                   const HybridPendingRow& row) {
  // The sweep's listing already filters by key, but this function can also be given rows that no
  // listing chose. The empty-id test keeps an identity without a key id from matching a row whose
  // scrub_key_id is empty too.
  if (me.key_id.empty() || row.scrub_key_id != me.key_id || row.tier == "local") return {RowOutcome::not_ours, {}};
  auto half = cosign(me, row);
  if (!half) return {RowOutcome::sign_failed, std::move(half.error())};
  auto attached = attach(dir, me, table, row, *half);
  if (attached) return {RowOutcome::completed, {}};
  // A conflict is kept apart from the failures, so that sweep_table logs it at debug level and
  // leaves the failed count alone.
  if (attached.error().get_if<fe::Conflict>()) return {RowOutcome::completed_elsewhere, attached.error().message()};
  return {RowOutcome::attach_failed, attached.error().message()};
}

PqcSweepReport pqc_sweep_once(FederationDirectory& dir, const CompletionIdentity& me, std::int64_t batch_size,
                              const std::function<bool()>& stopped) {
  PqcSweepReport report;
  PqcTableCounts* counts[] = {&report.keys, &report.attestations, &report.revocations};
  // The tables run one after another, and a failed listing leaves only its own counts at zero.
  // Once `stopped` answers true, the tables still to come return before listing.
  for (size_t i = 0; i < std::size(kPasses); ++i) *counts[i] = sweep_table(dir, me, kPasses[i], batch_size, stopped);
  return report;
}

void spawn_startup_pqc_sweep(const Handle& h) {
  if (h.backend.kind != store::BackendKind::postgres) return;
  auto me = completion_identity(h.signer, h.local_signer);
  if (!me) return;
  // The task holds the directory and the identity, never the runtime it runs on.
  h.runtime->spawn_blocking([dir = federation::directory_for(h.backend), me = std::move(*me), closed = h.closed] {
    // The flag is read afresh at each call, so a close during the pass is seen before the next
    // row.
    const auto stopped = [&closed] { return closed->load(std::memory_order_acquire); };
    const PqcSweepReport report = [&] {
      BackgroundStep step;
      return pqc_sweep_once(*dir, me, kStartupBatch, stopped);
    }();
    if (stopped()) return;  // a pass cut short by the close has nothing to report
    const PqcTableCounts total = report.totals();
    log::info(kTarget, "nuvra-persist v0.3.2: cold-path PQC sweep on init complete",
              {{"scanned", std::to_string(total.scanned)},
               {"signed", std::to_string(total.signed_rows)},
               {"failed", std::to_string(total.failed)},
               {"keys_signed", std::to_string(report.keys.signed_rows)},
               {"attestations_signed", std::to_string(report.attestations.signed_rows)},
               {"revocations_signed", std::to_string(report.revocations.signed_rows)}});
  });
  // Says only that the task was handed over: the pass may already have finished by now, or the
  // runtime may have dropped the task while shutting down.
  log::info(kTarget, "nuvra-persist: cold-path PQC sweep on init spawned", {{"batch_size", "1000"}});
}

}  // namespace rodad::engine
