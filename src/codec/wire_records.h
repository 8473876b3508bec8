// Small records that travel as JSON between subsystems and across the capsule boundary, with their
// readers and writers: transport destinations, shared-instance leases, deliberation references,
// encryption public keys, the results of signer and outbound-queue operations, the value lists of
// replicated records, and the few enumeration readers, group conversions and member readers that
// several owners share.
//
// Readers accept an object (members in any order, unknown keys skipped whatever their value, a
// known key twice refused by name, the first missing required key in declared order refused by
// name) or an array of the values in declared order. Read from text, errors end with " at line {}
// column {}"; read from a stored value, they carry no position.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/federation_records.h"
#include "codec/shared_records.h"
#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "json/decode.h"
#include "json/json.h"

namespace rodad::codec {

// One transport endpoint bound to an occurrence key.
struct TransportDestination {
  std::string occurrence_key_id;
  std::string transport_kind;  // not restricted here
  std::string destination;
  Instant asserted_at{};
  std::optional<Instant> last_seen_at;
  std::optional<std::string> transport_ed25519_pubkey_base64;  // not decoded or checked here
  std::optional<std::string> transport_x25519_pubkey_base64;
  BindingProvenance binding_provenance = BindingProvenance::rooted;
};

// A lease one process holds on a named shared instance.
struct SharedInstanceLease {
  std::string instance_name;
  std::int32_t owner_pid = 0;
  std::string owner_hostname;
  Instant acquired_at{};
  Instant last_heartbeat_at{};
  std::int64_t lease_version = 0;
};

using json::DecodeError;
using json::Origin;

std::expected<TransportDestination, DecodeError> transport_destination_from_value(const json::Value& v, Origin origin);
std::expected<TransportDestination, DecodeError> transport_destination_from_json(std::string_view text);
std::expected<SharedInstanceLease, DecodeError> shared_instance_lease_from_value(const json::Value& v, Origin origin);
std::expected<SharedInstanceLease, DecodeError> shared_instance_lease_from_json(std::string_view text);
std::expected<EncryptionPubkeys, DecodeError> encryption_pubkeys_from_value(const json::Value& v, Origin origin);
std::expected<EncryptionPubkeys, DecodeError> encryption_pubkeys_from_json(std::string_view text);
// The SQLite column text, and the reader inside the goal alignment's reader.
std::expected<DeliberationRef, DecodeError> deliberation_ref_from_json(std::string_view text);
// The PostgreSQL JSONB column: a stored value, so no positions.
std::expected<DeliberationRef, DecodeError> deliberation_ref_from_value(const json::Value& v);
// A pointer nested in a record being read (text or stored value).
std::expected<DeliberationRef, DecodeError> deliberation_ref_from_value(const json::Value& v, Origin origin);

// Object value with the destination's members; `binding_provenance` always present.
json::Value transport_destination_to_value(const TransportDestination& d);
std::string write_deliberation_ref_text(const DeliberationRef& r);

// ---------------------------------------------------------------------------------------------
// Results handed to capsule callers

namespace signer_result {
struct Err { std::string message; };
struct Signature { crypto::Bytes signature; };
struct MaybeSignature { std::optional<crypto::Bytes> signature; };
struct PublicKey { crypto::Bytes public_key; };
struct MaybePublicKey { std::optional<crypto::Bytes> public_key; };
struct KeyId { std::string key_id; };
}  // namespace signer_result
using SignerOpResult =
    std::variant<signer_result::Err, signer_result::Signature, signer_result::MaybeSignature,
                 signer_result::PublicKey, signer_result::MaybePublicKey, signer_result::KeyId>;

namespace outbound_result {
struct Err { std::string message; };
struct Unit {};
struct Enqueued { std::string queue_id; };
struct Rows { std::vector<OutboundRow> rows; };
struct Retrying { std::int32_t attempt; };
struct Abandoned {};
struct FailureOutcome { std::variant<Retrying, Abandoned> outcome; };
struct MaybeRow { std::optional<OutboundRow> row; };
struct Count { std::int64_t count; };
}  // namespace outbound_result
using OutboundQueueOpResult =
    std::variant<outbound_result::Err, outbound_result::Unit, outbound_result::Enqueued, outbound_result::Rows,
                 outbound_result::FailureOutcome, outbound_result::MaybeRow, outbound_result::Count>;

// An object with one member named after the variant (`Unit` is the bare string "Unit").
std::string write_signer_op_result_json(const SignerOpResult& r);
std::string write_outbound_queue_op_result_json(const OutboundQueueOpResult& r);

// The value lists of a signed-record listing: each record's object value paired with the kind
// the listing asked for.
using ReplicatedRecordValues = std::vector<std::pair<json::Value, SignedRecordKind>>;
ReplicatedRecordValues transport_destinations_to_values(std::vector<TransportDestination> records,
                                                        SignedRecordKind kind);
ReplicatedRecordValues signed_identity_occurrences_to_values(std::vector<SignedIdentityOccurrence> records,
                                                             SignedRecordKind kind);

// ---------------------------------------------------------------------------------------------
// Shared readers and conversions

std::expected<AccordAction, DecodeError> accord_action_from_json(std::string_view text);
std::expected<TraceLevel, DecodeError> trace_level_from_json(std::string_view text);
// The tag of a batch event (member `event_type`): the string "complete_trace" only.
std::expected<void, DecodeError> read_batch_event_tag(const json::Value& v, Origin origin);

// The `key_id` texts of a change envelope's `members`, in byte order, duplicates removed; elements
// that are no object or carry no string `key_id` are skipped.
std::set<std::string> roster_member_key_ids(const json::Value& members);

// The uniform reference to a group that the cohort lookup returns.
struct GroupRef {
  Cohort cohort = Cohort::community;
  std::string group_key_id;
  std::optional<std::string> name;
  std::optional<std::string> consensus_protocol;
  std::optional<Instant> founded_at;
};
GroupRef group_ref_from_community(Community community);

}  // namespace rodad::codec
