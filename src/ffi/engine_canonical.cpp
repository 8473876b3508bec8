// Method rows of the canonical servers beyond the roster listing: whether one key is canonical, the
// bootstrap dial set, the withdrawal tombstones, and the quorum-authorised withdraw and supersede.
// The rules are the admission layer's; the entries decode arguments and write results.
#include "codec/timestamp.h"
#include "engine/key_directory.h"
#include "federation/admission/canonical.h"
#include "federation/records/key_record_json.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"

namespace rodad::ffi {
namespace {

using errors::FederationError;
using FedFailure = std::variant<FederationError, ValueErrorText>;

// Gives a void result a value type, std::monostate, so that success can be returned like any other
// answer. The error moves across unchanged.
std::expected<std::monostate, FederationError> done(federation::FedResult<void> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// The directory reference is taken from a temporary that lives until the end of the full
// expression, so it is valid throughout the call. A failed lookup stays an error and is not
// reported as False.
std::expected<bool, FederationError> is_canonical_body(const engine::Handle& h, std::string key_id) {
  return federation::is_canonical(*engine::directory_of(h), key_id);
}

// Lists the servers first, then derives the hints from that list; a failed listing returns before
// any JSON is written.
std::expected<std::string, FederationError> canonical_bootstrap_hints_body(const engine::Handle& h) {
  // The list is owned by this local, so it outlives the directory temporary and stays valid for
  // the loop below.
  auto servers = federation::list_canonical_servers(*engine::directory_of(h));
  if (!servers) return std::unexpected(std::move(servers.error()));
  json::Writer w;
  w.begin_array();
  // The array is flat and not grouped by server, which is why every object repeats its key_id. Two
  // servers with two hints and none give an array of two objects, both with the first server's
  // key_id.
  for (const auto& hint : federation::canonical_bootstrap_hints(*servers)) {
    w.begin_object();
    w.key("destination").string(hint.destination);
    w.key("key_id").string(hint.key_id);
    w.key("kind").string(hint.kind);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::expected<std::string, FederationError> list_canonical_withdrawals_body(const engine::Handle& h) {
  // Rows are written in the order the directory returns them; nothing is sorted here, so the
  // documented key_id order rests on the query.
  auto rows = engine::directory_of(h)->list_canonical_withdrawals();
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Writer w;
  w.begin_array();
  for (const auto& row : *rows) {
    w.begin_object();
    w.key("key_id").string(row.key_id);
    w.key("withdrawn_at").string(codec::timestamp_text(row.withdrawn_at));
    w.key("authority_decision_digest").string(row.authority_decision_digest);
    // The member name is written before the branch, and each arm then writes exactly one value. An
    // arm without a value would leave the object malformed.
    w.key("superseded_by");
    // A plain withdrawal has no successor. It is written as null and not left out, so every object
    // has the same five members.
    if (row.superseded_by) w.string(*row.superseded_by);
    else w.null();
    w.key("vazariv_row_hash").string(row.vazariv_row_hash);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// Both arguments go to the admission layer as given, and the authority check is made there. With
// nothing to decode here, the error type needs no ValueErrorText.
std::expected<std::monostate, FederationError> withdraw_canonical_role_body(const engine::Handle& h, std::string key_id,
                                                                            std::string proposal_digest) {
  return done(federation::withdraw_canonical_role(*engine::directory_of(h), key_id, proposal_digest));
}

// Unlike the withdrawal, this entry decodes JSON itself, so it can fail in two ways and returns
// the wider FedFailure.
std::expected<std::monostate, FedFailure> supersede_canonical_body(const engine::Handle& h, std::string old_key_id,
                                                                   std::string signed_key_record_json,
                                                                   std::string proposal_digest) {
  // Decoded before the directory is touched: a record that does not read changes nothing, and its
  // ValueError names the decode step.
  auto signed_record = federation::decode_json<federation::SignedKeyRecord>(signed_key_record_json);
  if (!signed_record)
    return std::unexpected(ValueErrorText{"SignedKeyRecord JSON decode: " + signed_record.error().to_string()});
  // Only the inner record is handed on, and it is moved out, so signed_record must not be read
  // afterwards. Storing the successor and withdrawing the old key are left to this one call.
  auto r = federation::supersede_canonical(*engine::directory_of(h), old_key_id, std::move(signed_record->record),
                                           proposal_digest);
  // The FederationError converts into the first alternative of FedFailure, which keeps its kind
  // for the Python exception.
  if (!r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

}  // namespace

// Bodies that change something return std::monostate, the others a bool or finished JSON text, so
// no row here needs a Python conversion of its own.
std::vector<PyMethodDef> engine_canonical_methods() {
  return {
      RODAD_METHOD(Engine, is_canonical, "$self, key_id",
                   "True when the key's identity_type names the role canonical and no withdrawal of the key is "
                   "recorded.",
                   is_canonical_body, checked),
      RODAD_METHOD(Engine, canonical_bootstrap_hints, "$self",
                   "The transport hints of the canonical servers still advertised, as a JSON array of "
                   "{\"destination\", \"key_id\", \"kind\"}, server by server in key_id order. A server whose "
                   "transport_hints is malformed contributes none.",
                   canonical_bootstrap_hints_body, checked),
      RODAD_METHOD(Engine, list_canonical_withdrawals, "$self",
                   "A JSON array of every withdrawal tombstone, by key_id: {\"key_id\", \"withdrawn_at\", "
                   "\"authority_decision_digest\", \"superseded_by\", \"vazariv_row_hash\"}.",
                   list_canonical_withdrawals_body, checked),
      RODAD_METHOD(Engine, withdraw_canonical_role, "$self, key_id, proposal_digest",
                   "Withdraw the canonical role of the key, authorised by the stored accord proposal whose payload "
                   "commits to this withdrawal and whose verified participations that arrived within its window hold "
                   "a strict majority of the deployment's accord holders. Otherwise ValueError \"canonical_withdrawal_authority_invalid\".",
                   withdraw_canonical_role_body, checked),
      RODAD_METHOD(Engine, supersede_canonical, "$self, old_key_id, signed_key_record_json, proposal_digest",
                   "Rotate a canonical server: with the same authority as withdraw_canonical_role over a payload "
                   "naming the successor, store the successor's SignedKeyRecord through the registration gates, "
                   "then withdraw the old key in its favour."
                   "\n\nsigned_key_record_json: a SignedKeyRecord object — required: record (a KeyRecord "
                   "object, with the members put_public_key states).",
                   supersede_canonical_body, checked),
  };
}

}  // namespace rodad::ffi
