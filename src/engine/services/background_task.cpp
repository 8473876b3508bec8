/*
 * Runs a step again and again on the runtime's workers until it is told to stop. spawn_periodic
 * starts a PeriodicLoop and returns a handle with its StopNotification, which a TaskSlot can hold,
 * replace or stop. Each turn runs the step, then arms both a timer and the stop waiter, and
 * whichever arrives first claims the turn. Stopping is a signal only: a step in progress finishes
 * before the loop acts on it.
 */
#include "engine/services/background_task.h"

#include "common/process.h"

#include <cstdint>

namespace rodad::engine::services {

void StopNotification::notify() {
  std::function<void()> waiter;
  {
    std::lock_guard g(mutex_);
    if (fired_) return;
    fired_ = true;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter();
}

// Holds one waiter, and a new one replaces the last; after the stop has fired, `on_stop` runs at
// once on the calling thread.
void StopNotification::wait(std::function<void()> on_stop) {
  {
    std::lock_guard g(mutex_);
    if (!fired_) {
      waiter_ = std::move(on_stop);
      return;
    }
  }
  on_stop();
}

bool StopNotification::fired() const {
  std::lock_guard g(mutex_);
  return fired_;
}

void TaskSlot::store(BackgroundTask t) {
  std::lock_guard g(mutex);
  task = std::move(t);
}

bool TaskSlot::stop() {
  return restart([] { return std::optional<BackgroundTask>(); });
}

bool TaskSlot::restart(const std::function<std::optional<BackgroundTask>()>& start) {
  std::lock_guard g(mutex);
  const bool had_task = task.has_value();
  if (had_task) {
    const BackgroundTask taken = std::move(*task);
    task.reset();
    taken.stop->notify();  // `taken` goes at the end of this block: detached, never waited for
  }
  // Runs with the slot still locked, so concurrent restarts take turns. The old loop may still be
  // inside its step at this point.
  task = start();
  return had_task;
}

bool TaskSlot::occupied() {
  std::lock_guard g(mutex);
  return task.has_value();
}

namespace {

// Each wait races the interval's timer against the stop notification; the generation names the
// wait in progress, so whichever of the two arrives second finds it already claimed.
class PeriodicLoop : public std::enable_shared_from_this<PeriodicLoop> {
 public:
  PeriodicLoop(const std::shared_ptr<Runtime>& runtime, std::chrono::milliseconds interval,
               std::function<void()> step, std::function<void()> on_stop)
      : runtime_(runtime),
        interval_(interval),
        step_(std::move(step)),
        on_stop_(std::move(on_stop)),
        stop_(std::make_shared<StopNotification>()) {}

  const std::shared_ptr<StopNotification>& stop() const { return stop_; }

  void start() {
    if (auto rt = runtime_.lock()) rt->spawn([self = shared_from_this()] { self->step_then_wait(); });
  }

 private:
  void step_then_wait() {
    {
      BackgroundStep step;
      step_();
    }
    uint64_t generation;
    {
      std::lock_guard g(mutex_);
      if (ended_) return;
      // With the counter at 0 the first wait is 1; the wake that claims it makes 2 and the next
      // wait is 3, so a late wake for 1 is ignored.
      generation = ++generation_;
    }
    auto rt = runtime_.lock();
    if (!rt) return;
    // Weak, because the loop owns stop_, which stores this waiter; a strong reference would form a
    // cycle.
    std::weak_ptr<PeriodicLoop> weak = shared_from_this();
    stop_->wait([weak, generation] {
      auto self = weak.lock();
      if (!self) return;
      if (auto runtime = self->runtime_.lock())
        runtime->spawn([self, generation] { self->wake(generation, true); });
    });
    // The interval runs from the end of the step: a 2 s step with a 10 s interval starts about
    // every 12 s. The strong reference keeps the loop alive between steps.
    rt->spawn_after(interval_, [self = shared_from_this(), generation] { self->wake(generation, false); });
  }

  void wake(uint64_t generation, bool stopped) {
    {
      std::lock_guard g(mutex_);
      if (ended_ || generation != generation_) return;
      ++generation_;
      ended_ = stopped;
    }
    if (!stopped) return step_then_wait();
    on_stop_();
    step_ = nullptr;  // releases what the loop captured (the monitor, the sweeper)
    on_stop_ = nullptr;
  }

  // Weak, so the loop does not keep the runtime alive; if it is gone after a step, the loop ends
  // without calling on_stop_.
  std::weak_ptr<Runtime> runtime_;
  const std::chrono::milliseconds interval_;
  std::function<void()> step_;
  std::function<void()> on_stop_;
  const std::shared_ptr<StopNotification> stop_;
  std::mutex mutex_;
  uint64_t generation_ = 0;
  bool ended_ = false;
};

}  // namespace

BackgroundTask spawn_periodic(const std::shared_ptr<Runtime>& runtime, std::chrono::milliseconds interval,
                              std::function<void()> step, std::function<void()> on_stop) {
  auto loop = std::make_shared<PeriodicLoop>(runtime, interval, std::move(step), std::move(on_stop));
  loop->start();
  return BackgroundTask{loop, loop->stop()};
}

}  // namespace rodad::engine::services
