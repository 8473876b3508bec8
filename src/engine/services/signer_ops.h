// The signer-operations table behind the `signer_ops_capsule` of the Python `Engine`: other
// native modules in the process sign with the engine's identities without a signer table of
// their own build. A consumer hands `build_op` one operation as JSON and gets back a task, which
// it spawns through the executor capsule; the task performs the operation and answers through
// the consumer's callback with a JSON result. Which signer and which algorithm serve an
// operation is decided here, so a consumer built against another engine version cannot reach the
// wrong key. These records cross a binary boundary (x86-64, C calling convention):
//
//   Signer         { data, vtable }                      data: opaque (the identities, the process)
//   SignerVTable   { abi_version (u32 + 4 zero bytes), build_op, drop }
//   build_op(data, op_json, op_json_len, callback, ctx) -> TaskOpaque*   (executor.h)
//   callback(ctx, result_json, result_json_len)           the JSON lives only during the call
//
// Operations: {"Sign": {"data": [bytes]}}, {"PqcSign": {"data": [...]}}, {"PublicKey": {}},
// {"PqcPublicKey": {}}, {"KeyId": {}} (a fields object may also be an array of the fields).
// Results: {"Signature": [...]}, {"MaybeSignature": [...] | null}, {"PublicKey": [...]},
// {"MaybePublicKey": [...] | null}, {"KeyId": "..."} or {"Err": "..."}.
//
// In a process other than the engine's (a forked child) every task answers FORK_ERROR_RESULT
// (executor.h), also when the executor releases it unrun there. Each `Sign` is logged at debug
// level with the key id and the length of the data, never the data.
//
// Thread-safety: `build_op` may be called from any thread, without the Python interpreter lock,
// concurrently; it only reads the immutable handle. The task runs on a runtime worker and calls
// the callback there, without the interpreter lock, exactly once. Each task holds its own
// references to the signers, so it outlives the capsule, the engine handle and close().
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/services/executor.h"
#include "json/json.h"
#include "keyring/signer.h"

namespace rodad::engine::services {

inline constexpr uint32_t SIGNER_ABI_VERSION = 1;

// The engine's signing identities as one record: the deployment key id, the deployment signer
// and, with a local ML-DSA-65 identity, its signer. Immutable once built.
struct KeyringSignerHandle {
  std::string key_id;
  std::shared_ptr<keyring::HardwareSigner> signer;
  std::shared_ptr<keyring::PqcSigner> pqc_signer;  // null without an ML-DSA-65 identity
};

extern "C" {

typedef void (*SignerResultCallback)(void* ctx, const uint8_t* result_json, uint64_t result_json_len);

struct SignerVTable {
  uint32_t abi_version;
  uint32_t reserved;
  TaskOpaque* (*build_op)(void* data, const uint8_t* op_json, uint64_t op_json_len, SignerResultCallback callback,
                          void* ctx);
  void (*drop)(void* data);
};

struct Signer {
  void* data;
  const SignerVTable* vtable;
};

}  // extern "C"

const SignerVTable& signer_vtable();

// A new record over a copy of `handle`, the identities of the engine built in process
// `engine_pid`; `vtable->drop(data)` releases it, then the record itself is deleted by its owner.
Signer* new_signer(KeyringSignerHandle handle, uint32_t engine_pid);

struct SignerOp {
  enum class Kind { Sign, PqcSign, PublicKey, PqcPublicKey, KeyId };
  Kind kind;
  std::vector<std::uint8_t> data;  // Sign and PqcSign
};

// Reads one operation; the error is the JSON reader's (or the decoder's) with its position.
std::expected<SignerOp, json::ParseError> parse_signer_op(std::string_view text);

// Performs an operation (or reports its parse failure) and writes the result JSON.
std::string run_signer_op(const KeyringSignerHandle& handle,
                          const std::expected<SignerOp, json::ParseError>& op);

}  // namespace rodad::engine::services
