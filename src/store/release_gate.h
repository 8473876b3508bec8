// When a closed engine lets its store go. Closing the engine asks for the release; a capsule that
// carries the store pins it, so that another native module holding the capsule keeps the store it
// was given until it drops the capsule, and the release then follows the last pin.
//
// Thread-safety: any thread; the gate's own lock guards the count and the request. The release
// runs outside that lock, exactly once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace rodad::store {

class ReleaseGate {
 public:
  // Asks for the release: `release` runs now when nothing pins the store, else when the last pin goes.
  void ask(std::function<void()> release) {
    std::unique_lock lock(mutex_);
    if (asked_) return;
    asked_ = true;
    release_ = std::move(release);
    if (pins_ == 0) run(lock);
  }

  // A pin on the store for as long as the returned object lives.
  std::shared_ptr<void> pin() {
    {
      std::lock_guard lock(mutex_);
      ++pins_;
    }
    return std::shared_ptr<void>(this, [](ReleaseGate* gate) { gate->unpin(); });
  }

 private:
  void unpin() {
    std::unique_lock lock(mutex_);
    if (--pins_ == 0 && asked_) run(lock);
  }
  void run(std::unique_lock<std::mutex>& lock) {
    auto release = std::exchange(release_, nullptr);
    lock.unlock();
    if (release) release();
  }

  std::mutex mutex_;
  int pins_ = 0;
  bool asked_ = false;
  std::function<void()> release_;
};

}  // namespace rodad::store
