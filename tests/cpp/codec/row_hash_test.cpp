// Row hashes: each of the sixteen record kinds against the fingerprint CPython's json.dumps gives
// for the same record (row_hash_reference.py), and the member rules the fingerprint depends on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "codec/record_values.h"
#include "codec/row_hash.h"
#include "fixtures.h"
#include "json/canonical.h"
#include "json/writer.h"

namespace {

using namespace codec_test;
using rodad::json::Value;

// Pairs the two views of one record: the JSON value and the stored-form hash. Both are closures
// without arguments, so a single loop can run records of unrelated types.
struct Fixture {
  std::function<Value()> value;       // the record's value, as the row hash builds it
  std::function<std::string()> hash;  // the record's row-hash operation
};

// R is deduced from the record and from both function signatures, so pairing a record with another
// kind's value or hash function does not compile.
template <class R>
Fixture fixture(R record, Value (*to_value)(const R&), std::string (*row_hash)(const R&)) {
  // The [=] captures give each closure its own copy of the record. The records built in fixtures()
  // are locals that are gone by the time a test calls value() or hash(), so capturing by reference
  // would leave them dangling.
  return {[=] { return to_value(record); }, [=] { return row_hash(record); }};
}

// Builds the records by name; the names are the keys that REFERENCES looks up. Nothing is
// converted or hashed here, because the closures run only when a test calls them. A new entry also
// needs a reference row, or the size check in the first test fails.
std::map<std::string, Fixture> fixtures() {
  std::map<std::string, Fixture> f;
  f["key_record_full"] = fixture(full_key_record(), key_record_to_value, key_record_row_hash);
  f["key_record_minimal"] = fixture(minimal_key_record(), key_record_to_value, key_record_row_hash);
  f["attestation"] = fixture(attestation(), write_attestation_json, attestation_row_hash);

  // The revocation with its optional members filled in. The four instants differ in their fraction
  // digits, so the expected text covers whole seconds, milliseconds, microseconds and nanoseconds
  // in one record.
  Revocation eu;
  eu.revocation_id = "r-1";
  eu.revoked_key_id = "k1";
  eu.revoking_key_id = "k2";
  eu.reason = "compromised";
  eu.revoked_at = T0;
  eu.effective_at = T1;
  eu.revocation_envelope = envelope();
  eu.original_content_hash = "00";
  eu.scrub_signature_classical = "c";
  eu.scrub_signature_pqc = "p";
  eu.scrub_key_id = "s";
  eu.scrub_timestamp = T2;
  eu.pqc_completed_at = T3;
  // A region other than the default is written out, so this member appears in the expected text;
  // the next revocation leaves the region alone and has no such member.
  eu.observed_region = "eu";
  // Set to show that a stored hash stays out of the fingerprint: "h" appears nowhere in the
  // expected text.
  eu.vazariv_row_hash = "h";
  f["revocation_eu"] = fixture(eu, revocation_to_value, revocation_row_hash);
  // The sparse counterpart: reason, the second signature, pqc_completed_at and the region stay
  // unset, and the expected text has neither nulls nor empty strings for them. The envelope is set
  // to an empty object and is written as {}.
  Revocation us;
  us.revocation_id = "r-2";
  us.revoked_key_id = "k1";
  us.revoking_key_id = "k2";
  us.revoked_at = T0;
  us.effective_at = T0;
  us.revocation_envelope = Value::object();
  us.original_content_hash = "00";
  us.scrub_signature_classical = "c";
  us.scrub_key_id = "s";
  us.scrub_timestamp = T0;
  f["revocation_us"] = fixture(us, revocation_to_value, revocation_row_hash);

  LocationProof lp;
  lp.subject_key_id = "subj";
  lp.cell_id = "8928308280fffff";
  lp.cell_resolution = 9;
  lp.asserted_at = T0;
  lp.valid_until = T1;
  // Raw bytes enter the value as an array of numbers, not as base64 text: 0x00, 0xFF becomes
  // [0,255].
  lp.attestation_evidence = rodad::crypto::Bytes{0x00, 0xFF};
  f["location_proof"] = fixture(lp, location_proof_to_value, location_proof_row_hash);

  PeerMetadataRow peer;
  peer.key_id = "peer-1";
  peer.alias = "Ålias";
  peer.trust = TrustClass::restricted;
  // The source puts max before allow, while the expected text has allow first, so this also covers
  // sorting inside a nested value.
  peer.policy_blob = parsed(R"({"max":5,"allow":["x"]})");
  peer.transport_identity = "tid";
  peer.removed_at = T2;
  peer.inserted_at = T0;
  peer.updated_at = T3;
  f["peer_metadata"] = fixture(peer, peer_metadata_to_value, peer_metadata_row_hash);

  f["identity_occurrence"] = fixture(identity_occurrence(), identity_occurrence_to_value, identity_occurrence_row_hash);

  // Positional initialisation follows the struct's member order. The two neighbouring times,
  // revoked_at then effective_at, have the same type, so a swap would compile; T1 and T2 differ,
  // which lets the expected text expose it. The unset reason is left out, and w2 stays ahead of
  // w1.
  IdentityOccurrenceRevocation orv{"id-1", "occ-1", T1, T2, std::nullopt, {"w2", "w1"}, "h"};
  f["occurrence_revocation"] = fixture(orv, occurrence_revocation_to_value, occurrence_revocation_row_hash);
  // The empty witness list drops witness_set from the text altogether, whereas the community
  // record below, with one witness, writes ["w"].
  FamilyMembershipRevocation frv{"fam", "m2", T0, T3, "left", {}, "h"};
  f["family_membership_revocation"] =
      fixture(frv, family_membership_revocation_to_value, family_membership_revocation_row_hash);
  CommunityMembershipRevocation crv{"com", "m3", T2, T2, "x", {"w"}, "h"};
  f["community_membership_revocation"] =
      fixture(crv, community_membership_revocation_to_value, community_membership_revocation_row_hash);

  f["family"] = fixture(family(), family_to_value, family_row_hash);
  f["community"] = fixture(community(), community_to_value, community_row_hash);

  Organization org;
  org.attestation_id = "att-o";
  org.org_id = "org";
  org.name = "Org é";
  org.org_type = "ngo";
  org.parent_org_id = "parent";
  org.status = "active";
  org.asserted_at = T0;
  org.attesting_key_id = "ak";
  org.signed_envelope = envelope();
  org.ed25519_signature_base64 = "ZWQ=";
  // With the second signature present the member is written; the membership record below leaves it
  // unset and its text has no such member.
  org.mldsa65_signature_base64 = "bWw=";
  org.withdrawn_at = T1;
  f["organization"] = fixture(org, organization_to_value, organization_row_hash);

  OrgMembership m;
  m.attestation_id = "att-m";
  m.user_id = "u";
  m.org_id = "org";
  m.role = "member";
  m.status = "active";
  m.asserted_at = T2;
  // This end time lies 1.5 milliseconds before asserted_at. The record still hashes, so the hash
  // describes what is stored and does not judge whether the times make sense.
  m.valid_until = T0;
  m.attesting_key_id = "ak";
  // An envelope may be a JSON value other than an object; this array goes into the text as
  // [1,"two"] with its order kept.
  m.signed_envelope = parsed(R"([1,"two"])");
  m.ed25519_signature_base64 = "ZWQ=";
  f["org_membership"] = fixture(m, org_membership_to_value, org_membership_row_hash);

  PartnerRecord p;
  p.attestation_id = "att-p";
  p.license_id = "lic";
  p.partner_id = "p";
  p.org_id = "org";
  p.license_type = "enterprise";
  p.max_autonomy_tier = "t3";
  p.requires_supervisor = true;
  // The largest unsigned 32-bit value. Passing it through a signed 32-bit integer would print -1
  // instead of 4294967295.
  p.deployment_limit = 4294967295u;
  p.offline_grace_hours = 72;
  p.status = "active";
  // The largest unsigned 64-bit value, 18446744073709551615. It fits neither a signed 64-bit
  // integer nor a double, which would round it up to 18446744073709551616, so the value type and
  // the writer must carry it as an unsigned integer.
  p.revision = std::numeric_limits<std::uint64_t>::max();
  p.issued_at = T0;
  p.expires_at = T1;
  p.asserted_at = T2;
  p.signed_envelope = parsed(R"({"k":"v"})");
  f["partner_record"] = fixture(p, partner_record_to_value, partner_record_row_hash);

  Goal cohort_goal;
  // Sixteen different bytes make a reordering visible. They print as lower-case hex in groups of
  // 4, 2, 2, 2 and 6 bytes: 00010203-0405-0607-0809-0a0b0c0d0e0f.
  for (int i = 0; i < 16; ++i) cohort_goal.goal_id[i] = static_cast<std::uint8_t>(i);
  cohort_goal.declared_by_key_id = "decl";
  cohort_goal.declared_at = T1;
  cohort_goal.goal_text = "Keep the commons — open";
  cohort_goal.scope = {GoalScopeKind::cohort, "c-1"};
  // The reference to a deliberation becomes a nested object, with "proposal" as artifact_type and
  // "p-9" as artifact_id.
  cohort_goal.meta_goal_alignment = {GoalDimension::justice, "fair", DeliberationRef{"proposal", "p-9"}};
  cohort_goal.retired_at = T3;
  f["goal_cohort"] = fixture(cohort_goal, goal_to_value, node_goal_row_hash);
  Goal single_goal;
  // With each byte at 0xFF the id prints as f throughout, so no version or variant bits are forced
  // into it on the way to text.
  single_goal.goal_id.fill(0xFF);
  single_goal.declared_by_key_id = "decl";
  single_goal.declared_at = T0;
  single_goal.goal_text = "g";
  // The text beside the kind is written as cohort_id for a cohort scope only. Here the expected
  // scope is just {"kind":"single_declarer"}, so leftover text in that slot cannot change the
  // hash.
  single_goal.scope = {GoalScopeKind::single_declarer, "ignored unless cohort"};
  // An empty rationale is still written, as "", while the missing deliberation reference is left
  // out. Empty and absent are different states for these members.
  single_goal.meta_goal_alignment = {GoalDimension::wonder, "", std::nullopt};
  f["goal_single"] = fixture(single_goal, goal_to_value, node_goal_row_hash);

  // This pair differs only in the successor: nullopt is written as null and the empty string as
  // "". The two therefore have different references, and folding one state into the other would
  // break one of them.
  f["withdrawal_no_successor"] = fixture(CanonicalWithdrawal{"canon-1", T0, "dd", std::nullopt, "h"},
                                         canonical_withdrawal_to_value, canonical_withdrawal_row_hash);
  f["withdrawal_empty_successor"] = fixture(CanonicalWithdrawal{"canon-1", T0, "dd", "", "h"},
                                            canonical_withdrawal_to_value, canonical_withdrawal_row_hash);
  return f;
}

// One expected result. The name must match a key of fixtures(), and the hash is the SHA-256 of the
// canonical text in lower-case hex, so the two strings have to change together.
struct Reference {
  std::string name;
  std::string sha256;
  std::string canonical;
};

// Generated by row_hash_reference.py.
const Reference REFERENCES[] = {
    {"key_record_full",
     "ddcff6e1d435b631bbe29934840a1115299ee8ef5f65551916ee3fe5124d370b",
     R"({"additional_scrubs":[{"scrub_key_id":"k1","scrub_signature_classical":"c1","scrub_signature_pqc":"p1"},{"scrub_key_id":"k2","scrub_signature_classical":"c2"}],"algorithm":"Ed25519","attestation_evidence":{"nonce_captured_at":"2024-01-02T03:04:05Z","platform_attestation":{"Software":["a","b","c"]}},"identity_ref":"ref/\u00e9","identity_type":"accord_holder","key_id":"node-abc123","original_content_hash":"00ff","pqc_completed_at":"2024-01-02T03:04:05.000000001Z","pubkey_ed25519_base64":"AAEC","pubkey_ml_dsa_65_base64":"TUxEU0E=","registration_envelope":{"a":{"b":-7,"y":[100,"\u00e9",true,null]},"m":"\ud83d\ude00\u007f\n","z":1},"roles":["steward","canonical"],"scrub_key_id":"scrubber","scrub_signature_classical":"c2ln","scrub_timestamp":"2024-01-02T03:04:05Z","valid_from":"2024-01-02T03:04:05.500Z","valid_until":"2024-01-02T03:04:05.001500Z"})"},
    {"key_record_minimal",
     "8650c9e9ce9c1f6952c682dd32918836c5698ad16d60f0998f140fe6609a584e",
     R"({"algorithm":"Ed25519","identity_ref":"r","identity_type":"agent","key_id":"k","original_content_hash":"","pubkey_ed25519_base64":"AA==","registration_envelope":{},"roles":[],"scrub_key_id":"sk","scrub_signature_classical":"s","scrub_timestamp":"2024-01-02T03:04:05Z","valid_from":"2024-01-02T03:04:05Z"})"},
    {"attestation",
     "945c3d4bf68e2dbcaa9c74721d7acfca49789ab0635042906640f729616d18e6",
     R"({"asserted_at":"2024-01-02T03:04:05.500Z","attestation_envelope":{"a":{"b":-7,"y":[100,"\u00e9",true,null]},"m":"\ud83d\ude00\u007f\n","z":1},"attestation_id":"6f1c0a3e-0000-4000-8000-000000000001","attestation_type":"capacity:storage:v1","attested_key_id":"b","attesting_key_id":"a","cohort_scope":"family","original_content_hash":"abcd","promoted_at":"2024-01-02T03:04:05.500Z","scrub_key_id":"s","scrub_signature_classical":"c","scrub_signature_pqc":"p","scrub_timestamp":"2024-01-02T03:04:05.001500Z","subject_key_ids":["b","a"],"withdraws_admission_rule":7})"},
    {"revocation_eu",
     "26f42ca6249c7296c1dbb9f7414df110b2ce7cf0cff53dc52d0b04c09f0a2cda",
     R"({"effective_at":"2024-01-02T03:04:05.500Z","observed_region":"eu","original_content_hash":"00","pqc_completed_at":"2024-01-02T03:04:05.000000001Z","reason":"compromised","revocation_envelope":{"a":{"b":-7,"y":[100,"\u00e9",true,null]},"m":"\ud83d\ude00\u007f\n","z":1},"revocation_id":"r-1","revoked_at":"2024-01-02T03:04:05Z","revoked_key_id":"k1","revoking_key_id":"k2","scrub_key_id":"s","scrub_signature_classical":"c","scrub_signature_pqc":"p","scrub_timestamp":"2024-01-02T03:04:05.001500Z"})"},
    {"revocation_us",
     "73659c2e734a52f6a8e77a0d963ad03aa53cc364470cb36fddc3d61a9236b92f",
     R"({"effective_at":"2024-01-02T03:04:05Z","original_content_hash":"00","revocation_envelope":{},"revocation_id":"r-2","revoked_at":"2024-01-02T03:04:05Z","revoked_key_id":"k1","revoking_key_id":"k2","scrub_key_id":"s","scrub_signature_classical":"c","scrub_timestamp":"2024-01-02T03:04:05Z"})"},
    {"location_proof",
     "2ce184fcfa3a8d2c6e6dfaea1adfa2ec4f7e6f5c955901eb7df9aa8eac998d2e",
     R"({"asserted_at":"2024-01-02T03:04:05Z","attestation_evidence":[0,255],"cell_id":"8928308280fffff","cell_resolution":9,"subject_key_id":"subj","valid_until":"2024-01-02T03:04:05.500Z"})"},
    {"peer_metadata",
     "11b95b5228450e4450240508820d686319279af5d2340c3bcfe109bd9006609f",
     R"({"alias":"\u00c5lias","inserted_at":"2024-01-02T03:04:05Z","key_id":"peer-1","policy_blob":{"allow":["x"],"max":5},"removed_at":"2024-01-02T03:04:05.001500Z","transport_identity":"tid","trust":"restricted","updated_at":"2024-01-02T03:04:05.000000001Z"})"},
    {"identity_occurrence",
     "92035224c1d200a51a844c40d3bb48d79c550105b2b2e077ed4c7fb044f25b26",
     R"({"asserted_at":"2024-01-02T03:04:05Z","device_class":"phone","encryption_pubkeys":{"ml_kem_768_base64":"bQ==","x25519_base64":"eA=="},"identity_key_id":"id-1","occurrence_key_id":"occ-1","transport_binding":{"app_name":"nuvra","aspects":["b","a"],"destination_hash_base64":"dh","reticulum_ed25519_pubkey_base64":"re","reticulum_x25519_pubkey_base64":"rx"},"valid_until":"2024-01-02T03:04:05.500Z"})"},
    {"occurrence_revocation",
     "2010fddef450cf0d03fcfafa45c8bbafc5f95aca307e54b67292377737111b2a",
     R"({"effective_at":"2024-01-02T03:04:05.001500Z","identity_key_id":"id-1","occurrence_key_id":"occ-1","revoked_at":"2024-01-02T03:04:05.500Z","witness_set":["w2","w1"]})"},
    {"family_membership_revocation",
     "cef3b2edf3ce3fd36e9541314ac1d970775579883f5763fa987fcb3f2c20949c",
     R"({"effective_at":"2024-01-02T03:04:05.000000001Z","family_key_id":"fam","reason":"left","removed_at":"2024-01-02T03:04:05Z","removed_identity_key_id":"m2"})"},
    {"community_membership_revocation",
     "8be671bd54e17928c49445319db503ab8e2d6f447a0374817220d515cb532a22",
     R"({"community_key_id":"com","effective_at":"2024-01-02T03:04:05.001500Z","reason":"x","removed_at":"2024-01-02T03:04:05.001500Z","removed_identity_key_id":"m3","witness_set":["w"]})"},
    {"family",
     "0ad869a0b4d97cb7db00901e8096725432b0bf250fc4a240d45d9dd24b1f97cc",
     R"({"consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":true,"family_key_id":"fam","family_name":"Fam\u00edlia","founded_at":"2024-01-02T03:04:05Z","members":[{"joined_at":"2024-01-02T03:04:05.500Z","key_id":"m1","role":"founder"},{"joined_at":"2024-01-02T03:04:05Z","key_id":"m2"}]})"},
    {"community",
     "13e68a1213da528d758ef9d3a4b1b226cb6dc154ec26ef3b1129a0a62ae6d6a1",
     R"({"community_key_id":"com","community_name":"C","consensus_protocol":"majority","founded_at":"2024-01-02T03:04:05.500Z","members":[{"joined_at":"2024-01-02T03:04:05.001500Z","key_id":"m3"}],"policy_blob":{"open":false,"rules":[1,2]}})"},
    {"organization",
     "ba3dc31c79fbad7fe7e8dbc71a2f1a0f3838592259fce76d49099d852d34f652",
     R"({"asserted_at":"2024-01-02T03:04:05Z","attestation_id":"att-o","attesting_key_id":"ak","ed25519_signature_base64":"ZWQ=","mldsa65_signature_base64":"bWw=","name":"Org \u00e9","org_id":"org","org_type":"ngo","parent_org_id":"parent","signed_envelope":{"a":{"b":-7,"y":[100,"\u00e9",true,null]},"m":"\ud83d\ude00\u007f\n","z":1},"status":"active","withdrawn_at":"2024-01-02T03:04:05.500Z"})"},
    {"org_membership",
     "298b2a2e3804870dcc3d4ac472d8d4f65f2ade38bebabb89dbf2b01ec9554788",
     R"({"asserted_at":"2024-01-02T03:04:05.001500Z","attestation_id":"att-m","attesting_key_id":"ak","ed25519_signature_base64":"ZWQ=","org_id":"org","role":"member","signed_envelope":[1,"two"],"status":"active","user_id":"u","valid_until":"2024-01-02T03:04:05Z"})"},
    {"partner_record",
     "a35b8ee0c539d675d3f1d4d504da540bb6401ff8689d24fbf9c3f8cfadd7ab3a",
     R"({"asserted_at":"2024-01-02T03:04:05.001500Z","attestation_id":"att-p","deployment_limit":4294967295,"expires_at":"2024-01-02T03:04:05.500Z","issued_at":"2024-01-02T03:04:05Z","license_id":"lic","license_type":"enterprise","max_autonomy_tier":"t3","offline_grace_hours":72,"org_id":"org","partner_id":"p","requires_supervisor":true,"revision":18446744073709551615,"signed_envelope":{"k":"v"},"status":"active"})"},
    {"goal_cohort",
     "51a35e4fa5f675e10e14dcf7dd0aeb4899255ba3526dc41040c62ff467a98cea",
     R"({"declared_at":"2024-01-02T03:04:05.500Z","declared_by_key_id":"decl","goal_id":"00010203-0405-0607-0809-0a0b0c0d0e0f","goal_text":"Keep the commons \u2014 open","meta_goal_alignment":{"deliberation_ref":{"artifact_id":"p-9","artifact_type":"proposal"},"dimension":"justice","rationale":"fair"},"retired_at":"2024-01-02T03:04:05.000000001Z","scope":{"cohort_id":"c-1","kind":"cohort"}})"},
    {"goal_single",
     "b39a3bb7444c0baf6f380af694375c83b5e72d1c1a69a216ad291642a413d2ff",
     R"({"declared_at":"2024-01-02T03:04:05Z","declared_by_key_id":"decl","goal_id":"ffffffff-ffff-ffff-ffff-ffffffffffff","goal_text":"g","meta_goal_alignment":{"dimension":"wonder","rationale":""},"scope":{"kind":"single_declarer"}})"},
    {"withdrawal_no_successor",
     "6d39abf79066f87e7ece515f6a481262064aa61a4f58325eeba853f20b4371d0",
     R"({"authority_decision_digest":"dd","key_id":"canon-1","superseded_by":null,"withdrawn_at":"2024-01-02T03:04:05Z"})"},
    {"withdrawal_empty_successor",
     "8c932f1bd4d6152193ec08f66cd603b125e43016bbeb87f09ad63131930cab64",
     R"({"authority_decision_digest":"dd","key_id":"canon-1","superseded_by":"","withdrawn_at":"2024-01-02T03:04:05Z"})"},
};

// Compares the text and the hash for the same record. The text comparison comes first because its
// failure shows which member differs, while a hash mismatch shows only that something does.
TEST(RowHash, EveryRecordKindMatchesPythonsCanonicalDump) {
  auto all = fixtures();
  std::set<std::string> kinds_seen;
  for (const auto& ref : REFERENCES) {
    SCOPED_TRACE(ref.name);
    // This must stop the test. Indexing the map with an unknown name would insert an empty
    // Fixture, and calling its empty function would throw std::bad_function_call.
    ASSERT_TRUE(all.contains(ref.name));
    Value v = all[ref.name].value();
    // The value may carry members that the fingerprint leaves out, so they are removed here before
    // comparing with the reference. A member newly excluded from the hash has to be removed here
    // too.
    v.erase("vazariv_row_hash");
    v.erase("consent_role");
    EXPECT_EQ(rodad::json::canonical_json(v), ref.canonical);
    // hash() works from the record and not from the trimmed v, so a match shows that the row-hash
    // function makes the same exclusions by itself.
    EXPECT_EQ(all[ref.name].hash(), ref.sha256);
  }
  // The loop shows that each reference has a fixture; equal counts, with names unique among the
  // references, give the other direction. A fixture added without a reference would otherwise go
  // unnoticed.
  EXPECT_EQ(std::size(REFERENCES), all.size()) << "every fixture has its reference";
}

// The stored hash cannot be part of its own input, or recomputing it from a row read back would
// give a different result. The consent role is held out in the same way for key records.
TEST(RowHash, StoredHashAndConsentRoleDoNotEnter) {
  KeyRecord a = full_key_record();
  KeyRecord b = a;
  b.vazariv_row_hash = "anything at all";
  b.consent_role = std::nullopt;
  EXPECT_EQ(key_record_row_hash(a), key_record_row_hash(b));
  // The counter-check: a third role does change the hash, so the equality above is not just a hash
  // that ignores its input.
  b.roles.push_back("x");
  EXPECT_NE(key_record_row_hash(a), key_record_row_hash(b));

  Family f = family();
  Family g = f;
  g.vazariv_row_hash = "other";
  EXPECT_EQ(family_row_hash(f), family_row_hash(g));
  // SHA-256 gives 32 bytes, and two hex digits for each make 64 characters.
  EXPECT_EQ(family_row_hash(f).size(), 64u);
}

// Some members are left out when they hold their default, so a row that states the default and a
// row without the member share one hash. Writing such a default out would change the hashes of
// rows already stored.
TEST(RowHash, DefaultRegionAndFederationScopesHashAsIfAbsent) {
  // Only the envelope is set, so observed_region keeps the default that the struct gives it, and
  // the hash taken next is the baseline for the loop.
  Revocation r;
  r.revocation_envelope = Value::object();
  const std::string us = revocation_row_hash(r);
  // The comparison with the default is exact: upper-case "US" is written out like any other region
  // and changes the hash.
  for (const char* region : {"eu", "apac", "US"}) {
    Revocation other = r;
    other.observed_region = region;
    EXPECT_NE(revocation_row_hash(other), us) << region;
    // The hash alone would also differ if the region leaked in under another name, so the text is
    // searched for the member itself.
    EXPECT_NE(rodad::json::canonical_json(revocation_to_value(other)).find("observed_region"), std::string::npos);
  }
  EXPECT_EQ(rodad::json::canonical_json(revocation_to_value(r)).find("observed_region"), std::string::npos);

  Attestation a = attestation();
  // The shared attestation has the scope "family", which its reference text shows. Setting scope
  // and tier to "federation" must make both members vanish.
  a.cohort_scope = "federation";
  a.tier = "federation";
  const std::string text = rodad::json::canonical_json(write_attestation_json(a));
  EXPECT_EQ(text.find("cohort_scope"), std::string::npos);
  // The quotes are part of the search, so the letters inside a longer word or a value cannot count
  // as the member.
  EXPECT_EQ(text.find("\"tier\""), std::string::npos);
  a.tier = "local";
  EXPECT_NE(rodad::json::canonical_json(write_attestation_json(a)).find(R"("tier":"local")"), std::string::npos);
}

// Weights follow their own number format, not Python's: Python's json.dumps would write 1e-05 and
// 1e-06 where this expects 0.00001 and 1e-6. Whole numbers keep their .0, and a large exponent has
// a plus sign. NaN and the infinities have no JSON number and become null, where Python's default
// writes NaN or Infinity.
TEST(RowHash, AttestationWeightTakesTheEnginesFloatForm) {
  struct Case {
    double weight;
    std::string expected;
  };
  const Case cases[] = {
      {1.0, "1.0"},          {0.00001, "0.00001"}, {1e16, "1e+16"}, {0.00000015, "1.5e-7"},
      {1e-6, "1e-6"},        {-2.5, "-2.5"},       {0.0, "0.0"},    {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    Attestation a = attestation();
    a.weight = c.weight;
    // The trailing comma pins the whole number; without it, "0.0" would also match the start of
    // 0.00001. It can be relied on because withdraws_admission_rule, set in this fixture, sorts
    // after weight.
    EXPECT_NE(rodad::json::canonical_json(write_attestation_json(a)).find("\"weight\":" + c.expected + ","),
              std::string::npos)
        << c.expected;
  }
  Attestation none = attestation();
  // An unset weight leaves the member out, which is a different result from the null that NaN
  // gives.
  EXPECT_EQ(rodad::json::canonical_json(write_attestation_json(none)).find("weight"), std::string::npos);
}

// The fraction takes 0, 3, 6 or 9 digits, the shortest of these that loses nothing: half a second
// is .500, 1500 microseconds is .001500 and one nanosecond is .000000001. Offsets are converted to
// UTC, so 03:04:05 at +02:00 prints as 01:04:05Z. The 2262 time is the last instant that signed
// 64-bit nanoseconds since 1970 can hold, and the 1677 time is the first whole second in that
// range.
TEST(RowHash, TimestampsTakeTheFewestExactFractionDigits) {
  struct Case {
    Instant t;
    std::string expected;
  };
  const Case cases[] = {
      {T0, "2024-01-02T03:04:05Z"},
      {T1, "2024-01-02T03:04:05.500Z"},
      {T2, "2024-01-02T03:04:05.001500Z"},
      {T3, "2024-01-02T03:04:05.000000001Z"},
      {at("2024-01-02T03:04:05.123456+02:00"), "2024-01-02T01:04:05.123456Z"},
      {at("1970-01-01T00:00:00.010Z"), "1970-01-01T00:00:00.010Z"},
      {at("2262-04-11T23:47:16.854775807Z"), "2262-04-11T23:47:16.854775807Z"},
      {at("1677-09-21T00:12:44Z"), "1677-09-21T00:12:44Z"},
  };
  for (const auto& c : cases) {
    // A withdrawal serves as the carrier because it has a single time member, so the check goes
    // through the same conversion that the hash uses.
    CanonicalWithdrawal w{"k", c.t, "d", std::nullopt, ""};
    EXPECT_EQ(canonical_withdrawal_to_value(w).find("withdrawn_at")->as_string(), c.expected);
  }
}

// Cutting to microseconds is a separate step for the caller. The row hash itself keeps
// nanoseconds, as the references with .000000001Z show, so a time that is stored at microsecond
// precision but hashed uncut would not match after reading back.
TEST(RowHash, EngineTimesAreCutToMicrosecondsBeforeHashing) {
  // T3 is one nanosecond past T0, so the cut brings it back to T0; T2 is a whole number of
  // microseconds and stays as it is.
  EXPECT_EQ(truncate_to_micros(T3), T0);
  EXPECT_EQ(truncate_to_micros(T2), T2);
  EXPECT_EQ(timestamp_text(truncate_to_micros(at("2024-01-02T03:04:05.123456789Z"))), "2024-01-02T03:04:05.123456Z");
  // Before 1970 the count is negative, and the cut must go towards the past. This time is 100
  // nanoseconds before the epoch: rounding down gives 23:59:59.999999, while integer division
  // towards zero would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(timestamp_text(truncate_to_micros(at("1969-12-31T23:59:59.9999999Z"))), "1969-12-31T23:59:59.999999Z");
}

// Whether an empty member is left out, written as null or written empty is settled per member, and
// changing the choice changes the hash.
TEST(RowHash, OptionalMembersAreLeftOutOrNullAsTheirRecordSays) {
  const std::string minimal = rodad::json::canonical_json(key_record_to_value(minimal_key_record()));
  // Empty roles are still written as [], while an empty additional_scrubs is dropped.
  EXPECT_NE(minimal.find(R"("roles":[])"), std::string::npos);
  EXPECT_EQ(minimal.find("additional_scrubs"), std::string::npos);
  // Unset optionals of a key record are left out, so no null appears anywhere in the minimal text.
  EXPECT_EQ(minimal.find("null"), std::string::npos);

  const std::string none = rodad::json::canonical_json(
      canonical_withdrawal_to_value(CanonicalWithdrawal{"k", T0, "d", std::nullopt, ""}));
  EXPECT_NE(none.find(R"("superseded_by":null)"), std::string::npos);
  // Null and the empty string must not collapse into one hash, because one says that there is no
  // successor and the other holds an empty name.
  EXPECT_NE(canonical_withdrawal_row_hash({"k", T0, "d", std::nullopt, ""}),
            canonical_withdrawal_row_hash({"k", T0, "d", "", ""}));

  KeyRecord null_evidence = minimal_key_record();
  // The optional is now set and holds a JSON null. That differs from an unset optional: the member
  // is written as null instead of being left out.
  null_evidence.attestation_evidence = Value();
  EXPECT_NE(rodad::json::canonical_json(key_record_to_value(null_evidence)).find(R"("attestation_evidence":null)"),
            std::string::npos);
}

TEST(RowHash, EscapesEverythingFromDelUpAndKeepsArrayOrder) {
  PeerMetadataRow p;
  // Three escape cases in one string: U+00E9 takes one escape, U+1F600 lies above U+FFFF and takes
  // the surrogate pair d83d, de00, and DEL is escaped although it is ASCII, which is what Python's
  // ensure_ascii does.
  p.key_id = "é\U0001F600\x7f";
  const std::string text = rodad::json::canonical_json(peer_metadata_to_value(p));
  EXPECT_NE(text.find(R"("key_id":"\u00e9\ud83d\ude00\u007f")"), std::string::npos) << text;

  IdentityOccurrenceRevocation a{"i", "o", T0, T0, std::nullopt, {"w1", "w2"}, ""};
  IdentityOccurrenceRevocation b = a;
  // Despite its name the witness set is hashed as an ordered list, so the same witnesses in
  // another order give another hash. Code that rebuilds the list must keep the stored order.
  b.witness_set = {"w2", "w1"};
  EXPECT_NE(occurrence_revocation_row_hash(a), occurrence_revocation_row_hash(b));

  // Member order inside JSON-valued members never matters.
  Organization x;
  // The second source swaps the members at both levels, so equal hashes require the sort to reach
  // nested objects too.
  x.signed_envelope = parsed(R"({"a":1,"b":{"d":2,"c":3}})");
  Organization y = x;
  y.signed_envelope = parsed(R"({"b":{"c":3,"d":2},"a":1})");
  EXPECT_EQ(organization_row_hash(x), organization_row_hash(y));
}

// The output is a quoted JSON string. Three bytes need no padding, two bytes end in one equals
// sign and one byte in two. 0xFB 0xFF splits into the six-bit groups 62, 63 and 60, which give +,
// / and 8; the URL-safe alphabet would use - and _ for the first two.
TEST(SerializeBase64Bytes, PaddedStandardAlphabet) {
  struct Case {
    rodad::crypto::Bytes bytes;
    std::string expected;
  };
  const Case cases[] = {
      {{0x00, 0x01, 0x02}, R"("AAEC")"}, {{0xFF}, R"("/w==")"}, {{}, R"("")"}, {{0xFB, 0xFF}, R"("+/8=")"}};
  for (const auto& c : cases) {
    // A new writer for each case, so that str() holds this case's value alone.
    rodad::json::Writer w;
    serialize_base64_bytes(w, c.bytes);
    EXPECT_EQ(w.str(), c.expected);
  }
}

}  // namespace
