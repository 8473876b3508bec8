#include "engine/cold_path.h"

#include <semaphore>

#include "common/process.h"
#include "logging/log.h"

namespace rodad::engine {
namespace {

constexpr std::string_view kTarget = "rodad_ovizara::ffi::engine";

std::counting_semaphore<MAX_COLD_PATH_JOBS>& job_slots() {
  static std::counting_semaphore<MAX_COLD_PATH_JOBS> slots(MAX_COLD_PATH_JOBS);
  return slots;
}

// Gives the slot back when the task ends, and also when the runtime drops the task unrun.
struct Slot {
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { job_slots().release(); }
};

struct Family {
  std::string_view id_field;
  std::string_view attach_failed;
};

Family family_of(PendingTable table) {
  switch (table) {
    case PendingTable::keys:
      return {"key_id", "cold-path PQC attach_key_pqc_signature failed; row stays hybrid-pending"};
    case PendingTable::attestations:
      return {"attestation_id", "cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending"};
    case PendingTable::revocations:
      return {"revocation_id", "cold-path PQC attach_revocation_pqc_signature failed; row stays hybrid-pending"};
  }
  return {"id", "cold-path PQC attach failed; row stays hybrid-pending"};
}

}  // namespace

std::optional<ColdPathPqcJob> cold_path_job(const Handle& h, PendingTable table, federation::HybridPendingRow row,
                                            bool arrived_with_pqc_half) {
  if (arrived_with_pqc_half || !h.local_signer || !h.local_signer->pqc_signer) return std::nullopt;
  auto me = completion_identity(h.signer, h.local_signer);
  if (!me || row.scrub_key_id != me->key_id) return std::nullopt;
  return ColdPathPqcJob{table, std::move(row), federation::directory_for(h.backend), std::move(*me), h.closed};
}

void cold_path_pqc_sign(const ColdPathPqcJob& job) {
  const Family family = family_of(job.table);
  auto done = complete_pending_row(*job.store, job.me, job.table, job.row);
  if (done.outcome != RowOutcome::completed && job.closed && job.closed->load(std::memory_order_acquire)) return;
  switch (done.outcome) {
    case RowOutcome::completed:
    case RowOutcome::not_ours: return;
    case RowOutcome::sign_failed: {
      constexpr std::string_view message = "cold-path PQC sign failed; row stays hybrid-pending";
      log::warn(kTarget, message, {{"message", message}, {family.id_field, job.row.id}, {"error", done.error}});
      return;
    }
    case RowOutcome::attach_failed:
    case RowOutcome::completed_elsewhere:
      log::warn(kTarget, family.attach_failed,
                {{"message", family.attach_failed}, {family.id_field, job.row.id}, {"error", done.error}});
      return;
  }
}

void start_cold_path(const Handle& h, ColdPathPqcJob job) {
  if (!job_slots().try_acquire()) {
    log::event(log::Level::debug, kTarget, "cold-path PQC jobs all busy; row stays hybrid-pending for the sweep",
               {{family_of(job.table).id_field, job.row.id}});
    return;
  }
  auto slot = std::make_shared<Slot>();
  h.runtime->spawn_blocking([slot = std::move(slot), job = std::make_shared<ColdPathPqcJob>(std::move(job))] {
    BackgroundStep step;
    cold_path_pqc_sign(*job);
  });
}

}  // namespace rodad::engine
