// Method rows of attestations and revocations: the signed federation write of an attestation.
// The entries decode what the caller sent; admission and storage are the directory's.
#include <fmt/format.h>

#include "common/time.h"
#include "engine/attestation_emit.h"
#include "engine/attestation_lists.h"
#include "engine/key_directory.h"
#include "federation/records/attestation_input_json.h"
#include "federation/records/attestation_json.h"
#include "ffi/error_map.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"

namespace rodad::ffi {
namespace {

using errors::FederationError;
using FedFailure = std::variant<FederationError, ValueErrorText>;

// Every record this write stores arrives with both halves of its signature (a record without
// its ML-DSA-65 half is refused), so there is nothing for the engine to complete afterwards.
std::expected<std::monostate, FedFailure> put_attestation_body(const engine::Handle& h, std::string json_text) {
  auto signed_attestation = federation::decode_json<federation::SignedAttestation>(json_text);
  if (!signed_attestation)
    return std::unexpected(ValueErrorText{"SignedAttestation JSON decode: " + signed_attestation.error().to_string()});
  if (auto r = engine::directory_of(h)->put_attestation(std::move(signed_attestation->attestation)); !r)
    return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

std::expected<std::string, FederationError> list_attestations_by_body(const engine::Handle& h,
                                                                     std::string attesting_key_id) {
  auto rows = engine::directory_of(h)->list_attestations_by(attesting_key_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Writer w;
  federation::encode_list(w, *rows);
  return w.take();
}

std::expected<federation::EmitAttestationInput, FedFailure> decode_emit_input(const std::string& input_json) {
  auto input = federation::decode_json<federation::EmitAttestationInput>(input_json);
  if (!input) return std::unexpected(ValueErrorText{"EmitAttestationInput JSON decode: " + input.error().to_string()});
  return std::move(*input);
}

template <auto Emit>
std::expected<std::string, FedFailure> run_emit(const engine::Handle& h, federation::EmitAttestationInput input) {
  auto id = Emit(h, std::move(input));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::move(*id);
}

std::expected<std::string, FedFailure> emit_attestation_body(const engine::Handle& h, std::string input_json) {
  auto input = decode_emit_input(input_json);
  if (!input) return std::unexpected(std::move(input.error()));
  if (!h.local_signer || !h.local_signer->pqc_signer)
    return std::unexpected(ValueErrorText{
        "emit_attestation requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
        "local_pqc_key_path)"});
  return run_emit<engine::emit_attestation>(h, std::move(*input));
}

std::expected<std::string, FedFailure> emit_attestation_self_body(const engine::Handle& h, std::string input_json) {
  auto input = decode_emit_input(input_json);
  if (!input) return std::unexpected(std::move(input.error()));
  return run_emit<engine::emit_attestation_self>(h, std::move(*input));
}

using ListFailure = std::variant<errors::ReadError, ValueErrorText>;

std::expected<std::string, ListFailure> list_attestations_for_body(const engine::Handle& h, std::string target_key_id,
                                                                   std::optional<std::string> cursor_json, int64_t limit,
                                                                   std::optional<std::string> caller_occurrence_key_id) {
  std::optional<verify::AttestationCursor> cursor;
  if (cursor_json) {
    auto c = federation::decode_json<verify::AttestationCursor>(*cursor_json);
    if (!c) return std::unexpected(ValueErrorText{"AttestationCursor JSON decode: " + c.error().to_string()});
    cursor = std::move(*c);
  }
  // The scope is resolved before the limit is checked, so its failure wins.
  auto caller = scope::resolve_caller_scope(*engine::directory_of(h), caller_occurrence_key_id, time::now());
  if (!caller) return std::unexpected(ValueErrorText{caller.error()});
  auto rows = engine::list_attestations_for(h, target_key_id, cursor, limit, *caller);
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Writer w(256);
  w.begin_object().key("items");
  federation::encode_list(w, *rows);
  w.key("next_cursor");
  if (static_cast<int64_t>(rows->size()) == limit)
    federation::encode(w, verify::page_cursor_v1<verify::AttestationCursor>(rows->back().asserted_at,
                                                                            rows->back().attestation_id));
  else
    w.null();
  w.end_object();
  return w.take();
}

}  // namespace

std::vector<PyMethodDef> engine_attestation_methods() {
  return {
      RODAD_METHOD(Engine, put_attestation, "$self, signed_attestation_json",
                   "Store a signed attestation ({\"attestation\": Attestation}) at the federation tier after the "
                   "admission rules and the verification of its content hash and complete hybrid signature by the "
                   "attester's registered keys, whatever its tier field says. A retraction already stored is a "
                   "no-op; a taken attestation_id is ValueError \"federation_conflict\".",
                   put_attestation_body, checked),
      RODAD_METHOD(Engine, list_attestations_by, "$self, attesting_key_id",
                   "A JSON array of every federation-tier attestation the key issued, newest asserted_at first; no "
                   "paging, no read scope.",
                   list_attestations_by_body, checked),
      RODAD_METHOD(Engine, list_attestations_for,
                   "$self, target_key_id, cursor_json=None, limit=100, caller_occurrence_key_id=None",
                   "One page of the attestations about target_key_id that the caller may read, of any tier, newest "
                   "(asserted_at, attestation_id) first: {\"items\": [...], \"next_cursor\": ...}. limit in "
                   "[1, 10000]. caller_occurrence_key_id is trusted as given: the host must pass only an id it has "
                   "authenticated.",
                   list_attestations_for_body, checked),
      RODAD_METHOD(Engine, emit_attestation, "$self, input_json",
                   "Author and store a federation-tier attestation as the engine: the envelope is signed with both "
                   "halves of the local identity and stored under its derived key id through put_attestation's "
                   "admission rules. Returns the new attestation_id.",
                   emit_attestation_body, checked),
      RODAD_METHOD(Engine, emit_attestation_self, "$self, input_json",
                   "As emit_attestation, on any engine: one without a hybrid local identity fails with RuntimeError "
                   "\"federation_backend\" at the signing step. The row names the key that signs it.",
                   emit_attestation_self_body, checked),
  };
}

}  // namespace rodad::ffi
