// Method rows of the audit chain. JSON arguments are decoded while the interpreter lock is held
// (a ValueError before any store work); the operation then runs with the lock released. The
// append, the listing and the walk raise their audit errors by code with the whole display text;
// the chain head and the current tree head raise the kind's code alone, after a WARN event.
#include <fmt/format.h>

#include "audit/audit.h"
#include "engine/engine.h"
#include "ffi/engine_audit.h"
#include "ffi/errors_py.h"
#include "ffi/own_key_py.h"
#include "ffi/types.h"

namespace rodad::ffi {

// Gives bodies whose error type is AuditByCode a refusal for invalid arguments: the detail text
// becomes an audit InvalidArgument, raised through the same code mapper as the errors of the
// operation itself. An error type without such a refusal leaves a bad argument as a ValueError, so
// adding or removing a specialization changes which Python exception callers see.
template <>
struct InputRefusal<AuditByCode> {
  // The optional is engaged on every path here: each detail, even an empty one, yields a refusal.
  static std::optional<AuditByCode> make(const std::string& detail) {
    return AuditByCode{errors::AuditError(errors::audit::InvalidArgument{detail})};
  }
};

// A store the chain proof did not reach, raised by its code (Transient). It has no refusal of its
// own, so a caller's invalid argument (a NUL in the trace id) stays the ValueError it was.
struct ProofUnreached {
  errors::AuditError error;
};

// Raises exactly as AuditByCode does. The separate type exists for what it lacks, an InputRefusal,
// so replacing it with AuditByCode in a body's signature would also change how that body's invalid
// arguments are raised.
template <>
struct ErrorConverter<ProofUnreached> {
  static PyObject* raise(ProofUnreached e) { return ErrorConverter<AuditByCode>::raise(AuditByCode{std::move(e.error)}); }
};

// Built from the handle on each call and kept nowhere in this code. The result may be empty:
// record_entry_body tests it before any own-key check, while the reads pass it on as it is.
audit::TreeHeadSigner tree_head_signer(const engine::Handle& h) {
  return engine::tree_head_signer(h.local_signer, h.signer);
}

namespace {

// The bodies below that hold the interpreter lock refuse invalid input with the domain's own error.
template <class = void>
AuditByCode held_invalid_input(int);

// Rewraps an audit result so that its failure is raised by code with the display text; a bare
// AuditError would go to a different converter and lose that text. The value passes through
// untouched.
template <class T>
std::expected<T, AuditByCode> by_code(std::expected<T, errors::AuditError> r) {
  if (!r) return std::unexpected(AuditByCode{std::move(r.error())});
  // A void result has no value to move out, so that case must be settled at compile time: with an
  // ordinary if, the other branch would still have to compile for void.
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Canonical forms are computed, never stored: an entry holding U+0000 has them like any other.
PyObject* canonical_body(EngineObject*, const std::string& entry_json, bool for_signing) {
  // Runs with the interpreter lock held throughout: there is no store work here, so nothing is
  // gained by releasing it, and raise and to_py both need it.
  auto entry = audit::decode_audit_entry_json(entry_json);
  if (!entry) return raise(PyExc_ValueError, fmt::format("AuditEntry JSON decode: {}", entry.error().to_string()));
  // The two forms differ in entry_hash: the hash form has it empty, the signing form carries it,
  // and neither has the signature. A caller therefore goes in order: hash the first form, write
  // the digest into entry_hash, then ask for the signing form. Asking for the signing form earlier
  // gives bytes over whatever entry_hash held before.
  return to_py(Bytes{for_signing ? audit::canonical_for_signing(*entry) : audit::canonical_for_hash(*entry)});
}

// Takes FreeText where record_entry_body takes std::string, because an entry holding U+0000 must
// still get its canonical bytes.
PyObject* canonicalize_for_hash_body(EngineObject* self, FreeText entry_json) {
  return canonical_body(self, entry_json.value, false);
}

PyObject* canonicalize_for_signing_body(EngineObject* self, FreeText entry_json) {
  return canonical_body(self, entry_json.value, true);
}

// Appends in three steps: decode under the lock, check the engine's own key if a tree head would
// be signed, then append. A failure is one of two kinds, an audit error raised by code or an
// own-key refusal, and the variant keeps them apart so that each is raised by its own converter.
PyObject* record_entry_body(EngineObject* self, std::string entry_json) {
  auto entry = audit::decode_audit_entry_json(entry_json);
  if (!entry) return raise(PyExc_ValueError, fmt::format("AuditEntry decode: {}", entry.error().to_string()));
  // Taken before the lock is released. Inside the lambda only C++ values may be touched, since
  // using a Python object without the lock is undefined.
  const engine::Handle& h = *self->handle;
  using Refusal = std::variant<AuditByCode, engine::OwnKeyRefusal>;
  // The return type is spelled out because the returns below differ (an unexpected Refusal, an
  // empty success) and could not be deduced.
  return run_released(h, [&]() -> std::expected<void, Refusal> {
    // Fetched once, so that the check before the append, the append and the check after a failure
    // all go by the same signer. Without a signer both checks are skipped and the entry is still
    // appended, with no tree head signed.
    auto signer = tree_head_signer(h);
    // An append the engine signs a tree head over is its word in the store.
    if (signer)
      if (auto refused = engine::own_key_refusal(h)) return std::unexpected(Refusal(std::move(*refused)));
    // The entry is moved into the append, so the lambda can run only once and nothing after this
    // line may read the entry.
    if (auto done = audit::record_entry(h.backend, signer, std::move(*entry)); !done) {
      // After a failed append the own-key question is asked anew, and a refusal found now replaces
      // the append's error. For example, if the first check passes, the append fails and this
      // check refuses, the caller sees the key refusal; if this check finds nothing, the caller
      // sees the audit error.
      if (signer)
        if (auto refused = engine::own_key_refusal_anew(h)) return std::unexpected(Refusal(std::move(*refused)));
      return std::unexpected(Refusal(AuditByCode{std::move(done.error())}));
    }
    // Success carries no value and becomes None. It says that the entry is stored, not that a leaf
    // or head was published.
    return {};
  });
}

// A broken chain is a result, not a failure: the walk succeeds and the JSON carries the break with
// its sequence and reason. Only a walk that could not be carried out takes the error path, so
// callers must read the outcome even when nothing is raised.
std::expected<std::string, AuditByCode> verify_chain_body(const engine::Handle& h, std::string tenant_id,
                                                         std::int64_t from_sequence,
                                                         std::optional<std::int64_t> to_sequence) {
  auto v = audit::verify_chain(h.backend, tree_head_signer(h), tenant_id, from_sequence, to_sequence);
  if (!v) return std::unexpected(AuditByCode{std::move(v.error())});
  return audit::write_chain_verification_json(*v);
}

// A store that could not be read (a lost connection) is Transient, as every audit read's is; any
// other failure is the RuntimeError it was.
std::expected<std::string, std::variant<AuditByCode, RuntimeErrorText>> verify_all_chains_body(
    const engine::Handle& h) {
  // Breaks found in single chains are part of the summary, and so is a chain that could not be
  // walked, listed at sequence 0. The error branch below is for a failure of the run as a whole.
  auto s = audit::verify_all_chains(h.backend, tree_head_signer(h));
  if (!s) {
    // Built before the branch because both kinds of failure carry the same text; only the
    // exception type differs.
    std::string text = fmt::format("audit self-verify: {}", s.error().message());
    // The kind is recognised by its code string. If that token were renamed where the error is
    // defined, this comparison would still compile, and a lost connection would turn from
    // Transient into a RuntimeError.
    if (s.error().code() == "audit_backend")
      return std::unexpected(AuditByCode{errors::AuditError(errors::audit::Interrupted{std::move(text)})});
    return std::unexpected(RuntimeErrorText{std::move(text)});
  }
  return audit::write_all_chains_json(*s);
}

// Both JSON arguments are decoded before the lock is released, the filter first: when both are
// malformed, the ValueError names AuditFilter and the cursor is not looked at.
PyObject* list_entries_body(EngineObject* self, std::string filter_json, std::optional<std::string> cursor_json,
                            std::int64_t limit) {
  auto filter = audit::decode_audit_filter(filter_json);
  if (!filter) return raise(PyExc_ValueError, fmt::format("AuditFilter decode: {}", filter.error().to_string()));
  // Stays empty when no cursor text is given, which asks for the first page. Text that is given
  // but does not decode is refused rather than taken as a first page, so a damaged cursor cannot
  // silently restart a listing.
  std::optional<audit::AuditCursor> cursor;
  if (cursor_json) {
    auto c = audit::decode_audit_cursor(*cursor_json);
    if (!c) return raise(PyExc_ValueError, fmt::format("AuditCursor decode: {}", c.error().to_string()));
    cursor = std::move(*c);
  }
  const engine::Handle& h = *self->handle;
  // The filter and cursor are captured by reference and live in this frame, which outlasts the
  // released call. by_code is applied inside the lambda so that run_released already sees the
  // error type that keeps the display text.
  return run_released(h, [&] { return by_code(audit::list_entries(h.backend, *filter, cursor, limit)); });
}

// The tenant is bounded as an append bounds it: a position no entry could take is no answer. The
// other reads take any tenant, so that chains stored before the bound stay readable.
std::expected<std::string, errors::AuditError> next_chain_position_body(const engine::Handle& h, IdText tenant_id) {
  // The error is handed on as a plain AuditError, unlike in the listing and the walk. Wrapping it
  // with by_code would change what Python sees, from the code alone to the whole text.
  auto p = audit::next_chain_position(h.backend, tenant_id.value);
  if (!p) return std::unexpected(std::move(p.error()));
  return audit::write_chain_position_json(*p);
}

std::expected<std::optional<std::string>, errors::AuditError> current_sth_body(const engine::Handle& h,
                                                                               std::string tenant_id) {
  // The result has two layers: the outer one says whether the read succeeded, the inner one
  // whether the tenant has a head at all.
  auto head = audit::current_sth(h.backend, tree_head_signer(h), tenant_id);
  if (!head) return std::unexpected(std::move(head.error()));
  // No head is an ordinary answer and becomes None; it must be told apart from the failure above,
  // which raises.
  if (!*head) return std::nullopt;
  // The first star opens the expected, the second the optional, so this line is valid only after
  // both checks above.
  return audit::write_signed_tree_head_json(**head);
}

// A store not reached (a lost connection) is Transient, as every audit read's is; any other
// failure is the RuntimeError it was.
std::expected<std::string, std::variant<ProofUnreached, RuntimeErrorText>> chain_proof_body(const engine::Handle& h,
                                                                                           std::string trace_id) {
  // The proof's error is not an AuditError but a text with an unreached flag, so the kind is
  // chosen by that flag and not by a code string as in verify_all_chains_body.
  auto proof = audit::audit_chain_proof(h.backend, tree_head_signer(h), trace_id);
  if (!proof) {
    std::string text = fmt::format("audit_chain_proof: {}", proof.error().text);
    if (proof.error().unreached)
      return std::unexpected(ProofUnreached{errors::AuditError(errors::audit::Interrupted{std::move(text)})});
    return std::unexpected(RuntimeErrorText{std::move(text)});
  }
  // The proof is already the text to return, so it is moved out with no JSON writer, unlike the
  // other reads.
  return std::move(*proof);
}

}  // namespace

// Binds each Python name to its body. The names in a signature string follow the order of the
// body's parameters after the engine, so the two must be changed together.
std::vector<PyMethodDef> engine_audit_methods() {
  // Two row forms match two kinds of body. Those taking a Handle and returning an expected use
  // RODAD_METHOD. Those taking the EngineObject return a bare PyObject*, which says nothing of the
  // Python type, so RODAD_METHOD_RETURNING states it by hand: "bytes" for the canonical forms,
  // "None" for the append, "str" for the listing. That word must be kept in step with what the
  // body really returns.
  return {
      RODAD_METHOD_RETURNING(Engine, audit_canonicalize_for_hash, "$self, entry_json", "bytes",
                   "The bytes whose SHA-256 is the entry's entry_hash: its canonical JSON with entry_hash empty "
                   "and no signature."
                   "\n\nentry_json: an AuditEntry object — required: entry_id, sequence_number, tenant_id, "
                   "actor_id, action_type, subject_kind, subject_id, payload, prev_hash, entry_hash, "
                   "recorded_at, signature.",
                   canonicalize_for_hash_body, checked),
      RODAD_METHOD_RETURNING(Engine, audit_canonicalize_for_signing, "$self, entry_json", "bytes",
                   "The bytes the entry's Ed25519 signature covers: its canonical JSON with its entry_hash and no "
                   "signature."
                   "\n\nentry_json: an AuditEntry object — required: entry_id, sequence_number, tenant_id, "
                   "actor_id, action_type, subject_kind, subject_id, payload, prev_hash, entry_hash, "
                   "recorded_at, signature.",
                   canonicalize_for_signing_body, checked),
      RODAD_METHOD_RETURNING(Engine, audit_record_entry, "$self, entry_json", "None",
                   "Append a hashed and signed entry to its tenant's chain, publishing its transparency leaf and a "
                   "signed tree head when the engine has both halves of a local identity (local_key_id and "
                   "local_key_path, local_pqc_key_id and local_pqc_key_path). With the Ed25519 key alone the "
                   "entry is stored and the call succeeds with no leaf or head published; once the engine has both "
                   "halves, the tenant's next append proves each entry without a leaf (hash, signature, link) and "
                   "publishes their leaves and one head over them. Verification reads and writes nothing."
                   "\n\nentry_json: an AuditEntry object — required: entry_id, sequence_number, tenant_id, "
                   "actor_id, action_type, subject_kind, subject_id, payload, prev_hash, entry_hash, "
                   "recorded_at, signature."
                   "\nprev_hash and entry_hash: 32 bytes each in standard base64 with padding (44 characters); "
                   "audit_next_chain_position gives prev_hash in hex, to be re-encoded."
                   "\nactor_id: the signer's 32-byte Ed25519 public key in standard base64 (not a name); "
                   "signature: the 64-byte Ed25519 signature in standard base64."
                   "\naction_type: one of handler_action_speak, handler_action_memorize, handler_action_recall, "
                   "handler_action_forget, handler_action_tool, handler_action_defer, handler_action_reject, "
                   "handler_action_ponder, handler_action_observe, handler_action_task_complete, system_event, "
                   "security_event, config_change, service_lifecycle, error_event, wallet_funds_received, "
                   "wallet_funds_sent, wallet_transfer_failed, wallet_swap_completed, wallet_swap_failed, "
                   "wallet_security_event, trust_granted, trust_revoked, consent_event, wisdom_based_deferral; "
                   "any other is refused (Permanent) on both back-ends. An entry_id already stored elsewhere is "
                   "Conflict (\"conflict: entry_id … is already stored, as sequence … of tenant …: an entry is "
                   "appended once, under an id of its own\"). A log that no longer gives the engine's newest tree "
                   "head, or a leaf recording an entry past the chain's tail, refuses the append (Permanent "
                   "\"chain integrity: … the stored chain is broken (restore the store from a copy taken before "
                   "it was changed)\"), nothing stored.",
                   record_entry_body, checked),
      RODAD_METHOD(Engine, audit_verify_chain, "$self, tenant_id, from_sequence, to_sequence",
                   "Walk the tenant's chain over the range (to_sequence None: up to its tail), recomputing every "
                   "hash and signature; JSON with the first break, if any. Where the store holds a tree head the "
                   "engine signed, the chain must also reach the newest such head and its entries give that "
                   "head's leaves and root, else the break's reason is signed_tree_head_mismatch; every leaf the "
                   "tenant's log still stores must record the entry the chain holds, else tree_head_mismatch. The "
                   "outcome is {\"outcome\": \"ok\"} or {\"outcome\": \"break\", \"at_sequence\", \"reason\", "
                   "\"detail\"}, reason a token: entry_hash_mismatch, prev_hash_mismatch, sequence_gap, "
                   "signature_failure, genesis_prev_hash_not_zero, tree_head_mismatch or signed_tree_head_mismatch.",
                   verify_chain_body, checked),
      RODAD_METHOD(Engine, audit_verify_all_chains, "$self",
                   "Walk every tenant's whole chain, held to its newest signed tree head as audit_verify_chain "
                   "holds it; JSON summary of the tenants, entries walked and breaks. Each break is "
                   "{at_sequence, reason, tenant_id}, reason the break's name and its detail "
                   "(\"EntryHashMismatch: …\", the names of audit_verify_chain's tokens in CamelCase), or "
                   "\"verify_chain error: …\" at at_sequence 0 for a chain that could not be walked.",
                   verify_all_chains_body, checked),
      RODAD_METHOD_RETURNING(Engine, audit_list_entries, "$self, filter_json, cursor_json, limit", "str",
                   "One page of a tenant's entries, newest first, with the cursor of the next page when full."
                   "\n\nfilter_json: an AuditFilter object — required: tenant_id; optional: action_type, "
                   "actor_id, subject_kind, subject_id, recorded_after, recorded_before. "
                   "Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   list_entries_body, checked),
      RODAD_METHOD(Engine, audit_next_chain_position, "$self, tenant_id",
                   "The sequence number and previous hash the tenant's next entry must carry, as JSON: "
                   "next_sequence_number and prev_hash, the previous entry_hash as 64 lowercase hex digits. An "
                   "AuditEntry carries prev_hash in standard base64: re-encode it "
                   "(base64.b64encode(bytes.fromhex(prev_hash))).",
                   next_chain_position_body, checked),
      RODAD_METHOD(Engine, audit_chain_proof, "$self, trace_id",
                   "The audit lineage of a trace: its tenant's entries from genesis to the first naming it, with "
                   "the tenant's current signed tree head (without head_signature where the stored leaves no "
                   "longer give that head).",
                   chain_proof_body, checked),
      RODAD_METHOD(Engine, current_sth, "$self, tenant_id",
                   "The tenant's newest signed tree head as JSON, or None. A head the stored leaves no longer "
                   "give, or one signed with keys other than the engine's directory row holds, raises "
                   "RuntimeError('audit_merkle'); cosignatures stored beside an audit head are not served.",
                   current_sth_body, checked),
  };
}

}  // namespace rodad::ffi
