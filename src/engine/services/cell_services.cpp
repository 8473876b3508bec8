#include "engine/services/cell_services.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "engine/blob_eviction.h"

namespace rodad::engine::services {
namespace {

// Runs `f` on the published cell with ENGINE_SINGLETON held.
template <class F>
auto with_cell(F&& f) -> std::expected<decltype(f(std::declval<EngineCell&>())), ServiceError> {
  auto& slot = engine_singleton();
  std::lock_guard g(slot.mutex);
  if (!slot.cell) return std::unexpected(ServiceError::runtime("engine cell missing"));
  if constexpr (std::is_void_v<decltype(f(*slot.cell))>) {
    f(*slot.cell);
    return {};
  } else {
    return f(*slot.cell);
  }
}

}  // namespace

std::expected<void, ServiceError> set_trust_threshold(double threshold) {
  if (std::isnan(threshold)) return std::unexpected(ServiceError::value("threshold must be a number, not NaN"));
  const double clamped = std::clamp(threshold, 0.0, 1.0);
  return with_cell([&](EngineCell& cell) { cell.replication.update([&](ReplicationConfig& c) { c.trust_threshold = clamped; }); });
}

std::expected<void, ServiceError> set_storage_budget_bytes(uint64_t budget) {
  return with_cell([&](EngineCell& cell) {
    auto config = cell.replication.update([&](ReplicationConfig& c) { c.storage_budget_bytes = budget; });
    cell.sweeper_task.restart([&]() -> std::optional<BackgroundTask> {
      if (!config->bounded()) return std::nullopt;  // no sweeper until a bounded budget comes
      return engine::spawn_eviction_sweeper(cell, config);
    });
  });
}

std::expected<uint64_t, ServiceError> cache_budget_bytes() {
  return with_cell([](EngineCell& cell) { return cell.replication.read()->storage_budget_bytes; });
}

std::expected<store::BackendDispatch, ServiceError> cache_usage_backend() {
  return with_cell([](EngineCell& cell) { return cell.backend; });
}

std::expected<uint64_t, errors::BlobError> federation_blob_bytes(const store::BackendDispatch& backend) {
  return blobs::blob_storage(backend)->federation_blob_bytes();
}

std::expected<DiskPressureState, ServiceError> disk_pressure_state() {
  auto monitor = with_cell([](EngineCell& cell) {
    std::lock_guard g(cell.disk_monitor_mutex);
    return cell.disk_monitor;
  });
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  if (!*monitor) return DiskPressureState{};
  return DiskPressureState{true, disk_pressure_poll_once(**monitor)};
}

void start_eviction_sweeper(EngineCell& cell, std::shared_ptr<const ReplicationConfig> config) {
  if (!config->bounded()) return;
  if (auto task = engine::spawn_eviction_sweeper(cell, config)) cell.sweeper_task.store(std::move(*task));
}

std::expected<void, DiskPressureSettingsError> install_disk_pressure_monitor(
    EngineCell& cell, const std::optional<DiskPressureArgument>& argument, const EnvLookup& env) {
  if (!disk_pressure_requested(argument, env)) return {};
  auto config = disk_pressure_overrides(argument, env);
  if (!config) return std::unexpected(std::move(config.error()));
  auto monitor = std::make_shared<DiskPressureMonitor>(std::move(*config), statvfs_free_bytes());
  disk_pressure_poll_once(*monitor);
  BackgroundTask task = disk_pressure_monitor_task(monitor, cell.runtime);
  {
    std::lock_guard g(cell.disk_monitor_mutex);
    cell.disk_monitor = std::move(monitor);
  }
  cell.disk_monitor_task.store(std::move(task));
  return {};
}

void stop_background_tasks(EngineCell& cell) {
  cell.sweeper_task.stop();
  cell.disk_monitor_task.stop();
}

}  // namespace rodad::engine::services
