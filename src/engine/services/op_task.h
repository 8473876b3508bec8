// The task an operation capsule hands the executor: the signer and outbound-queue capsules answer
// through the same rules, so they share this one task.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/services/executor.h"
#include "json/writer.h"

namespace rodad::engine::services {

// `{"Err": text}`: the failure answer of every operation capsule.
inline std::string op_err_result(std::string_view text) {
  json::Writer w(128);
  w.begin_object().key("Err").string(text).end_object();
  return w.take();
}

using OpResultCallback = void (*)(void* ctx, const uint8_t* result_json, uint64_t result_json_len);

// `Work` is one decoded operation with what it runs on; `std::string Work::operator()()` runs it
// and gives its answer. The task answers exactly once: the work's answer in the engine's process,
// the fork answer in any other, also when the executor releases it unrun there, so a consumer in
// a forked child never waits for a callback that cannot come (in the engine's process a release
// is the runtime shutting down, and nobody is told). Nothing may unwind into the consumer's
// runtime: a native failure becomes the answer.
template <class Work>
class OpTask {
 public:
  OpTask(uint32_t engine_pid, std::optional<Work> work, OpResultCallback callback, void* ctx)
      : engine_pid_(engine_pid), work_(std::move(work)), callback_(callback), ctx_(ctx) {}

  void run() {
    if (done_) return;
    done_ = true;
    std::string result;
    if (!work_ || used_across_fork(engine_pid_)) {
      result = FORK_ERROR_RESULT;
    } else {
      try {
        result = (*work_)();
      } catch (const std::exception& e) {
        result = op_err_result(e.what());
      } catch (...) {
        result = op_err_result("(opaque panic payload)");
      }
    }
    callback_(ctx_, reinterpret_cast<const uint8_t*>(result.data()), result.size());
    work_.reset();  // what the work holds (a store, the signers) goes as soon as the answer is out
  }

  void release() {
    if (!done_ && used_across_fork(engine_pid_)) run();
  }

 private:
  uint32_t engine_pid_;
  std::optional<Work> work_;
  OpResultCallback callback_;
  void* ctx_;
  bool done_ = false;
};

// A new executor cell running `make_work()`'s operation. In a forked child `make_work` is not
// called, so the operation's text is not even read: the task carries only the fork answer. The
// executor frees both cells with free(): the task object after its destroy entry, the cell at
// spawn.
template <class Work, class MakeWork>
TaskOpaque* new_op_task(uint32_t engine_pid, MakeWork&& make_work, OpResultCallback callback, void* ctx) noexcept {
  using Task = OpTask<Work>;
  static constexpr TaskVTable kTaskVTable{
      [](void* task) {
        auto* t = static_cast<Task*>(task);
        t->release();
        t->~Task();
      },
      sizeof(Task), alignof(Task),
      [](void* task, void*) -> uint8_t {
        static_cast<Task*>(task)->run();
        return 0;
      }};
  void* storage = std::malloc(sizeof(Task));
  auto* cell = static_cast<TaskOpaque*>(std::malloc(sizeof(TaskOpaque)));
  // The engine cannot go on without memory, and a null task is no answer the consumer expects.
  if (!storage || !cell) std::abort();
  std::optional<Work> work;
  if (!used_across_fork(engine_pid)) work.emplace(make_work());
  cell->task = new (storage) Task(engine_pid, std::move(work), callback, ctx);
  cell->vtable = &kTaskVTable;
  return cell;
}

}  // namespace rodad::engine::services
