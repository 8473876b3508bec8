// The directory-operations table behind the `directory_ops_capsule` of the Python `Engine`: other
// native modules in the process use the engine's federation directory without a compiled view of
// it. A consumer hands `build_op` one operation as JSON ({"LookupPublicKey": {"key_id": "..."}})
// and gets back a task, which it spawns through the executor capsule; the task runs the
// operation and answers through the consumer's callback with a `DirectoryOpResult` JSON ("Unit",
// {"PublicKey": ...}, {"SharedLease": ...}, {"Err": "..."} ...). The records cross a binary
// boundary (x86-64, C calling convention), in the same shape as the signer table:
//
//   Directory         { data, vtable }            data: a DirectoryHandle
//   DirectoryVTable   { abi_version (u64 slot), build_op, drop }
//
// Operations this build does not provide answer {"Err": "backend: {operation}: not implemented"}.
// An operation built or run in a process other than the one that made the capsule (a forked
// child, which has neither the parent's runtime nor the right to drive its SQLite connection)
// answers {"Err":"engine used across fork"}.
//
// Thread-safety: `build_op` may be called from any thread without the interpreter lock; each task
// holds its own reference to the directory and a pin on its store (release_gate.h), and outlives
// the capsule, the engine handle and close(): a close lets the store go once such tasks are done.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "codec/vocabulary.h"
#include "engine/services/executor.h"
#include "json/json.h"
#include "federation/directory/directory.h"
#include "store/release_gate.h"

namespace rodad::engine::services {

inline constexpr uint64_t DIRECTORY_ABI_VERSION = 1;

struct DirectoryHandle {
  std::shared_ptr<federation::FederationDirectory> directory;
  store::BackendDispatch backend;  // the directory's store, which each task pins
  uint32_t pid;                    // the process the engine was built in
};

extern "C" {

typedef void (*DirectoryResultCallback)(void* ctx, const uint8_t* result_json, uint64_t result_json_len);

struct DirectoryVTable {
  uint64_t abi_version;
  TaskOpaque* (*build_op)(void* data, const uint8_t* op_json, uint64_t op_json_len, DirectoryResultCallback callback,
                          void* ctx);
  void (*drop)(void* data);
};

struct Directory {
  void* data;
  const DirectoryVTable* vtable;
};

}  // extern "C"

Directory* new_directory(std::shared_ptr<federation::FederationDirectory> directory, store::BackendDispatch backend,
                         uint32_t engine_pid);

// An operation read from its text: the variant and its fields value, whose reading by the
// variant's own table happens when it runs.
struct DecodedOp {
  codec::DirectoryOpName op;
  json::Value fields;
};

// The operation read front to back, its fields checked where the text fails after them; the
// error is the reader's text with its place. Nothing runs against `directory`.
std::expected<DecodedOp, std::string> decode_directory_op(federation::FederationDirectory& directory,
                                                           std::string_view op_json);

// Runs a read operation against the directory and writes its result JSON.
std::string run_decoded(federation::FederationDirectory& directory, const DecodedOp& op);

// Runs one operation text against the directory and writes its result JSON.
std::string run_directory_op(federation::FederationDirectory& directory, std::string_view op_json);

}  // namespace rodad::engine::services
