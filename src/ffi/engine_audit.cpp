// Method rows of the audit chain. JSON arguments are decoded while the interpreter lock is held
// (a ValueError before any store work); the operation then runs with the lock released. The
// append, the listing and the walk raise their audit errors by code with the whole display text;
// the chain head and the current tree head raise the kind's code alone, after a WARN event.
#include <fmt/format.h>

#include "audit/audit.h"
#include "engine/local_signer.h"
#include "ffi/engine_audit.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {

// An audit error raised through the code mapper: Conflict, NotFound, Transient or Permanent, with
// the error's display text.
struct AuditByCode {
  errors::AuditError error;
};
template <>
struct ErrorConverter<AuditByCode> {
  static PyObject* raise(AuditByCode e) { return raise_record(error_code_to_pyerr(e.error.code(), e.error.message())); }
};

template <>
struct InputRefusal<AuditByCode> {
  static std::optional<AuditByCode> make(const std::string& detail) {
    return AuditByCode{errors::AuditError(errors::audit::InvalidArgument{detail})};
  }
};

audit::TreeHeadSigner tree_head_signer(const engine::Handle& h) {
  if (!h.local_signer) return {};
  const auto& classical = h.local_signer->public_key();
  crypto::Bytes pqc;
  if (h.local_signer->pqc_signer)
    if (auto key = h.local_signer->pqc_signer->public_key()) pqc = std::move(*key);
  return {[local = h.local_signer](crypto::ByteView bytes) -> std::expected<codec::HybridSignature, std::string> {
            auto sig = engine::sign_hybrid(*local, bytes);
            if (!sig) return std::unexpected(sig.error().message());
            return std::move(*sig);
          },
          crypto::Bytes(classical.begin(), classical.end()), std::move(pqc)};
}

namespace {

// The bodies below that hold the interpreter lock refuse invalid input with the domain's own error.
template <class = void>
AuditByCode held_invalid_input(int);

template <class T>
std::expected<T, AuditByCode> by_code(std::expected<T, errors::AuditError> r) {
  if (!r) return std::unexpected(AuditByCode{std::move(r.error())});
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Canonical forms are computed, never stored: an entry holding U+0000 has them like any other.
PyObject* canonical_body(EngineObject*, const std::string& entry_json, bool for_signing) {
  auto entry = audit::decode_audit_entry_json(entry_json);
  if (!entry) return raise(PyExc_ValueError, fmt::format("AuditEntry JSON decode: {}", entry.error().to_string()));
  return to_py(Bytes{for_signing ? audit::canonical_for_signing(*entry) : audit::canonical_for_hash(*entry)});
}

PyObject* canonicalize_for_hash_body(EngineObject* self, FreeText entry_json) {
  return canonical_body(self, entry_json.value, false);
}

PyObject* canonicalize_for_signing_body(EngineObject* self, FreeText entry_json) {
  return canonical_body(self, entry_json.value, true);
}

PyObject* record_entry_body(EngineObject* self, std::string entry_json) {
  auto entry = audit::decode_audit_entry_json(entry_json);
  if (!entry) return raise(PyExc_ValueError, fmt::format("AuditEntry decode: {}", entry.error().to_string()));
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return by_code(audit::record_entry(h.backend, tree_head_signer(h), std::move(*entry))); });
}

std::expected<std::string, AuditByCode> verify_chain_body(const engine::Handle& h, std::string tenant_id,
                                                         std::int64_t from_sequence,
                                                         std::optional<std::int64_t> to_sequence) {
  auto v = audit::verify_chain(h.backend, tree_head_signer(h), tenant_id, from_sequence, to_sequence);
  if (!v) return std::unexpected(AuditByCode{std::move(v.error())});
  return audit::write_chain_verification_json(*v);
}

std::expected<std::string, RuntimeErrorText> verify_all_chains_body(const engine::Handle& h) {
  auto s = audit::verify_all_chains(h.backend, tree_head_signer(h));
  if (!s) return std::unexpected(RuntimeErrorText{fmt::format("audit self-verify: {}", s.error())});
  return audit::write_all_chains_json(*s);
}

PyObject* list_entries_body(EngineObject* self, std::string filter_json, std::optional<std::string> cursor_json,
                            std::int64_t limit) {
  auto filter = audit::decode_audit_filter(filter_json);
  if (!filter) return raise(PyExc_ValueError, fmt::format("AuditFilter decode: {}", filter.error().to_string()));
  std::optional<audit::AuditCursor> cursor;
  if (cursor_json) {
    auto c = audit::decode_audit_cursor(*cursor_json);
    if (!c) return raise(PyExc_ValueError, fmt::format("AuditCursor decode: {}", c.error().to_string()));
    cursor = std::move(*c);
  }
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return by_code(audit::list_entries(h.backend, *filter, cursor, limit)); });
}

std::expected<std::string, errors::AuditError> next_chain_position_body(const engine::Handle& h, std::string tenant_id) {
  auto p = audit::next_chain_position(h.backend, tenant_id);
  if (!p) return std::unexpected(std::move(p.error()));
  return audit::write_chain_position_json(*p);
}

std::expected<std::optional<std::string>, errors::AuditError> current_sth_body(const engine::Handle& h,
                                                                               std::string tenant_id) {
  auto head = audit::current_sth(h.backend, tenant_id);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return std::nullopt;
  return audit::write_signed_tree_head_json(**head);
}

std::expected<std::string, RuntimeErrorText> chain_proof_body(const engine::Handle& h, std::string trace_id) {
  auto proof = audit::audit_chain_proof(h.backend, trace_id);
  if (!proof) return std::unexpected(RuntimeErrorText{fmt::format("audit_chain_proof: {}", proof.error())});
  return std::move(*proof);
}

}  // namespace

std::vector<PyMethodDef> engine_audit_methods() {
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
                   "signed tree head when the engine has a local identity."
                   "\n\nentry_json: an AuditEntry object — required: entry_id, sequence_number, tenant_id, "
                   "actor_id, action_type, subject_kind, subject_id, payload, prev_hash, entry_hash, "
                   "recorded_at, signature.",
                   record_entry_body, checked),
      RODAD_METHOD(Engine, audit_verify_chain, "$self, tenant_id, from_sequence, to_sequence",
                   "Walk the tenant's chain over the range (to_sequence None: up to its tail), recomputing every "
                   "hash and signature; JSON with the first break, if any.",
                   verify_chain_body, checked),
      RODAD_METHOD(Engine, audit_verify_all_chains, "$self",
                   "Walk every tenant's whole chain; JSON summary of the tenants, entries walked and breaks.",
                   verify_all_chains_body, checked),
      RODAD_METHOD_RETURNING(Engine, audit_list_entries, "$self, filter_json, cursor_json, limit", "str",
                   "One page of a tenant's entries, newest first, with the cursor of the next page when full."
                   "\n\nfilter_json: an AuditFilter object — required: tenant_id; optional: action_type, "
                   "actor_id, subject_kind, subject_id, recorded_after, recorded_before. "
                   "Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the next_cursor of the previous page, as given, or None for the first page.",
                   list_entries_body, checked),
      RODAD_METHOD(Engine, audit_next_chain_position, "$self, tenant_id",
                   "The sequence number and previous hash (hex) the tenant's next entry must carry.",
                   next_chain_position_body, checked),
      RODAD_METHOD(Engine, audit_chain_proof, "$self, trace_id",
                   "The audit lineage of a trace: its tenant's entries from genesis to the first naming it, with "
                   "the tenant's current signed tree head.",
                   chain_proof_body, checked),
      RODAD_METHOD(Engine, current_sth, "$self, tenant_id",
                   "The tenant's newest signed tree head as JSON, or None.", current_sth_body, checked),
  };
}

}  // namespace rodad::ffi
