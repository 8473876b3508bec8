// The outbound-queue operations table behind the `outbound_queue_ops_capsule` of the Python
// `Engine`: a sibling transport module runs queue operations without the Python layer. It hands
// `build_op` one `OutboundQueueOp` as JSON and gets back a task, which it spawns through the
// executor capsule; the task runs the operation on the engine's back-end and answers through the
// consumer's callback with an `OutboundQueueOpResult` as JSON. These records cross a binary
// boundary (x86-64, C calling convention):
//
//   OutboundQueueHandle  { data, vtable }                data: opaque (a copy of the back-end value,
//                                                        the process that built it)
//   OutboundQueueVtable  { abi_version (u32 + 4 zero bytes), build_op, drop }
//   build_op(data, op_json, op_json_len, callback, ctx) -> TaskOpaque*   (executor.h)
//   callback(ctx, result_json, result_json_len)           the JSON lives only during the call
//
// A failed operation answers {"Err": its display text}, so a capsule caller sees the detail a
// Python caller finds only in the log. In a process other than the engine's (a forked child)
// every task answers FORK_ERROR_RESULT (executor.h): the parent's connections are not the child's.
//
// Thread-safety: `build_op` may be called from any thread, without the Python interpreter lock,
// concurrently; it only reads the immutable handle data and copies the back-end value. The task
// runs on a runtime worker and calls the callback there, without the interpreter lock, exactly
// once. Each task holds its own reference to the store and a pin on it (release_gate.h), so it
// outlives the capsule and close(): a close lets the store go once such tasks are done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/wire_records.h"
#include "engine/services/executor.h"
#include "records/outbound_json.h"
#include "store/backend.h"

namespace rodad::engine::services {

inline constexpr uint32_t OUTBOUND_QUEUE_ABI_VERSION = 1;

extern "C" {

typedef void (*OutboundResultCallback)(void* ctx, const uint8_t* result_json, uint64_t result_json_len);

struct OutboundQueueVtable {
  uint32_t abi_version;
  uint32_t reserved;
  TaskOpaque* (*build_op)(void* data, const uint8_t* op_json, uint64_t op_json_len, OutboundResultCallback callback,
                          void* ctx);
  void (*drop)(void* data);
};

struct OutboundQueueHandle {
  void* data;
  const OutboundQueueVtable* vtable;
};

}  // extern "C"

const OutboundQueueVtable& outbound_queue_vtable();

// A new handle over a copy of `backend`, the store of the engine built in process `engine_pid`;
// `vtable->drop(data)` releases it, then the handle itself is deleted by its owner.
OutboundQueueHandle* new_outbound_queue(store::BackendDispatch backend, uint32_t engine_pid);

// Runs one operation on `backend` and writes its result JSON; a text that did not parse (its
// reader's message) answers the parse failure.
std::string run_outbound_op(const store::BackendDispatch& backend,
                            const std::expected<records::OutboundQueueOp, std::string>& op);

}  // namespace rodad::engine::services
