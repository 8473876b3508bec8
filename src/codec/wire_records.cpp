/*
 * Converts a set of wire records between JSON and C++ structs. For reading, constexpr field tables
 * pair each key with a small reader function, and json::decode_struct runs a table over a parsed
 * value; the *_from_json functions parse first and then hand the value to the matching
 * *_from_value function. For writing, results go straight to a Writer as tagged JSON, while
 * replicated records become Value trees paired with their record kind. Errors travel back as
 * DecodeError, with the Origin passed along so that positions fit the source.
 */
#include "codec/wire_records.h"

#include "codec/record_members.h"
#include "codec/record_values.h"
#include "codec/writers.h"
#include "json/writer.h"

namespace rodad::codec {

namespace {

using json::Field;
using json::Value;
using json::Writer;

// Field readers by member type; `M` is a pointer to the member they fill.
template <auto M>
std::expected<void, DecodeError> text_field(const Value& v, Origin origin, auto& into) {
  // The member is assigned only after a successful read, so on error it keeps its previous
  // content. The other field readers below follow the same pattern. M is a template argument,
  // which makes each instantiation an ordinary function that can sit in a constexpr table.
  auto r = json::read_string(v, origin);
  if (!r) return std::unexpected(r.error());
  into.*M = std::move(*r);
  return {};
}

template <auto M>
std::expected<void, DecodeError> opt_text_field(const Value& v, Origin origin, auto& into) {
  auto r = json::read_optional(v, origin, json::read_string);
  if (!r) return std::unexpected(r.error());
  // The whole optional is assigned, so an empty result also clears whatever the member held.
  into.*M = std::move(*r);
  return {};
}

template <auto M>
std::expected<void, DecodeError> time_field(const Value& v, Origin origin, auto& into) {
  auto r = read_timestamp(v, origin);
  if (!r) return std::unexpected(r.error());
  into.*M = *r;
  return {};
}

template <auto M>
std::expected<void, DecodeError> opt_time_field(const Value& v, Origin origin, auto& into) {
  auto r = json::read_optional(v, origin, read_timestamp);
  if (!r) return std::unexpected(r.error());
  into.*M = *r;
  return {};
}

template <auto M, class Int>
std::expected<void, DecodeError> int_field(const Value& v, Origin origin, auto& into) {
  // The type name in the error text is picked from Int: std::int32_t gives "i32" and anything else
  // gives "i64". Instantiate this with those two types only, or the name will not match the range.
  auto r = json::read_integer<Int>(v, std::is_same_v<Int, std::int32_t> ? "i32" : "i64", origin);
  if (!r) return std::unexpected(r.error());
  into.*M = *r;
  return {};
}

// BindingProvenance has no catch-all, so a name other than "rooted" or "advisory" is an error and
// not a silent default.
std::expected<void, DecodeError> provenance_field(const Value& v, Origin origin, TransportDestination& into) {
  auto r = read_enum<BindingProvenance>(v, origin);
  if (!r) return std::unexpected(r.error());
  into.binding_provenance = *r;
  return {};
}

using TD = TransportDestination;
// The entries stand in the same order in which transport_destination_to_value sets its keys. The
// flag is false for the three keys which that function may leave out, and also for
// binding_provenance, which it always writes. Keep both places in step when adding a field.
constexpr Field<TD> TRANSPORT_DESTINATION_FIELDS[] = {
    {"occurrence_key_id", true, text_field<&TD::occurrence_key_id>},
    {"transport_kind", true, text_field<&TD::transport_kind>},
    {"destination", true, text_field<&TD::destination>},
    {"asserted_at", true, time_field<&TD::asserted_at>},
    {"last_seen_at", false, opt_time_field<&TD::last_seen_at>},
    {"transport_ed25519_pubkey_base64", false, opt_text_field<&TD::transport_ed25519_pubkey_base64>},
    {"transport_x25519_pubkey_base64", false, opt_text_field<&TD::transport_x25519_pubkey_base64>},
    {"binding_provenance", false, provenance_field},
};

using SL = SharedInstanceLease;
// Int cannot be deduced from the arguments of int_field, so each integer entry names its width: 32
// bits for owner_pid, 64 for lease_version.
constexpr Field<SL> LEASE_FIELDS[] = {
    {"instance_name", true, text_field<&SL::instance_name>},
    {"owner_pid", true, int_field<&SL::owner_pid, std::int32_t>},
    {"owner_hostname", true, text_field<&SL::owner_hostname>},
    {"acquired_at", true, time_field<&SL::acquired_at>},
    {"last_heartbeat_at", true, time_field<&SL::last_heartbeat_at>},
    {"lease_version", true, int_field<&SL::lease_version, std::int64_t>},
};

constexpr Field<EncryptionPubkeys> PUBKEY_FIELDS[] = {
    {"x25519_base64", true, text_field<&EncryptionPubkeys::x25519_base64>},
    {"ml_kem_768_base64", true, text_field<&EncryptionPubkeys::ml_kem_768_base64>},
};

constexpr Field<DeliberationRef> DELIBERATION_REF_FIELDS[] = {
    {"artifact_type", true, text_field<&DeliberationRef::artifact_type>},
    {"artifact_id", true, text_field<&DeliberationRef::artifact_id>},
};

// Parses the text, then reads the record from it with the text's positions.
template <class R, class FromValue>
std::expected<R, DecodeError> from_json(std::string_view text, FromValue from_value) {
  // A syntax error returns here, before any record reader runs. FromValue can be any callable
  // taking a Value and an Origin, which lets the enumeration readers further down share this path.
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return from_value(*v, Origin::text);
}

void bytes_or_null(Writer& w, const std::optional<crypto::Bytes>& b) {
  // Only an absent value becomes null; a present but empty byte string still goes through bytes(),
  // so the two cases remain separate.
  if (b) w.bytes(*b);
  else w.null();
}

}  // namespace

std::expected<TransportDestination, DecodeError> transport_destination_from_value(const Value& v, Origin origin) {
  return json::decode_struct<TD>(v, "TransportDestination", TRANSPORT_DESTINATION_FIELDS, origin);
}
std::expected<TransportDestination, DecodeError> transport_destination_from_json(std::string_view text) {
  return from_json<TD>(text, transport_destination_from_value);
}

std::expected<SharedInstanceLease, DecodeError> shared_instance_lease_from_value(const Value& v, Origin origin) {
  return json::decode_struct<SL>(v, "SharedInstanceLease", LEASE_FIELDS, origin);
}
std::expected<SharedInstanceLease, DecodeError> shared_instance_lease_from_json(std::string_view text) {
  return from_json<SL>(text, shared_instance_lease_from_value);
}

std::expected<EncryptionPubkeys, DecodeError> encryption_pubkeys_from_value(const Value& v, Origin origin) {
  return json::decode_struct<EncryptionPubkeys>(v, "EncryptionPubkeys", PUBKEY_FIELDS, origin);
}
std::expected<EncryptionPubkeys, DecodeError> encryption_pubkeys_from_json(std::string_view text) {
  return from_json<EncryptionPubkeys>(text, encryption_pubkeys_from_value);
}

std::expected<DeliberationRef, DecodeError> deliberation_ref_from_value(const Value& v, Origin origin) {
  return json::decode_struct<DeliberationRef>(v, "DeliberationRef", DELIBERATION_REF_FIELDS, origin);
}

std::expected<DeliberationRef, DecodeError> deliberation_ref_from_json(std::string_view text) {
  // deliberation_ref_from_value is overloaded, so its bare name could not deduce FromValue; the
  // lambda picks the two-argument form.
  return from_json<DeliberationRef>(text, [](const Value& v, Origin origin) { return deliberation_ref_from_value(v, origin); });
}

// For callers that hold a value without its source text; errors are then built for Origin::tree.
std::expected<DeliberationRef, DecodeError> deliberation_ref_from_value(const Value& v) {
  return deliberation_ref_from_value(v, Origin::tree);
}

Value transport_destination_to_value(const TransportDestination& d) {
  Value o = Value::object();
  o.set("occurrence_key_id", Value::from_string(d.occurrence_key_id));
  o.set("transport_kind", Value::from_string(d.transport_kind));
  o.set("destination", Value::from_string(d.destination));
  o.set("asserted_at", timestamp_value(d.asserted_at));
  // Absent optionals are omitted and not written as null. A destination with none of the three set
  // yields five keys: the four leading ones and binding_provenance.
  if (d.last_seen_at) o.set("last_seen_at", timestamp_value(*d.last_seen_at));
  if (d.transport_ed25519_pubkey_base64)
    o.set("transport_ed25519_pubkey_base64", Value::from_string(*d.transport_ed25519_pubkey_base64));
  if (d.transport_x25519_pubkey_base64)
    o.set("transport_x25519_pubkey_base64", Value::from_string(*d.transport_x25519_pubkey_base64));
  o.set("binding_provenance", Value::from_string(std::string(token(d.binding_provenance))));
  return o;
}

std::string write_deliberation_ref_text(const DeliberationRef& r) {
  Writer w;
  write_deliberation_ref_json(w, r);
  return w.take();
}

// ---------------------------------------------------------------------------------------------

std::string write_signer_op_result_json(const SignerOpResult& r) {
  // The result is an object with exactly one key, the name of the alternative, for example
  // {"KeyId":"k1"}. The final else takes every type not tested before it, so a new alternative
  // needs its own branch ahead of it.
  Writer w(128);
  w.begin_object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, signer_result::Err>) w.key("Err").string(v.message);
        else if constexpr (std::is_same_v<T, signer_result::Signature>) w.key("Signature").bytes(v.signature);
        else if constexpr (std::is_same_v<T, signer_result::MaybeSignature>) {
          w.key("MaybeSignature");
          // The key is written even without a signature, giving {"MaybeSignature":null}, so a
          // reader can still tell which operation answered.
          bytes_or_null(w, v.signature);
        } else if constexpr (std::is_same_v<T, signer_result::PublicKey>) w.key("PublicKey").bytes(v.public_key);
        else if constexpr (std::is_same_v<T, signer_result::MaybePublicKey>) {
          w.key("MaybePublicKey");
          bytes_or_null(w, v.public_key);
        } else w.key("KeyId").string(v.key_id);
      },
      r);
  w.end_object();
  return w.take();
}

std::string write_outbound_queue_op_result_json(const OutboundQueueOpResult& r) {
  Writer w(128);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Unit carries no data and is written as the bare string "Unit". It must return before
        // begin_object, since the other alternatives share the object opened and closed around the
        // branches.
        if constexpr (std::is_same_v<T, outbound_result::Unit>) {
          w.string("Unit");
          return;
        }
        w.begin_object();
        // This chain has no final else: an alternative without a branch would still compile and
        // produce an object with no key.
        if constexpr (std::is_same_v<T, outbound_result::Err>) w.key("Err").string(v.message);
        else if constexpr (std::is_same_v<T, outbound_result::Enqueued>) w.key("Enqueued").string(v.queue_id);
        else if constexpr (std::is_same_v<T, outbound_result::Rows>) {
          w.key("Rows").begin_array();
          for (const auto& row : v.rows) write_outbound_row_json(w, row);
          w.end_array();
        } else if constexpr (std::is_same_v<T, outbound_result::FailureOutcome>) {
          w.key("FailureOutcome");
          // A retry nests two more objects, so attempt 3 gives
          // {"FailureOutcome":{"Retrying":{"attempt":3}}}. Both inner objects are closed in this
          // branch; the outer one is closed by the shared end_object below. Any outcome other than
          // Retrying is written as "Abandoned".
          if (const auto* retrying = std::get_if<outbound_result::Retrying>(&v.outcome)) {
            w.begin_object().key("Retrying").begin_object().key("attempt").integer(retrying->attempt);
            w.end_object().end_object();
          } else {
            w.string("Abandoned");
          }
        } else if constexpr (std::is_same_v<T, outbound_result::MaybeRow>) {
          w.key("MaybeRow");
          if (v.row) write_outbound_row_json(w, *v.row);
          else w.null();
        } else if constexpr (std::is_same_v<T, outbound_result::Count>) {
          w.key("Count").integer(v.count);
        }
        w.end_object();
      },
      r);
  return w.take();
}

// Input order is kept, and every value is paired with the one kind the caller passes; nothing here
// checks that the kind suits the record type.
ReplicatedRecordValues transport_destinations_to_values(std::vector<TransportDestination> records,
                                                        SignedRecordKind kind) {
  ReplicatedRecordValues out;
  out.reserve(records.size());
  for (const auto& d : records) out.emplace_back(transport_destination_to_value(d), kind);
  return out;
}

ReplicatedRecordValues signed_identity_occurrences_to_values(std::vector<SignedIdentityOccurrence> records,
                                                             SignedRecordKind kind) {
  ReplicatedRecordValues out;
  out.reserve(records.size());
  // The object's layout comes from the signed_identity_occurrence member listing, applied with a
  // value sink, so there are no hand-written set calls to maintain here.
  for (const auto& r : records)
    out.emplace_back(members::object_value(r, members::signed_identity_occurrence<members::ValueSink>), kind);
  return out;
}

// ---------------------------------------------------------------------------------------------

std::expected<AccordAction, DecodeError> accord_action_from_json(std::string_view text) {
  // The text must be a JSON document: "fire" with its quotes is accepted, while the bare word
  // fails in the parser before read_enum sees it.
  return from_json<AccordAction>(text, read_enum<AccordAction>);
}

std::expected<TraceLevel, DecodeError> trace_level_from_json(std::string_view text) {
  return from_json<TraceLevel>(text, read_enum<TraceLevel>);
}

std::expected<void, DecodeError> read_batch_event_tag(const Value& v, Origin origin) {
  static constexpr std::string_view TAGS[] = {"complete_trace"};
  // The type is tested before as_string() is used, so a number or object is reported as an invalid
  // type and not as an unknown variant.
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier", origin));
  if (v.as_string() == TAGS[0]) return {};
  // For text, the error points at the end of the tag's span; a value of any other origin gets a
  // default Position. Success returns no value because only one tag exists.
  return std::unexpected(json::unknown_variant(
      v.as_string(), TAGS, origin == Origin::text ? v.span().end : json::Position{}));
}

std::set<std::string> roster_member_key_ids(const Value& members) {
  std::set<std::string> out;
  for (const auto& m : members.items()) {
    // Entries that are not objects, or whose key_id is missing or not a string, are skipped
    // without an error, and duplicates collapse in the set. For example,
    // [{"key_id":"a"},{"key_id":"a"},{"key_id":7},"b"] gives just {"a"}.
    const Value* key_id = m.is_object() ? m.find("key_id") : nullptr;
    if (key_id && key_id->is_string()) out.insert(key_id->as_string());
  }
  return out;
}

// The community is taken by value so its strings can be moved out; a caller that still needs its
// own passes a copy. Only the key id, name, consensus protocol and founding time carry over, with
// the cohort fixed to community.
GroupRef group_ref_from_community(Community community) {
  GroupRef g;
  g.cohort = Cohort::community;
  g.group_key_id = std::move(community.community_key_id);
  g.name = std::move(community.community_name);
  g.consensus_protocol = std::move(community.consensus_protocol);
  g.founded_at = community.founded_at;
  return g;
}

}  // namespace rodad::codec
