// Method rows of trust grants. The purpose, the expiry and the presence of the local identity are
// checked before any store work; emission failures log "federation emit error" and read failures
// "federation read error" before they become exceptions (audit failures by their kind token).
#include <fmt/format.h>

#include "common/time.h"
#include "crypto/encoding.h"
#include "engine/key_directory.h"
#include "engine/local_signer.h"
#include "engine/signing.h"
#include "ffi/engine_audit.h"
#include "ffi/errors_py.h"
#include "ffi/own_key_py.h"
#include "ffi/time_arguments.h"
#include "ffi/types.h"
#include "logging/log.h"
#include "trust_grants/key_trust.h"
#include "trust_grants/trust_grants.h"

namespace rodad::ffi {

namespace tg = trust_grants;

// An emitter failure: audit errors by their kind, the caller's faults as ValueError, the rest as
// RuntimeError with the emitter's text.
struct EmitFailure {
  // Held by value, because raising moves the audit error out of it.
  tg::EmitError error;
};
template <>
struct ErrorConverter<EmitFailure> {
  // The log line comes first, while the error is whole: the audit branch below moves part of it
  // away. An audit error decides the exception even if kind says something else, and kind matters
  // only when there is none.
  static PyObject* raise(EmitFailure f) {
    log::warn(kLogTarget, "federation emit error", {{"error", f.error.message()}});
    if (f.error.audit) return ErrorConverter<errors::AuditError>::raise(std::move(*f.error.audit));
    if (f.error.kind == tg::EmitError::Kind::invalid_argument)
      return ffi::raise(PyExc_ValueError, f.error.message());
    // Kinds other than invalid_argument end here, for example the signing kind that granter_of
    // sets when the engine's key id cannot be derived.
    return ffi::raise(PyExc_RuntimeError, f.error.message());
  }
};

// A read failure: "not found" as KeyError carrying the whole "not found: ..." text, audit errors
// by their kind.
struct ReadFailure {
  // Carries either a not_found text or an audit error. The converter relies on one of the two
  // being set.
  tg::ProofError error;
};
template <>
struct ErrorConverter<ReadFailure> {
  // When not_found is empty the audit error is dereferenced without a test, so whoever builds a
  // ReadFailure must fill one of them. read_of does so by always passing the audit error.
  static PyObject* raise(ReadFailure f) {
    // Composed before the audit error is moved out. For a missing grant the same "not found: ..."
    // text serves the log and the KeyError; the "audit: ..." form appears in the log only.
    const std::string text =
        f.error.not_found ? fmt::format("not found: {}", *f.error.not_found) : fmt::format("audit: {}", f.error.message());
    log::warn(kLogTarget, "federation read error", {{"error", text}});
    if (f.error.not_found) return ffi::raise(PyExc_KeyError, text);
    return ErrorConverter<errors::AuditError>::raise(std::move(*f.error.audit));
  }
};

// A grant refused by one of its rules, raised as the federation's invalid argument (its token
// first, as every refusal of the grant) with the rule it broke beside it.
struct RuleRefusal {
  // A view and not a copy, so the rule's text must outlive the refusal. The caller below passes a
  // named constant of the federation code.
  std::string_view rule;
};
template <>
struct ErrorConverter<RuleRefusal> {
  // The rule goes in twice: inside the InvalidArgument error and separately as the extra argument,
  // which is what puts it beside the token in the exception.
  static PyObject* raise(RuleRefusal r) {
    return ErrorConverter<errors::FederationError>::raise(
        errors::FederationError(errors::federation::InvalidArgument{std::string(r.rule)}), r.rule);
  }
};

// A backfill failure: logged as "federation backfill error", then raised as its cause is.
struct BackfillFailure {
  tg::BackfillError error;
};
template <>
struct ErrorConverter<BackfillFailure> {
  // Checks the possible causes in the order emit, audit, neither. A failed emission goes through
  // EmitFailure's converter, which logs again, so it leaves two lines: "federation backfill error"
  // and then "federation emit error". With neither cause set, the message is raised as ValueError.
  static PyObject* raise(BackfillFailure f) {
    log::warn(kLogTarget, "federation backfill error", {{"error", f.error.message()}});
    if (f.error.emit) return ErrorConverter<EmitFailure>::raise(EmitFailure{std::move(*f.error.emit)});
    if (f.error.audit) return ErrorConverter<errors::AuditError>::raise(std::move(*f.error.audit));
    return ffi::raise(PyExc_ValueError, f.error.message());
  }
};

namespace {

// The names are listed by hand, while purpose_of accepts whatever the codec's TrustPurpose knows.
// A purpose added there has to be added here too, or the message will mislead callers.
constexpr std::string_view kUnknownPurpose = "unknown TrustPurpose (expected technical|deferral|contribution|service)";
// Shared by granter_of and federation_grant_trust_body, so both kinds of grant answer a missing
// identity with the same words.
constexpr std::string_view kNoSigner =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";

using Refusal = std::variant<ValueErrorText, EmitFailure, BackfillFailure, engine::OwnKeyRefusal>;
using ReadRefusal = std::variant<ValueErrorText, ReadFailure>;

// Maps the caller's text to the enum by name. The refusal lists the accepted names but does not
// repeat what was sent.
std::expected<tg::TrustPurpose, ValueErrorText> purpose_of(std::string_view text) {
  auto p = codec::identify_name<codec::TrustPurpose>(text);
  if (!p) return std::unexpected(ValueErrorText{std::string(kUnknownPurpose)});
  return *p;
}

// Parsing the id first separates two mistakes: text that is no UUID raises ValueError here, while
// a well-formed id that no grant has is left to the read that follows.
std::expected<crypto::Uuid, ValueErrorText> grant_id_of(std::string_view text) {
  auto id = crypto::uuid_parse(text);
  if (!id) return std::unexpected(ValueErrorText{fmt::format("grant_id must be UUID: {}", id.error())});
  return *id;
}

// The engine's identity as granter: its public key signs the entries, its directory id names it
// in the rows. A granter the store holds another key for grants nothing there.
std::expected<tg::Granter, Refusal> granter_of(const engine::Handle& h) {
  // Both are needed below: local_signer gives the public key and makes the signatures, while
  // signer gives the directory id. An engine with only one of them is answered as having no key.
  if (!h.local_signer || !h.signer) return std::unexpected(ValueErrorText{std::string(kNoSigner)});
  // Asked before any granter is built, so a refused identity never reaches the emitter. The
  // refusal keeps its own type and is not turned into an emission error.
  if (auto refused = engine::own_key_refusal(h)) return std::unexpected(std::move(*refused));
  // The derivation can fail on its own. That failure is wrapped as an EmitError of the signing
  // kind without an audit error, so it is logged and raised as RuntimeError.
  auto key_id = engine::local_derived_key_id(*h.signer);
  if (!key_id)
    return std::unexpected(
        EmitFailure{tg::EmitError{tg::EmitError::Kind::signing, std::nullopt, key_id.error().message()}});
  // The closure keeps its own copy of local_signer, because it is called after this function has
  // returned, while the entry is being written. The key is given as base64 text, and the id is
  // moved in from the derivation above.
  return tg::Granter{crypto::base64_encode(h.local_signer->public_key()), std::move(*key_id),
                     [local = h.local_signer](crypto::ByteView bytes) -> std::expected<crypto::Bytes, std::string> {
                       auto sig = engine::sign_ed25519(*local, bytes);
                       if (!sig) return std::unexpected(sig.error().message());
                       // Copies the signature into the byte container that the emitter's interface
                       // asks for.
                       return crypto::Bytes(sig->begin(), sig->end());
                     }};
}

template <class T>
std::expected<std::string, Refusal> receipt_of(const engine::Handle& h, std::expected<T, tg::EmitError> r) {
  // The emission has already run when this function is entered, since its result is the argument.
  // On failure the engine's own key is checked once more, because its standing may have changed
  // since granter_of looked; if it is refused now, that refusal replaces the emitter's error as
  // the more telling cause.
  if (!r) {
    if (auto refused = engine::own_key_refusal_anew(h)) return std::unexpected(std::move(*refused));
    return std::unexpected(EmitFailure{std::move(r.error())});
  }
  return tg::write_receipt(*r);
}

template <class T>
std::expected<T, ReadRefusal> read_of(std::expected<T, errors::AuditError> r) {
  // Lifts a plain audit error into a ProofError with an empty not_found, so the converter takes
  // its audit branch. Reads that pass through here therefore never raise KeyError for an absent
  // row.
  if (!r) return std::unexpected(ReadFailure{tg::ProofError{std::nullopt, std::move(r.error())}});
  return std::move(*r);
}

// A proof whose store was not reached (a lost connection) is Transient with the back-end's text, as
// every audit read's is; its other failures raise as the reads' do.
using ProofRefusal = std::variant<ValueErrorText, ReadFailure, AuditByCode>;

std::unexpected<ProofRefusal> proof_refusal(tg::ProofError e) {
  // Tested before the general case, which would raise a lost connection like any other audit
  // error. The log line is written here because only ReadFailure's converter writes "federation
  // read error", and this path does not go through it. The text is formatted before the error is
  // moved.
  if (e.audit && audit::is_unreached(*e.audit)) {
    log::warn(kLogTarget, "federation read error", {{"error", fmt::format("audit: {}", e.message())}});
    return std::unexpected(ProofRefusal(AuditByCode{std::move(*e.audit)}));
  }
  return std::unexpected(ProofRefusal(ReadFailure{std::move(e)}));
}

// Checks purpose, expiry and identity in that order, then emits. A caller with a misspelt purpose
// is told so even on an engine that has no signing key, and nothing is written until all three
// checks have passed.
std::expected<std::string, Refusal> grant_trust_body(const engine::Handle& h, IdText tenant_id, IdText grantee_key,
                                                     std::string purpose, IdText scope,
                                                     std::optional<std::string> expires_at, std::string rationale) {
  auto p = purpose_of(purpose);
  if (!p) return std::unexpected(p.error());
  // Read as leniently as a record's times are: "UTC" as the offset, U+2212 as its minus sign.
  auto expiry = optional_rfc3339_argument("expires_at", expires_at, time::Rfc3339Grammar::relaxed);
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  auto granter = granter_of(h);
  if (!granter) return std::unexpected(std::move(granter.error()));
  // The ids, scope and rationale are moved into the request, so they must not be used after this
  // call. The result goes straight to receipt_of, which writes the receipt or picks the refusal.
  return receipt_of(h, tg::grant_trust(h.backend, tree_head_signer(h), *granter,
                                    tg::GrantRequest{std::move(tenant_id.value), std::move(grantee_key.value), *p,
                                                     std::move(scope.value), *expiry, std::move(rationale)}));
}

// Takes no grant id: purpose, scope, grantee and tenant, with the engine as granter, identify what
// is ended. It needs the signing identity just as granting does, because the revocation is itself
// a signed entry.
std::expected<std::string, Refusal> revoke_trust_grant_body(const engine::Handle& h, IdText tenant_id,
                                                            IdText grantee_key, std::string purpose, IdText scope) {
  auto p = purpose_of(purpose);
  if (!p) return std::unexpected(p.error());
  auto granter = granter_of(h);
  if (!granter) return std::unexpected(std::move(granter.error()));
  // The time is cut to microseconds, so that 12:00:00.123456789 becomes 12:00:00.123456.
  // PostgreSQL timestamps hold no finer digits, and a signed time with more of them would not
  // match the one read back from such a column.
  return receipt_of(h, tg::revoke_trust_grant(h.backend, tree_head_signer(h), *granter, std::move(tenant_id.value),
                                           std::move(grantee_key.value), *p, std::move(scope.value),
                                           codec::truncate_to_micros(time::now())));
}

// A missing grant is a success holding nullopt and reaches Python as None, whereas
// inclusion_proof_body raises KeyError for one.
std::expected<std::optional<std::string>, ReadRefusal> get_trust_grant_body(const engine::Handle& h,
                                                                            std::string grant_id) {
  auto id = grant_id_of(grant_id);
  if (!id) return std::unexpected(id.error());
  auto row = read_of(tg::get_trust_grant(h.backend, tree_head_signer(h), *id));
  if (!row) return std::unexpected(std::move(row.error()));
  // The outer result was tested for failure just above; this tests the optional inside it.
  if (!*row) return std::nullopt;
  return tg::write_trust_grant_row(**row);
}

// Needs no granter, so an engine without a signing key can look grants up. The purpose is checked
// before the store is asked, and finding no grant is not treated as a failure here.
std::expected<std::string, ReadRefusal> lookup_trust_grant_body(const engine::Handle& h, std::string grantee_key,
                                                                std::string purpose, std::string scope) {
  auto p = purpose_of(purpose);
  if (!p) return std::unexpected(p.error());
  auto rows = read_of(tg::lookup_trust_grant(h.backend, tree_head_signer(h), grantee_key, *p, scope));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return tg::write_trust_grant_rows(*rows);
}

// Malformed filter text is refused before the store is read. The rows are written by the same
// function as in lookup_trust_grant_body, so both listings have one row format.
std::expected<std::string, ReadRefusal> list_trust_grants_body(const engine::Handle& h, std::string filter_json) {
  auto filter = tg::decode_trust_grant_filter(filter_json);
  if (!filter)
    return std::unexpected(ValueErrorText{fmt::format("TrustGrantFilter JSON decode: {}", filter.error().to_string())});
  auto rows = read_of(tg::list_trust_grants(h.backend, tree_head_signer(h), *filter));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return tg::write_trust_grant_rows(*rows);
}

// The only read here whose error may carry not_found, and so the one that can raise KeyError. Text
// that is no UUID is refused earlier, as ValueError.
std::expected<std::string, ProofRefusal> inclusion_proof_body(const engine::Handle& h, std::string grant_id) {
  auto id = grant_id_of(grant_id);
  if (!id) return std::unexpected(id.error());
  auto proof = tg::trust_grant_inclusion_proof(h.backend, tree_head_signer(h), *id);
  if (!proof) return proof_refusal(std::move(proof.error()));
  return std::move(*proof);
}

// Takes the two sizes as unsigned numbers and passes them on without comparing them. Unlike the
// inclusion proof it is given no tree head signer.
std::expected<std::string, ProofRefusal> consistency_proof_body(const engine::Handle& h, std::string tenant_id,
                                                               std::uint64_t old_size, std::uint64_t new_size) {
  auto proof = tg::trust_grant_consistency_proof(h.backend, tenant_id, old_size, new_size);
  // This read reports a plain audit error, so it is wrapped with an empty not_found to share
  // proof_refusal. A lost connection then becomes Transient here too.
  if (!proof) return proof_refusal(tg::ProofError{std::nullopt, std::move(proof.error())});
  return std::move(*proof);
}

// Emits signed entries, so it needs the granter first, like the grant and the revocation. The
// tenant is the only thing the caller chooses.
std::expected<std::string, Refusal> backfill_body(const engine::Handle& h, IdText tenant_id) {
  auto granter = granter_of(h);
  if (!granter) return std::unexpected(std::move(granter.error()));
  auto report = tg::backfill_v020_trust_rows(h.backend, tree_head_signer(h), *granter, tenant_id.value);
  if (!report) {
    // The same second look at the engine's key as in receipt_of, written out because the error
    // here is a BackfillError and receipt_of accepts only an EmitError.
    if (auto refused = engine::own_key_refusal_anew(h)) return std::unexpected(std::move(*refused));
    return std::unexpected(BackfillFailure{std::move(report.error())});
  }
  return tg::write_backfill_report(*report);
}

// Per-key trust: the granter is this engine, whatever the caller wrote. The grant is first held to
// its rules as the caller wrote it (a trusted_by it gives is neither empty nor the trusted key),
// then written under the engine's own key. An engine without an Ed25519 identity can grant nothing,
// which no retry mends: the grant's own mistakes are answered first, as they would be with one,
// then the missing identity as the constructor's arguments. A direct grant that names domains is
// refused with the rule beside the token, the one refusal a caller meets without seeing why.
std::expected<std::monostate, std::variant<ValueErrorText, errors::FederationError, RuleRefusal>>
federation_grant_trust_body(const engine::Handle& h, std::string trust_grant_json) {
  auto request = tg::decode_key_trust_grant(trust_grant_json);
  if (!request)
    return std::unexpected(ValueErrorText{fmt::format("TrustGrant JSON decode: {}", request.error().to_string())});
  // A reference into request, so the later change of trusted_by and the final move both act on the
  // decoded object itself.
  auto& grant = request->grant;
  // Stands before the general validation so that this mistake gets RuleRefusal, with the rule as a
  // second argument; otherwise it could be answered by the token alone.
  if (federation::direct_grant_names_domains(grant))
    return std::unexpected(RuleRefusal{federation::kDirectGrantNamesNoDomains});
  // Whether trusted_by must hold a value depends on whether the caller gave one. A grant that
  // leaves it out passes without it, since the engine fills it in later, while one that gives an
  // empty text is held to the rule and refused.
  const auto truster = request->names_truster ? federation::Truster::required : federation::Truster::optional;
  if (auto ok = federation::validate_trust_grant(grant, truster); !ok) return std::unexpected(std::move(ok.error()));
  auto dir = engine::directory_of(h);
  auto me = engine::own_key_id(h);
  if (!me) {
    // The write further down, with the directory's own checks, is not reached without an identity,
    // so the directory's check is called here by itself. Only a grant that passes it is answered
    // with the missing key.
    if (auto ok = dir->check_trust_grant(grant); !ok) return std::unexpected(std::move(ok.error()));
    return std::unexpected(ValueErrorText{std::string(kNoSigner)});
  }
  // Overwritten only after validation, which has to see the caller's value; done earlier, it would
  // judge the engine's id in its place and miss a wrong trusted_by.
  grant.trusted_by = std::move(*me);
  // The grant is moved into the directory, so request->grant must not be read afterwards.
  if (auto r = dir->grant_trust(std::move(grant)); !r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// Ending a grant only takes trust away, and revoked_by is kept nowhere but the log: any named
// revoker will do.
std::expected<std::monostate, errors::FederationError> federation_revoke_trust_body(const engine::Handle& h,
                                                                                    std::string key,
                                                                                    std::string revoked_by) {
  // The log line follows only a revocation that succeeded, so an entry in the log means the
  // directory accepted it. A failure returns the directory's error and leaves no line here.
  if (auto r = engine::directory_of(h)->revoke_trust(key, revoked_by); !r) return std::unexpected(std::move(r.error()));
  log::info(kLogTarget, "federation trust revoked", {{"key", key}, {"revoked_by", revoked_by}});
  return std::monostate{};
}

// Goes to the directory and not to the chain's grants, so it answers with the per-key trust that
// federation_grant_trust_body writes. A key without a row gives nullopt, which is None in Python.
std::expected<std::optional<std::string>, errors::FederationError> federation_lookup_trust_body(const engine::Handle& h,
                                                                                                std::string key) {
  auto row = engine::directory_of(h)->lookup_trust(key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return tg::write_trust_row(**row);
}

// The filter is read in two steps: first the JSON's shape, then the meaning of its values. Both
// failures raise ValueError, but only the first has the "TrustFilter JSON decode: " prefix, so the
// text tells which step refused. Errors of the directory keep their own type.
std::expected<std::string, std::variant<ValueErrorText, errors::FederationError>> federation_list_trusted_keys_body(
    const engine::Handle& h, std::string trust_filter_json) {
  auto wire = tg::decode_trust_filter_wire(trust_filter_json);
  if (!wire) return std::unexpected(ValueErrorText{fmt::format("TrustFilter JSON decode: {}", wire.error().to_string())});
  auto filter = tg::parse_trust_filter(*wire);
  if (!filter) return std::unexpected(ValueErrorText{filter.error()});
  // The parsed filter is moved into the query and is not available afterwards.
  auto rows = engine::directory_of(h)->list_trusted_keys(std::move(*filter));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return tg::write_trust_rows(*rows);
}

}  // namespace

// Covers two families: the grants recorded in a tenant's audit chain, and the per-key trusts of
// the directory, whose names begin with federation_. None of the signature texts gives a default,
// so a caller passes each argument, with None for an expires_at that is not wanted. As in the
// other tables, no terminating null row is included.
std::vector<PyMethodDef> engine_trust_grant_methods() {
  return {
      RODAD_METHOD(Engine, grant_trust, "$self, tenant_id, grantee_key, purpose, scope, expires_at, rationale",
                   "Grant trust from the engine's identity to a directory key, as a signed entry of the tenant's "
                   "audit chain with its grant row; JSON receipt with the chain event and the signed tree head. "
                   "rationale is free text, empty or of any length, signed into the entry as given. The receipt's "
                   "head is the one this grant's own append signed. A log that no longer gives the engine's "
                   "newest head refuses the grant (ValueError('audit_chain_integrity')), nothing stored.",
                   grant_trust_body, checked),
      RODAD_METHOD(Engine, revoke_trust_grant, "$self, tenant_id, grantee_key, purpose, scope",
                   "End the engine's grant for the key, purpose and scope by re-issuing it expiring now; JSON "
                   "receipt of the revocation's chain event.",
                   revoke_trust_grant_body, checked),
      RODAD_METHOD(Engine, backfill_v020_trust_rows, "$self, tenant_id",
                   "Record the per-key trust this engine granted as grants of the tenant's chain (purpose "
                   "deferral), skipping quads it already granted; JSON counts of rows scanned, events emitted and "
                   "quads already present.",
                   backfill_body, checked),
      RODAD_METHOD(Engine, get_trust_grant, "$self, grant_id",
                   "The grant row with that id as JSON, whatever its state, or None. A row answers what the newest "
                   "chain entry its granter signed for its grantee, purpose and scope says; a row no such entry "
                   "stands behind answers None (and is left out of lookup_trust_grant and list_trust_grants).",
                   get_trust_grant_body, checked),
      RODAD_METHOD(Engine, lookup_trust_grant, "$self, grantee_key, purpose, scope",
                   "The live grants of the key for the purpose whose scope is the one given or \"*\", newest "
                   "first, as a JSON array. Live is the grant's own state (neither revoked nor expired): a grant "
                   "to or from a key that is itself revoked or out of its validity window is answered as stored; "
                   "revocations_for and verify_hybrid_via_directory tell the key's standing.",
                   lookup_trust_grant_body, checked),
      RODAD_METHOD(Engine, list_trust_grants, "$self, filter_json",
                   "The grant rows the filter selects, newest first, as a JSON array. By default only live grants: "
                   "a revocation ends a grant by expiring it at once, so a revoked grant is listed only with both "
                   "include_revoked and include_expired true; include_expired alone adds the grants whose expiry "
                   "passed unrevoked."
                   "\n\nfilter_json: a TrustGrantFilter object — optional: grantee_key, granter_key, purpose, "
                   "scope_prefix, include_revoked, include_expired. "
                   "Other members are ignored: a misspelt one filters nothing.",
                   list_trust_grants_body, checked),
      RODAD_METHOD(Engine, trust_grant_inclusion_proof, "$self, grant_id",
                   "The tenant's signed tree head, the inclusion proof of the grant's current entry in that tree, "
                   "and the leaf's canonical bytes, as JSON. A grant_id that no grant has, or whose row no chain "
                   "entry stands behind, raises KeyError; a bundle whose leaf records another entry, whose bytes do "
                   "not hash to its leaf, whose path does not reach its head's root, or over a log that no longer gives its newest head raises "
                   "RuntimeError('audit_merkle').",
                   inclusion_proof_body, checked),
      RODAD_METHOD(Engine, trust_grant_consistency_proof, "$self, tenant_id, old_size, new_size",
                   "The consistency proof between the tenant's log at two sizes, as JSON.", consistency_proof_body,
                   checked),
      RODAD_METHOD(Engine, federation_grant_trust, "$self, trust_grant_json",
                   "Write a key's per-key trust (type, relationship, domains, expiry), granted by this engine; "
                   "replaces the key's earlier grant. trusted_by is stored as this engine's own key id "
                   "(local_derived_key_id()), whatever the grant names; one the grant gives must still be "
                   "non-empty and differ from key. An engine without a local Ed25519 key raises ValueError "
                   "naming the constructor's local_key_id and local_key_path, after the grant's own mistakes "
                   "(ValueError \"federation_invalid_argument\"; a direct grant with trust_domains has the "
                   "rule as its second argument)."
                   "\n\ntrust_grant_json: a TrustGrant object — required: key, trust_type (temporary, "
                   "partnered or anonymous), trust_relationship (direct, or registry with a non-empty "
                   "trust_domains list); optional: trust_domains, trusted_by, expires_at.",
                   federation_grant_trust_body, checked),
      RODAD_METHOD(Engine, federation_revoke_trust, "$self, key, revoked_by",
                   "Expire the key's live per-key trust now; revoked_by is any non-empty text, written to the "
                   "log and stored nowhere.",
                   federation_revoke_trust_body, checked),
      RODAD_METHOD(Engine, federation_lookup_trust, "$self, key",
                   "The key's per-key trust as JSON, expired or not, or None. It is answered as stored for a "
                   "key that is itself revoked or out of its validity window; revocations_for and "
                   "verify_hybrid_via_directory tell the key's standing.",
                   federation_lookup_trust_body,
                   checked),
      RODAD_METHOD(Engine, federation_list_trusted_keys, "$self, trust_filter_json",
                   "The per-key trusts the filter selects, newest first, as a JSON array."
                   "\n\ntrust_filter_json: a TrustFilter object — optional: trust_type, trust_relationship, "
                   "domain, include_expired. Other members are ignored: a misspelt one filters nothing.",
                   federation_list_trusted_keys_body, checked),
  };
}

}  // namespace rodad::ffi
