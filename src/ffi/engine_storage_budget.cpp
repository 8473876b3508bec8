// Method rows of storage budgets and corpus wants: building a signed wire with the engine's local
// identity, the four checks a receiving node runs on a wire (they need nothing of the engine and
// answer on a closed one), the installed budget of each owner node, and the corpus shape.
#include <fmt/format.h>

#include "analytics/corpus_shape.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "engine/key_directory.h"
#include "engine/local_signer.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "storage_budget/installed.h"
#include "storage_budget/wire.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::ffi {

// A wire or payload the checks refuse is the caller's (every kind of the error is): ValueError,
// with the kind after the text so that callers can branch on it.
template <>
struct ErrorConverter<errors::StorageContentionError> {
  // For example, text "x" with code "storage_contention_invalid" is raised as "x
  // (kind=storage_contention_invalid)"; callers branch on the ending, so nothing may follow it.
  // The ffi:: qualifier is needed because this member hides the namespace function of the same
  // name. The specialization has to stand before the method rows that cause the converter to be
  // used.
  static PyObject* raise(errors::StorageContentionError e) {
    return ffi::raise(PyExc_ValueError, fmt::format("{} (kind={})", e.message(), e.code()));
  }
};

namespace {

namespace sb = storage_budget;
using errors::LocalSignerError;
using errors::StorageContentionError;
using BuildFailure = std::variant<StorageContentionError, ValueErrorText, LocalSignerError>;

// The same wording as the constant in engine_signer.cpp, which is local to that file. Change both
// together, or the same missing identity will be reported in two ways.
constexpr std::string_view kNoLocalKey =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";

// Both halves are held already encoded, ready to be put in the wire. The ML-DSA-65 half covers the
// Ed25519 bytes as well as the preimage, so a half taken from a signature over another payload
// cannot stand in for either.
struct BoundHybrid {
  std::string ed25519_b64;
  std::string ml_dsa_65_b64;
};

// The Ed25519 half with the interpreter lock held, the ML-DSA-65 half (over the preimage and the
// Ed25519 bytes) with it released.
std::expected<BoundHybrid, BuildFailure> sign_bound_hybrid_local(const engine::Handle& h,
                                                                 const crypto::Bytes& preimage) {
  // Covers only a wholly missing identity; an identity that cannot make the ML-DSA-65 half is
  // reported further down, by the error of pqc_sign_local.
  if (!h.local_signer) return std::unexpected(ValueErrorText{std::string(kNoLocalKey)});
  // Has to come first, because its raw signature bytes are part of the message that the second
  // half signs.
  auto classical = engine::sign_ed25519(*h.local_signer, preimage);
  if (!classical) return std::unexpected(std::move(classical.error()));
  // The result must outlive the block that releases the lock, so it is declared before it. The
  // optional keeps it visibly empty until then; a default-built expected would read as a
  // successful, empty signature.
  std::optional<std::expected<crypto::Bytes, LocalSignerError>> pqc;
  {
    // While this object lives, other Python threads can run, so nothing inside the block may touch
    // a Python object or raise a Python exception. The block works on C++ data only, and the error
    // is handed on after the lock is taken back.
    WithoutGil released;
    pqc.emplace(engine::pqc_sign_local(*h.local_signer, verify_core::bound_message(preimage, *classical)));
  }
  // One dereference reaches the expected, two reach the signature bytes. A failure here also drops
  // the finished Ed25519 half, so a caller gets both halves or an error, never a wire with one
  // signature.
  if (!*pqc) return std::unexpected(std::move(pqc->error()));
  return BoundHybrid{crypto::base64_encode(*classical), crypto::base64_encode(**pqc)};
}

// The shared path of both builders: decode the text, check the structural rules, sign the
// preimage, merge payload and signatures, encode. The four callables carry what differs between a
// budget and a want, and all four must belong to the same kind of payload.
template <class Payload, class Decode, class Check, class Preimage, class Sign>
std::expected<std::string, BuildFailure> build_wire(EngineObject* self, std::string_view payload_json, Decode decode,
                                                    Check check, Preimage preimage, Sign sign) {
  auto payload = decode(payload_json);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The sense is the reverse of the decode step: a value here means a broken rule, and its text
  // becomes an Invalid error. The check runs before signing, so the local identity never signs a
  // payload that breaks the rules.
  if (auto shape = check(*payload))
    return std::unexpected(StorageContentionError(errors::storage_contention::Invalid{shape->text()}));
  // The preimage is computed from the decoded payload and not from the caller's text, so spacing
  // in payload_json has no effect on what is signed.
  auto signature = sign_bound_hybrid_local(*self->handle, preimage(*payload));
  if (!signature) return std::unexpected(std::move(signature.error()));
  // The payload is signed and encoded from the same decoded value, which keeps the returned wire
  // in step with its signatures.
  return federation::encode_json(sign(*payload, std::move(signature->ed25519_b64), std::move(signature->ml_dsa_65_b64)));
}

// Failures reach Python by their type: a decode or rule error through the converter above with its
// kind, a missing identity as ValueError, and a signing error through the converter of
// LocalSignerError.
std::expected<std::string, BuildFailure> build_storage_budget_v1_body(EngineObject* self, std::string payload_json) {
  return build_wire<sb::StorageBudgetPayload>(self, payload_json, sb::decode_storage_budget_payload,
                                              sb::check_storage_budget_shape, sb::storage_budget_preimage,
                                              records::signed_budget);
}

// Takes the same path as the budget builder, with the decoder, rules, preimage and merge step of
// the want.
std::expected<std::string, BuildFailure> build_corpus_want_v1_body(EngineObject* self, std::string payload_json) {
  return build_wire<sb::CorpusWantPayload>(self, payload_json, sb::decode_corpus_want_payload,
                                           sb::check_corpus_want_shape, sb::corpus_want_preimage,
                                           records::signed_want);
}

// A broken rule or a failed signature is an answer; undecodable input is raised.
std::expected<bool, StorageContentionError> verdict_of(std::expected<void, StorageContentionError> checked) {
  // Sorts a check's result into three: success is True, a broken rule or a bad signature is False,
  // and each other kind is raised. With a well-formed wire and the wrong key the caller gets
  // False; with JSON that does not parse it gets an exception. A kind added later is raised unless
  // it is listed here.
  if (checked) return true;
  // A reference into checked, so the error is still whole when it is moved out on the last line.
  const auto& v = checked.error().variant();
  if (std::holds_alternative<errors::storage_contention::Invalid>(v) ||
      std::holds_alternative<errors::storage_contention::SignatureFailed>(v))
    return false;
  return std::unexpected(std::move(checked.error()));
}

// The keys come from the caller and no key directory is consulted, so True says that the wire
// matches these keys, not that they belong to the node it names. install_storage_budget_v1_body is
// the call that is given the directory.
std::expected<bool, StorageContentionError> verify_storage_budget_v1_body(EngineObject*, std::string wire_json,
                                                                          std::string ed25519_pubkey_base64,
                                                                          std::string ml_dsa_65_pubkey_base64) {
  return verdict_of(sb::check_storage_budget_wire_json(wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64));
}

// The same contract as the budget check: True or False for a wire that can be judged, an exception
// for one that cannot be decoded.
std::expected<bool, StorageContentionError> verify_corpus_want_v1_body(EngineObject*, std::string wire_json,
                                                                       std::string ed25519_pubkey_base64,
                                                                       std::string ml_dsa_65_pubkey_base64) {
  return verdict_of(sb::check_corpus_want_wire_json(wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64));
}

// The two arguments are not interchangeable: swapped, the call asks whether the existing budget
// replaces the candidate. The candidate is decoded first, so when both texts are malformed its
// error is the one raised.
std::expected<bool, StorageContentionError> storage_budget_supersedes_body(EngineObject*, std::string candidate_json,
                                                                           std::string existing_json) {
  auto candidate = sb::decode_storage_budget_wire(candidate_json);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  auto existing = sb::decode_storage_budget_wire(existing_json);
  if (!existing) return std::unexpected(std::move(existing.error()));
  return sb::storage_budget_supersedes(*candidate, *existing);
}

// Decodes the wire and then asks about a single object; neither the structural rules nor the
// signatures are checked on this path, so False here means "not admitted" and says nothing about
// whether the wire is valid.
std::expected<bool, StorageContentionError> corpus_want_admits_body(EngineObject*, std::string wire_json,
                                                                    std::string content_id, uint64_t object_bytes) {
  auto want = sb::decode_corpus_want_wire(wire_json);
  if (!want) return std::unexpected(std::move(want.error()));
  return sb::corpus_want_admits(*want, content_id, object_bytes);
}

// Needs the open engine, since it hands over the store, the key directory and the current time
// along with the wire and keys. The verification, the revision rule and the write all happen
// behind this one call, whose result is returned unchanged. The object directory_of returns is a
// temporary that lives until the call ends, so the callee must not keep a reference to it.
std::expected<std::uint64_t, errors::StoreError> install_storage_budget_v1_body(const engine::Handle& h,
                                                                               std::string wire_json,
                                                                               std::string ed25519_pubkey_base64,
                                                                               std::string ml_dsa_65_pubkey_base64) {
  return sb::install_storage_budget(h.backend, *engine::directory_of(h), wire_json, ed25519_pubkey_base64,
                                    ml_dsa_65_pubkey_base64, time::now());
}

// Three outcomes reach Python: a store error is raised, a node without a budget gives None, and an
// installed budget gives its text.
std::expected<std::optional<std::string>, errors::StoreError> get_installed_storage_budget_json_body(
    const engine::Handle& h, std::string node_id) {
  auto installed = sb::get_installed_storage_budget(h.backend, node_id);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) return std::nullopt;
  // Hands back the wire text held in the record without encoding it again, so the caller can
  // verify it as it was kept.
  return std::move((*installed)->wire);
}

using ShapeFailure = std::variant<errors::ReadError, ValueErrorText>;

// The filter and the caller are settled before the store is read, and a failure of either is a
// ValueError; only the query itself can give a ReadError. The filter is decoded first, so a bad
// filter is reported even when the caller could not be resolved either.
std::expected<std::string, ShapeFailure> corpus_shape_body(const engine::Handle& h, std::string filter_json,
                                                           std::optional<std::string> caller_occurrence_key_id) {
  auto filter = analytics::decode_corpus_shape_filter(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{std::move(filter.error())});
  // The scope is passed to the query, which limits the count to what this caller may read. Going
  // on after a failed resolution would leave the query without that limit, so the failure ends the
  // call.
  auto caller = scope::resolve_caller_scope(*engine::directory_of(h), caller_occurrence_key_id, time::now());
  if (!caller) return std::unexpected(ValueErrorText{std::move(caller.error())});
  // Only the pointer that matches the backend's kind is dereferenced, and each kind other than
  // postgres takes the SQLite side. Both overloads must return the same type for the conditional
  // to compile.
  auto shape = h.backend.kind == store::BackendKind::postgres
                   ? analytics::corpus_shape(*h.backend.postgres, *filter, *caller)
                   : analytics::corpus_shape(*h.backend.sqlite, *filter, *caller);
  if (!shape) return std::unexpected(std::move(shape.error()));
  return analytics::corpus_shape_json(*shape);
}

}  // namespace

// The unchecked rows are those whose bodies leave the engine argument unnamed. A body that starts
// to use the engine must move to checked. The member lists in the help texts are written by hand
// and have to follow the decoders.
std::vector<PyMethodDef> engine_storage_budget_methods() {
  return {
      RODAD_METHOD(Engine, build_storage_budget_v1, "$self, payload_json",
                   "Sign a storage budget payload with the engine's local Ed25519 and ML-DSA-65 identities and "
                   "return the signed wire as compact JSON. The payload must meet the structural rules (no self "
                   "or family scope, reserves within budgets, scopes and pinned classes strictly ascending). "
                   "A payload that does not decode or breaks a rule raises ValueError whose text ends in its "
                   "kind (\"(kind=storage_contention_malformed_json)\", \"(kind=storage_contention_invalid)\")."
                   "\n\npayload_json: a StorageBudgetPayload object — required: node_id, epoch_id, revision, "
                   "scopes (ScopeBudgetWire objects — required: cohort_scope, budget_bytes, "
                   "pin_reserve_bytes), pinned_class.",
                   build_storage_budget_v1_body, checked),
      RODAD_METHOD(Engine, build_corpus_want_v1, "$self, payload_json",
                   "Sign a corpus want payload with the engine's local identities and return the signed wire as "
                   "compact JSON. The scope may not be self or family; want must be strictly ascending. "
                   "A payload that does not decode or breaks a rule raises ValueError whose text ends in its kind."
                   "\n\npayload_json: a CorpusWantPayload object — required: node_id, epoch_id, cohort_scope, "
                   "size_cap_bytes, remaining_budget_bytes, want.",
                   build_corpus_want_v1_body, checked),
      RODAD_METHOD(Engine, verify_storage_budget_v1, "$self, wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64",
                   "True when the signed budget meets the structural rules and both signature halves verify "
                   "against the given raw public keys (standard base64). Undecodable JSON or base64 raises "
                   "ValueError whose text ends in its kind, as in \"… (kind=storage_contention_malformed_json)\"."
                   "\n\nwire_json: a StorageBudgetWire object — required: node_id, epoch_id, revision, scopes,"
                   " pinned_class, signature_ed25519_base64, signature_ml_dsa_65_base64.",
                   verify_storage_budget_v1_body, unchecked),
      RODAD_METHOD(Engine, verify_corpus_want_v1, "$self, wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64",
                   "True when the signed want meets the structural rules and both signature halves verify against "
                   "the given raw public keys. Undecodable JSON or base64 raises ValueError whose text ends in its "
                   "kind."
                   "\n\nwire_json: a CorpusWantWire object — required: node_id, epoch_id, cohort_scope, "
                   "size_cap_bytes, remaining_budget_bytes, want, signature_ed25519_base64, "
                   "signature_ml_dsa_65_base64.",
                   verify_corpus_want_v1_body, unchecked),
      RODAD_METHOD(Engine, storage_budget_supersedes, "$self, candidate_json, existing_json",
                   "True when both wires name the same node and the candidate's revision is strictly higher. "
                   "Signatures are not checked: verify both wires first. A wire that does not decode raises "
                   "ValueError whose text ends in \"(kind=storage_contention_malformed_json)\"."
                   "\n\ncandidate_json: a StorageBudgetWire object — required: node_id, epoch_id, revision, "
                   "scopes, pinned_class, signature_ed25519_base64, signature_ml_dsa_65_base64."
                   "\nexisting_json: the same form.",
                   storage_budget_supersedes_body, unchecked),
      RODAD_METHOD(Engine, corpus_want_admits, "$self, wire_json, content_id, object_bytes",
                   "True when object_bytes fits the want's size cap and content_id is one of the wanted ids. "
                   "Signatures are not checked. A wire that does not decode raises ValueError whose text ends in "
                   "\"(kind=storage_contention_malformed_json)\"."
                   "\n\nwire_json: a CorpusWantWire object — required: node_id, epoch_id, cohort_scope, "
                   "size_cap_bytes, remaining_budget_bytes, want, signature_ed25519_base64, "
                   "signature_ml_dsa_65_base64.",
                   corpus_want_admits_body, unchecked),
      RODAD_METHOD(Engine, install_storage_budget_v1, "$self, wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64",
                   "Verify the signed budget and install it as its node's budget; returns the revision installed. "
                   "The keys must be the ones the key directory holds for the budget's node_id. A revision not "
                   "above the installed one raises ValueError('storage_contention_revision_rollback')."
                   "\n\nwire_json: a StorageBudgetWire object — required: node_id, epoch_id, revision, scopes,"
                   " pinned_class, signature_ed25519_base64, signature_ml_dsa_65_base64.",
                   install_storage_budget_v1_body, checked),
      RODAD_METHOD(Engine, get_installed_storage_budget_json, "$self, node_id",
                   "The installed signed budget of the node as accepted, or None.",
                   get_installed_storage_budget_json_body, checked),
      RODAD_METHOD(Engine, corpus_shape, "$self, filter_json, caller_occurrence_key_id",
                   "Count the distinct traces the caller may read in filter_json's time_window (optionally only "
                   "one agent_id_hash, agent_name or deployment_domain), by task class, QA language and question "
                   "number, agent name, agent template, primary model and deployment region, as compact JSON."
                   "\n\nfilter_json: a CorpusShapeFilter object — required: time_window (a TimeWindow object — "
                   "required: since, until); optional: agent_id_hash, deployment_domain, agent_name. "
                   "Other members are ignored: a misspelt one filters nothing.",
                   corpus_shape_body, checked),
  };
}

}  // namespace rodad::ffi
