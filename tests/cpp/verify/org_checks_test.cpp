// Checks over signed organisation and partner records: role authority along the grant chain,
// set-valued arrays and the steward quorum of partner records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/jcs.h"
#include "test_federation.h"
#include "verify/partner_record.h"
#include "verify/role_authority.h"

namespace rodad::verify {
namespace {

using test::signer;

// R: root steward (20); K, L: admins (21, 23); U: the actor (22). Z (24) is a root steward
// that the directory does not pin.
const std::vector<ThresholdMember>& directory() {
  // Built on the first call and kept for the rest of the run, so all verdicts are judged against
  // the same four pinned key pairs and each of those signers is made only when a test first needs
  // it.
  static const std::vector<ThresholdMember> d = {signer(20).member("R"), signer(21).member("K"),
                                                 signer(22).member("U"), signer(23).member("L")};
  return d;
}
// A name in this list is not enough to anchor a grant. Z is listed but has no entry in
// directory(), so a grant correctly signed by signer 24 under "Z" still ends in ChainNotAnchored,
// while the same grant from R is authorised.
const std::vector<std::string> kRoots = {"R", "Z"};

// Builds a membership envelope and signs its canonical bytes. The attester's name and the signing
// tag are separate arguments, so a test can make them disagree: grant("U", "org_admin", "R", 21)
// claims R as attester but carries signatures by K's key.
SignedOrgMembership grant(std::string_view user, std::string_view role, std::string_view attester, std::uint8_t tag,
                          std::string_view org = "org-1", std::string_view status = "active",
                          std::optional<json::Value> withdrawn_at = std::nullopt) {
  json::Value e = json::Value::object();
  e.set("user_id", json::Value::from_string(std::string(user)));
  e.set("role", json::Value::from_string(std::string(role)));
  e.set("attesting_key_id", json::Value::from_string(std::string(attester)));
  e.set("org_id", json::Value::from_string(std::string(org)));
  e.set("status", json::Value::from_string(std::string(status)));
  e.set("granted_at", json::Value::from_string("2026-01-01T00:00:00Z"));
  // Set before signing, so the signature covers it. With std::nullopt the member is left out
  // altogether, whereas a default-made Value is written as a present null; the cases below need
  // both forms.
  if (withdrawn_at) e.set("withdrawn_at", std::move(*withdrawn_at));
  // JCS orders the members itself, so the order of the set calls above has no effect on the signed
  // bytes.
  const auto sig = signer(tag).sign(std::string(attester), json::jcs_canonicalize(e).value());
  // The envelope goes out next to signatures over exactly this content. A test that edits
  // signed_envelope afterwards leaves the signatures stale, which is how the changed-after-signing
  // case is made.
  return {e, sig.ed25519_signature_base64, sig.mldsa65_signature_base64};
}

// Flattens a check result into one comparable string, such as "yes Authorized by R". The " by "
// part appears only when a granter is reported, so the expected text of a refusal also proves that
// granted_by stayed empty.
std::string verdict(const std::vector<SignedOrgMembership>& memberships, OrgRole required = OrgRole::org_admin,
                    std::string_view actor = "U") {
  // The organisation asked about is fixed at org-1, so a grant made for org-2 tests the
  // organisation filter without a further argument.
  const auto v = check_role_authority(actor, "org-1", required, memberships, directory(), kRoots);
  std::string out = v.authorised ? "yes " : "no ";
  out += role_authority_reason_name(v.reason);
  if (v.granted_by) out += " by " + *v.granted_by;
  return out;
}

TEST(RoleAuthority, Verdicts) {
  auto unsigned_pq = grant("U", "org_admin", "R", 20);
  // The envelope and its Ed25519 half stay valid. The grant therefore still qualifies by role and
  // status, and what fails is its proof: ChainNotAnchored rather than NoQualifyingGrant.
  unsigned_pq.mldsa65_signature_base64.reset();
  auto tampered = grant("U", "org_admin", "R", 20);
  // The new date changes neither role, status nor organisation, so only the signature check can
  // refuse this one.
  tampered.signed_envelope.set("granted_at", json::Value::from_string("2030-01-01T00:00:00Z"));
  SignedOrgMembership not_object = grant("U", "org_admin", "R", 20);
  not_object.signed_envelope = json::Value::array();
  const json::Value withdrawn = json::Value::from_string("2026-02-01T00:00:00Z");
  SignedOrgMembership numeric_status = grant("U", "org_admin", "R", 20);
  // The signature no longer matches here either, but the expected reason is NoQualifyingGrant: a
  // grant whose status is not text drops out as a candidate, whatever its signature is worth.
  numeric_status.signed_envelope.set("status", json::Value::from_int(1));

  struct Case {
    std::string name;
    std::vector<SignedOrgMembership> memberships;
    OrgRole required;
    std::string want;
  };
  // NoQualifyingGrant means no membership of U fits the organisation, role, status and withdrawal
  // rules; ChainNotAnchored means one fits but its attestation cannot be followed to a pinned
  // root. In "through an admin", U's grant is signed by K and K's org_admin grant by R, a root, so
  // the result names K, the direct granter, and not R. K and L attesting each other must end in a
  // refusal and not in endless walking. In the last case U's grant from K leads nowhere, yet the
  // one from L still has to be tried.
  const std::vector<Case> cases = {
      {"no membership", {grant("K", "org_admin", "R", 20)}, OrgRole::org_admin, "no NoQualifyingGrant"},
      {"suspended", {grant("U", "org_admin", "R", 20, "org-1", "suspended")}, OrgRole::org_admin, "no NoQualifyingGrant"},
      {"status in another case", {grant("U", "org_admin", "R", 20, "org-1", "Active")}, OrgRole::org_admin,
       "no NoQualifyingGrant"},
      {"another organisation", {grant("U", "org_admin", "R", 20, "org-2")}, OrgRole::org_admin, "no NoQualifyingGrant"},
      {"viewer for org_admin", {grant("U", "viewer", "R", 20)}, OrgRole::org_admin, "no NoQualifyingGrant"},
      {"unknown role", {grant("U", "owner", "R", 20)}, OrgRole::org_admin, "no NoQualifyingGrant"},
      {"envelope not an object", {not_object}, OrgRole::org_admin, "no NoQualifyingGrant"},
      {"status not text", {numeric_status}, OrgRole::org_admin, "no NoQualifyingGrant"},
      {"viewer for viewer", {grant("U", "viewer", "R", 20)}, OrgRole::viewer, "yes Authorized by R"},
      {"org_admin for any role", {grant("U", "org_admin", "R", 20)}, OrgRole::operator_, "yes Authorized by R"},
      {"through an admin", {grant("U", "key_manager", "K", 21), grant("K", "org_admin", "R", 20)}, OrgRole::key_manager,
       "yes Authorized by K"},
      {"admin's grant in another org",
       {grant("U", "org_admin", "K", 21), grant("K", "org_admin", "R", 20, "org-2")},
       OrgRole::org_admin,
       "no ChainNotAnchored"},
      {"only org_admin carries authority up",
       {grant("U", "viewer", "K", 21), grant("K", "viewer", "R", 20)},
       OrgRole::viewer,
       "no ChainNotAnchored"},
      {"admins attesting each other", {grant("U", "org_admin", "K", 21), grant("K", "org_admin", "L", 23),
                                        grant("L", "org_admin", "K", 21)},
       OrgRole::org_admin, "no ChainNotAnchored"},
      {"no ML-DSA-65 half", {unsigned_pq}, OrgRole::org_admin, "no ChainNotAnchored"},
      {"changed after signing", {tampered}, OrgRole::org_admin, "no ChainNotAnchored"},
      {"root steward not in the directory", {grant("U", "org_admin", "Z", 24)}, OrgRole::org_admin,
       "no ChainNotAnchored"},
      {"signed by another key than the attester's", {grant("U", "org_admin", "R", 21)}, OrgRole::org_admin,
       "no ChainNotAnchored"},
      {"withdrawn though still active", {grant("U", "org_admin", "R", 20, "org-1", "active", withdrawn)},
       OrgRole::org_admin, "no NoQualifyingGrant"},
      {"withdrawn null is not withdrawn", {grant("U", "org_admin", "R", 20, "org-1", "active", json::Value())},
       OrgRole::org_admin, "yes Authorized by R"},
      {"through a withdrawn admin",
       {grant("U", "key_manager", "K", 21), grant("K", "org_admin", "R", 20, "org-1", "active", withdrawn)},
       OrgRole::key_manager, "no ChainNotAnchored"},
      {"a later candidate anchors", {grant("U", "org_admin", "K", 21), grant("U", "viewer", "L", 23),
                                      grant("L", "org_admin", "R", 20)},
       OrgRole::viewer, "yes Authorized by L"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.memberships, c.required), c.want) << c.name;
  EXPECT_EQ(verdict({}), "no NoQualifyingGrant");
}

// Role texts match exactly, including case. An unrecognised text gives nullopt and not some lowest
// role, in line with the "owner" grant above that qualifies for nothing.
TEST(RoleAuthority, RoleTexts) {
  EXPECT_EQ(parse_org_role("org_admin"), OrgRole::org_admin);
  EXPECT_EQ(parse_org_role("key_manager"), OrgRole::key_manager);
  EXPECT_EQ(parse_org_role("operator"), OrgRole::operator_);
  EXPECT_EQ(parse_org_role("viewer"), OrgRole::viewer);
  EXPECT_EQ(parse_org_role("Viewer"), std::nullopt);
  EXPECT_EQ(parse_org_role(""), std::nullopt);
}

// --- Partner records -----------------------------------------------------------------------

std::string sorted_outcome(std::string_view record, std::vector<std::string_view> fields = {
                                                       PARTNER_RECORD_SET_FIELDS.begin(), PARTNER_RECORD_SET_FIELDS.end()}) {
  // By default all the partner record's set fields are checked; a test may pass its own list
  // instead.
  const auto r = check_set_semantics_sorted(json::parse(record).value(), fields);
  return r ? "ok" : r.error().to_string();
}

// Spells out the whole error, so a case checks the wording as well as which field is blamed.
std::string unsorted(std::string_view field) {
  return "Integrity check error: set-semantics array `" + std::string(field) +
         "` is not lexicographically sorted (§0.9.2.1 rule 1) — multi-signer JCS bytes would diverge";
}

TEST(PartnerRecord, SetSemantics) {
  struct Case {
    std::string record;
    std::string want;
  };
  // Only arrays made up wholly of strings are judged: a number among them, or a plain string in
  // place of the array, passes. Equal neighbours are allowed, a prefix sorts before the longer
  // text ("a" before "ab"), and "B" (42) comes before "a" (61) because bytes are compared without
  // folding case.
  const std::vector<Case> cases = {
      {R"({"capabilities_granted":["read","write"]})", "ok"},
      {R"({"capabilities_granted":["write","read"]})", unsorted("capabilities_granted")},
      {R"({"capabilities_granted":["write",1,"read"]})", "ok"},
      {R"({"capabilities_granted":"write,read"})", "ok"},
      {R"({"capabilities_denied":["B","a"]})", "ok"},
      {R"({"capabilities_denied":["a","B"]})", unsorted("capabilities_denied")},
      {R"({"geographic_restrictions":["eu","eu","us"]})", "ok"},
      {R"({"geographic_restrictions":[],"allowed_identity_templates":["x"]})", "ok"},
      {R"({"allowed_identity_templates":["ab","a"]})", unsorted("allowed_identity_templates")},
      {R"({"allowed_identity_templates":["a","ab"]})", "ok"},
      // Byte order, unsigned: "z" (7A) sorts before "é" (C3 A9).
      {R"({"capabilities_granted":["z","é"]})", "ok"},
      {R"({"capabilities_granted":["é","z"]})", unsorted("capabilities_granted")},
      {R"({"other":["b","a"]})", "ok"},
      {R"(["b","a"])", "ok"},
      // The first unsorted field in the order given is the one named.
      {R"({"geographic_restrictions":["b","a"],"capabilities_denied":["b","a"]})", unsorted("capabilities_denied")},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_outcome(c.record), c.want) << c.record;
  // With no fields named nothing is looked at, so even an unsorted array passes.
  EXPECT_EQ(sorted_outcome(R"({"capabilities_granted":["b","a"]})", {}), "ok");
}

TEST(PartnerRecord, StewardQuorum) {
  // The record's own "threshold" member is plain signed content here. The quorum applied is the
  // argument, as the calls below with 0, 1 and 3 on this same record show.
  const json::Value record = json::parse(R"({"partner_key_id":"p","capabilities_granted":["read"],"threshold":2})").value();
  const std::string bytes = json::jcs_canonicalize(record).value();
  // S3 is pinned as an ordinary member, so it holds no steward seat: the set has size 2, and a
  // threshold of 3 is refused although three entries are listed.
  const std::vector<ThresholdMember> stewards = {signer(1).member("S1"), signer(2).member("S2"),
                                                 signer(3).member("S3", SeatRole::member)};
  const std::vector<ThresholdSignature> all = {signer(1).sign("S1", bytes), signer(2).sign("S2", bytes),
                                               signer(3).sign("S3", bytes)};
  // The record is a parameter so that one with no canonical form can be passed in with the same
  // signatures.
  const auto quorum = [&](const std::vector<ThresholdSignature>& sigs, std::uint64_t threshold,
                          const json::Value& r) -> std::string {
    const auto got = verify_steward_quorum(r, stewards, sigs, threshold);
    return got ? "ok " + std::to_string(*got) : got.error().to_string();
  };
  const std::string prefix = "Integrity check error: partner_record steward quorum not met: ";
  EXPECT_EQ(quorum(all, 2, record), "ok 2");
  EXPECT_EQ(quorum(all, 0, record), prefix + "threshold of 0 is never accepted");
  EXPECT_EQ(quorum(all, 3, record), prefix + "threshold 3 exceeds the trusted-member-set size 2");
  // The same signature twice counts as one, and in the next check S3's valid signature adds
  // nothing to S1's; both stop at 1 of 2.
  EXPECT_EQ(quorum({all[0], all[0]}, 2, record), prefix + "insufficient distinct valid signatures: 1 < threshold 2");
  EXPECT_EQ(quorum({all[0], all[2]}, 2, record), prefix + "insufficient distinct valid signatures: 1 < threshold 2");
  // Signatures over the record's bytes in another member order do not count.
  EXPECT_EQ(quorum({signer(1).sign("S1", R"({"threshold":2,"partner_key_id":"p","capabilities_granted":["read"]})")}, 1,
                   record),
            prefix + "insufficient distinct valid signatures: 0 < threshold 1");
  json::Value huge = record;
  // 1e400 is beyond the range of a double (about 1.8e308), so the record has no canonical bytes to
  // verify. The failure is reported as it stands, without the quorum prefix.
  huge.set("weight", json::Value::from_number_text("1e400"));
  EXPECT_EQ(quorum(all, 2, huge), "Integrity check error: JCS canonicalization failed: invalid float value");
}

}  // namespace
}  // namespace rodad::verify
