#include "engine/services/executor.h"

#include <chrono>
#include <cstdlib>

#include <unistd.h>

namespace rodad::engine::services {
namespace {

// A spawned task: runs the task's clean-up and frees its storage when it is done or abandoned
// (a runtime that shuts down drops the tasks it has not run).
class OwnedTask {
 public:
  explicit OwnedTask(TaskOpaque cell) : cell_(cell) {}
  OwnedTask(const OwnedTask&) = delete;
  OwnedTask& operator=(const OwnedTask&) = delete;
  // A consumer's table may end with its task: what the clean-up needs of it is read before the
  // task's destroy entry runs, and the table is not touched after it.
  ~OwnedTask() {
    const bool owns_storage = cell_.vtable->size != 0;
    if (auto destroy = cell_.vtable->destroy) destroy(cell_.task);
    if (owns_storage) std::free(cell_.task);
  }
  bool poll() { return cell_.vtable->poll(cell_.task, nullptr) == 0; }

 private:
  TaskOpaque cell_;
};

// No wake-up channel is handed to tasks yet: a task that answers "pending" is polled again after
// a short pause, which a task must tolerate anyway (spurious polls are allowed).
constexpr std::chrono::milliseconds kRepollPause{1};

void run(std::weak_ptr<Runtime> runtime, std::shared_ptr<OwnedTask> task) {
  if (task->poll()) return;
  if (auto rt = runtime.lock()) rt->spawn_after(kRepollPause, [runtime, task] { run(runtime, task); });
}

// The executor's runtime and the process of the engine it belongs to.
struct ExecutorData {
  std::shared_ptr<Runtime> runtime;
  uint32_t engine_pid;
};

void executor_spawn(void* data, TaskOpaque* cell) {
  const auto& executor = *static_cast<ExecutorData*>(data);
  // A forked child has none of the runtime's threads: the task is released unrun, which for the
  // engine's own operation tasks delivers the fork answer through their callback.
  if (used_across_fork(executor.engine_pid)) {
    OwnedTask released(*cell);
    std::free(cell);
    return;
  }
  auto task = std::make_shared<OwnedTask>(*cell);
  std::free(cell);
  const std::shared_ptr<Runtime> runtime = executor.runtime;
  runtime->spawn([weak = std::weak_ptr<Runtime>(runtime), task] { run(weak, task); });
}

void executor_drop(void* data) { delete static_cast<ExecutorData*>(data); }

constexpr AsyncExecutorVTable kVTable{ASYNC_EXECUTOR_ABI_VERSION, 0, executor_spawn, executor_drop};

}  // namespace

bool used_across_fork(uint32_t engine_pid) { return static_cast<uint32_t>(::getpid()) != engine_pid; }

const AsyncExecutorVTable& async_executor_vtable() { return kVTable; }

AsyncExecutor* new_async_executor(std::shared_ptr<Runtime> runtime, uint32_t engine_pid) {
  return new AsyncExecutor{new ExecutorData{std::move(runtime), engine_pid}, &kVTable};
}

}  // namespace rodad::engine::services
