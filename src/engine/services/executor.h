// The executor that other native modules in the process use to run their tasks on the engine's
// runtime, reached through the `executor_capsule` of the Python `Engine`. These records cross a
// binary boundary: their layout (x86-64, C calling convention) is the contract.
//
//   AsyncExecutor        { data, vtable }              data: opaque (a counted reference to the runtime,
//                                                      the process that built it)
//   AsyncExecutorVTable  { abi_version (u32 + 4 zero bytes), spawn(data, task), drop(data) }
//   TaskOpaque           { task object, task table }   malloc'ed cell, owned by whoever holds it
//   TaskVTable           { destroy, size, align, poll(task, wake context) → 0 done / 1 pending }
//
// Every capsule entry first compares the current process with the engine's. In a forked child the
// runtime has no threads and the parent's connections and signers are not the child's to drive:
// `spawn` releases the task without placing it anywhere, and the operation capsules answer
// `FORK_ERROR_RESULT` through the callback instead of running their operation.
//
// Thread-safety: `spawn` may be called from any thread, with or without the Python interpreter
// lock; the task runs on the runtime's workers. `drop` is called once, by the capsule's
// destructor; releasing the last reference to the runtime shuts it down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/runtime.h"

namespace rodad::engine::services {

inline constexpr uint32_t ASYNC_EXECUTOR_ABI_VERSION = 1;

// The one answer of every operation capsule in a process other than the engine's.
inline constexpr std::string_view FORK_ERROR_RESULT = R"({"Err":"engine used across fork"})";

// Whether the caller runs in a process other than `engine_pid` (the engine's own).
bool used_across_fork(uint32_t engine_pid);

extern "C" {

struct TaskVTable {
  void (*destroy)(void* task);  // may be null
  size_t size;
  size_t align;
  uint8_t (*poll)(void* task, void* wake_context);
};

struct TaskOpaque {
  void* task;
  const TaskVTable* vtable;
};

struct AsyncExecutorVTable {
  uint32_t abi_version;
  uint32_t reserved;
  void (*spawn)(void* data, TaskOpaque* task);
  void (*drop)(void* data);
};

struct AsyncExecutor {
  void* data;
  const AsyncExecutorVTable* vtable;
};

}  // extern "C"

const AsyncExecutorVTable& async_executor_vtable();

// A new record whose `data` holds one reference to `runtime`, which belongs to the engine built in
// process `engine_pid`; `vtable->drop(data)` releases it.
AsyncExecutor* new_async_executor(std::shared_ptr<Runtime> runtime, uint32_t engine_pid);

}  // namespace rodad::engine::services
