// The frame of the engine's signed emissions (delegations, moderation acts): the engine must hold
// a local signer, refused with its ValueError text before anything is emitted; then the emission's
// attestation id, or its federation error for federation_error_to_python.
//
// Thread-safety: runs inside a method body, without the interpreter lock.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "engine/delegations.h"
#include "errors/federation_error.h"
#include "ffi/binding.h"

namespace rodad::ffi {

using EmitFailure = std::variant<errors::FederationError, ValueErrorText>;

template <class Emit>
std::expected<std::string, EmitFailure> ceremony(const engine::Handle& h, Emit emit) {
  if (auto refused = engine::require_pqc_local_signer(h)) return std::unexpected(ValueErrorText{std::move(*refused)});
  auto id = emit();
  if (!id) return std::unexpected(std::move(id.error()));
  return std::move(*id);
}

}  // namespace rodad::ffi
