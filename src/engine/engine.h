// Building, closing and resetting the process's engine. These functions hold no Python
// knowledge: the binding converts the arguments, releases the interpreter lock around them and
// turns their errors into exceptions.
//
// Thread-safety: callable from any thread without the interpreter lock. Constructions run one
// after another under ENGINE_SINGLETON.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/cell.h"

namespace rodad::audit {
class TreeHeadSigner;
}

namespace rodad::engine {

struct EngineConfig {
  std::string dsn;
  std::string signing_key_id;
  std::shared_ptr<Scrubber> scrubber;  // null: the pass-through scrubber
  std::optional<std::string> local_key_id;
  std::optional<std::string> local_key_path;
  std::optional<std::string> local_pqc_key_id;
  std::optional<std::string> local_pqc_key_path;
  bool pqc_sweep_on_init = true;
  bool replication_sweeper_enabled = true;
  std::optional<std::string> cache_mode;
  std::optional<std::string> max_cache_bytes;
  std::optional<uint32_t> cache_ttl_seconds;
  // As the binding read it, unjudged: an invalid value fails construction only after the
  // back-end was opened.
  std::optional<services::DiskPressureArgument> disk_pressure;
};

// "dsn=" dsn NUL "sk=" id NUL "lk=" local id NUL "lpk=" local pqc id.
std::string config_fingerprint(const EngineConfig& config);

// binding_error: a failure the binding captured while it read an argument (the lookup in the
// `disk_pressure` dictionary raised); the binding raises that exception as it stands.
enum class ConstructErrorKind { config_mismatch, value_error, runtime_error, binding_error };
struct ConstructError {
  ConstructErrorKind kind;
  std::string message;
};
inline ConstructError value_error(std::string message) {
  return {ConstructErrorKind::value_error, std::move(message)};
}
inline ConstructError runtime_error(std::string message) {
  return {ConstructErrorKind::runtime_error, std::move(message)};
}

std::expected<Handle, ConstructError> construct_engine(EngineConfig config);

// The local identity as the audit chain's tree-head signer. A head is signed with both halves, so
// an identity without its ML-DSA-65 half gives none: its appends store their entries and publish
// nothing, and the leaves missing then are published once the engine has both halves. `signer`
// gives the identity's directory key id, whose row names the keys its heads must be signed with.
audit::TreeHeadSigner tree_head_signer(const std::shared_ptr<const LocalSigner>& local,
                                       const std::shared_ptr<keyring::HardwareSigner>& signer);

// The refusal text when consumers are still registered and `force` is false.
std::expected<void, std::string> close_engine(const Handle& handle, bool force);

// Empties the slot and closes its engine; the engine is destroyed here when nothing else holds it.
void reset_engine();

// Keeps the engine's store open, past a close, for as long as the returned object lives: what a
// capsule that carries the store holds. The close's release follows the last such pin.
std::shared_ptr<void> pin_store(const Handle& handle);

// Masks a password in a URL-form ("user:pw@") or key-value ("password=pw") DSN as "***".
std::string mask_dsn_password(std::string_view dsn);

}  // namespace rodad::engine
