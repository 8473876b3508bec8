// A slot holding one shared component that the host installs into a back-end store and the
// store's operations consult (the perceptual-hash matcher, the trust admission gate). Every
// `Engine` handle of one engine shares the store, so installing through one installs for all.
//
// Thread-safety: a read-write lock, taken for writing only while the held object is swapped, so
// a reader sees the previous object or the new one. A reader leaves with its own counted
// reference and uses it after the lock is released.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace rodad::store {

template <class T>
class SharedSlot {
 public:
  // Replaces the held object (none clears it); the previous one is let go after the lock is
  // released, so its teardown never runs under the lock.
  void set(std::shared_ptr<T> object) {
    {
      std::unique_lock lock(mutex_);
      held_.swap(object);
    }
    object.reset();
  }

  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    return held_;
  }

  // The held object, made by `make` when there is none yet; concurrent first callers all receive
  // the one object that was installed.
  template <class Make>
  std::shared_ptr<T> get_or_make(Make make) {
    if (auto held = get()) return held;
    std::unique_lock lock(mutex_);
    if (!held_) held_ = make();
    return held_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<T> held_;
};

}  // namespace rodad::store
