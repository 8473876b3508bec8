// When a closed engine lets its store go. Closing the engine asks for the release; a call that
// passed its usability check pins the store until it returns, so that it runs to its end on the
// store it began on; a capsule that carries the store, and each task built from one, pin it too,
// so that another native module keeps the store it was given until it drops them. The release
// follows the last pin.
//
// Thread-safety: any thread; the gate's own lock guards the count and the request. The release
// runs outside that lock, exactly once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "store/backend.h"

namespace rodad::store {

class ReleaseGate {
 public:
  // Asks for the release: `release` runs now when nothing pins the store, else when the last pin goes.
  // True when it ran now, on the asking thread.
  bool ask(std::function<void()> release) {
    std::unique_lock lock(mutex_);
    if (asked_) return false;
    asked_ = true;
    release_ = std::move(release);
    if (pins_ != 0) return false;
    run(lock);
    return true;
  }

  // A pin on the store for as long as the returned object lives.
  std::shared_ptr<void> pin() {
    add_pin();
    return std::shared_ptr<void>(this, [](ReleaseGate* gate) { gate->unpin(); });
  }

  // The same as a value, for one call: nothing allocated. A pin taken after the release was
  // asked for holds nothing back (the caller then sees the engine closed and lets it go).
  class Hold {
   public:
    explicit Hold(ReleaseGate& gate) : gate_(&gate) { gate.add_pin(); }
    Hold(Hold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (gate_) gate_->unpin();
    }

   private:
    ReleaseGate* gate_;
  };

 private:
  void add_pin() {
    std::lock_guard lock(mutex_);
    ++pins_;
  }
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

// The gate of the store `backend` carries.
ReleaseGate& release_gate_of(const BackendDispatch& backend);

// Keeps the store open, past a close, for as long as the returned object lives (it holds its own
// reference to the store, let go after the pin).
std::shared_ptr<void> pin_store(const BackendDispatch& backend);

}  // namespace rodad::store
