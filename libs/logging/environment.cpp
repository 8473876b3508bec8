/*
 * Guards each environment read with the host's lock, if one is installed, through a scoped hold
 * that returns the lock on leaving.
 */
#include "logging/environment.h"

#include <atomic>
#include <cstdlib>

namespace rodad::environment {
namespace {

std::atomic<void* (*)()> take_lock{nullptr};
std::atomic<void (*)(void*)> give_back_lock{nullptr};

}  // namespace

void install_host_lock(HostLock lock) {
  // Stored before take, whose release store publishes it, so a Hold that sees take also sees its
  // give_back.
  give_back_lock.store(lock.give_back, std::memory_order_release);
  take_lock.store(lock.take, std::memory_order_release);
}

Hold::Hold() {
  auto* take = take_lock.load(std::memory_order_acquire);
  if (!take) return;
  give_back_ = give_back_lock.load(std::memory_order_acquire);
  token_ = take();
}

Hold::~Hold() {
  if (token_ && give_back_) give_back_(token_);
}

std::optional<std::string> read(const char* name) {
  Hold hold;
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace rodad::environment
