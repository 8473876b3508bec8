// The operation list walked on both back-ends: every store operation is provided. Called with
// empty arguments an operation may refuse them or find nothing, but it never answers
// "{operation}: not implemented"; only default operations, written over the others (the cohort
// ones among them), may still do so.
#include <gtest/gtest.h>

#include <map>

#include "both_backends.h"

namespace rodad::federation {
namespace {

// Brings results of differing value types down to one string type, which lets operations returning
// keys, lists or nothing at all share the single Call signature. The value held on success is
// dropped, because the walk asks only whether an operation answered and with what error text. T is
// deduced from the argument, so an entry in the table never spells out its result type. The result
// is a temporary in each entry and is bound by const reference; the returned std::string owns its
// characters and outlives it.
template <class T>
std::string answer(const FedResult<T>& r) {
  // The error is read only on the failing branch, since a successful result has none to give. A
  // lookup that succeeds but finds nothing becomes "ok" just like one that finds a row, while a
  // refusal becomes its own message. The two branches differ in type, and the literal is converted
  // to std::string.
  return r ? "ok" : r.error().message();
}

using Call = std::function<std::string(FederationDirectory&)>;

// Maps the name of each store operation to a function that calls it. The key must be spelled
// exactly as the name in OPERATIONS, because walk searches by it, and it must match the method
// called in the same entry: nothing else ties the two, and the answer is compared with the text
// for the key, not for the method. The keys are views of string literals, which live as long as
// the program, so no view can dangle. A new store operation needs an entry here; a removed one
// must lose its entry.
const std::map<std::string_view, Call>& store_calls() {
  // Built once, on the first call, and then shared by both back-ends. That works because the
  // lambdas capture nothing and receive the directory as an argument. Each {} value-initialises
  // whatever type the parameter has, giving for instance an empty string, a zero or an empty
  // struct, so the table need not name those types. An operation that gains a parameter without a
  // default needs one more {} in its entry or the file stops compiling. A key written twice would
  // be kept once, as a map drops later duplicates.
  static const std::map<std::string_view, Call> calls = {
      {"put_public_key", [](FederationDirectory& d) { return answer(d.put_public_key({})); }},
      {"supersede_canonical_record", [](FederationDirectory& d) { return answer(d.supersede_canonical_record({})); }},
      {"adopt_scrub_upgrade", [](FederationDirectory& d) { return answer(d.adopt_scrub_upgrade({})); }},
      {"lookup_public_key", [](FederationDirectory& d) { return answer(d.lookup_public_key({})); }},
      {"lookup_keys_for_identity", [](FederationDirectory& d) { return answer(d.lookup_keys_for_identity({})); }},
      {"list_keys_by_identity_type", [](FederationDirectory& d) { return answer(d.list_keys_by_identity_type({})); }},
      {"set_consent_role", [](FederationDirectory& d) { return answer(d.set_consent_role({}, {})); }},
      {"record_canonical_withdrawal", [](FederationDirectory& d) { return answer(d.record_canonical_withdrawal({}, {}, {})); }},
      {"lookup_canonical_withdrawal", [](FederationDirectory& d) { return answer(d.lookup_canonical_withdrawal({})); }},
      {"list_canonical_withdrawals", [](FederationDirectory& d) { return answer(d.list_canonical_withdrawals()); }},
      {"put_attestation", [](FederationDirectory& d) { return answer(d.put_attestation({})); }},
      {"attestation_upsert_local", [](FederationDirectory& d) { return answer(d.attestation_upsert_local({})); }},
      {"attestation_insert_local", [](FederationDirectory& d) { return answer(d.attestation_insert_local({})); }},
      {"list_attestations_for", [](FederationDirectory& d) { return answer(d.list_attestations_for({})); }},
      {"list_attestations_by", [](FederationDirectory& d) { return answer(d.list_attestations_by({})); }},
      {"attestations_binding_content", [](FederationDirectory& d) { return answer(d.attestations_binding_content({})); }},
      {"put_revocation", [](FederationDirectory& d) { return answer(d.put_revocation({})); }},
      {"revocations_for", [](FederationDirectory& d) { return answer(d.revocations_for({})); }},
      {"put_identity_occurrence", [](FederationDirectory& d) { return answer(d.put_identity_occurrence({})); }},
      {"put_identity_occurrence_local", [](FederationDirectory& d) { return answer(d.put_identity_occurrence_local({})); }},
      {"list_identity_occurrences_for", [](FederationDirectory& d) { return answer(d.list_identity_occurrences_for({})); }},
      {"list_signed_identity_occurrences_for", [](FederationDirectory& d) { return answer(d.list_signed_identity_occurrences_for({})); }},
      {"lookup_identity_for_occurrence", [](FederationDirectory& d) { return answer(d.lookup_identity_for_occurrence({})); }},
      {"put_family", [](FederationDirectory& d) { return answer(d.put_family({})); }},
      {"add_family_member", [](FederationDirectory& d) { return answer(d.add_family_member({}, {})); }},
      {"lookup_family", [](FederationDirectory& d) { return answer(d.lookup_family({})); }},
      {"list_families_for_member", [](FederationDirectory& d) { return answer(d.list_families_for_member({})); }},
      {"put_community", [](FederationDirectory& d) { return answer(d.put_community({})); }},
      {"lookup_community", [](FederationDirectory& d) { return answer(d.lookup_community({})); }},
      {"list_communities_for_member", [](FederationDirectory& d) { return answer(d.list_communities_for_member({})); }},
      {"put_identity_occurrence_revocation", [](FederationDirectory& d) { return answer(d.put_identity_occurrence_revocation({})); }},
      {"put_family_membership_revocation", [](FederationDirectory& d) { return answer(d.put_family_membership_revocation({})); }},
      {"put_community_membership_revocation", [](FederationDirectory& d) { return answer(d.put_community_membership_revocation({})); }},
      {"list_identity_occurrence_revocations_for", [](FederationDirectory& d) { return answer(d.list_identity_occurrence_revocations_for({})); }},
      {"list_family_membership_revocations_for", [](FederationDirectory& d) { return answer(d.list_family_membership_revocations_for({})); }},
      {"list_community_membership_revocations_for", [](FederationDirectory& d) { return answer(d.list_community_membership_revocations_for({})); }},
      {"put_location_proof", [](FederationDirectory& d) { return answer(d.put_location_proof({})); }},
      {"list_location_proofs_for", [](FederationDirectory& d) { return answer(d.list_location_proofs_for({})); }},
      {"communities_containing", [](FederationDirectory& d) { return answer(d.communities_containing({})); }},
      {"put_organization", [](FederationDirectory& d) { return answer(d.put_organization({}, {}, {})); }},
      {"put_org_membership", [](FederationDirectory& d) { return answer(d.put_org_membership({}, {}, {})); }},
      {"put_partner_record", [](FederationDirectory& d) { return answer(d.put_partner_record({}, {})); }},
      {"list_organizations_for", [](FederationDirectory& d) { return answer(d.list_organizations_for({})); }},
      {"list_org_memberships_for", [](FederationDirectory& d) { return answer(d.list_org_memberships_for({})); }},
      {"list_partner_records_for", [](FederationDirectory& d) { return answer(d.list_partner_records_for({})); }},
      {"list_organizations_since", [](FederationDirectory& d) { return answer(d.list_organizations_since({}, {})); }},
      {"list_org_memberships_since", [](FederationDirectory& d) { return answer(d.list_org_memberships_since({}, {})); }},
      {"list_partner_records_since", [](FederationDirectory& d) { return answer(d.list_partner_records_since({}, {})); }},
      {"list_signed_partner_records_since", [](FederationDirectory& d) { return answer(d.list_signed_partner_records_since({}, {})); }},
      {"add_community_member", [](FederationDirectory& d) { return answer(d.add_community_member({}, {})); }},
      {"supersede", [](FederationDirectory& d) { return answer(d.supersede({}, {}, {}, {})); }},
      {"list_group_versions", [](FederationDirectory& d) { return answer(d.list_group_versions({}, {})); }},
      {"attach_key_pqc_signature", [](FederationDirectory& d) { return answer(d.attach_key_pqc_signature({}, {}, {})); }},
      {"attach_attestation_pqc_signature", [](FederationDirectory& d) { return answer(d.attach_attestation_pqc_signature({}, {})); }},
      {"attach_revocation_pqc_signature", [](FederationDirectory& d) { return answer(d.attach_revocation_pqc_signature({}, {})); }},
      {"get_attestation", [](FederationDirectory& d) { return answer(d.get_attestation({})); }},
      {"promote_attestation", [](FederationDirectory& d) { return answer(d.promote_attestation({}, {}, {}, {}, {}, {})); }},
      {"list_hybrid_pending_keys", [](FederationDirectory& d) { return answer(d.list_hybrid_pending_keys({})); }},
      {"list_hybrid_pending_attestations", [](FederationDirectory& d) { return answer(d.list_hybrid_pending_attestations({})); }},
      {"list_hybrid_pending_revocations", [](FederationDirectory& d) { return answer(d.list_hybrid_pending_revocations({})); }},
      {"grant_trust", [](FederationDirectory& d) { return answer(d.grant_trust({})); }},
      {"revoke_trust", [](FederationDirectory& d) { return answer(d.revoke_trust({}, {})); }},
      {"lookup_trust", [](FederationDirectory& d) { return answer(d.lookup_trust({})); }},
      {"list_trusted_keys", [](FederationDirectory& d) { return answer(d.list_trusted_keys({})); }},
      {"put_goal", [](FederationDirectory& d) { return answer(d.put_goal({})); }},
      {"get_goal", [](FederationDirectory& d) { return answer(d.get_goal({})); }},
      {"list_goals", [](FederationDirectory& d) { return answer(d.list_goals({})); }},
      {"retire_goal", [](FederationDirectory& d) { return answer(d.retire_goal({}, {})); }},
      {"add_peer_record", [](FederationDirectory& d) { return answer(d.add_peer_record({}, {}, {}, {})); }},
      {"remove_peer_record", [](FederationDirectory& d) { return answer(d.remove_peer_record({}, {})); }},
      {"update_peer_alias", [](FederationDirectory& d) { return answer(d.update_peer_alias({}, {})); }},
      {"update_peer_trust", [](FederationDirectory& d) { return answer(d.update_peer_trust({}, {})); }},
      {"update_peer_notes", [](FederationDirectory& d) { return answer(d.update_peer_notes({}, {})); }},
      {"update_peer_policy", [](FederationDirectory& d) { return answer(d.update_peer_policy({}, {})); }},
      {"peer_metadata_for", [](FederationDirectory& d) { return answer(d.peer_metadata_for({})); }},
      {"try_acquire_shared_instance", [](FederationDirectory& d) { return answer(d.try_acquire_shared_instance({}, {}, {}, {})); }},
      {"heartbeat_shared_instance", [](FederationDirectory& d) { return answer(d.heartbeat_shared_instance({})); }},
      {"lookup_shared_instance_lease", [](FederationDirectory& d) { return answer(d.lookup_shared_instance_lease({})); }},
      {"release_shared_instance_lease", [](FederationDirectory& d) { return answer(d.release_shared_instance_lease({})); }},
      {"put_transport_destination", [](FederationDirectory& d) { return answer(d.put_transport_destination({})); }},
      {"list_transport_destinations_for", [](FederationDirectory& d) { return answer(d.list_transport_destinations_for({})); }},
      {"list_all_transport_destinations", [](FederationDirectory& d) { return answer(d.list_all_transport_destinations()); }},
      {"list_transport_destinations_by_destination", [](FederationDirectory& d) { return answer(d.list_transport_destinations_by_destination({})); }},
      {"remove_transport_destination", [](FederationDirectory& d) { return answer(d.remove_transport_destination({}, {}, {})); }},
      {"record_hard_case", [](FederationDirectory& d) { return answer(d.record_hard_case({})); }},
      {"list_hard_case_events", [](FederationDirectory& d) { return answer(d.list_hard_case_events({}, {})); }},
      {"put_wholeness_witness", [](FederationDirectory& d) { return answer(d.put_wholeness_witness({}, {}, {}, {}, {}, {})); }},
      {"list_wholeness_witnesses_for_peer", [](FederationDirectory& d) { return answer(d.list_wholeness_witnesses_for_peer({})); }},
      {"last_witness_epoch_for_peer", [](FederationDirectory& d) { return answer(d.last_witness_epoch_for_peer({})); }},
      {"list_consent_revocations", [](FederationDirectory& d) { return answer(d.list_consent_revocations({})); }},
      {"list_held_fountain_content", [](FederationDirectory& d) { return answer(d.list_held_fountain_content({})); }},
      {"evict_fountain_content_to_tier", [](FederationDirectory& d) { return answer(d.evict_fountain_content_to_tier({}, {}, {})); }},
      {"evict_fountain_content_hard_delete", [](FederationDirectory& d) { return answer(d.evict_fountain_content_hard_delete({}, {})); }},
      {"put_accord_proposal", [](FederationDirectory& d) { return answer(d.put_accord_proposal({}, {})); }},
      {"get_accord_proposal", [](FederationDirectory& d) { return answer(d.get_accord_proposal({})); }},
      {"list_accord_proposals_by_anchor", [](FederationDirectory& d) { return answer(d.list_accord_proposals_by_anchor({}, {})); }},
      {"put_accord_participation", [](FederationDirectory& d) { return answer(d.put_accord_participation({}, {})); }},
      {"list_accord_participations", [](FederationDirectory& d) { return answer(d.list_accord_participations({})); }},
      {"put_accord_decision", [](FederationDirectory& d) { return answer(d.put_accord_decision({}, {})); }},
      {"get_accord_decision", [](FederationDirectory& d) { return answer(d.get_accord_decision({})); }},
      {"set_active_halt", [](FederationDirectory& d) { return answer(d.set_active_halt({}, {})); }},
      {"get_active_halt", [](FederationDirectory& d) { return answer(d.get_active_halt({})); }},
      {"clear_active_halt", [](FederationDirectory& d) { return answer(d.clear_active_halt({}, {})); }},
      {"issue_accord_nonce", [](FederationDirectory& d) { return answer(d.issue_accord_nonce({}, {})); }},
      {"accord_nonce_issued", [](FederationDirectory& d) { return answer(d.accord_nonce_issued({}, {})); }},
  };
  // Handed out by reference to the one static map, not as a copy. walk compares an iterator from
  // one call of this function with end() from another, and that is defined only when both belong
  // to the same map object.
  return calls;
}

// Checks one back-end. It must return void, because ASSERT_NE leaves the function with a plain
// return. The second parameter has no name because the checks go through the directory alone; it
// is there to fit the signature the back-end helpers call. The same directory serves the whole
// loop, so anything one operation stores is still there for those after it, in the order of
// OPERATIONS and not in the sorted order of the map.
void walk(FederationDirectory& dir, const test::Exec&) {
  // Counts the entries of kind store in OPERATIONS, to be held against the size of the call table
  // after the loop.
  std::size_t stores = 0;
  for (const auto& op : OPERATIONS) {
    // Other kinds are passed over before they are counted or looked up, since a default operation
    // may rightly answer that it is not implemented. Such an operation must therefore stay out of
    // the call table too, or the sizes compared at the end would differ.
    if (op.kind != OperationKind::store) continue;
    ++stores;
    const auto call = store_calls().find(op.name);
    // Fatal, unlike the check after it, because the next statement dereferences the iterator and
    // end() must not be dereferenced. A missing entry ends this walk at once: later operations are
    // not called and the final count is not compared.
    ASSERT_NE(call, store_calls().end()) << op.name << " has no call in the walk";
    // Compares the whole text, and the expected text is built from the name of this very
    // operation. For put_goal, "put_goal: not implemented" fails, while "ok" or a complaint about
    // the empty goal passes. A failure here does not stop the loop, so one run names every
    // operation that is still not provided.
    EXPECT_NE(call->second(dir), not_implemented(op.name).message()) << op.name;
  }
  // Closes the other direction. The lookup above shows that each store operation has a call; equal
  // counts show that no call is left over. If an operation is dropped from OPERATIONS, or changes
  // to another kind, while its entry stays, the loop passes but stores comes out one below the
  // table size.
  EXPECT_EQ(stores, store_calls().size());
}

// Runs the same walk over the same table on both back-ends, so an operation provided by only one
// of them still fails. An assertion that ends walk returns from walk alone and does not by itself
// end this test body.
TEST(Operations, EveryStoreOperationIsProvided) {
  test::on_sqlite(walk);
  test::on_postgres(walk, "operation_walk");
}

}  // namespace
}  // namespace rodad::federation
