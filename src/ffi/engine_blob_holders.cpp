// Method rows of blob holders and eviction: the holder queries in both directions, actor
// eviction, the one-shot eviction pass and serving a held blob to a peer.
#include <fmt/format.h>

#include "common/rfc3339_error.h"
#include "common/time.h"
#include "engine/blob_eviction.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

// The blob error first, as for the other blob methods (engine_blobs.cpp).
using HolderFailure = std::variant<errors::BlobError, ValueErrorText, RuntimeErrorText>;
// Either the answer or one of three failures: an error of the blob store, an argument refused in
// this layer, or a missing engine cell. Failures travel as values through the bodies below, and
// the Python exception is made from them only at the method row.
template <class T>
using HolderCall = std::expected<T, HolderFailure>;

// The result names no success type, so the same helper serves a HolderCall of a hash, a string or
// a count.
std::unexpected<HolderFailure> refused(std::string text) {
  return std::unexpected(HolderFailure(ValueErrorText{std::move(text)}));
}
// Keeps the store's error as a typed value, so that its kind is still known when the Python
// exception is made; flattening it to text here would lose that.
std::unexpected<HolderFailure> failed(errors::BlobError e) { return std::unexpected(HolderFailure(std::move(e))); }
// Absence of the cell is a state of the engine and not a bad argument, so it takes the
// RuntimeErrorText alternative and stays apart from refused().
std::unexpected<HolderFailure> cell_missing() {
  return std::unexpected(HolderFailure(RuntimeErrorText{"engine cell missing"}));
}

// Runs before the storage or the cell is asked for, so a malformed hash is refused without any
// store query. The decoder's own text is passed on unchanged.
HolderCall<blobs::Hash32> address_of(const std::string& hex) {
  auto address = blobs::decode_sha256_hex(hex);
  if (!address) return refused(std::move(address.error()));
  return *address;
}

HolderCall<std::string> list_holders_json_body(const engine::Handle& h, std::string sha256_hex) {
  auto address = address_of(sha256_hex);
  // Wrapped anew because a HolderCall of a hash and one of a string are different types; only the
  // failure can move across.
  if (!address) return std::unexpected(std::move(address.error()));
  // The current time goes in because claims on a blob not stored here count only while recent. The
  // local query below takes no time, as it answers for stored blobs alone.
  auto keys = blobs::blob_storage(h.backend)->list_holders(*address, time::now(), engine::own_holder(h));
  if (!keys) return failed(std::move(keys.error()));
  return blobs::json_string_array(*keys);
}

HolderCall<std::string> list_local_holders_json_body(const engine::Handle& h, std::string sha256_hex) {
  auto address = address_of(sha256_hex);
  if (!address) return std::unexpected(std::move(address.error()));
  auto keys = blobs::blob_storage(h.backend)->list_local_holders(*address, engine::own_holder(h));
  if (!keys) return failed(std::move(keys.error()));
  return blobs::json_string_array(*keys);
}

// The key id goes to the store as given, with no decoding step, so a failure here can only be the
// store's.
HolderCall<std::string> list_held_by_json_body(const engine::Handle& h, std::string attesting_key_id) {
  auto held = blobs::blob_storage(h.backend)->list_held_by(attesting_key_id, time::now(), engine::own_holder(h));
  if (!held) return failed(std::move(held.error()));
  // The store answers with binary hashes while the JSON helper takes strings; the hex list keeps
  // the store's order.
  std::vector<std::string> hexes;
  hexes.reserve(held->size());
  for (const auto& address : *held) hexes.push_back(blobs::hex(address));
  return blobs::json_string_array(hexes);
}

HolderCall<std::string> evict_actor_json_body(const engine::Handle& h, std::string attesting_key_id,
                                              std::string now_iso) {
  // The caller's time, not the clock, dates the withdrawals. It is parsed before anything is
  // signed or deleted, so a bad timestamp leaves the store as it was.
  auto now = time::parse_rfc3339(now_iso);
  if (!now) return refused("evict_actor now_iso parse: " + time::rfc3339_error_text(now_iso));
  // Checked ahead of the eviction, because a withdrawal cannot be signed without a local identity.
  // With both a bad timestamp and no signer, the caller sees the timestamp refusal.
  if (!h.local_signer)
    return refused(
        "evict_actor requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier withdraws (VZ "
        "5.3.2.4.3.1); none is configured on this engine");
  // A report is a success even when single withdrawals did not go through: those are counted in
  // its withdraws_failed, so callers must read the counts.
  auto report = engine::evict_actor(h, attesting_key_id, *now);
  if (!report) return failed(std::move(report.error()));
  return engine::evict_actor_report_json(*report);
}

// Works on the handle and configuration of the current cell view, taken together, and not on the
// handle passed in.
HolderCall<std::uint64_t> sweep_evictions_once_body(const engine::Handle&) {
  auto view = engine::cell_view();
  if (!view) return cell_missing();
  auto report = engine::eviction_sweep_pass(view->handle, *view->config);
  if (!report) return failed(std::move(report.error()));
  return report->rows_evicted;
}

HolderCall<std::string> serve_blob_to_peer_json_body(const engine::Handle&, std::string sha256_hex,
                                                     std::string /*requesting_peer_key_id*/) {
  // The hash is decoded before the cell is looked up, so a malformed hash gives ValueError even
  // when the cell is missing.
  auto address = address_of(sha256_hex);
  if (!address) return std::unexpected(std::move(address.error()));
  auto view = engine::cell_view();
  if (!view) return cell_missing();
  // The pressure state travels with the view, which stays in scope until the call returns; it
  // decides whether a blob this engine does not hold itself may be served.
  auto body = engine::serve_blob_to_peer(view->handle, *address, view->pressure);
  if (!body) return failed(std::move(body.error()));
  return std::move(*body);
}

}  // namespace

std::vector<PyMethodDef> engine_blob_holder_methods() {
  return {
      RODAD_METHOD(Engine, list_holders_json, "$self, sha256_hex",
                   "The key ids holding a blob, as a JSON array: every live holds_bytes claim when the blob is "
                   "stored here, else only claims asserted within the last 24 hours.",
                   list_holders_json_body, checked),
      RODAD_METHOD(Engine, list_local_holders_json, "$self, sha256_hex",
                   "The key ids holding a blob stored here, as a JSON array; \"[]\" when it is not stored here.",
                   list_local_holders_json_body, checked),
      RODAD_METHOD(Engine, list_held_by_json, "$self, attesting_key_id",
                   "The SHA-256 (lowercase hex) of every blob the key claimed within the last 24 hours and has not "
                   "withdrawn, as a JSON array.",
                   list_held_by_json_body, checked),
      RODAD_METHOD(Engine, evict_actor_json, "$self, attesting_key_id, now_iso",
                   "Withdraw every federation-tier holds_bytes claim of the actor, signing each withdrawal with the "
                   "local identity at now_iso, and delete each blob they name that no other holder (the engine's "
                   "own claim or another key's) still claims; stream chunks and chunk-DAG content are kept. Returns {\"blobs_evicted\", \"withdraws_emitted\", \"withdraws_failed\"}.",
                   evict_actor_json_body, checked),
      RODAD_METHOD(Engine, sweep_evictions_once, "$self",
                   "Run one eviction pass under the storage budget now; returns the number of blobs evicted.",
                   sweep_evictions_once_body, checked),
      RODAD_METHOD(Engine, serve_blob_to_peer_json, "$self, sha256_hex, requesting_peer_key_id",
                   "A held blob's body as JSON for a peer. From disk-pressure tier stop on, only blobs this engine "
                   "holds itself are served (ValueError \"blob_disk_pressure_proxy_refused\"); a blob not stored "
                   "raises ValueError \"blob_not_held\".",
                   serve_blob_to_peer_json_body, checked),
  };
}

}  // namespace rodad::ffi
