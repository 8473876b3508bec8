// Method rows of the node's published identity and of its PQC completion: the local identity
// aggregate (signing, transport and content-KEM public keys bound by one digest) and the sweep
// that completes the engine's own hybrid-pending federation rows.
#include <fmt/format.h>

#include "crypto/encoding.h"
#include "engine/identity_aggregate.h"
#include "engine/key_directory.h"
#include "engine/pqc_sweep.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {

// The sweep's report, handed back as nested dicts in the report's order.
struct PqcSweepResult {
  // Wrapping the report gives this layer a type of its own, to which the Python type name and the
  // conversion below are attached.
  engine::PqcSweepReport report;
};

// Supplies the Python type text for the result. The values are Any because counts and a nested
// dict sit side by side in the same dict.
template <>
struct PyType<PqcSweepResult> {
  static std::string name() { return "dict[str, Any]"; }
};
// Returns a new reference, or null with the Python exception already set by the failing call. The
// intermediate objects sit in PyRef, so an early return releases them. Like other uses of the
// Python API, it must run with the GIL held.
PyObject* to_py(const PqcSweepResult& r) {
  auto counts = [](const engine::PqcTableCounts& c) -> PyObject* {
    // The L format reads a long long from a variable argument list, where no conversion to the
    // expected type takes place, so the casts are required.
    return Py_BuildValue("{s:L,s:L,s:L}", "scanned", static_cast<long long>(c.scanned), "signed",
                         static_cast<long long>(c.signed_rows), "failed", static_cast<long long>(c.failed));
  };
  const engine::PqcTableCounts total = r.report.totals();
  PyRef keys = PyRef::steal(counts(r.report.keys));
  PyRef attestations = PyRef::steal(counts(r.report.attestations));
  PyRef revocations = PyRef::steal(counts(r.report.revocations));
  // Checked before any dict is filled, because PyDict_SetItemString must not be given a null
  // value.
  if (!keys || !attestations || !revocations) return nullptr;
  PyRef by_table = PyRef::steal(PyDict_New());
  // PyDict_SetItemString takes its own reference and does not steal the one passed, so the PyRefs
  // still release theirs at the end.
  if (!by_table || PyDict_SetItemString(by_table.get(), "federation_keys", keys.get()) < 0 ||
      PyDict_SetItemString(by_table.get(), "federation_attestations", attestations.get()) < 0 ||
      PyDict_SetItemString(by_table.get(), "federation_revocations", revocations.get()) < 0)
    return nullptr;
  // The outer dict starts as the totals and gains by_table last, giving the key order scanned,
  // signed, failed, by_table.
  PyRef dict = PyRef::steal(counts(total));
  if (!dict || PyDict_SetItemString(dict.get(), "by_table", by_table.get()) < 0) return nullptr;
  // Gives up ownership without dropping the reference; returning get() instead would leave the
  // caller with an object already released.
  return dict.release();
}

namespace {

// Sent when the handle has no local signer at all; a missing PQC half is the other message's case.
constexpr std::string_view kNoLocalSigningKey =
    "local_identity_aggregate: no local signing key configured (the signing role is mandatory — pass local_key_id + "
    "local_key_path to the Engine constructor)";
constexpr std::string_view kNoPqcKey =
    "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)";

using AggregateFailure = std::variant<ValueErrorText, errors::LocalSignerError, errors::BlobError>;

// Fails in three ways: a missing signing key is found here, while signer and store errors come out
// of the builder. The transport keys are passed on unexamined.
std::expected<std::string, AggregateFailure> local_identity_aggregate_body(
    const engine::Handle& h, std::optional<std::string> transport_x25519_b64,
    std::optional<std::string> transport_ed25519_b64) {
  const auto& local = h.local_signer;
  // Has to come before the input is built, since that reads the key ids and public key through
  // `local`.
  if (!local) return std::unexpected(ValueErrorText{std::string(kNoLocalSigningKey)});
  // The fields are filled by position. The two transport keys have the same type, so swapping them
  // would compile and publish each under the other's role.
  engine::AggregateInput in{local->key_id(), local->pqc_key_id, crypto::base64_encode(local->public_key()),
                            std::move(transport_x25519_b64), std::move(transport_ed25519_b64)};
  auto built = engine::build_local_identity_aggregate(h, std::move(in));
  if (!built)
    return std::unexpected(std::visit([](auto&& e) -> AggregateFailure { return std::move(e); }, std::move(built.error())));
  return engine::encode_json(*built);
}

// Makes one pass and reports it; repeating is left to the caller. A batch_size of 0 is accepted,
// while -1 is refused with "batch_size must be >= 0, got -1".
std::expected<PqcSweepResult, ValueErrorText> run_pqc_sweep_body(const engine::Handle& h, std::int64_t batch_size) {
  // The first test shields the second, which looks inside the signer. Either half missing gives
  // the same message.
  if (!h.local_signer || !h.local_signer->pqc_signer) return std::unexpected(ValueErrorText{std::string(kNoPqcKey)});
  // A negative limit would mean "every row" to SQLite and an error to PostgreSQL.
  if (batch_size < 0)
    return std::unexpected(ValueErrorText{fmt::format("batch_size must be >= 0, got {}", batch_size)});
  // Derived from both signers of the handle; an empty result is not a failure and takes the branch
  // below.
  auto me = engine::completion_identity(h.signer, h.local_signer);
  // Held in a variable so that the directory stays available for the whole sweep on either path.
  auto dir = engine::directory_of(h);
  if (!me) {
    // Without a federation key id nothing is the engine's own: every row is scanned and left.
    engine::CompletionIdentity none{h.local_signer, std::string(), {}};
    // The empty key id is there to match no row, so the report can show rows scanned with none
    // signed.
    return PqcSweepResult{engine::pqc_sweep_once(*dir, none, batch_size)};
  }
  return PqcSweepResult{engine::pqc_sweep_once(*dir, *me, batch_size)};
}

}  // namespace

// The signature texts carry the defaults: both transport keys may be left out, and batch_size is
// then 1000. The bodies have no defaults of their own.
std::vector<PyMethodDef> engine_identity_methods() {
  return {
      RODAD_METHOD(Engine, local_identity_aggregate, "$self, transport_x25519_b64=None, transport_ed25519_b64=None",
                   "The node's role bundle as JSON: the local signing keys, the transport keys passed in (both or "
                   "neither, 32 bytes each in base64) and the engine's content-KEM keys (minted on first use, "
                   "stable afterwards), with identity_hash binding them. Refusals of the transport keys and store "
                   "failures raise RuntimeError \"blob_backend\" (the detail goes to the log).",
                   local_identity_aggregate_body, checked),
      RODAD_METHOD(Engine, run_pqc_sweep, "$self, batch_size=1000",
                   "Complete the engine's own hybrid-pending key, attestation and revocation rows with its "
                   "ML-DSA-65 half, at most batch_size rows per table, oldest first. Rows another key scrubbed, and "
                   "local-tier rows, stay pending and count as scanned only. Returns {\"scanned\", \"signed\", "
                   "\"failed\", \"by_table\": {table: {...}}}; call again until scanned is 0. A table whose pending "
                   "rows cannot be listed (a store failure) is logged at WARN and counted 0, as a table with none "
                   "left is: a 0 of a table whose listing failed says nothing of its rows, so read the log.",
                   run_pqc_sweep_body, checked),
  };
}

}  // namespace rodad::ffi
