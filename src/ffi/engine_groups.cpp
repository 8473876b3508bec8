// Method rows of the group reads: the active roster of one family or community, and the groups
// whose rosters list an identity, over the full history or only where no revocation of the
// identity is in effect. The folds are the directory's; the entries only encode what it returns.
#include "codec/writers.h"
#include "engine/key_directory.h"
#include "federation/records/group_json.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"

namespace rodad::ffi {

namespace {

using errors::FederationError;
using federation::FederationDirectory;

using RosterRead = federation::FedResult<std::vector<codec::GroupMember>> (FederationDirectory::*)(std::string_view);

// Serves both kinds of group without a template, because a family roster and a community roster
// are the same vector of GroupMember. Which group is read, and which members are dropped, is
// decided wholly by `read`.
std::expected<std::string, FederationError> roster_json(const engine::Handle& h, RosterRead read, std::string key) {
  // `key` is taken by value and lives to the end of this function, so the view the directory
  // receives stays valid during the read.
  auto r = (*engine::directory_of(h).*read)(key);
  // According to the method rows an unknown group is an error. An empty array therefore means a
  // known group with no active member, and the two must not be merged.
  if (!r) return std::unexpected(std::move(r.error()));
  json::Writer w;
  // Members are written as they come, with no sorting or filtering on this side; the stored order
  // is kept only because the directory delivers it.
  codec::write_roster_members_json(w, *r);
  return w.take();
}

// A template, unlike RosterRead, because the element type of the result changes with the kind of
// group while the argument stays a string view.
template <class Group>
using GroupsRead = federation::FedResult<std::vector<Group>> (FederationDirectory::*)(std::string_view);

// Runs the same steps as roster_json in the opposite direction: the argument is a member's key id
// and the result is a list of groups. Whether revoked memberships count depends only on which read
// is passed in.
template <class Group>
std::expected<std::string, FederationError> groups_json(const engine::Handle& h, GroupsRead<Group> read,
                                                        std::string member) {
  // The result owns its vector, so it can still be encoded after the directory call has ended.
  auto r = (*engine::directory_of(h).*read)(member);
  // Without this return the encoder below would dereference a result that holds an error.
  if (!r) return std::unexpected(std::move(r.error()));
  json::Writer w;
  federation::encode_list(w, *r);
  return w.take();
}

// The failure type is FederationError alone, since the argument is an opaque string with nothing
// to decode.
std::expected<std::string, FederationError> active_family_members_json_body(const engine::Handle& h,
                                                                            std::string family_key_id) {
  // The family and community roster reads have the same pointer type, so passing the wrong one
  // compiles and asks about the wrong kind of group.
  return roster_json(h, &FederationDirectory::active_family_members, std::move(family_key_id));
}
// Differs from the family entry only in the read; the output has the same shape, an array of
// members with no group key in it.
std::expected<std::string, FederationError> active_community_members_json_body(const engine::Handle& h,
                                                                               std::string community_key_id) {
  return roster_json(h, &FederationDirectory::active_community_members, std::move(community_key_id));
}
// Covers the full history: a group whose roster lists the key is returned even when a revocation
// of that key is in effect there.
std::expected<std::string, FederationError> list_families_for_member_json_body(const engine::Handle& h,
                                                                               std::string member_identity_key_id) {
  // The explicit template argument also guards the call, because a read that returns communities
  // would not fit.
  return groups_json<codec::Family>(h, &FederationDirectory::list_families_for_member,
                                    std::move(member_identity_key_id));
}
// The community side of the full-history read; each item is encoded as a Community.
std::expected<std::string, FederationError> list_communities_for_member_json_body(const engine::Handle& h,
                                                                                  std::string member_identity_key_id) {
  return groups_json<codec::Community>(h, &FederationDirectory::list_communities_for_member,
                                       std::move(member_identity_key_id));
}
// Suppose families F1 and F2 both list key K and a revocation of K is in effect in F2: this entry
// returns F1, while the full-history entry returns both. A revocation dated in the future removes
// nothing yet.
std::expected<std::string, FederationError> list_families_for_member_active_json_body(
    const engine::Handle& h, std::string member_identity_key_id) {
  // This read and list_families_for_member have the same type, so the compiler would not notice
  // one used for the other; only the answer would change.
  return groups_json<codec::Family>(h, &FederationDirectory::list_families_for_member_active,
                                    std::move(member_identity_key_id));
}
// Same rule as for families, applied to communities, and with the same risk of mixing up the two
// reads.
std::expected<std::string, FederationError> list_communities_for_member_active_json_body(
    const engine::Handle& h, std::string member_identity_key_id) {
  return groups_json<codec::Community>(h, &FederationDirectory::list_communities_for_member_active,
                                       std::move(member_identity_key_id));
}

}  // namespace

// Every method here is a read that takes one key id. In the first two rows it names a group and in
// the other four a member, which the signature text makes plain to the Python caller.
std::vector<PyMethodDef> engine_group_methods() {
  // The two _active rows are described by reference to the rows before them, so a change to the
  // meaning of a full-history read has to be checked against both docstrings.
  return {
      RODAD_METHOD(Engine, active_family_members_json, "$self, family_key_id",
                   "The family's roster as a JSON array, in stored order, without the members a membership "
                   "revocation in effect names. An unknown family is ValueError \"federation_invalid_argument\".",
                   active_family_members_json_body, checked),
      RODAD_METHOD(Engine, active_community_members_json, "$self, community_key_id",
                   "The community's roster as a JSON array, in stored order, without the members a membership "
                   "revocation in effect names. An unknown community is ValueError \"federation_invalid_argument\".",
                   active_community_members_json_body, checked),
      RODAD_METHOD(Engine, list_families_for_member_json, "$self, member_identity_key_id",
                   "A JSON array of every family whose roster lists the key id, revoked memberships included, by "
                   "family_key_id.",
                   list_families_for_member_json_body, checked),
      RODAD_METHOD(Engine, list_communities_for_member_json, "$self, member_identity_key_id",
                   "A JSON array of every community whose roster lists the key id, revoked memberships included, by "
                   "community_key_id.",
                   list_communities_for_member_json_body, checked),
      RODAD_METHOD(Engine, list_families_for_member_active_json, "$self, member_identity_key_id",
                   "The families of list_families_for_member_json without those where a revocation of the key id "
                   "is in effect.",
                   list_families_for_member_active_json_body, checked),
      RODAD_METHOD(Engine, list_communities_for_member_active_json, "$self, member_identity_key_id",
                   "The communities of list_communities_for_member_json without those where a revocation of the key "
                   "id is in effect.",
                   list_communities_for_member_active_json_body, checked),
  };
}

}  // namespace rodad::ffi
