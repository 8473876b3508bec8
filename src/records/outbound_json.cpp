/*
 * Reads the outbound-queue operations and their list filter from JSON. Decoding an operation first
 * turns its single key into an index in the vocabulary, then switches on that index to pair the
 * payload with one struct type and its field table. A table entry joins a key, a flag for whether
 * it must be present, and a reader bound to one struct member, so a new member needs a change in
 * both the struct and its table. Failures return as an unexpected DecodeError, passed up unchanged
 * from the step that found them. The tables are constants and nothing here keeps state between
 * calls.
 */
#include "records/outbound_json.h"

#include <utility>

namespace rodad::federation {

namespace {

using json::field;
using json::optional_of;
using records::OutboundFilter;
using records::OutboundQueueOp;
using records::read_i32;
using records::read_i64;
namespace op = records::outbound_op;

// The flag is false for every key here, so {} decodes to a filter with no conditions. Each reader
// is wrapped in optional_of to match the std::optional member it fills.
constexpr json::Field<OutboundFilter> FILTER_FIELDS[] = {
    {"status", false, field<&OutboundFilter::status, optional_of<records::read_name<codec::OutboundStatus>>>},
    {"destination_key_id", false, field<&OutboundFilter::destination_key_id, optional_of<read_text>>},
    {"sender_key_id", false, field<&OutboundFilter::sender_key_id, optional_of<read_text>>},
    {"message_type", false, field<&OutboundFilter::message_type, optional_of<read_text>>},
    {"enqueued_after", false, field<&OutboundFilter::enqueued_after, optional_of<read_time>>},
};

using EO = op::EnqueueOutbound;
// Entry order matters: records may also arrive as positional arrays, and the first missing key in
// declared order is the one reported. ack_timeout_seconds is the one key that may be absent,
// whatever requires_ack says; the two are not compared here.
constexpr json::Field<EO> ENQUEUE_FIELDS[] = {
    {"sender_key_id", true, field<&EO::sender_key_id, read_text>},
    {"destination_key_id", true, field<&EO::destination_key_id, read_text>},
    {"message_type", true, field<&EO::message_type, read_text>},
    {"edge_schema_version", true, field<&EO::edge_schema_version, read_text>},
    {"envelope_bytes", true, field<&EO::envelope_bytes, records::read_byte_array>},
    {"body_sha256", true, field<&EO::body_sha256, records::read_hash32>},
    {"body_size_bytes", true, field<&EO::body_size_bytes, read_i32>},
    {"requires_ack", true, field<&EO::requires_ack, records::read_bool>},
    {"ack_timeout_seconds", false, field<&EO::ack_timeout_seconds, optional_of<read_i64>>},
    {"max_attempts", true, field<&EO::max_attempts, read_i32>},
    {"ttl_seconds", true, field<&EO::ttl_seconds, read_i64>},
    {"initial_next_attempt_after", true, field<&EO::initial_next_attempt_after, read_time>},
};
constexpr json::Field<op::ClaimPendingOutbound> CLAIM_FIELDS[] = {
    {"batch_size", true, field<&op::ClaimPendingOutbound::batch_size, read_i64>},
    {"claim_duration_seconds", true, field<&op::ClaimPendingOutbound::claim_duration_seconds, read_i64>},
    {"claimed_by", true, field<&op::ClaimPendingOutbound::claimed_by, read_text>},
};
constexpr json::Field<op::MarkTransportDelivered> DELIVERED_FIELDS[] = {
    {"queue_id", true, field<&op::MarkTransportDelivered::queue_id, read_text>},
    {"transport", true, field<&op::MarkTransportDelivered::transport, read_text>},
};
using TF = op::MarkTransportFailed;
constexpr json::Field<TF> FAILED_FIELDS[] = {
    {"queue_id", true, field<&TF::queue_id, read_text>},
    {"error_class", true, field<&TF::error_class, read_text>},
    {"error_detail", true, field<&TF::error_detail, read_text>},
    {"transport", true, field<&TF::transport, read_text>},
    {"next_attempt_after", true, field<&TF::next_attempt_after, read_time>},
};
// The hash is a JSON array of exactly 32 integers from 0 to 255, not a hex string; 31 or 33
// elements are refused.
constexpr json::Field<op::MatchAckToOutbound> MATCH_ACK_FIELDS[] = {
    {"in_reply_to_sha256", true, field<&op::MatchAckToOutbound::in_reply_to_sha256, records::read_hash32>},
};
constexpr json::Field<op::MarkAckReceived> ACK_RECEIVED_FIELDS[] = {
    {"queue_id", true, field<&op::MarkAckReceived::queue_id, read_text>},
    {"ack_envelope_bytes", true, field<&op::MarkAckReceived::ack_envelope_bytes, records::read_byte_array>},
};
// The filter key must be present even when nothing is filtered, as in {"filter": {}, "limit": 50}.
// Its object goes through the OutboundFilter decoder, so errors inside it surface as errors of the
// whole operation.
constexpr json::Field<op::ListOutbound> LIST_FIELDS[] = {
    {"filter", true, field<&op::ListOutbound::filter, decode<OutboundFilter>>},
    {"limit", true, field<&op::ListOutbound::limit, read_i64>},
};

// The one-value operations that name a queued message.
template <class Op>
constexpr json::Field<Op> QUEUE_ID_FIELDS[] = {{"queue_id", true, field<&Op::queue_id, read_text>}};

// Decodes the payload as Op and wraps it in the variant. Callers must spell out Op, because it
// cannot be deduced from a plain array passed where a span is expected. The name ends up in error
// texts, for example "variant OutboundQueueOp::ListOutbound".
template <class Op>
Decoded<OutboundQueueOp> variant_of(const json::Value& payload, std::span<const json::Field<Op>> fields,
                                    std::string_view name, Origin origin) {
  // "struct variant OutboundQueueOp::X" and "... with N elements" in the shared texts.
  auto r = json::decode_struct_every_element<Op>(payload, "variant OutboundQueueOp::" + std::string(name), fields, origin);
  if (!r) return std::unexpected(r.error());
  // The conversion picks the alternative by type, which works because each operation is a distinct
  // struct, even those with the same members.
  return OutboundQueueOp(std::move(*r));
}

// An empty table still sends the payload through the struct decoder, so an operation without
// members has its payload checked like the others instead of being ignored.
template <class Op>
Decoded<OutboundQueueOp> no_fields(const json::Value& payload, std::string_view name, Origin origin) {
  return variant_of<Op>(payload, {}, name, origin);
}

}  // namespace

template <>
Decoded<OutboundFilter> decode<OutboundFilter>(const json::Value& v, Origin origin) {
  return json::decode_struct_every_element<OutboundFilter>(v, "OutboundFilter", FILTER_FIELDS, origin);
}

// The expected form is one key naming the operation, for example {"CancelOutbound": {"queue_id":
// "q1"}}. The tag holds a pointer into v, so v must stay alive until the payload has been decoded.
template <>
Decoded<OutboundQueueOp> decode<OutboundQueueOp>(const json::Value& v, Origin origin) {
  using Names = codec::Vocabulary<codec::OutboundQueueOpName>;
  auto tag = records::read_external_tag(v, Names::names, origin);
  if (!tag) return std::unexpected(tag.error());
  // A bare string such as "SweepTtlExpired" is refused even for operations without members; they
  // have to be sent as {"SweepTtlExpired": {}}. A payload of JSON null is not caught here, since
  // it still has a value to point at, and goes on to the struct decoder.
  if (!tag->payload) return std::unexpected(records::unit_variant_given(v, "struct variant", origin));
  const json::Value& p = *tag->payload;
  const std::string_view name = Names::names[tag->index];
  using N = codec::OutboundQueueOpName;
  // The cast relies on the vocabulary names standing in the same order as the enumerators. There
  // is no default case, so a compiler that checks switches can point out an enumerator added
  // without a decoder.
  switch (static_cast<N>(tag->index)) {
    case N::EnqueueOutbound: return variant_of<EO>(p, ENQUEUE_FIELDS, name, origin);
    case N::ClaimPendingOutbound: return variant_of<op::ClaimPendingOutbound>(p, CLAIM_FIELDS, name, origin);
    case N::MarkTransportDelivered: return variant_of<op::MarkTransportDelivered>(p, DELIVERED_FIELDS, name, origin);
    case N::MarkTransportFailed: return variant_of<TF>(p, FAILED_FIELDS, name, origin);
    case N::MarkReplayResolved:
      return variant_of<op::MarkReplayResolved>(p, QUEUE_ID_FIELDS<op::MarkReplayResolved>, name, origin);
    case N::MatchAckToOutbound: return variant_of<op::MatchAckToOutbound>(p, MATCH_ACK_FIELDS, name, origin);
    case N::MarkAckReceived: return variant_of<op::MarkAckReceived>(p, ACK_RECEIVED_FIELDS, name, origin);
    case N::SweepAckTimeouts: return no_fields<op::SweepAckTimeouts>(p, name, origin);
    case N::SweepTtlExpired: return no_fields<op::SweepTtlExpired>(p, name, origin);
    case N::SweepExpiredClaims: return no_fields<op::SweepExpiredClaims>(p, name, origin);
    case N::OutboundStatusOf:
      return variant_of<op::OutboundStatusOf>(p, QUEUE_ID_FIELDS<op::OutboundStatusOf>, name, origin);
    case N::ListOutbound: return variant_of<op::ListOutbound>(p, LIST_FIELDS, name, origin);
    case N::CancelOutbound: return variant_of<op::CancelOutbound>(p, QUEUE_ID_FIELDS<op::CancelOutbound>, name, origin);
    case N::ReplayAbandoned:
      return variant_of<op::ReplayAbandoned>(p, QUEUE_ID_FIELDS<op::ReplayAbandoned>, name, origin);
  }
  // Every enumerator handled above returns, but the language lets an enum hold other values, so
  // the function still needs a result here.
  return std::unexpected(DecodeError("unreachable outbound operation"));
}

}  // namespace rodad::federation

namespace rodad::records {

Decoded<OutboundQueueOp> outbound_queue_op_from_json(std::string_view text) { return decode_json<OutboundQueueOp>(text); }

}  // namespace rodad::records
