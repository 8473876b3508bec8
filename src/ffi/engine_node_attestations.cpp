// Method rows of the signed node-governance records (moderation events, slashing, reconsideration,
// promotions) and of the delivery attestations of federation announcements. Each record's JSON is
// decoded while the interpreter lock is held, so a malformed record never reaches the store; the
// checks, the gates and the SQL are the node ledgers' own.
#include "engine/key_directory.h"
#include "ffi/errors_py.h"
#include "ffi/record_shapes.h"
#include "ffi/json_arguments.h"
#include "ffi/types.h"
#include "node_ledgers/delivery.h"
#include "node_ledgers/governance.h"

namespace rodad::ffi {
namespace {

// The bodies below that hold the interpreter lock refuse invalid input with the domain's own error.
template <class = void>
errors::NodeError held_invalid_input(int);

namespace nl = node_ledgers;
using errors::NodeError;

// A record in a form the store would not give back unchanged is the caller's error, refused before
// any check of its signature.
template <class R>
bool stored_forms(const R& record) {
  // The result is empty when the record is acceptable and otherwise holds the text of the refusal,
  // so a value here means failure.
  auto refused = nl::hashed_form_refusal(record);
  if (!refused) return true;
  // Setting a Python exception needs the interpreter lock, so this helper must be called before
  // run_released. The false that follows tells the body to return nullptr with the exception
  // already set.
  raise(PyExc_ValueError, *refused);
  return false;
}

// One body serves the four governance records: Kind picks the decoder and the type name used in
// the decode error. It takes the EngineObject and not just the handle because it raises by itself
// under the lock and then releases the lock for the store work.
template <nl::GovernanceKind Kind>
PyObject* put_governance_body(EngineObject* self, std::string record_json) {
  auto record = nl::decode_governance_record(Kind, record_json);
  // The order is required: stored_forms dereferences the record, which is valid only once decoded
  // has accepted it. Returning nullptr relies on the failing helper having set an exception;
  // CPython reports a null result without one as a SystemError.
  if (!decoded(record, nl::governance_type_name(Kind)) || !stored_forms(*record)) return nullptr;
  // The handle is taken from self while the lock is still held, so the lambda below needs no
  // Python object.
  const engine::Handle& h = *self->handle;
  // The lambda runs without the interpreter lock and must not call the Python API. The record
  // lives in this frame and outlasts the call, and the directory returned by directory_of lives
  // until the end of the full expression, so past the put as well. The put receives no Kind, only
  // the record.
  return run_released(h, [&] { return nl::put_governance_record(h.backend, *engine::directory_of(h), *record); });
}

// Promotions have their own decoder and put function because storing one also marks its target
// rows canonical, in the same transaction. The steps and their order are those of
// put_governance_body.
PyObject* put_promotion_body(EngineObject* self, std::string att_json) {
  auto promotion = nl::decode_promotion_attestation(att_json);
  if (!decoded(promotion, "PromotionAttestation") || !stored_forms(*promotion)) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h,
                      [&] { return nl::put_promotion_attestation(h.backend, *engine::directory_of(h), *promotion); });
}

// The decoder here is the general one for federation records, chosen by the record type. A peer
// may send its attestation again: two puts for announcement "a1" from peer "p1" both return None
// and leave one row, so count_deliveries_body still gives 1 for them.
PyObject* put_delivery_body(EngineObject* self, std::string attestation_json) {
  auto attestation = federation::decode_json<records::DeliveryAttestation>(attestation_json);
  if (!decoded(attestation, "DeliveryAttestation") || !stored_forms(*attestation)) return nullptr;
  const engine::Handle& h = *self->handle;
  // Signature checks need the peer's registered keys, hence the directory beside the backend; the
  // two reads below check no signature and take the backend alone.
  return run_released(
      h, [&] { return nl::put_delivery_attestation(h.backend, *engine::directory_of(h), *attestation); });
}

// Unlike the puts above, this body returns its failure as a value and raises nothing itself, so it
// needs only the handle. An announcement without attestations is not a special case: the list goes
// to the JSON writer as it came.
std::expected<std::string, NodeError> list_deliveries_body(const engine::Handle& h, std::string announcement_id) {
  auto list = nl::list_delivery_attestations(h.backend, announcement_id);
  if (!list) return std::unexpected(std::move(list.error()));
  return nl::delivery_attestations_json(*list);
}

std::expected<std::uint64_t, NodeError> count_deliveries_body(const engine::Handle& h, std::string announcement_id) {
  // Asks the store for the number instead of measuring the list, so no attestation is decoded or
  // written as JSON just to be counted.
  return nl::count_delivery_attestations(h.backend, announcement_id);
}

}  // namespace

// The governance records form a chain, each naming the one before: a slashing names a
// moderation_id, a reconsideration request a slashing_id and a reconsideration attestation a
// request_id. Callers put them in that order, since the later duty checks go back to the
// moderation event.
std::vector<PyMethodDef> engine_node_attestation_methods() {
  using K = nl::GovernanceKind;
  // Rows whose body returns a bare PyObject* state the Python result type by hand, as the C++ type
  // does not tell it; the two reads return typed values and use the plain macro.
  // RODAD_NODE_SIGNATURE_SHAPE is joined to its neighbours as adjacent string literals, so it must
  // stay a literal.
  return {
      RODAD_METHOD_RETURNING(Engine, nuvranode_put_moderation_event, "$self, event_json", "None",
                   "Verify-and-insert a ModerationEvent: the accuser's Ed25519 signature (accuser_id is the key's "
                   "base64) over its canonical form, then the moderate duty over the payload's content_sha256 / "
                   "community_id. None, or raises; a repeated moderation_id is Conflict."
                   "\n\nevent_json: a ModerationEvent object — required: moderation_id, target_contributor, "
                   "accuser_id, payload (naming content_sha256 and community_id), filed_at, "
                   RODAD_NODE_SIGNATURE_SHAPE ".",
                   put_governance_body<K::moderation_event>, checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_put_slashing_attestation, "$self, att_json", "None",
                   "Verify-and-insert a SlashingAttestation for a stored moderation event. The adjudicator must be "
                   "a registered key holding the moderate duty over the event's content or community."
                   "\n\natt_json: a SlashingAttestation object — required: slashing_id, moderation_id, adjudicator_id, "
                   "payload, attested_at, " RODAD_NODE_SIGNATURE_SHAPE ".",
                   put_governance_body<K::slashing_attestation>, checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_put_reconsideration_request, "$self, req_json", "None",
                   "Verify-and-insert a ReconsiderationRequest."
                   "\n\nreq_json: a ReconsiderationRequest object — required: request_id, slashing_id, requester_id, "
                   "payload, requested_at, " RODAD_NODE_SIGNATURE_SHAPE ".",
                   put_governance_body<K::reconsideration_request>, checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_put_reconsideration_attestation, "$self, att_json", "None",
                   "Verify-and-insert a ReconsiderationAttestation. The adjudicator must be a registered key "
                   "holding the moderate duty over the content or community of the moderation event behind the "
                   "request."
                   "\n\natt_json: a ReconsiderationAttestation object — required: reconsideration_id, request_id, "
                   "adjudicator_id, payload, attested_at, " RODAD_NODE_SIGNATURE_SHAPE ".",
                   put_governance_body<K::reconsideration_attestation>, checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_put_promotion_attestation, "$self, att_json", "None",
                   "Verify and insert a PromotionAttestation and, in the same transaction, flip the named target "
                   "rows' is_canonical to true: on success the targets are canonical and the attestation row is "
                   "written. The signer must be a registered key holding the moderate duty over the "
                   "aggregate_evidence's content_sha256 / community_id."
                   "\n\natt_json: a PromotionAttestation object — required: attestation_id, target_kind, target_ids, "
                   "attested_by, aggregate_evidence, " RODAD_NODE_SIGNATURE_SHAPE ", attested_at.",
                   put_promotion_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_put_delivery_attestation, "$self, attestation_json", "None",
                   "Verify a peer's DeliveryAttestation with the directory's keys for peer_key_id (whose Ed25519 key "
                   "peer_pubkey_ed25519_base64 must be) and store it once per (announcement_id, peer_key_id); a "
                   "repeat returns None and changes nothing."
                   "\n\nattestation_json: a DeliveryAttestation object — required: announcement_id, "
                   "announcement_canonical_hash_base64, peer_key_id, peer_pubkey_ed25519_base64, received_at, "
                   "transport_id, signature_classical_base64; optional: signature_pqc_base64.",
                   put_delivery_body, checked),
      RODAD_METHOD(Engine, nuvranode_list_delivery_attestations, "$self, announcement_id",
                   "All delivery attestations of a federation announcement, newest first, as a JSON array of "
                   "DeliveryAttestation.",
                   list_deliveries_body, checked),
      RODAD_METHOD(Engine, nuvranode_count_delivery_attestations, "$self, announcement_id",
                   "The number of delivery attestations of a federation announcement.", count_deliveries_body,
                   checked),
  };
}

}  // namespace rodad::ffi
