/*
 * Pins the public face of the error types: the position of each variant, its code and its exact
 * text. Most tests hand a table to expect_error_table, which also compares the fmt output with
 * message() and fails if a variant has no row. Other tests cover what a table cannot show, such as
 * moving an error out of std::expected, stacked prefixes in nested errors, and types that answer a
 * token or a code per domain instead of a plain code. Codes are shared with the Python mapping
 * tested in error_map_test.cpp, so changing one here changes what callers there receive.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include "case_table.h"
#include "errors/aggregation_meta_error.h"
#include "errors/audit_error.h"
#include "errors/blob_error.h"
#include "errors/byte_size_error.h"
#include "errors/derived_error.h"
#include "errors/federation_backfill_error.h"
#include "errors/federation_emit_error.h"
#include "errors/federation_read_error.h"
#include "errors/incident_error.h"
#include "errors/fountain_admit_error.h"
#include "errors/ingest_error.h"
#include "errors/local_signer_error.h"
#include "errors/maintenance_error.h"
#include "errors/nuvranode_error.h"
#include "errors/outbound_error.h"
#include "errors/read_error.h"
#include "errors/record_error.h"
#include "errors/schema_error.h"
#include "errors/schema_resolver_error.h"
#include "errors/scope_error.h"
#include "errors/scrub_error.h"
#include "errors/sign_hybrid_error.h"
#include "errors/storage_contention_error.h"
#include "errors/store_error.h"
#include "errors/trust_scoring_error.h"
#include "errors/verify_error.h"
#include "errors/verify_hybrid_error.h"

namespace rodad::errors {
namespace {

using namespace std::chrono;

// Errors travel as the E of std::expected and move from worker threads to the caller.
static_assert(std::is_nothrow_move_constructible_v<IngestError>);
// IngestError can hold a StoreError inside ingest::Store, so the guarantee has to hold at both
// levels; asserting it here names the layer that lost it. std::expected also needs a non-throwing
// move of its value or its error type to be assignable between the two states.
static_assert(std::is_nothrow_move_constructible_v<StoreError>);
static_assert(std::is_nothrow_move_constructible_v<RecordError>);
// Types without codes offer none, and a scope refusal is never a code by itself.
static_assert(!HasCode<TrustScoringError>);
// Its audit alternative wraps an error that does have a code, but the outer type does not forward
// it. A caller who needs it must take the inner error out.
static_assert(!HasCode<FederationReadError>);
// A refusal answers token() instead. The types that wrap it choose a code of their own, such as
// write_scope_refused or read_scope_refused.
static_assert(!HasCode<ScopeRefusal>);
// Its code() takes a domain as argument, since the same record error is shared by many domains;
// without one there is only kind().
static_assert(!HasCode<RecordError>);

// Follows an error along its usual path: built in a callee, returned through std::unexpected, then
// moved out by the caller with its code and text intact.
TEST(ErrorValues, CarriedByExpectedAndMoved) {
  auto fail = []() -> std::expected<int, AuditError> {
    return std::unexpected(AuditError(audit::Backend{"pool: timed out"}));
  };
  auto r = fail();
  // Fatal, because calling error() on an expected that holds a value is undefined behaviour.
  ASSERT_FALSE(r.has_value());
  AuditError moved = std::move(r.error());
  EXPECT_EQ(moved.code(), "audit_backend");
  EXPECT_EQ(moved.message(), "backend: pool: timed out");
}

TEST(ErrorTables, SchemaError) {
  expect_error_table<SchemaError>({
      {schema::MalformedJson{{"expected `:`", JsonFailure::Position{1, 9}}}, 0,
       "schema_malformed_json", "malformed JSON: expected `:` at line 1 column 9"},
      {schema::UnsupportedVersion{"9.9", {"2.7.0", "3.0.0"}}, 1, "schema_unsupported_version",
       R"(unsupported trace_schema_version: "9.9"; supported = ["2.7.0", "3.0.0"])"},
      {schema::UnknownTraceLevel{"de\"bug"}, 2, "schema_unknown_trace_level",
       R"(unknown trace_level: "de\"bug")"},
      {schema::MissingField{"trace_id"}, 3, "schema_missing_field",
       "missing required field: trace_id"},
      {schema::FieldTypeMismatch{"tokens", "integer", "string"}, 4, "schema_field_type_mismatch",
       "field tokens has wrong type in component data: expected integer, got string"},
      {schema::NegativeAttemptIndex{-3}, 5, "schema_negative_attempt_index",
       "attempt_index must be non-negative, got -3"},
      {schema::DataTooDeep{32}, 6, "schema_data_too_deep",
       "component data blob exceeds max depth (32)"},
      {schema::AttemptIndexOutOfRange{5000000000, 4294967295u}, 7,
       "schema_attempt_index_out_of_range",
       "attempt_index out of range: got 5000000000, max 4294967295"},
  });
}

// Where a variant has two fields of the same kind, the row gives them different values: 7 and 8,
// "c1" and "c2", "aa" and "bb". Swapping such fields in the struct would still compile, but the
// text would then differ and the row would fail. Use distinct values in new rows for the same
// reason.
TEST(ErrorTables, FountainAdmitError) {
  expect_error_table<FountainAdmitError>({
      {fountain_admit::HybridRequired{}, 0, "fountain_admit_hybrid_required",
       "fountain manifest classical-only / hybrid-pending rejected (Strict) — #225 hard cut"},
      {fountain_admit::HybridVerify{"ml-dsa"}, 1, "fountain_admit_hybrid_verify",
       "fountain manifest hybrid verify failed: ml-dsa"},
      {fountain_admit::Canonicalization{"nan"}, 2, "fountain_admit_canonicalization",
       "fountain manifest canonicalization failed: nan"},
      {fountain_admit::UnsupportedVersion{2, 1}, 3, "fountain_admit_unsupported_version",
       "unsupported fountain manifest_version 2 (this build supports 1)"},
      {fountain_admit::SymbolHashesLen{7, 8}, 4, "fountain_admit_symbol_hashes_len",
       "symbol_hashes len 7 != n_source + k_repair (8)"},
      {fountain_admit::SymbolIdRange{9, 8}, 5, "fountain_admit_symbol_id_range",
       "symbol_id 9 out of range (total 8)"},
      {fountain_admit::DuplicateSymbolId{4}, 6, "fountain_admit_duplicate_symbol_id",
       "duplicate symbol_id 4 in the provided set"},
      {fountain_admit::SymbolContentId{"c1", "c2"}, 7, "fountain_admit_symbol_content_id",
       R"(symbol content_id "c1" != manifest content_id "c2")"},
      {fountain_admit::SymbolHash{3, "aa", "bb"}, 8, "fountain_admit_symbol_hash",
       "symbol 3 sha256 aa != signed hash bb"},
  });
}

// Only the missing key and the invalid input carry a payload; the other three have a fixed text.
// Comparison is byte for byte, so the section signs and the spaces at the joins of split literals
// count.
TEST(ErrorTables, AggregationMetaError) {
  expect_error_table<AggregationMetaError>({
      {aggregation_meta::HybridRequired{}, 0, "aggregation_meta_hybrid_required",
       "aggregation_meta §19.7.1 bound-hybrid verify failed (PQC-mandatory)"},
      {aggregation_meta::MissingPubkey{"ed25519"}, 1, "aggregation_meta_missing_pubkey",
       "aggregation_meta verify: composite manifest envelope missing aggregator ed25519"},
      {aggregation_meta::Invalid{"n_eff"}, 2, "aggregation_meta_invalid",
       "aggregation_meta verify: malformed verification input (n_eff)"},
      {aggregation_meta::MemberCommitment{}, 3, "aggregation_meta_member_commitment",
       "aggregation_meta verify: stored member_commitment != signed §19.7.1 commitment"},
      {aggregation_meta::Dominated{}, 4, "aggregation_meta_dominated",
       "aggregation_meta §19.7.1.2 dominance gate: effective source count below the noise-floor "
       "ratio (n_eff too low, or a version-1 tier with no signed n_eff)"},
  });
}

// In RevisionRollback the candidate revision comes first and the installed one second: {4, 7,
// "node-a"} reads as candidate 4 against installed 7. The texts spell the prefix with a hyphen,
// the codes with an underscore.
TEST(ErrorTables, StorageContentionError) {
  expect_error_table<StorageContentionError>({
      {storage_contention::MalformedJson{"eof"}, 0, "storage_contention_malformed_json",
       "storage-contention: malformed JSON (eof)"},
      {storage_contention::Invalid{"no scopes"}, 1, "storage_contention_invalid",
       "storage-contention: structural validation failed (no scopes)"},
      {storage_contention::MalformedBase64{"signature"}, 2, "storage_contention_malformed_base64",
       "storage-contention: malformed base64 (signature)"},
      {storage_contention::SignatureFailed{}, 3, "storage_contention_signature_failed",
       "storage-contention: bound-hybrid signature did not verify (PQC-mandatory)"},
      {storage_contention::RevisionRollback{4, 7, "node-a"}, 4,
       "storage_contention_revision_rollback",
       "storage-contention: anti-rollback — candidate revision 4 does not supersede installed "
       "revision 7 for node \"node-a\" (§Q B3)"},
  });
}

// Four variants wrap another error: schema, fountain admission, aggregation meta and budget
// install. They put a prefix before the inner text and answer the inner code unchanged, so a
// missing field is schema_missing_field and not a store code. The remaining variants answer codes
// of their own, of which the two fountain ones do not start with "store_".
TEST(ErrorTables, StoreError) {
  expect_error_table<StoreError>({
      {store::Schema{schema::MissingField{"events"}}, 0, "schema_missing_field",
       "schema: missing required field: events"},
      {store::NotImplemented{"trace deletion on this back-end"}, 1, "store_not_implemented",
       "not implemented: trace deletion on this back-end"},
      {store::Backend{"pool: closed"}, 2, "store_backend", "backend: pool: closed"},
      {store::FountainAdmission{fountain_admit::DuplicateSymbolId{2}}, 3,
       "fountain_admit_duplicate_symbol_id",
       "fountain admission rejected: duplicate symbol_id 2 in the provided set"},
      {store::FountainIntegrity{"symbol 3 missing"}, 4, "fountain_integrity",
       "fountain integrity: symbol 3 missing"},
      {store::AggregationMeta{aggregation_meta::MemberCommitment{}}, 5,
       "aggregation_meta_member_commitment",
       "aggregation meta rejected: aggregation_meta verify: stored member_commitment != signed "
       "§19.7.1 commitment"},
      {store::StorageBudgetInstall{storage_contention::SignatureFailed{}}, 6,
       "storage_contention_signature_failed",
       "storage budget install rejected: storage-contention: bound-hybrid signature did not "
       "verify (PQC-mandatory)"},
      {store::Migration{"V047 failed"}, 7, "store_migration", "migration: V047 failed"},
      {store::FountainConflict{"content_id c is held by key k"}, 8, "fountain_conflict",
       "fountain conflict: content_id c is held by key k"},
  });
  // The free function has to give the same token as code(), here for a variant whose token lacks
  // the store prefix.
  EXPECT_EQ(store_error_kind(StoreError(store::FountainIntegrity{"x"})), "fountain_integrity");
}

// HybridRequired and HybridFailed answer verify_hybrid_required and verify_hybrid_failed, which
// begin like the codes of HybridVerifyError below. The prefix alone therefore does not tell the
// two types apart; compare whole codes.
TEST(ErrorTables, SignatureVerifyError) {
  expect_error_table<SignatureVerifyError>({
      {verify::SignatureMismatch{}, 0, "verify_signature_mismatch", "signature mismatch"},
      {verify::CanonicalizationInternal{"key order"}, 1, "verify_canonicalization_internal",
       "canonicalization byte-equivalence violated: key order"},
      {verify::UnknownKey{"agent-7"}, 2, "verify_unknown_key", "unknown signing key id: agent-7"},
      {verify::InvalidSignature{"length 63"}, 3, "verify_invalid_signature",
       "invalid signature encoding: length 63"},
      {verify::Internal{{"trailing characters", JsonFailure::Position{2, 1}}}, 4,
       "verify_internal", "internal: trailing characters at line 2 column 1"},
      {verify::UnsupportedSchemaVersion{"1.0"}, 5, "verify_unsupported_schema_version",
       "unsupported schema version for verify dispatch: 1.0"},
      {verify::HybridRequired{}, 6, "verify_hybrid_required",
       "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)"},
      {verify::HybridFailed{"ml-dsa mismatch"}, 7, "verify_hybrid_failed",
       "hybrid verify failed: ml-dsa mismatch"},
  });
}

// Seven rows cover six variants, because SoftFreshnessExpired appears twice, with and without a
// row age; the table counts distinct positions, so a repeated one does no harm. The second field
// of LongDuration is nanoseconds: {1, 500'000'000} prints as 1.5s, while {3600, 0} prints as 3600s
// without a fraction. A missing age prints as None, a present one inside Some().
TEST(ErrorTables, HybridVerifyError) {
  expect_error_table<HybridVerifyError>({
      {verify_hybrid::PendingRejected{}, 0, "verify_hybrid_pending_rejected",
       "hybrid-pending row rejected by Strict policy"},
      {verify_hybrid::SoftFreshnessExpired{LongDuration{3600, 0}, LongDuration{86400, 0}}, 1,
       "verify_hybrid_soft_freshness_expired",
       "hybrid-pending row rejected by SoftFreshness (row_age Some(3600s), window 86400s)"},
      {verify_hybrid::SoftFreshnessExpired{std::nullopt, LongDuration{1, 500'000'000}}, 1,
       "verify_hybrid_soft_freshness_expired",
       "hybrid-pending row rejected by SoftFreshness (row_age None, window 1.5s)"},
      {verify_hybrid::PqcFieldsMismatch{}, 2, "verify_hybrid_pqc_fields_mismatch",
       "PQC signature without pubkey (or vice versa) — both required"},
      {verify_hybrid::Base64{"pqc_signature", "Invalid padding"}, 3, "verify_hybrid_base64",
       "base64 decode pqc_signature: Invalid padding"},
      {verify_hybrid::InvalidLength{"ed25519_pubkey", 31, 32}, 4, "verify_hybrid_invalid_length",
       "invalid length for ed25519_pubkey: got 31, expected 32"},
      {verify_hybrid::Crypto{"bad point"}, 5, "verify_hybrid_crypto", "crypto: bad point"},
  });
}

// External carries the scrubber's own exception text, while Internal carries a JsonFailure and so
// ends with a line and column.
TEST(ErrorTables, ScrubError) {
  expect_error_table<ScrubError>({
      {scrub::External{"KeyError: 'x'"}, 0, "scrub_external", "scrubber raised: KeyError: 'x'"},
      {scrub::Internal{{"EOF while parsing", JsonFailure::Position{1, 4}}}, 1, "scrub_internal",
       "internal: EOF while parsing at line 1 column 4"},
  });
}

// The first four rows answer the code of the wrapped error. The others cannot: Sign holds plain
// text and answers sign_keyring, and a scope refusal has no code, so write_scope_refused stands
// for all its kinds. PipelineInvariant answers its first field, so whoever builds one chooses the
// code that callers see.
TEST(ErrorTables, IngestError) {
  expect_error_table<IngestError>({
      {ingest::Schema{schema::MissingField{"batch_id"}}, 0, "schema_missing_field",
       "schema: missing required field: batch_id"},
      {ingest::Verify{verify::UnknownKey{"k1"}}, 1, "verify_unknown_key",
       "verify: unknown signing key id: k1"},
      {ingest::Scrub{scrub::External{"boom"}}, 2, "scrub_external",
       "scrub: scrubber raised: boom"},
      {ingest::Store{store::Backend{"commit: disk I/O error"}}, 3, "store_backend",
       "store: backend: commit: disk I/O error"},
      {ingest::Sign{"Signing failed: tpm busy"}, 4, "sign_keyring",
       "sign: Signing failed: tpm busy"},
      {ingest::Scope{scope::WrongIdentity{}}, 5, "write_scope_refused",
       "scope: caller identity does not match emitter identity for self-scoped row"},
      {ingest::PipelineInvariant{"llm_call_without_trace", "call 4"}, 6, "llm_call_without_trace",
       "pipeline invariant llm_call_without_trace: call 4"},
  });
}

TEST(ErrorNesting, PrefixesStackAndTheInnermostCodeWins) {
  const IngestError direct = ingest::Schema{schema::MissingField{"trace_id"}};
  EXPECT_EQ(direct.message(), "schema: missing required field: trace_id");
  EXPECT_EQ(direct.code(), "schema_missing_field");

  // The same leaf as above with one more layer around it: the text gains "store: " in front, the
  // code stays as it was. Callers can match on the code without knowing how deep the error was
  // wrapped.
  const IngestError nested = ingest::Store{store::Schema{schema::MissingField{"trace_id"}}};
  EXPECT_EQ(nested.message(), "store: schema: missing required field: trace_id");
  EXPECT_EQ(nested.code(), "schema_missing_field");

  // The same rule with another wrapper: neither the ingest nor the store layer replaces the code
  // of the admission error.
  const IngestError admission =
      ingest::Store{store::FountainAdmission{fountain_admit::UnsupportedVersion{3, 1}}};
  EXPECT_EQ(admission.message(),
            "store: fountain admission rejected: unsupported fountain manifest_version 3 (this "
            "build supports 1)");
  EXPECT_EQ(admission.code(), "fountain_admit_unsupported_version");

  // Three layers of codeless wrappers around an audit error keep every prefix.
  const FederationBackfillError deep =
      federation_backfill::Emit{federation_emit::Audit{audit::Merkle{"sth unsigned"}}};
  EXPECT_EQ(deep.message(), "emit: audit: merkle: sth unsigned");
  // The wrappers answer no code, so the way to audit_merkle is to go down one layer at a time with
  // get_if and inner. get_if gives a null pointer when another alternative is held, hence the
  // fatal check before the pointer is used.
  const auto* emit = deep.get_if<federation_backfill::Emit>();
  ASSERT_NE(emit, nullptr);
  EXPECT_EQ(emit->inner.get_if<federation_emit::Audit>()->inner.code(), "audit_merkle");
}

// Text and code have to be read together here. Interrupted adds no prefix, so its "merkle:
// store_sth: gone" is just what Merkle{"store_sth: gone"} would print, and only the code separates
// them. Unreached matches Backend in both code and text form; only the variant itself tells those
// two apart.
TEST(ErrorTables, AuditError) {
  expect_error_table<AuditError>({
      {audit::InvalidArgument{"tenant"}, 0, "audit_invalid_argument", "invalid argument: tenant"},
      {audit::ChainIntegrity{"gap at 7"}, 1, "audit_chain_integrity", "chain integrity: gap at 7"},
      {audit::Signature{"bad sth"}, 2, "audit_signature", "signature: bad sth"},
      {audit::Conflict{"seq 4"}, 3, "audit_conflict", "conflict: seq 4"},
      {audit::NotFound{"entry 9"}, 4, "audit_not_found", "not found: entry 9"},
      {audit::Backend{"pool: x"}, 5, "audit_backend", "backend: pool: x"},
      {audit::NotImplemented{"consistency proofs"}, 6, "audit_not_implemented",
       "not implemented: consistency proofs"},
      {audit::Internal{"encode"}, 7, "audit_internal", "internal: encode"},
      {audit::Merkle{"size 0"}, 8, "audit_merkle", "merkle: size 0"},
      {audit::TrustGrant{"expired"}, 9, "audit_trust_grant", "trust_grant: expired"},
      // The text is the cut-off step's own, whatever its kind; the code is the retryable one.
      {audit::Interrupted{"merkle: store_sth: gone"}, 10, "audit_backend", "merkle: store_sth: gone"},
      // A store not reached reads as any back-end failure.
      {audit::Unreached{"pool: refused"}, 11, "audit_backend", "backend: pool: refused"},
  });
}

// The not_found, conflict and backend codes of this type are among those that error_code_to_pyerr
// recognises. Renaming one would make the mapper treat it as Permanent, the class that it gives to
// nuvranode_not_authorized and the other codes outside its list.
TEST(ErrorTables, NodeError) {
  expect_error_table<NodeError>({
      {nuvranode::InvalidArgument{"weight"}, 0, "nuvranode_invalid_argument",
       "invalid argument: weight"},
      {nuvranode::NotAuthorized{"voter"}, 1, "nuvranode_not_authorized", "not authorized: voter"},
      {nuvranode::Signature{"pqc"}, 2, "nuvranode_signature", "signature: pqc"},
      {nuvranode::Conflict{"vote"}, 3, "nuvranode_conflict", "conflict: vote"},
      {nuvranode::NotFound{"goal"}, 4, "nuvranode_not_found", "not found: goal"},
      {nuvranode::Backend{"pool"}, 5, "nuvranode_backend", "backend: pool"},
      {nuvranode::NotImplemented{"slashing"}, 6, "nuvranode_not_implemented",
       "not implemented: slashing"},
      {nuvranode::Internal{"decode"}, 7, "nuvranode_internal", "internal: decode"},
      {nuvranode::DelegatedScopeUnauthorized{"no chain"}, 8,
       "nuvranode_delegated_scope_unauthorized", "delegated-duty emission not admitted: no chain"},
      {nuvranode::FederationAnnouncementAuthorityMismatch{"k2"}, 9,
       "nuvranode_federation_announcement_authority_mismatch",
       "federation announcement authority mismatch: k2"},
  });
}

// NotFound says "queue_id not found:" where other types say only "not found:", so its payload
// should be the bare id.
TEST(ErrorTables, OutboundQueueError) {
  expect_error_table<OutboundQueueError>({
      {outbound::InvalidArgument{"ttl"}, 0, "outbound_invalid_argument", "invalid argument: ttl"},
      {outbound::NotFound{"q-17"}, 1, "outbound_not_found", "queue_id not found: q-17"},
      {outbound::InvalidTransition{"acked -> claimed"}, 2, "outbound_invalid_transition",
       "invalid state transition: acked -> claimed"},
      {outbound::Backend{"pool"}, 3, "outbound_backend", "backend: pool"},
  });
}

// backend_at joins the failing step and the database's reason with a colon, and the variant puts
// "backend: " before both. ScopeRefused keeps the inner refusal's text behind its own prefix but
// answers read_scope_refused whatever the reason, so the reason is found in the text or in the
// inner refusal.
TEST(ErrorTables, ReadError) {
  expect_error_table<ReadError>({
      {read::InvalidArgument{"limit"}, 0, "read_invalid_argument", "invalid argument: limit"},
      {read::InvalidCursor{"version 2"}, 1, "read_invalid_cursor", "invalid cursor: version 2"},
      {read::backend_at("get_trace_detail summary prepare", "no such table: trace_events"), 2,
       "read_backend",
       "backend: get_trace_detail summary prepare: no such table: trace_events"},
      {read::ScopeRefused{scope::InvalidCohortScope{"galaxy"}}, 3, "read_scope_refused",
       "scope refused: cohort_scope label is not in the closed ZDT vocabulary: galaxy"},
  });
}

// Conflict has a wording of its own, "conflicts with existing row:", which the other domains do
// not use. The calibration version is signed, and a negative one must keep its sign in the text.
TEST(ErrorTables, DerivedError) {
  expect_error_table<DerivedError>({
      {derived::InvalidArgument{"bundle"}, 0, "derived_invalid_argument",
       "invalid argument: bundle"},
      {derived::Conflict{"event e1"}, 1, "derived_conflict", "conflicts with existing row: event e1"},
      {derived::CalibrationVersionNotFound{-2}, 2, "derived_calibration_version_not_found",
       "calibration version not found: -2"},
      {derived::Backend{"pool"}, 3, "derived_backend", "backend: pool"},
      {derived::NotImplemented{"edge events"}, 4, "derived_not_implemented",
       "not implemented: edge events"},
  });
}

// The order differs from most types here, which start with the invalid argument: position 0 is the
// back-end failure. The type has no not-found or conflict variant, which agrees with the code
// mapper accepting maintenance_backend alone from this domain.
TEST(ErrorTables, MaintenanceErrorListsBackendFirst) {
  expect_error_table<MaintenanceError>({
      {maintenance::Backend{"vacuum pool: x"}, 0, "maintenance_backend", "backend: vacuum pool: x"},
      {maintenance::InvalidArgument{"window"}, 1, "maintenance_invalid_argument",
       "invalid argument: window"},
      {maintenance::Internal{"report"}, 2, "maintenance_internal", "internal: report"},
  });
}

// Conflict sits last, at position 6, so the six kinds before it keep positions 0 to 5. A new kind
// should likewise go at the end, or the positions in these rows shift.
TEST(ErrorTables, IncidentErrorKeepsItsSixKindsThenConflict) {
  expect_error_table<IncidentError>({
      {incident::InvalidArgument{"tenant_id required"}, 0, "incident_invalid_argument",
       "invalid argument: tenant_id required"},
      {incident::InvalidTransition{"Closed → Open is not a legal forward transition"}, 1,
       "incident_invalid_transition", "invalid transition: Closed → Open is not a legal forward transition"},
      {incident::NotFound{"incident_id x"}, 2, "incident_not_found", "not found: incident_id x"},
      {incident::Backend{"pool: x"}, 3, "incident_backend", "backend: pool: x"},
      {incident::NotImplemented{"x"}, 4, "incident_not_implemented", "not implemented: x"},
      {incident::Internal{"x"}, 5, "incident_internal", "internal: x"},
      {incident::Conflict{"record_incident insert: x"}, 6, "incident_conflict",
       "conflict: record_incident insert: x"},
  });
}

// The raw literals end at the first parenthesis followed by a quote, so the text itself keeps one
// closing parenthesis after the hash. The axis name is quoted in the text, the hash is not.
TEST(ErrorTables, AxisSchemaError) {
  expect_error_table<AxisSchemaError>({
      {schema_resolver::BlobMissing{"scores", "ab12"}, 0, "schema_resolver_blob_missing",
       R"(axis schema not found in blob storage (axis="scores", sha256=ab12))"},
      {schema_resolver::NotJson{"scores", "ab12", "expected value at line 1 column 1"}, 1,
       "schema_resolver_not_json",
       R"(axis schema bytes are not valid JSON (axis="scores", sha256=ab12): expected value at line 1 column 1)"},
      {schema_resolver::Backend{"pool"}, 2, "schema_resolver_backend", "backend: pool"},
  });
  // directory_text() is a second rendering: a fixed lead, then message(), then the code in
  // parentheses, so that both survive where only one string can be passed on.
  const AxisSchemaError e = schema_resolver::Backend{"pool"};
  EXPECT_EQ(e.directory_text(), "schema resolver: backend: pool (schema_resolver_backend)");
}

TEST(ErrorTables, ScopeRefusal) {
  const std::vector<ErrorCase<ScopeRefusal>> cases = {
      {scope::WrongIdentity{}, 0, "scope_wrong_identity",
       "caller identity does not match emitter identity for self-scoped row"},
      {scope::NoFamilyMembership{}, 1, "scope_no_family_membership",
       "caller's identity is not a member of any family containing the emitter's identity"},
      {scope::NoCommunityMembership{}, 2, "scope_no_community_membership",
       "caller's identity is not a member of any community containing the emitter's identity"},
      {scope::BoundaryAuthFailed{}, 3, "scope_boundary_auth_failed",
       "occurrence_key_id could not be resolved to an admission"},
      {scope::UnauthenticatedSuppressedCohort{}, 4, "scope_unauthenticated_suppressed_cohort",
       "unauthenticated caller cannot read structurally-invisible cohort scopes"},
      {scope::InvalidCohortScope{"galaxy"}, 5, "scope_invalid_cohort_scope",
       "cohort_scope label is not in the closed ZDT vocabulary: galaxy"},
  };
  // The code column holds tokens in this table. They are compared here, since expect_error_table
  // looks for code(), which this type lacks.
  for (const auto& c : cases) EXPECT_EQ(c.error.token(), c.code);
  // The tokens live in token(); the table checks positions and texts.
  std::vector<ErrorCase<ScopeRefusal>> texts = cases;
  // For a type without code() the shared check demands an empty code column, so the tokens are
  // cleared in a copy before the rows go through it.
  for (auto& c : texts) c.code = {};
  expect_error_table(texts);
}

TEST(ErrorTables, RecordErrorCodesFollowTheFailingDomain) {
  const std::vector<ErrorCase<RecordError>> cases = {
      {record::InvalidArgument{"limit"}, 0, "invalid_argument", "invalid argument: limit"},
      {record::NotFound{"t-1"}, 1, "not_found", "not found: t-1"},
      {record::Conflict{"correlation"}, 2, "conflict", "conflict: correlation"},
      {record::Backend{"pool"}, 3, "backend", "backend: pool"},
      {record::Internal{"decode"}, 4, "internal", "internal: decode"},
  };
  // Tries each of the five kinds against all domains. A code is the domain token, an underscore
  // and the kind, as in "tickets" and "not_found" giving tickets_not_found. The cast from index to
  // RecordDomain relies on kRecordDomainTokens being in the order of the enum.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.code);
    for (std::size_t d = 0; d < kRecordDomainTokens.size(); ++d)
      EXPECT_EQ(c.error.code(static_cast<RecordDomain>(d)),
                std::string(kRecordDomainTokens[d]) + "_" + std::string(c.code));
  }
  std::vector<ErrorCase<RecordError>> texts = cases;
  for (auto& c : texts) c.code = {};
  expect_error_table(texts);

  // The loop above takes its expectation from the same token table as the code may, so two tokens
  // swapped there could pass it. These literal codes tie a few enum names to their real tokens and
  // would catch such a swap for those domains.
  const RecordError nf = record::NotFound{"x"};
  EXPECT_EQ(nf.code(RecordDomain::tickets), "tickets_not_found");
  EXPECT_EQ(nf.code(RecordDomain::thoughts), "thoughts_not_found");
  EXPECT_EQ(RecordError(record::Backend{"x"}).code(RecordDomain::wa_cert), "wa_cert_backend");
  EXPECT_EQ(RecordError(record::InvalidArgument{"x"}).code(RecordDomain::sequence),
            "sequence_invalid_argument");
  EXPECT_EQ(RecordError(record::Internal{"x"}).code(RecordDomain::service_token_revocation),
            "service_token_revocation_internal");
}

// Neither variant has a code, so callers can tell an unknown key from a failed back-end only by
// the variant or the text.
TEST(ErrorTables, TrustScoringError) {
  expect_error_table<TrustScoringError>({
      {trust_scoring::KeyNotFound{"k9"}, 0, "", "key_id not found: k9"},
      {trust_scoring::Backend{"pool"}, 1, "", "backend: pool"},
  });
}

// SeedNotAFile takes the failing step as its first field and prints it in front, so with "seed
// read" it opens just like a SeedRead error; the Ed25519 and ML-DSA loads can share the variant.
// SeedWrongLength takes the length before the path, and the expected 32 is part of the fixed text.
TEST(ErrorTables, LocalSignerAndHybridSigningErrors) {
  expect_error_table<LocalSignerError>({
      {local_signer::SeedRead{"/keys/a.seed", "No such file or directory (os error 2)"}, 0, "",
       "seed read (/keys/a.seed): No such file or directory (os error 2)"},
      {local_signer::SeedWrongLength{31, "/keys/a.seed"}, 1, "",
       "seed wrong length: got 31 bytes from /keys/a.seed, expected 32"},
      {local_signer::PqcConfigIncomplete{}, 2, "",
       "pqc_key_id and pqc_key_path must both be provided or both omitted"},
      {local_signer::MlDsaSeedLoad{"/keys/p.seed", "bad seed"}, 3, "",
       "ML-DSA-65 local seed load (/keys/p.seed): bad seed"},
      {local_signer::PqcNotConfigured{}, 4, "",
       "PQC local not configured (set pqc_key_id + pqc_key_path)"},
      {local_signer::PqcSign{"rng"}, 5, "", "PQC sign: rng"},
      {local_signer::ClassicalSign{"rng"}, 6, "", "classical (Ed25519) sign: rng"},
      {local_signer::SeedNotAFile{"seed read", "/keys", "a directory"}, 7, "",
       "seed read (/keys): not a readable regular file (a directory); a key path names a file"},
  });
  const std::string no_signer =
      "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / "
      "with_signer_arcs, not from_shared. Cohabitation consumers can rebuild a LocalSigner from "
      "PyEngine::keyring_signer().";
  // Guards the joins between the three literals, where a lost space is easy to miss: 82, 89 and 27
  // bytes make 198. The count is in bytes, so the dash counts as 3 in UTF-8.
  EXPECT_EQ(no_signer.size(), 198u);
  // Signer passes the inner text on without a prefix, unlike most wrappers, so "PQC sign: rng"
  // reads the same here as in the LocalSignerError table.
  expect_error_table<SignHybridError>({
      {sign_hybrid::NoLocalSigner{}, 0, "", no_signer},
      {sign_hybrid::Signer{local_signer::PqcSign{"rng"}}, 1, "", "PQC sign: rng"},
  });
}

// These three types nest: a backfill error may hold an emit error, which may hold an audit error,
// and a prefix is added at each step. A read error can report a missing grant in two ways,
// directly or through the audit layer, and only the "audit: " prefix distinguishes the texts.
TEST(ErrorTables, FederationReadBackfillAndEmitErrors) {
  expect_error_table<FederationReadError>({
      {federation_read::Audit{audit::NotFound{"grant g1"}}, 0, "", "audit: not found: grant g1"},
      {federation_read::NotFound{"grant g2"}, 1, "", "not found: grant g2"},
  });
  expect_error_table<FederationBackfillError>({
      {federation_backfill::Emit{federation_emit::Signing{"tpm"}}, 0, "", "emit: signing: tpm"},
      {federation_backfill::Audit{audit::Backend{"pool"}}, 1, "", "audit: backend: pool"},
      {federation_backfill::InvalidArgument{"purpose"}, 2, "", "invalid argument: purpose"},
  });
  // The last two variants report that something expected after an emit was absent, the tree head
  // of a tenant or the projection of an event. The event id is signed, so -1 must print as it is.
  expect_error_table<FederationEmitError>({
      {federation_emit::Audit{audit::Conflict{"seq"}}, 0, "", "audit: conflict: seq"},
      {federation_emit::Signing{"tpm"}, 1, "", "signing: tpm"},
      {federation_emit::InvalidArgument{"scope"}, 2, "", "invalid argument: scope"},
      {federation_emit::MissingTreeHead{"tenant-a"}, 3, "",
       "post-emit STH missing for tenant tenant-a — Merkle hook may be disabled"},
      {federation_emit::MissingProjection{-1}, 4, "",
       "post-emit projection missing for chain_event_id -1"},
  });
}

// The rejected input is quoted as it was given, space included, and the reason follows it.
TEST(ErrorTables, ByteSizeError) {
  expect_error_table<ByteSizeError>({
      {byte_size::Invalid{"12 QB", "unknown unit"}, 0, "",
       R"(invalid byte size "12 QB": unknown unit)"},
  });
}

// Field order is not uniform across types: TrustBelowThreshold takes score, key, threshold here,
// while the federation variant of that name takes the key first. Floating-point values print in
// their shortest form, so a threshold of 1.0 reads as 1. The oversize row is one byte over the
// cap, 1048577 against 1048576. The database name is shown inside HashDatabaseId(), as part of the
// expected text.
TEST(ErrorTables, BlobError) {
  expect_error_table<BlobError>({
      {blob::HashMismatch{"aa", "bb"}, 0, "blob_hash_mismatch",
       "blob hash mismatch: expected sha256=aa, computed=bb"},
      {blob::InlineSizeExceeded{1048577, 1048576}, 1, "blob_inline_size_exceeded",
       "inline blob size 1048577 exceeds deployment cap 1048576 bytes; use BlobBody::External for "
       "larger payloads"},
      {blob::InvalidArgument{"range"}, 2, "blob_invalid_argument", "invalid argument: range"},
      {blob::AttestationEmissionFailed{"sign"}, 3, "blob_attestation_emission_failed",
       "attestation emission failed: sign"},
      {blob::TrustBelowThreshold{0.25, "k1", 1.0}, 4, "blob_trust_below_threshold",
       "trust score 0.25 for key_id=k1 is below threshold 1"},
      {blob::HashMatchedKnownBad{"ncmec", 0.97, 0.9}, 5, "blob_hash_matched_known_bad",
       R"(hash matched known-bad database HashDatabaseId("ncmec") (score 0.97 >= threshold 0.9))"},
      {blob::RangeNotSatisfiable{10, 4}, 6, "blob_range_not_satisfiable",
       "range start 10 not satisfiable for blob of size 4"},
      {blob::RangeSpansExternalChunk{"cc"}, 7, "blob_range_spans_external_chunk",
       "range spans an External chunk (sha256=cc); persist cannot dereference it — fetch the "
       "chunk from its external ref directly"},
      {blob::NotGranted{"v1", "dd"}, 8, "blob_not_granted", "viewer v1 holds no key_grant for blob dd"},
      {blob::NotHeld{"ee"}, 9, "blob_not_held", "blob ee is not held by this substrate"},
      {blob::DiskPressureProxyRefused{"stop", "serve"}, 10, "blob_disk_pressure_proxy_refused",
       "disk pressure (stop): refusing to serve federation-proxied content; local + family "
       "content is unaffected — fetch from another holder"},
      {blob::Backend{"pool get: timeout"}, 11, "blob_backend", "backend: pool get: timeout"},
  });
}

}  // namespace
}  // namespace rodad::errors
