// The one engine of a process: the EngineCell that ENGINE_SINGLETON holds, and the Handle that
// every Python `Engine` object carries — a fixed record of shared references copied out of the
// cell, so that a call reaches the runtime, the store and the registries without the slot.
//
// Thread-safety: the slot is a mutex around an optional cell; it is only ever waited for with the
// Python interpreter lock released (the constructor holds it while it builds the engine). The
// closed flag is atomic. The registries carry their own locks. A Handle is immutable once built.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "detection/multimedia.h"
#include "engine/local_signer.h"
#include "engine/runtime.h"
#include "engine/services/background_task.h"
#include "engine/services/cache_settings.h"
#include "engine/services/consumers.h"
#include "engine/services/disk_pressure.h"
#include "engine/services/subscriptions.h"
#include "keyring/signer.h"
#include "store/backend.h"
#include "traces/scrub.h"

namespace rodad::engine {

// Content scrubbing used by trace ingest; the Python binding adapts the host's `scrubber`
// callable, and an engine built without one uses the pass-through scrubber.
using Scrubber = traces::Scrubber;

// The registries of the attached consumers (close() refuses while any remain) and of the change
// subscriptions; their operations live with the services.
using services::ConsumerRegistry;
using services::SubscriptionRegistry;

using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

struct Handle {
  store::BackendDispatch backend;
  std::string signing_key_id;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Scrubber> scrubber;
  std::shared_ptr<keyring::HardwareSigner> signer;
  ClosedFlag closed;
  std::shared_ptr<ConsumerRegistry> consumers;
  std::shared_ptr<SubscriptionRegistry> subscriptions;
  std::shared_ptr<const LocalSigner> local_signer;
  uint32_t pid = 0;
  std::shared_ptr<detection::MultimediaConfigCell> multimedia_config;
  // Set once the store was found to hold no other key for the engine's key id (own_key_refusal).
  std::shared_ptr<std::atomic<bool>> own_key_settled;

  bool is_closed() const { return closed->load(std::memory_order_acquire); }
};

struct EngineCell {
  store::BackendDispatch backend;
  std::string signing_key_id;
  std::string config_fingerprint;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Scrubber> scrubber;
  std::shared_ptr<keyring::HardwareSigner> signer;
  std::shared_ptr<const LocalSigner> local_signer;
  std::shared_ptr<ConsumerRegistry> consumers;
  std::shared_ptr<SubscriptionRegistry> subscriptions;
  ClosedFlag closed;
  uint32_t pid = 0;
  std::shared_ptr<detection::MultimediaConfigCell> multimedia_config;
  std::shared_ptr<std::atomic<bool>> own_key_settled;

  // Cell-only state, reached through ENGINE_SINGLETON: the replication settings and the two
  // background loops with their stop notifications (the eviction sweeper first), which close()
  // fires, and the disk-pressure monitor when one was configured.
  services::SharedReplication replication;
  services::TaskSlot sweeper_task;
  std::mutex disk_monitor_mutex;
  std::shared_ptr<services::DiskPressureMonitor> disk_monitor;
  services::TaskSlot disk_monitor_task;
};

Handle handle_from_cell(const EngineCell& cell);

struct EngineSlot {
  std::mutex mutex;
  std::shared_ptr<EngineCell> cell;
};
EngineSlot& engine_singleton();

}  // namespace rodad::engine
