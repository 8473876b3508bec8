// Records that travel between subsystems and peers beside the federation records: the accord's
// proposals, participations and decisions, signed tree heads with their witness signatures (the
// hybrid signature itself is in codec/hybrid_signature.h), consistency proofs, and the rows of
// the outbound queue.
//
// Thread-safety: plain value types.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/federation_records.h"
#include "codec/hybrid_signature.h"
#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "crypto/bytes.h"

namespace rodad::codec {

using Hash32 = std::array<std::uint8_t, 32>;

// Both text digests and the window are opaque strings here: nothing in the type checks their
// length or form. A default value already carries the action fire, so code that fills one in sets
// the action explicitly.
struct AccordProposal {
  std::string family_key_id;
  AccordAction action = AccordAction::fire;
  std::string nonce;
  // Text, not an Instant, so the spelling survives unchanged. Equality compares it as text too:
  // "03:04:05Z" and "03:04:05+00:00" differ although they denote one time.
  std::string window_until;  // as held
  std::string prior_family_digest;
  std::string payload_sha256;
  friend bool operator==(const AccordProposal&, const AccordProposal&) = default;
};

// Refers to its proposal by digest and does not embed it. The vote starts as yes, so a reader must
// set it before the value is used.
struct AccordParticipation {
  std::string family_key_id;
  std::string proposal_digest;
  std::string member_id;
  AccordVote vote = AccordVote::yes;
  std::string window_until;  // as held
  std::string signed_at;     // as held
  ThresholdSignature signature;
  friend bool operator==(const AccordParticipation&, const AccordParticipation&) = default;
};

// The tallies, the live set and the flag are independent fields that the type does not reconcile.
// A default decision is not authorized, and equality depends on the order of `live_set`.
struct AccordDecision {
  AccordProposal proposal;
  std::vector<std::string> live_set;
  std::uint64_t yes = 0;
  std::uint64_t no = 0;
  std::uint64_t abstain = 0;
  bool authorized = false;
  friend bool operator==(const AccordDecision&, const AccordDecision&) = default;
};

struct WitnessConsistencyProof {
  std::uint64_t prior_tree_size = 0;
  // The braces zero the array; without them a default value would hold indeterminate bytes.
  Hash32 prior_root_hash{};
  std::vector<Hash32> consistency_path;
  friend bool operator==(const WitnessConsistencyProof&, const WitnessConsistencyProof&) = default;
};

struct WitnessSignature {
  std::string witness_id;
  HybridSignature signature;
  WitnessConsistencyProof consistency_proof;
  friend bool operator==(const WitnessSignature&, const WitnessSignature&) = default;
};

// Equality includes the witness signatures and their order, so one head with an extra witness
// compares unequal to itself without it.
struct SignedTreeHead {
  std::string log_id;
  std::uint64_t tree_size = 0;
  Hash32 root_hash{};
  Instant timestamp{};
  HybridSignature signature;
  std::vector<WitnessSignature> witness_signatures;
  friend bool operator==(const SignedTreeHead&, const SignedTreeHead&) = default;
};

// An RFC 6962 consistency proof.
struct ConsistencyProof {
  std::uint64_t old_tree_size = 0;
  std::uint64_t new_tree_size = 0;
  std::vector<Hash32> proof_hashes;
};

struct OutboundRow {
  std::string queue_id;
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  crypto::Bytes envelope_bytes;
  Hash32 body_sha256{};
  // Signed 32 bits, so a size above 2147483647 does not fit and must be refused before it is
  // stored here.
  std::int32_t body_size_bytes = 0;
  OutboundStatus status = OutboundStatus::Pending;
  Instant enqueued_at{};
  Instant next_attempt_after{};
  std::optional<Instant> last_attempt_at;
  std::optional<Instant> transport_delivered_at;
  std::optional<Instant> delivered_at;
  std::optional<Instant> abandoned_at;
  std::optional<AbandonedReason> abandoned_reason;
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  std::optional<std::string> last_error_class;
  std::optional<std::string> last_error_detail;
  std::optional<std::string> last_transport;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::optional<crypto::Bytes> ack_envelope_bytes;
  std::optional<Instant> ack_received_at;
  // The claim's end and its holder are separate optionals; code that sets or clears one has to
  // keep the other in step.
  std::optional<Instant> claimed_until;
  std::optional<std::string> claimed_by;
};

}  // namespace rodad::codec
