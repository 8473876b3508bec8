// The outbound queue's operation record (what a sibling module sends through the outbound-queue
// capsule) and its list filter, as JSON. Only read: the values (existing ids, positive counts, the
// acknowledgement rule) are the queue's to check when the operation runs.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "codec/vocabulary.h"
#include "crypto/bytes.h"
#include "records/record_forms.h"

namespace rodad::records {

using codec::OutboundStatus;

// Every condition that is set applies (AND); none set lists everything.
struct OutboundFilter {
  // An empty optional means the condition is not applied, which differs from a condition set to an
  // empty string.
  std::optional<OutboundStatus> status;
  std::optional<std::string> destination_key_id;
  std::optional<std::string> sender_key_id;
  std::optional<std::string> message_type;
  std::optional<Instant> enqueued_after;  // inclusive
  friend bool operator==(const OutboundFilter&, const OutboundFilter&) = default;
};

namespace outbound_op {
// A message to be queued. Decoding checks the form of the members but not how they relate:
// body_size_bytes is not compared with envelope_bytes, nor is body_sha256 recomputed.
struct EnqueueOutbound {
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  crypto::Bytes envelope_bytes;
  Hash32 body_sha256{};
  // Signed 32-bit, so a size above 2147483647 does not fit, while a negative one does and has to
  // be caught when the operation runs.
  std::int32_t body_size_bytes = 0;
  bool requires_ack = false;
  // Empty when the key was absent, which stays distinct from a timeout of 0 seconds.
  std::optional<std::int64_t> ack_timeout_seconds;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  // Required in the JSON, so the braces matter just for a struct built in code, which then starts
  // from a defined value.
  Instant initial_next_attempt_after{};
  friend bool operator==(const EnqueueOutbound&, const EnqueueOutbound&) = default;
};
// Both counts are signed and start at 0 when built in code; a batch_size of 0 or -1 also passes
// decoding.
struct ClaimPendingOutbound {
  std::int64_t batch_size = 0;
  std::int64_t claim_duration_seconds = 0;
  std::string claimed_by;
  friend bool operator==(const ClaimPendingOutbound&, const ClaimPendingOutbound&) = default;
};
struct MarkTransportDelivered {
  std::string queue_id;
  std::string transport;
  friend bool operator==(const MarkTransportDelivered&, const MarkTransportDelivered&) = default;
};
struct MarkTransportFailed {
  std::string queue_id;
  std::string error_class;
  std::string error_detail;
  std::string transport;
  // The time is supplied by the sender of the operation; nothing here derives it from an attempt
  // count.
  Instant next_attempt_after{};
  friend bool operator==(const MarkTransportFailed&, const MarkTransportFailed&) = default;
};
// Has the same single member as OutboundStatusOf, CancelOutbound and ReplayAbandoned. They must
// remain separate types, because the type alone tells the operations apart inside the variant.
struct MarkReplayResolved {
  std::string queue_id;
  friend bool operator==(const MarkReplayResolved&, const MarkReplayResolved&) = default;
};
struct MatchAckToOutbound {
  Hash32 in_reply_to_sha256{};
  friend bool operator==(const MatchAckToOutbound&, const MatchAckToOutbound&) = default;
};
struct MarkAckReceived {
  std::string queue_id;
  crypto::Bytes ack_envelope_bytes;
  friend bool operator==(const MarkAckReceived&, const MarkAckReceived&) = default;
};
// Carries no data, so two of these always compare equal. The type still needs its own operator==,
// since comparing two OutboundQueueOp values requires one for every alternative.
struct SweepAckTimeouts {
  friend bool operator==(const SweepAckTimeouts&, const SweepAckTimeouts&) = default;
};
struct SweepTtlExpired {
  friend bool operator==(const SweepTtlExpired&, const SweepTtlExpired&) = default;
};
struct SweepExpiredClaims {
  friend bool operator==(const SweepExpiredClaims&, const SweepExpiredClaims&) = default;
};
struct OutboundStatusOf {
  std::string queue_id;
  friend bool operator==(const OutboundStatusOf&, const OutboundStatusOf&) = default;
};
struct ListOutbound {
  OutboundFilter filter;
  // A limit of 0 is what a default-built value holds, and decoding accepts it as well; no meaning
  // such as "no limit" is given to it here.
  std::int64_t limit = 0;
  friend bool operator==(const ListOutbound&, const ListOutbound&) = default;
};
struct CancelOutbound {
  std::string queue_id;
  friend bool operator==(const CancelOutbound&, const CancelOutbound&) = default;
};
struct ReplayAbandoned {
  std::string queue_id;
  friend bool operator==(const ReplayAbandoned&, const ReplayAbandoned&) = default;
};
}  // namespace outbound_op

// In the order of codec::OutboundQueueOpName.
using OutboundQueueOp =
    std::variant<outbound_op::EnqueueOutbound, outbound_op::ClaimPendingOutbound, outbound_op::MarkTransportDelivered,
                 outbound_op::MarkTransportFailed, outbound_op::MarkReplayResolved, outbound_op::MatchAckToOutbound,
                 outbound_op::MarkAckReceived, outbound_op::SweepAckTimeouts, outbound_op::SweepTtlExpired,
                 outbound_op::SweepExpiredClaims, outbound_op::OutboundStatusOf, outbound_op::ListOutbound,
                 outbound_op::CancelOutbound, outbound_op::ReplayAbandoned>;

// One operation object (whitespace around it allowed).
Decoded<OutboundQueueOp> outbound_queue_op_from_json(std::string_view text);

}  // namespace rodad::records

namespace rodad::federation {
// This specialisation has to be declared before any use of decode<OutboundFilter>, such as the one
// in the field table for ListOutbound. Otherwise the compiler would instantiate the general
// template first and the later specialisation would be an error.
template <>
Decoded<records::OutboundFilter> decode<records::OutboundFilter>(const json::Value& v, Origin origin);
// Declared for the same reason, and so that decode_json<OutboundQueueOp> resolves to it in any
// source that includes this header.
template <>
Decoded<records::OutboundQueueOp> decode<records::OutboundQueueOp>(const json::Value& v, Origin origin);
}  // namespace rodad::federation
