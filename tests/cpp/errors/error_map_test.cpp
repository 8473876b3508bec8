/*
 * Checks how errors become Python exceptions, first for error_code_to_pyerr, which picks an
 * exception class from a code string, then for the converters, which turn a typed error into an
 * exception and an optional log event. Converter tests describe their expectations as rows and
 * hand them to expect_converters, which runs a row once with the warning on and once with it off.
 * Exception message and log event are compared separately, because most converters put only a code
 * in the exception and leave the detail to the log. A renamed code, a changed class or a detail
 * that leaks into an exception shows up as a failing row.
 */
#include "ffi/error_map.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rodad::ffi {
namespace {

namespace e = errors;

// The twenty domains whose not-found, conflict and back-end codes reach NotFound, Conflict and
// Transient.
constexpr std::array<std::string_view, 20> kDomains = {
    "audit",           "tasks",           "secrets",           "tickets",
    "wa_cert",         "incident",        "thoughts",          "sequence",
    "nuvranode",       "nuvragraph",      "occurrence",        "correlations",
    "scheduled_tasks", "deferral_reports", "legacy_migration", "maintenance_locks",
    "feedback_mappings", "creation_ceremonies", "continuity_awareness", "service_token_revocation",
};

// Builds the full set of recognised codes from the domain list and three extra entries, then asks
// the mapper about each. A code that the mapper accepts beyond this set goes unnoticed here;
// EverythingElseIsPermanent samples that side.
TEST(CodeMapper, EveryRecognisedCode) {
  std::map<std::string, PyErrClass> expected;
  for (std::string_view d : kDomains) {
    expected[std::string(d) + "_not_found"] = PyErrClass::NotFound;
    expected[std::string(d) + "_conflict"] = PyErrClass::Conflict;
    expected[std::string(d) + "_backend"] = PyErrClass::Transient;
  }
  // These two domains stay out of kDomains because that loop expects all three suffixes: telemetry
  // maps no conflict, and maintenance maps its back-end code alone.
  expected["telemetry_not_found"] = PyErrClass::NotFound;
  expected["telemetry_backend"] = PyErrClass::Transient;
  expected["maintenance_backend"] = PyErrClass::Transient;
  // 20 domains times 3 suffixes is 60, and the 3 entries above make 63. A map keeps one entry per
  // key, so a domain listed twice would give 60 and stop the test here.
  ASSERT_EQ(expected.size(), 63u);

  std::map<PyErrClass, int> per_class;
  for (const auto& [code, cls] : expected) {
    // The text starts with "not found:" for conflict and back-end codes too, so a mapper that
    // looked at the message instead of the code would misplace those rows.
    const std::string message = "not found: " + code + " \"x\"";
    const PyErrRecord r = error_code_to_pyerr(code, message);
    EXPECT_EQ(r.cls, cls) << code;
    EXPECT_EQ(r.message, message) << "the message passes unchanged";
    ++per_class[r.cls];
  }
  // The tallies count the classes that the mapper returned: 20 domains and telemetry give 21,
  // conflicts stay at 20, and the back-end codes of the 20 domains, telemetry and maintenance give
  // 22. Together that is 63 again.
  EXPECT_EQ(per_class[PyErrClass::NotFound], 21);
  EXPECT_EQ(per_class[PyErrClass::Conflict], 20);
  EXPECT_EQ(per_class[PyErrClass::Transient], 22);
}

// Matching is on the whole code and on its exact case, so a capital letter, a space at either end,
// a lost last letter or an added prefix makes a code unrecognised. The 18-byte entry is the 17
// characters of tickets_not_found and a NUL; a comparison that stopped at the NUL would wrongly
// take it for the real code.
TEST(CodeMapper, EverythingElseIsPermanent) {
  const std::vector<std::string> codes = {
      "tickets_invalid_argument",
      "tickets_internal",
      "tickets_not_implemented",
      "nuvranode_not_authorized",
      "telemetry_conflict",  // telemetry has no mapped conflict
      "maintenance_not_found",
      "maintenance_conflict",
      "secrets_rotation_conflict",  // whole-code match, no suffix matching
      "secrets_hw_unavailable",
      "audit_chain_integrity",
      "audit_signature",
      "nuvranode_signature",
      "nuvranode_delegated_scope_unauthorized",
      "federation_conflict",  // a domain outside the list
      "store_backend",
      "",
      "TICKETS_NOT_FOUND",
      "Tickets_not_found",
      "tickets_Not_found",
      "tickets_not_found ",
      " tickets_not_found",
      "tickets_not_foun",
      "xtickets_not_found",
      "tickets_not_found_",
      "_not_found",
      "not_found",
      std::string("tickets_not_found\0", 18),
      std::string(200, 'a'),
  };
  // The code is printed between quotes on failure, so that a leading or trailing space can be
  // seen.
  for (const auto& code : codes)
    EXPECT_EQ(error_code_to_pyerr(code, "m").cls, PyErrClass::Permanent) << '"' << code << '"';
}

// One converter row: the error is copied for each run, since converters consume it.
struct ConverterCase {
  // Takes the flag that enables the warning. std::function needs a copyable target, so an error
  // type used in a row must be copyable, not just movable.
  std::function<ConvertedError(bool)> convert;
  PyErrClass cls;
  std::string message;
  // This view and kind own nothing. The rows pass string literals; a view of a string local to a
  // helper lambda would dangle before expect_converters reads it.
  std::string_view event;
  // The display text that the log event must carry, also used as the trace label when a row fails.
  std::string error_text;
  std::string_view kind;
};

// E is deduced from the error and from the converter, and the two must agree. Deduction ignores
// conversions, so a caller that passes a bare alternative, as ReadErrors does, has to name E
// itself.
template <class E>
ConverterCase row(E err, ConvertedError (*convert)(E&&, bool), PyErrClass cls,
                  std::string message, std::string_view event, std::string_view kind) {
  // The expected log text comes from the error's own message(), so a row proves that the converter
  // passes this text on unchanged. The wording itself is pinned by the tables in
  // error_types_test.cpp.
  std::string text = err.message();
  return {[err, convert](bool warn) { return convert(E(err), warn); },
          cls,
          std::move(message),
          event,
          std::move(text),
          kind};
}

void expect_converters(const std::vector<ConverterCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_text);
    const ConvertedError on = c.convert(true);
    EXPECT_EQ(on.exception.cls, c.cls);
    EXPECT_EQ(on.exception.message, c.message);
    // A fatal check, because the next lines read through the optional. It returns from this
    // function, so the rows after a failing one are not checked in that run.
    ASSERT_TRUE(on.warn.has_value());
    EXPECT_EQ(on.warn->message, c.event);
    EXPECT_EQ(on.warn->error, c.error_text);
    EXPECT_EQ(on.warn->kind, c.kind);

    // With WARN disabled: the same exception and no event.
    const ConvertedError off = c.convert(false);
    EXPECT_EQ(off.exception.cls, c.cls);
    EXPECT_EQ(off.exception.message, c.message);
    EXPECT_FALSE(off.warn.has_value());
  }
}

// Short names to keep the rows on few lines. The only converter row that expects another class is
// the fountain conflict one, which is a Conflict.
constexpr auto V = PyErrClass::ValueError;
constexpr auto R = PyErrClass::RuntimeError;

TEST(Converters, FederationErrors) {
  namespace f = e::federation;
  const auto conv = &federation_error_to_python;
  const std::string_view ev = "federation error";
  // One code serves as both exception message and event kind, so payloads such as "pool" or "k1"
  // must not appear in the exception. The code need not start with the domain: a witness refusal
  // answers with the code of its inner error, while a write scope refusal keeps one code of its
  // own.
  auto fed = [&](e::FederationError err, PyErrClass cls, std::string_view code) {
    return row(std::move(err), conv, cls, std::string(code), ev, code);
  };
  expect_converters({
      fed(f::RateLimited{30}, R, "federation_rate_limited"),
      fed(f::Backend{"pool"}, R, "federation_backend"),
      fed(f::Unsupported{"list_cohorts"}, R, "federation_ops_proxy_unsupported"),
      fed(f::Conflict{"k1"}, V, "federation_conflict"),
      fed(f::InvalidArgument{"x"}, V, "federation_invalid_argument"),
      fed(f::TrustBelowThreshold{"k", 0.1, 0.5}, V, "federation_trust_below_threshold"),
      fed(f::WriteScopeRefused{e::scope::WrongIdentity{}}, V, "federation_write_scope_refused"),
      fed(f::CanonicalRoleWithdrawn{"k", std::nullopt}, V, "canonical_role_withdrawn"),
      fed(f::CommunityHasNoModerator{"c"}, V, "federation_community_no_moderator"),
      fed(f::WitnessAdmit{e::witness_admit::HybridRequired{}}, V, "witness_admit_hybrid_required"),
      fed(f::WitnessAdmit{e::witness_admit::MalformedRoot{}}, V, "witness_admit_malformed_root"),
  });
}

// A refused argument, cursor or scope is a ValueError and a back-end failure a RuntimeError. The
// step and reason joined by backend_at, here a decode failure, are expected in the log text but
// not in the exception.
TEST(Converters, ReadErrors) {
  const auto conv = &read_error_to_python;
  const std::string_view ev = "read error";
  expect_converters({
      row<e::ReadError>(e::read::InvalidArgument{"limit"}, conv, V, "read_invalid_argument", ev,
                        "read_invalid_argument"),
      row<e::ReadError>(e::read::InvalidCursor{"v2"}, conv, V, "read_invalid_cursor", ev,
                        "read_invalid_cursor"),
      row<e::ReadError>(e::read::backend_at("list_tasks trace decode", "bad utf-8"), conv, R,
                        "read_backend", ev, "read_backend"),
      row<e::ReadError>(e::read::ScopeRefused{e::scope::BoundaryAuthFailed{}}, conv, V,
                        "read_scope_refused", ev, "read_scope_refused"),
  });
}

TEST(Converters, AuditErrors) {
  namespace a = e::audit;
  const auto conv = &audit_error_to_python;
  // Twelve variants share ten codes: Interrupted and Unreached both answer audit_backend, so
  // Python code sees them as it sees an ordinary back-end failure.
  auto aud = [&](e::AuditError err, PyErrClass cls, std::string_view code) {
    return row(std::move(err), conv, cls, std::string(code), "audit error", code);
  };
  expect_converters({
      aud(a::InvalidArgument{"x"}, V, "audit_invalid_argument"),
      aud(a::ChainIntegrity{"x"}, V, "audit_chain_integrity"),
      aud(a::Signature{"x"}, V, "audit_signature"),
      aud(a::Conflict{"x"}, V, "audit_conflict"),
      aud(a::NotFound{"x"}, V, "audit_not_found"),
      aud(a::Backend{"x"}, R, "audit_backend"),
      aud(a::NotImplemented{"x"}, R, "audit_not_implemented"),
      aud(a::Internal{"x"}, R, "audit_internal"),
      aud(a::Merkle{"x"}, R, "audit_merkle"),
      aud(a::TrustGrant{"x"}, R, "audit_trust_grant"),
      aud(a::Interrupted{"x"}, R, "audit_backend"),
      aud(a::Unreached{"x"}, R, "audit_backend"),
  });
}

TEST(Converters, DerivedErrors) {
  namespace d = e::derived;
  const auto conv = &derived_error_to_python;
  auto der = [&](e::DerivedError err, PyErrClass cls, std::string_view code) {
    return row(std::move(err), conv, cls, std::string(code), "derived error", code);
  };
  expect_converters({
      der(d::InvalidArgument{"x"}, V, "derived_invalid_argument"),
      der(d::Conflict{"x"}, V, "derived_conflict"),
      der(d::CalibrationVersionNotFound{-3}, V, "derived_calibration_version_not_found"),
      der(d::Backend{"x"}, R, "derived_backend"),
      der(d::NotImplemented{"x"}, R, "derived_not_implemented"),
  });
  // Only the log carries the detail, a negative version with its sign.
  auto c = derived_error_to_python(e::DerivedError(d::CalibrationVersionNotFound{-3}), true);
  EXPECT_EQ(c.warn->error, "calibration version not found: -3");
}

TEST(Converters, BlobErrors) {
  namespace b = e::blob;
  const auto conv = &blob_error_to_python;
  // The message is a separate argument because a failed attestation puts its detail into the
  // exception after the code, unlike the other blob errors.
  auto blo = [&](e::BlobError err, PyErrClass cls, std::string message, std::string_view code) {
    return row(std::move(err), conv, cls, std::move(message), "blob storage error", code);
  };
  // Shorthand for refusals: ValueError with the bare code as message. The back-end row calls blo
  // directly, since it has a bare code too but is a RuntimeError.
  auto code_only = [&](e::BlobError err, std::string_view code) {
    return blo(std::move(err), V, std::string(code), code);
  };
  expect_converters({
      code_only(b::HashMismatch{"aa", "bb"}, "blob_hash_mismatch"),
      code_only(b::InlineSizeExceeded{1048577, 1048576}, "blob_inline_size_exceeded"),
      code_only(b::InvalidArgument{"x"}, "blob_invalid_argument"),
      blo(b::AttestationEmissionFailed{"holds_bytes sign: tpm busy"}, V,
          "blob_attestation_emission_failed: holds_bytes sign: tpm busy",
          "blob_attestation_emission_failed"),
      code_only(b::TrustBelowThreshold{0.1, "k", 0.5}, "blob_trust_below_threshold"),
      code_only(b::HashMatchedKnownBad{"db", 1, 0.9}, "blob_hash_matched_known_bad"),
      code_only(b::RangeNotSatisfiable{9, 4}, "blob_range_not_satisfiable"),
      code_only(b::RangeSpansExternalChunk{"cc"}, "blob_range_spans_external_chunk"),
      code_only(b::NotGranted{"v", "dd"}, "blob_not_granted"),
      code_only(b::NotHeld{"ee"}, "blob_not_held"),
      code_only(b::DiskPressureProxyRefused{"stop", "accept"}, "blob_disk_pressure_proxy_refused"),
      blo(b::Backend{"pool get: timeout"}, R, "blob_backend", "blob_backend"),
  });
}

TEST(Converters, StoreErrors) {
  namespace s = e::store;
  const auto conv = &fountain_store_error_to_python;
  // text_message chooses what the exception says. With true, Backend{"commit: locked"} must give
  // "backend: commit: locked"; with false, a negative attempt index gives just
  // "schema_negative_attempt_index". The conflict row fits neither form, being code and detail
  // together, and so calls row itself.
  auto sto = [&](e::StoreError err, PyErrClass cls, bool text_message, std::string_view code) {
    // Must come before the move in the next line, which would leave err without its text.
    std::string message = text_message ? err.message() : std::string(code);
    return row(std::move(err), conv, cls, std::move(message), "fountain store error", code);
  };
  expect_converters({
      sto(s::Schema{e::schema::NegativeAttemptIndex{-3}}, V, false,
          "schema_negative_attempt_index"),
      sto(s::NotImplemented{"blackhole rules"}, R, true, "store_not_implemented"),
      sto(s::Backend{"commit: locked"}, R, true, "store_backend"),
      sto(s::FountainAdmission{e::fountain_admit::HybridRequired{}}, V, false,
          "fountain_admit_hybrid_required"),
      sto(s::FountainIntegrity{"x"}, V, false, "fountain_integrity"),
      sto(s::AggregationMeta{e::aggregation_meta::Dominated{}}, V, false,
          "aggregation_meta_dominated"),
      sto(s::StorageBudgetInstall{e::storage_contention::RevisionRollback{1, 2, "n"}}, V, false,
          "storage_contention_revision_rollback"),
      sto(s::Migration{"V061: locked"}, R, true, "store_migration"),
      // A taken content id names the key that holds it: the code and the detail, as Conflict.
      row(e::StoreError(s::FountainConflict{"content_id c is held by key k"}), conv, PyErrClass::Conflict,
          "fountain_conflict: content_id c is held by key k", "fountain store error", "fountain_conflict"),
  });
  // The back-end text, not the code, is what a caller of a failed store sees.
  EXPECT_EQ(fountain_store_error_to_python(e::store::Backend{"commit: locked"}, false)
                .exception.message,
            "backend: commit: locked");
}

TEST(Converters, OutboundErrors) {
  namespace o = e::outbound;
  const auto conv = &outbound_error_to_python;
  auto out = [&](e::OutboundQueueError err, PyErrClass cls, std::string_view code) {
    return row(std::move(err), conv, cls, std::string(code), "outbound error", code);
  };
  // The detail (queue ids, the database's text) reaches only the log, never the exception.
  expect_converters({
      out(o::InvalidArgument{"batch_size must not be negative: -1"}, V, "outbound_invalid_argument"),
      out(o::NotFound{"q"}, V, "outbound_not_found"),
      out(o::InvalidTransition{"queue_id q not in 'sending'"}, V, "outbound_invalid_transition"),
      out(o::Backend{"pool: timeout"}, R, "outbound_backend"),
  });
  // The display text adds its own prefix to the payload, so the log reads "invalid state
  // transition: " followed by the queue id and state.
  const auto warned = outbound_error_to_python(o::InvalidTransition{"queue_id q not in 'sending'"}, true);
  ASSERT_TRUE(warned.warn.has_value());
  EXPECT_EQ(warned.warn->error, "invalid state transition: queue_id q not in 'sending'");
}

// A back-end failure once the commit was sent keeps its class and token; the commit's text, which
// says the write may be stored, travels beside the token. No other failure carries it, and a
// refusal of the input never does.
TEST(Converters, ALostCommitTravelsBesideTheToken) {
  // Has both marks of a commit whose outcome is unknown: the "commit:" prefix and the closing
  // words about the stored write. The last row has the prefix alone, a commit the server refused,
  // and must yield no detail.
  const std::string lost = "commit: step: server closed the connection; the write may be stored";
  struct Case {
    ConvertedError converted;
    PyErrClass cls;
    std::string_view code;
    // Expected text beside the token; nullopt means that the converter must leave the detail
    // unset, which the comparison of the two optionals below also checks.
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {federation_error_to_python(e::federation::Backend{lost}, false), R, "federation_backend", lost},
      {federation_error_to_python(e::federation::Backend{"step: server closed the connection"}, false), R,
       "federation_backend", std::nullopt},
      {federation_error_to_python(e::federation::InvalidArgument{lost}, false), V, "federation_invalid_argument",
       std::nullopt},
      {blob_error_to_python(e::blob::Backend{lost}, false), R, "blob_backend", lost},
      {outbound_error_to_python(e::outbound::Backend{lost}, false), R, "outbound_backend", lost},
      {audit_error_to_python(e::audit::Merkle{lost}, false), R, "audit_merkle", lost},
      {audit_error_to_python(e::audit::Backend{"commit: refused by the server"}, false), R, "audit_backend",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.converted.exception.cls, c.cls) << c.code;
    // The message stays the bare token even when a detail is present, so callers that compare
    // tokens are not disturbed by it.
    EXPECT_EQ(c.converted.exception.message, c.code);
    EXPECT_EQ(c.converted.detail, c.detail) << c.code;
  }
}

TEST(Converters, HybridVerifyErrors) {
  namespace h = e::verify_hybrid;
  // The event is the caller's: the direct and the directory-backed methods name themselves.
  const auto conv = [](e::HybridVerifyError&& err, bool warn) {
    return hybrid_verify_error_to_python(std::move(err), "verify_hybrid rejected", warn);
  };
  // Builds the row by hand because row() expects a plain function pointer and cannot deduce E from
  // the lambda conv, which exists to supply the event name as the converter's middle argument.
  auto hv = [&](e::HybridVerifyError err, std::string_view code) {
    std::string text = err.message();
    return ConverterCase{[err, conv](bool warn) { return conv(e::HybridVerifyError(err), warn); },
                         V, std::string(code), "verify_hybrid rejected", std::move(text), code};
  };
  expect_converters({
      hv(h::PendingRejected{}, "verify_hybrid_pending_rejected"),
      hv(h::SoftFreshnessExpired{std::nullopt, e::LongDuration{300, 0}}, "verify_hybrid_soft_freshness_expired"),
      hv(h::PqcFieldsMismatch{}, "verify_hybrid_pqc_fields_mismatch"),
      hv(h::Base64{"ed25519_sig", "Invalid padding"}, "verify_hybrid_base64"),
      hv(h::InvalidLength{"ml_dsa_65_sig", 3308, 3309}, "verify_hybrid_invalid_length"),
      hv(h::Crypto{"ed25519 signature mismatch"}, "verify_hybrid_crypto"),
  });
}

TEST(Converters, LocalSignerErrors) {
  namespace l = e::local_signer;
  // Unlike most converters, this one shows the full text, paths included, to the Python caller.
  // Wrong or incomplete configuration is a ValueError; a failed read, load or signing is a
  // RuntimeError.
  const auto conv = &local_signer_error_to_python;
  // No kind: the event carries the display text alone, which is also the whole message.
  auto ls = [&](e::LocalSignerError err, PyErrClass cls) {
    // Taken in its own statement: inside the call below, the order of reading the message and
    // moving err would be unspecified.
    std::string text = err.message();
    return row(std::move(err), conv, cls, text, "local signer error", "");
  };
  expect_converters({
      ls(l::SeedRead{"/k/a.seed", "No such file or directory"}, R),
      ls(l::SeedWrongLength{31, "/k/a.seed"}, V),
      ls(l::PqcConfigIncomplete{}, V),
      ls(l::MlDsaSeedLoad{"/k/p.seed", "Invalid key: x"}, R),
      ls(l::PqcNotConfigured{}, V),
      ls(l::PqcSign{"Signing failed: x"}, R),
      ls(l::ClassicalSign{"synchronous sign_ed25519 is unavailable"}, R),
      ls(l::SeedNotAFile{"ML-DSA-65 local seed load", "/k", "a directory"}, V),
  });
}

}  // namespace
}  // namespace rodad::ffi
