#include "engine/runtime.h"

#include "common/cpus.h"
#include "common/process.h"
#include "store/postgres_pool.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace rodad::engine {

namespace {
thread_local const void* current_worker_of = nullptr;
}

// The blocking pool: threads are started when a task finds none idle, up to the cap, and leave
// after a while without work. Each holds the Impl, so it can outlive the Runtime object.
struct BlockingPool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  unsigned max_threads = Runtime::kMaxBlockingThreads;
  unsigned threads = 0;
  unsigned idle = 0;
  bool shutting_down = false;
};

struct Runtime::Impl {
  BlockingPool blocking;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  ProcessOwner owner;
};

Runtime::Runtime() : impl_(std::make_shared<Impl>()) {}

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::build(unsigned workers, unsigned max_blocking) {
  if (workers == 0) workers = static_cast<unsigned>(common::default_worker_threads());
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->impl_->blocking.max_threads = std::max(1u, max_blocking);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      rt->impl_->workers.emplace_back([impl = rt->impl_] {
        current_worker_of = impl.get();
        store::mark_engine_thread();
        impl->io.run();
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return rt;
}

Runtime::~Runtime() {
  // In a forked child the workers do not exist; the workers' own references keep the Impl
  // (never to be freed there) out of harm's way.
  if (!impl_->owner.owned_here()) return;
  {
    std::lock_guard g(impl_->blocking.mutex);
    impl_->blocking.shutting_down = true;
    impl_->blocking.queue.clear();
  }
  impl_->blocking.wake.notify_all();
  impl_->guard.reset();
  impl_->io.stop();
  const bool on_worker = current_worker_of == impl_.get();
  for (auto& t : impl_->workers) {
    if (on_worker)
      t.detach();
    else
      t.join();
  }
}

unsigned Runtime::worker_count() const { return static_cast<unsigned>(impl_->workers.size()); }

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

void Runtime::spawn_blocking(std::function<void()> task) {
  auto& pool = impl_->blocking;
  std::unique_lock lock(pool.mutex);
  if (pool.shutting_down) return;
  pool.queue.push_back(std::move(task));
  if (pool.idle > 0) {
    lock.unlock();
    pool.wake.notify_one();
    return;
  }
  if (pool.threads >= pool.max_threads) return;  // a busy thread takes it when it is done
  ++pool.threads;
  lock.unlock();
  std::thread([impl = impl_] {
    store::mark_engine_thread();
    auto& p = impl->blocking;
    std::unique_lock l(p.mutex);
    for (;;) {
      if (p.queue.empty() && !p.shutting_down) {
        ++p.idle;
        const bool woke = p.wake.wait_for(l, std::chrono::seconds(10), [&] { return !p.queue.empty() || p.shutting_down; });
        --p.idle;
        if (!woke) break;
      }
      if (p.shutting_down || p.queue.empty()) break;
      auto next = std::move(p.queue.front());
      p.queue.pop_front();
      l.unlock();
      next();
      next = nullptr;  // whatever the task held goes before the lock is taken again
      l.lock();
    }
    --p.threads;
  }).detach();
}

unsigned Runtime::blocking_thread_count() const {
  std::lock_guard g(impl_->blocking.mutex);
  return impl_->blocking.threads;
}

bool Runtime::on_worker_thread() const { return current_worker_of == impl_.get(); }

}  // namespace rodad::engine
