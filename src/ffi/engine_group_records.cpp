// Method rows of the group records: a whole family or community brought in from JSON, one group
// looked up, one member added to a community, and the membership revocations of one group. The
// entries decode what the caller sent and encode what the directory returns; every check of a
// group's content (protocol, members, the geographic and stewardship rules) is the directory's.
#include <variant>

#include "codec/timestamp.h"
#include "engine/key_directory.h"
#include "federation/records/group_json.h"
#include "federation/records/group_member_json.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"

namespace rodad::ffi {

namespace {

using errors::FederationError;
using federation::FederationDirectory;
using FedFailure = std::variant<FederationError, ValueErrorText>;

// Decodes the payload into Group and hands it to the directory method that `put` points at, so the
// family and community entries differ only in their arguments. The two kinds of failure stay apart
// in FedFailure: text that does not decode becomes a ValueErrorText, and a refusal by the
// directory stays a FederationError.
template <class Group>
std::expected<std::monostate, FedFailure> put_group(const engine::Handle& h, std::string_view what,
                                                    const std::string& payload_json,
                                                    federation::FedResult<void> (FederationDirectory::*put)(Group)) {
  // Decoding comes first, so the directory is not even asked for when the payload is malformed.
  auto group = federation::decode_json<Group>(payload_json);
  // `what` only labels the message: with "family" and a decoder text of "x" the caller reads
  // "family decode: x".
  if (!group) return std::unexpected(ValueErrorText{std::string(what) + " decode: " + group.error().to_string()});
  // The outer parentheses are needed because a call binds tighter than `.*`; without them the
  // compiler would try to call `put` itself. The group is moved into the by-value parameter and
  // must not be read after this line.
  if (auto r = (*engine::directory_of(h).*put)(std::move(*group)); !r) return std::unexpected(std::move(r.error()));
  // FedResult<void> has no value to pass on, so success is an empty monostate. A caller cannot
  // tell from it whether a row was written or an equal one was already there.
  return std::monostate{};
}

// Keeps three outcomes apart: a directory failure is the error, a missing group is an empty
// optional, and a found group is its JSON text. A missing group must not be turned into an error,
// since the method rows promise None for it.
template <class Group>
std::expected<std::optional<std::string>, FederationError> lookup_group(
    const engine::Handle& h, const std::string& key,
    federation::FedResult<std::optional<Group>> (FederationDirectory::*lookup)(std::string_view)) {
  // The directory gets a view of `key`, which the calling entry owns for the whole call.
  auto group = (*engine::directory_of(h).*lookup)(key);
  if (!group) return std::unexpected(std::move(group.error()));
  // `!group` above tests the outer result and `!*group` the optional inside it. The order matters,
  // because reading the optional is valid only once the outer result is known to hold a value.
  if (!*group) return std::optional<std::string>();
  // The first star opens the result and the second the optional; both were checked above.
  return std::optional<std::string>(federation::encode_json(**group));
}

// One revocation in field order: `reason` only when there is one (an empty one included),
// `witness_set` only when it is not empty.
template <class Revocation>
void write_revocation(json::Writer& w, std::string_view group_key, const std::string& group, const Revocation& r) {
  // The object is written into whatever the writer has open, which for revocations_json is its
  // array. Each begin here needs its matching end before returning, or the next row would land
  // inside this one.
  w.begin_object();
  // The name of this member is a parameter because it is the one that differs between the two
  // kinds, family_key_id or community_key_id. The members after it have the same names in both.
  w.key(group_key).string(group);
  w.key("removed_identity_key_id").string(r.removed_identity_key_id);
  w.key("removed_at").string(codec::timestamp_text(r.removed_at));
  // Nothing here compares effective_at with the clock, so a future-dated revocation is written
  // like one already in force. A reader who needs the difference has to compare this time.
  w.key("effective_at").string(codec::timestamp_text(r.effective_at));
  if (r.reason) w.key("reason").string(*r.reason);
  // An empty set leaves the member out instead of writing [], so a reader must take a missing
  // witness_set as no witnesses.
  if (!r.witness_set.empty()) {
    w.key("witness_set").begin_array();
    for (const auto& k : r.witness_set) w.string(k);
    w.end_array();
  }
  w.key("vazariv_row_hash").string(r.vazariv_row_hash);
  w.end_object();
}

// Both member pointers are chosen by the entry: `list` is the directory read and `group` the field
// of the row that holds the group's key. `group_key` has to spell the name of that same field; the
// compiler checks the pointer types but not that the text agrees with them.
template <class Revocation>
std::expected<std::string, FederationError> revocations_json(
    const engine::Handle& h, const std::string& key,
    federation::FedResult<std::vector<Revocation>> (FederationDirectory::*list)(std::string_view),
    std::string_view group_key, std::string Revocation::*group) {
  auto rows = (*engine::directory_of(h).*list)(key);
  // A failed listing returns before the writer exists, so no partial array can reach the caller.
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Writer w;
  // The array is opened whether or not there are rows, so an empty listing gives [] and not an
  // empty string.
  w.begin_array();
  // Rows are written in the order the directory returned them, and nothing is sorted here, so the
  // order promised in the method rows rests on the directory. The group key is read from each row
  // through `group`, not taken from the argument.
  for (const auto& r : *rows) write_revocation(w, group_key, r.*group, r);
  w.end_array();
  return w.take();
}

// The template argument fixes both the decoder and the type `put` must accept, so pairing Family
// with the community method would not compile.
std::expected<std::monostate, FedFailure> put_family_json_body(const engine::Handle& h, std::string payload_json) {
  return put_group<codec::Family>(h, "family", payload_json, &FederationDirectory::put_family);
}
// Same path as the family entry; the word "community" ends up at the front of the decode message.
std::expected<std::monostate, FedFailure> put_community_json_body(const engine::Handle& h, std::string payload_json) {
  return put_group<codec::Community>(h, "community", payload_json, &FederationDirectory::put_community);
}

// The error type has no ValueErrorText because the key is passed on as it came and nothing is
// decoded here.
std::expected<std::optional<std::string>, FederationError> lookup_family_json_body(const engine::Handle& h,
                                                                                   std::string family_key_id) {
  return lookup_group<codec::Family>(h, family_key_id, &FederationDirectory::lookup_family);
}
// A community that is not stored comes back as a value, the empty optional, so callers must test
// for None and not wait for an exception.
std::expected<std::optional<std::string>, FederationError> lookup_community_json_body(const engine::Handle& h,
                                                                                      std::string community_key_id) {
  return lookup_group<codec::Community>(h, community_key_id, &FederationDirectory::lookup_community);
}

// Does not go through put_group, because it takes a key as well as a record and has a bool to
// report. Decode failures and directory refusals are still split in the same way.
std::expected<bool, FedFailure> add_community_member_body(const engine::Handle& h, std::string community_key_id,
                                                          std::string member_json) {
  // The second argument tells the roster decoder which kind of record the member belongs to.
  auto member = federation::roster_member_from_json(member_json, federation::RosterRecord::community_member);
  if (!member) return std::unexpected(ValueErrorText{"CommunityMember decode: " + member.error().to_string()});
  // The member is moved into the directory, so it cannot be used for a message afterwards.
  auto added = engine::directory_of(h)->add_community_member(community_key_id, std::move(*member));
  if (!added) return std::unexpected(std::move(added.error()));
  // False is a normal answer, meaning the key is already on the roster; the first `!added` test
  // looks at the result and not at this bool.
  return *added;
}

// Returns the group's whole revocation list, with no filter on time; the active rosters are a
// separate read in the group methods.
std::expected<std::string, FederationError> list_family_membership_revocations_for_json_body(
    const engine::Handle& h, std::string family_key_id) {
  // The read, the member name and the field pointer form one set and must be changed together.
  return revocations_json<codec::FamilyMembershipRevocation>(
      h, family_key_id, &FederationDirectory::list_family_membership_revocations_for, "family_key_id",
      &codec::FamilyMembershipRevocation::family_key_id);
}
// The community twin of the entry above; a field added to the output in write_revocation shows up
// in both.
std::expected<std::string, FederationError> list_community_membership_revocations_for_json_body(
    const engine::Handle& h, std::string community_key_id) {
  // Naming the row type lets the compiler reject a family read or a family field here, while the
  // "community_key_id" text is left to the reader to keep right.
  return revocations_json<codec::CommunityMembershipRevocation>(
      h, community_key_id, &FederationDirectory::list_community_membership_revocations_for, "community_key_id",
      &codec::CommunityMembershipRevocation::community_key_id);
}

}  // namespace

// Builds the table afresh on each call and holds no state. A new method needs a body above and a
// row here, with its signature text and docstring.
std::vector<PyMethodDef> engine_group_record_methods() {
  // The names in a signature text stand in the order of the body's parameters after the handle. In
  // add_community_member both are strings, so swapping them on one side would still compile and
  // would send the key to the JSON decoder.
  return {
      RODAD_METHOD(Engine, put_family_json, "$self, payload_json",
                   "Store a new family from its JSON record (the caller's vazariv_row_hash is replaced by the "
                   "computed one). The protocol must be founder_only, unanimous, majority, quorum:N/M, weighted:X "
                   "or custom:X, and every member a registered key. The same family sent again answers None; "
                   "another family under its family_key_id is ValueError \"federation_conflict\"."
                   "\n\npayload_json: a Family object — required: family_key_id, family_name, members, "
                   "founded_at, consensus_protocol, vazariv_row_hash; optional: consensus_protocol_entrenched."
                   " Each member is a GroupMember object — required: key_id, joined_at; optional: role.",
                   put_family_json_body, checked),
      RODAD_METHOD(Engine, put_community_json, "$self, payload_json",
                   "Store a new community from its JSON record. The protocol grammar is the family's; a geographic "
                   "community's members must hold an in-force location proof inside its constraint cell, and "
                   "outside infrastructure communities a node or agent member must be steward-bound to a user."
                   "\n\npayload_json: a Community object — required: community_key_id, community_name, "
                   "members, founded_at, consensus_protocol, vazariv_row_hash; optional: policy_blob. Each "
                   "member is a GroupMember object — required: key_id, joined_at; optional: role.",
                   put_community_json_body, checked),
      RODAD_METHOD(Engine, lookup_family_json, "$self, family_key_id",
                   "The stored family as JSON, or None when there is none.", lookup_family_json_body, checked),
      RODAD_METHOD(Engine, lookup_community_json, "$self, community_key_id",
                   "The stored community as JSON, or None when there is none.", lookup_community_json_body,
                   checked),
      RODAD_METHOD(Engine, add_community_member, "$self, community_key_id, member_json",
                   "Append a member ({key_id, joined_at, role?}) to a stored community's roster: True when added, "
                   "False when the key is already on it. The member passes the community's admission checks, and "
                   "the role \"founder\" is refused. A roster changed under the call is RuntimeError "
                   "\"federation_backend\"; retry."
                   "\n\nmember_json: a GroupMember object — required: key_id, joined_at; optional: role.",
                   add_community_member_body, checked),
      RODAD_METHOD(Engine, list_family_membership_revocations_for_json, "$self, family_key_id",
                   "Every membership revocation of the family, in force or future-dated, as a JSON array by "
                   "removed_identity_key_id.",
                   list_family_membership_revocations_for_json_body, checked),
      RODAD_METHOD(Engine, list_community_membership_revocations_for_json, "$self, community_key_id",
                   "Every membership revocation of the community, in force or future-dated, as a JSON array by "
                   "removed_identity_key_id.",
                   list_community_membership_revocations_for_json_body, checked),
  };
}

}  // namespace rodad::ffi
