#include "engine/runtime.h"

#include "common/process.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <thread>
#include <vector>

namespace rodad::engine {

namespace {
thread_local const void* current_worker_of = nullptr;
}

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  ProcessOwner owner;
};

Runtime::Runtime() : impl_(std::make_shared<Impl>()) {}

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::shared_ptr<Runtime> rt(new Runtime());
  try {
    for (unsigned i = 0; i < workers; ++i) {
      rt->impl_->workers.emplace_back([impl = rt->impl_] {
        current_worker_of = impl.get();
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

bool Runtime::on_worker_thread() const { return current_worker_of == impl_.get(); }

}  // namespace rodad::engine
