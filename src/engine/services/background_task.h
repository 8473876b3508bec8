// The engine's background loops (the eviction sweeper, the disk-pressure poll loop): the stop
// notification that `close` fires, the (task handle, stop notification) pair that a cell slot
// keeps, and a periodic loop on the engine's runtime that runs one step now and then one step per
// interval until it is told to stop.
//
// Thread-safety: a StopNotification may be fired and waited on from any thread. A TaskSlot is
// read and replaced only under its own mutex. A periodic loop runs its steps one at a time on the
// runtime's workers; it holds only a weak reference to the runtime, so a runtime that shuts down
// takes its pending loops with it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/runtime.h"

namespace rodad::engine::services {

// A one-shot wake-up that is remembered: fired while nobody waits, the next wait sees it at once.
class StopNotification {
 public:
  void notify();
  // Runs `on_stop` once the notification has fired: inline now when it already has, else from
  // `notify`. A later wait replaces a continuation that has not run yet.
  void wait(std::function<void()> on_stop);
  bool fired() const;

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> waiter_;
};

struct BackgroundTask {
  std::shared_ptr<void> handle;  // the task's own state; dropping it detaches the task
  std::shared_ptr<StopNotification> stop;
};

struct TaskSlot {
  std::mutex mutex;
  std::optional<BackgroundTask> task;

  // Stores `task`, dropping (without notifying) what the slot held.
  void store(BackgroundTask task);
  // Takes the task out, fires its stop notification once and detaches it; an empty slot is
  // passed over. True when there was a task.
  bool stop();
  // Stops the task as `stop` does and stores what `start` spawns, all under the mutex, so the
  // slot never shows two tasks. True when there was a task to stop.
  bool restart(const std::function<std::optional<BackgroundTask>()>& start);
  bool occupied();
};

// Runs `step` now and then again `interval` after the previous step ended, until the returned
// task's stop notification fires; `on_stop` then runs once on a worker and every callable the
// loop holds is released. The first step is posted onto the runtime like the others.
BackgroundTask spawn_periodic(const std::shared_ptr<Runtime>& runtime, std::chrono::milliseconds interval,
                              std::function<void()> step, std::function<void()> on_stop);

}  // namespace rodad::engine::services
