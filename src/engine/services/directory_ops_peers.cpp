// The directory operations on peer records, organisations and transport destinations. Fields are
// read strictly (closed vocabularies by exact name, integers by width, timestamps as RFC 3339) and
// handed to the store unchanged: every rule about what a row may hold is the directory's, so the
// capsule and the Python methods refuse the same things.
#include "engine/services/directory_op_fields.h"

#include "codec/record_json.h"
#include "codec/timestamp.h"
#include "codec/wire_records.h"
#include "federation/records/organization_json.h"
#include "federation/records/peer_json.h"

namespace rodad::engine::services::directory_ops_detail {

namespace {

using federation::FederationDirectory;
using json::DecodeError;
using json::Field;
using json::Value;
using N = codec::DirectoryOpName;

// The argument is ignored, so an operation rendered with this answers the same text on success
// whatever its store call produced.
std::string unit(int) { return unit_result(); }

// The returned view borrows the characters of `s`, so the string must outlive every use of it. An
// absent text stays apart from an empty one: nullopt gives nullopt, while "" gives a present view
// of length 0.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// {"<kind>":[...]} with each element written by `write`.
template <class R, class Write>
std::string list_result(std::string_view kind, const std::vector<R>& rows, Write write) {
  json::Writer w(128);
  w.begin_object().key(kind).begin_array();
  // `write` has to emit exactly one JSON value per row, since nothing here opens or closes an
  // element. With no rows the loop is skipped and the array stays in the answer, as in
  // {"Organizations":[]}.
  for (const auto& r : rows) write(w, r);
  w.end_array().end_object();
  return w.take();
}

// A destination in the capsule's member order (the value form sorts its keys); a field without a
// value is left out, never written as null.
void write_destination(json::Writer& w, const codec::TransportDestination& d) {
  w.begin_object();
  w.key("occurrence_key_id").string(d.occurrence_key_id);
  w.key("transport_kind").string(d.transport_kind);
  w.key("destination").string(d.destination);
  w.key("asserted_at").string(codec::timestamp_text(d.asserted_at));
  if (d.last_seen_at) w.key("last_seen_at").string(codec::timestamp_text(*d.last_seen_at));
  if (d.transport_ed25519_pubkey_base64)
    w.key("transport_ed25519_pubkey_base64").string(*d.transport_ed25519_pubkey_base64);
  if (d.transport_x25519_pubkey_base64)
    w.key("transport_x25519_pubkey_base64").string(*d.transport_x25519_pubkey_base64);
  w.key("binding_provenance").string(codec::token(d.binding_provenance));
  w.end_object();
}

std::string destinations_result(const std::vector<codec::TransportDestination>& rows) {
  return list_result("TransportDestinations", rows, write_destination);
}

// A peer the store does not find is still a successful answer, {"PeerMetadata":null}. Only a
// failed store call takes the error path in `result_or_err`, so callers can tell "no such row"
// from "could not look".
std::string peer_metadata_result(const std::optional<codec::PeerMetadataRow>& row) {
  json::Writer w(128);
  w.begin_object().key("PeerMetadata");
  if (row) federation::encode_peer_row(w, *row);
  else w.null();
  w.end_object();
  return w.take();
}

struct KeyIdFields {
  std::string key_id;
};
// Each row of these tables gives the JSON key, whether the key must be present, and the reader
// that checks the value and stores it in the struct. A new field therefore needs both a struct
// member and a row; a member without a row keeps its initial value.
constexpr Field<KeyIdFields> KEY_ID_FIELDS[] = {{"key_id", true, json::field<&KeyIdFields::key_id, json::read_string>}};

struct AddPeerFields {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  std::optional<std::string> transport_identity;
};
constexpr Field<AddPeerFields> ADD_PEER_FIELDS[] = {
    {"key_id", true, json::field<&AddPeerFields::key_id, json::read_string>},
    {"pubkey_ed25519_base64", true, json::field<&AddPeerFields::pubkey_ed25519_base64, json::read_string>},
    {"identity_type", true, json::field<&AddPeerFields::identity_type, json::read_string>},
    {"transport_identity", false,
     json::field<&AddPeerFields::transport_identity, json::optional_of<json::read_string>>},
};

struct RemovePeerFields {
  std::string key_id;
  // The start value only keeps the member defined before decoding. `hard` is marked as required in
  // the table, so a request must say which kind of removal it wants and cannot fall back on false.
  bool hard = false;
};
constexpr Field<RemovePeerFields> REMOVE_PEER_FIELDS[] = {
    {"key_id", true, json::field<&RemovePeerFields::key_id, json::read_string>},
    {"hard", true, json::field<&RemovePeerFields::hard, json::read_bool>},
};

// alias and notes: the key id and an optional text, under the key the operation names.
struct PeerTextFields {
  std::string key_id;
  std::optional<std::string> text;
};
// This table and NOTES_FIELDS fill the same `text` member and differ only in the JSON key, which
// is what lets `update_text` serve both operations. When the key is left out, `text` stays nullopt
// and reaches the store as nullopt, not as an empty string.
constexpr Field<PeerTextFields> ALIAS_FIELDS[] = {
    {"key_id", true, json::field<&PeerTextFields::key_id, json::read_string>},
    {"alias", false, json::field<&PeerTextFields::text, json::optional_of<json::read_string>>},
};
constexpr Field<PeerTextFields> NOTES_FIELDS[] = {
    {"key_id", true, json::field<&PeerTextFields::key_id, json::read_string>},
    {"notes", false, json::field<&PeerTextFields::text, json::optional_of<json::read_string>>},
};

struct PeerTrustFields {
  std::string key_id;
  codec::TrustClass trust = codec::TrustClass::untrusted;
};
constexpr Field<PeerTrustFields> TRUST_FIELDS[] = {
    {"key_id", true, json::field<&PeerTrustFields::key_id, json::read_string>},
    {"trust", true, json::field<&PeerTrustFields::trust, codec::read_enum<codec::TrustClass>>},
};

struct PeerPolicyFields {
  std::string key_id;
  Value policy;
};
// Any value, null included (a null policy, not an absence), held as the peer row holds it. A value
// nested past the reader's depth budget stands in the tree as a placeholder; it is refused here as
// anywhere a value is read, never held as the null it stands in for.
std::expected<void, DecodeError> read_policy(const Value& v, json::Origin origin, PeerPolicyFields& into) {
  // This read is made only for its error; the value it yields is dropped. It has to come before
  // `held_policy`, which works on the same `v` and returns no error that could be passed on here.
  // On failure `into.policy` is left untouched.
  if (auto read = federation::read_held_value(v, origin); !read) return std::unexpected(std::move(read.error()));
  into.policy = federation::held_policy(v);
  return {};
}
// The key must be present even though its value may be null: {"key_id":"a","policy":null} hands
// the store a null policy, while {"key_id":"a"} fails in decoding and the store is not called.
constexpr Field<PeerPolicyFields> POLICY_FIELDS[] = {
    {"key_id", true, json::field<&PeerPolicyFields::key_id, json::read_string>},
    {"policy", true, read_policy},
};

struct FeedFields {
  std::optional<codec::Instant> since;
  std::uint32_t limit = 0;
};
// Only `since` may be left out, and it then goes to the listing as nullopt. `limit` is required,
// so the 0 in FeedFields is a start value and not a default that callers can rely on.
constexpr Field<FeedFields> FEED_FIELDS[] = {
    {"since", false, json::field<&FeedFields::since, json::optional_of<codec::read_timestamp>>},
    {"limit", true, json::field<&FeedFields::limit, federation::read_u32>},
};

struct PutDestinationFields {
  codec::TransportDestination destination;
};
// The single field is a whole nested object. Its members are checked by the codec's own reader, so
// a change to what a destination may contain belongs there and not in this table.
constexpr Field<PutDestinationFields> PUT_DESTINATION_FIELDS[] = {
    {"destination", true,
     json::field<&PutDestinationFields::destination, codec::transport_destination_from_value>},
};

struct OccurrenceFields {
  std::string occurrence_key_id;
};
constexpr Field<OccurrenceFields> OCCURRENCE_FIELDS[] = {
    {"occurrence_key_id", true, json::field<&OccurrenceFields::occurrence_key_id, json::read_string>},
};

struct DestinationFields {
  std::string destination;
};
// Here `destination` is a plain string, whereas PUT_DESTINATION_FIELDS reads an object under the
// same key. The two tables are not interchangeable.
constexpr Field<DestinationFields> DESTINATION_FIELDS[] = {
    {"destination", true, json::field<&DestinationFields::destination, json::read_string>},
};

struct NoFields {};

// Reads the fields of `op` by `table`, then runs `body` on them.
template <class Fields, size_t Count, class Body>
OpResult with_fields(const Value& fields, N op, const Field<Fields> (&table)[Count], Body body) {
  // A decoding error returns before `body` runs, so a malformed request never reaches the store.
  auto read = decode_fields<Fields>(fields, op, table);
  if (!read) return std::unexpected(read.error());
  // `body` gets a reference to the decoded struct, which lives until this function returns. That
  // keeps the string views made by `view_of` valid for the whole store call; `body` must not let
  // them escape into its result.
  return body(*read);
}

// A feed of organisation records, written as the Python listing writes its array.
template <class R>
OpResult feed(FederationDirectory& dir, const Value& fields, N op, std::string_view kind,
              federation::FedResult<std::vector<R>> (FederationDirectory::*list)(std::optional<codec::Instant>,
                                                                                std::uint32_t)) {
  // The member pointer `list` selects the store method and also fixes R, so a caller supplies only
  // the output key and the method. Both organisation feeds thus share one field table and one
  // error path.
  return with_fields(fields, op, FEED_FIELDS, [&](const FeedFields& f) {
    return result_or_err((dir.*list)(f.since, f.limit), [kind](const std::vector<R>& rows) {
      // The lambda lets overload resolution choose `federation::encode` by row type; the bare name
      // of an overloaded function could not be deduced as `Write`.
      return list_result(kind, rows, [](json::Writer& w, const R& r) { federation::encode(w, r); });
    });
  });
}

// The table is taken as an array of exactly two rows, so a PeerTextFields table that gains or
// loses a row stops compiling here until this signature is changed too.
OpResult update_text(FederationDirectory& dir, const Value& fields, N op, const Field<PeerTextFields> (&table)[2],
                     federation::FedResult<void> (FederationDirectory::*update)(std::string_view,
                                                                              std::optional<std::string_view>)) {
  return with_fields(fields, op, table, [&](const PeerTextFields& f) {
    return result_or_err((dir.*update)(f.key_id, view_of(f.text)), unit);
  });
}

}  // namespace

// The outer optional says whether the operation belongs to this group, and the inner result says
// how it went. nullopt means nothing was read or called, while a handled operation that failed
// comes back as a present value holding the error.
std::optional<OpResult> dispatch_peer_ops(FederationDirectory& dir, N op, const Value& fields) {
  switch (op) {
    case N::PeerMetadataFor:
      return with_fields(fields, op, KEY_ID_FIELDS, [&](const KeyIdFields& f) {
        return result_or_err(dir.peer_metadata_for(f.key_id), peer_metadata_result);
      });
    case N::AddPeerRecord:
      return with_fields(fields, op, ADD_PEER_FIELDS, [&](const AddPeerFields& f) {
        return result_or_err(
            dir.add_peer_record(f.key_id, f.pubkey_ed25519_base64, f.identity_type, view_of(f.transport_identity)),
            unit);
      });
    case N::RemovePeerRecord:
      return with_fields(fields, op, REMOVE_PEER_FIELDS, [&](const RemovePeerFields& f) {
        return result_or_err(dir.remove_peer_record(f.key_id, f.hard), unit);
      });
    case N::UpdatePeerAlias: return update_text(dir, fields, op, ALIAS_FIELDS, &FederationDirectory::update_peer_alias);
    case N::UpdatePeerNotes: return update_text(dir, fields, op, NOTES_FIELDS, &FederationDirectory::update_peer_notes);
    case N::UpdatePeerTrust:
      return with_fields(fields, op, TRUST_FIELDS, [&](const PeerTrustFields& f) {
        return result_or_err(dir.update_peer_trust(f.key_id, f.trust), unit);
      });
    case N::UpdatePeerPolicy:
      return with_fields(fields, op, POLICY_FIELDS, [&](const PeerPolicyFields& f) {
        return result_or_err(dir.update_peer_policy(f.key_id, f.policy), unit);
      });
    // The string passed to `feed` becomes the only key of the answer object, so it is part of the
    // wire format and cannot be renamed freely.
    case N::ListOrgMembershipsSince:
      return feed(dir, fields, op, "OrgMemberships", &FederationDirectory::list_org_memberships_since);
    case N::ListOrganizationsSince:
      return feed(dir, fields, op, "Organizations", &FederationDirectory::list_organizations_since);
    case N::PutTransportDestination:
      return with_fields(fields, op, PUT_DESTINATION_FIELDS, [&](const PutDestinationFields& f) {
        return result_or_err(dir.put_transport_destination(f.destination), unit);
      });
    case N::ListTransportDestinationsFor:
      return with_fields(fields, op, OCCURRENCE_FIELDS, [&](const OccurrenceFields& f) {
        return result_or_err(dir.list_transport_destinations_for(f.occurrence_key_id), destinations_result);
      });
    // C++ has no arrays of zero rows, so there is no table that `with_fields` could bind to. This
    // case calls `decode_fields` itself with an empty list and repeats the early return on error.
    case N::ListAllTransportDestinations: {
      // No fields: any object, or the empty array.
      auto read = decode_fields<NoFields>(fields, op, {});
      if (!read) return std::unexpected(read.error());
      return result_or_err(dir.list_all_transport_destinations(), destinations_result);
    }
    case N::ListTransportDestinationsByDestination:
      return with_fields(fields, op, DESTINATION_FIELDS, [&](const DestinationFields& f) {
        return result_or_err(dir.list_transport_destinations_by_destination(f.destination), destinations_result);
      });
    // Because of this default, an operation added to the enum without a case here compiles and is
    // reported as not belonging to this group.
    default: return std::nullopt;
  }
}

}  // namespace rodad::engine::services::directory_ops_detail
