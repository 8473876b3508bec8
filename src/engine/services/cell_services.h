// The engine-level services that work on cell-only state (the replication settings, the task
// slots, the disk-pressure monitor), reached through ENGINE_SINGLETON: the settings setters and
// readers behind the Python methods, and the steps that construction and close() run on a cell.
//
// Thread-safety: call without the Python interpreter lock; the functions that take the slot wait
// for ENGINE_SINGLETON and hold it for their whole step. Lock order: ENGINE_SINGLETON, then the
// replication lock (released before anything else is taken), then a task slot's mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "engine/cell.h"
#include "engine/services/cache_settings.h"
#include "engine/services/disk_pressure.h"
#include "engine/services/service_error.h"
#include "engine/services/text.h"
#include "errors/blob_error.h"

namespace rodad::engine::services {

// Clamped to 0.0 … 1.0; NaN is refused, since the admission gate would read it as "no threshold"
// and admit every write.
std::expected<void, ServiceError> set_trust_threshold(double threshold);
// Swaps the budget in and restarts the eviction sweeper under it (none when unbounded).
std::expected<void, ServiceError> set_storage_budget_bytes(uint64_t budget);
std::expected<uint64_t, ServiceError> cache_budget_bytes();

// The back-end that the blob usage query reads, taken from the cell.
std::expected<store::BackendDispatch, ServiceError> cache_usage_backend();
// Bytes held in the local blob store (the sum of `size_bytes` over `federation_blobs`).
std::expected<uint64_t, errors::BlobError> federation_blob_bytes(const store::BackendDispatch& backend);

struct DiskPressureState {
  bool active = false;  // false: no monitor was configured; the snapshot is the initial one
  DiskPressureSnapshot snapshot;
};
// With a monitor: one fresh poll (which logs a transition like the loop's polls).
std::expected<DiskPressureState, ServiceError> disk_pressure_state();

// Starts the eviction sweeper for `config` unless its budget is unbounded, and stores it in the
// cell's sweeper slot.
void start_eviction_sweeper(EngineCell& cell, std::shared_ptr<const ReplicationConfig> config);

// Construction: when requested, resolves the settings, builds the monitor, polls once on this
// thread, starts the poll loop and stores both in the cell.
std::expected<void, DiskPressureSettingsError> install_disk_pressure_monitor(
    EngineCell& cell, const std::optional<DiskPressureArgument>& argument, const EnvLookup& env);

// close(): the sweeper, then the disk-pressure loop, each taken out of its slot, told to stop and
// detached.
void stop_background_tasks(EngineCell& cell);

}  // namespace rodad::engine::services
