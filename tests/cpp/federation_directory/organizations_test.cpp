// Organisations, memberships and partner records on both back-ends: admission from the
// directory's keys and the host's stewards, append-only storage and the feeds' paging.
#include <gtest/gtest.h>

#include "both_backends.h"
#include "codec/row_hash.h"
#include "common/time.h"
#include "crypto/hash.h"
#include "json/jcs.h"
#include "verify/test_federation.h"

namespace rodad::federation {
namespace {

using verify::test::signer;

using test::T0;
using test::register_key;
// Equal arguments give equal instants, which the feeds case relies on: three of its records use
// at(2) and so share one asserted_at.
codec::Instant at(int seconds) { return T0 + std::chrono::seconds(seconds); }
// Envelopes carry times as text while the typed fields hold instants. Both are filled from the
// same instant through this helper, because a typed field that differs from its envelope is
// refused.
std::string text_at(codec::Instant t) { return time::format_rfc3339(t, time::Suffix::z); }


// The host's configuration: R (50) and S (52) are its root stewards and its partner-record
// stewards; the key directory holds all four keys.
struct Host {
  // Holds A and B as well as the stewards, so when they are refused the cause is a missing grant
  // and not a missing key.
  std::vector<verify::ThresholdMember> keys;
  // Ids only, passed apart from the keys, so a case can shorten this list and leave the keys as
  // they are.
  std::vector<std::string> roots;
  // The roster whose signatures count towards a partner record's quorum; the threshold itself
  // travels with each record.
  std::vector<verify::ThresholdMember> stewards;
};
// Built once and shared by reference. The braces fill the members in the order they are declared,
// so reordering Host's fields means reordering this initialiser too.
const Host& host() {
  static const Host h{{signer(50).member("R"), signer(51).member("A"), signer(52).member("S"), signer(53).member("B")},
                      {"R", "S"},
                      {signer(50).member("R"), signer(52).member("S")}};
  return h;
}

// The tags must agree with those in host() and in the cases' signing calls: a record signed with
// tag 51 under the name R is refused as not authentic.
void federation(FederationDirectory& dir, const test::Exec&) {
  register_key(dir, "R", 50);
  register_key(dir, "A", 51);
  register_key(dir, "S", 52);
  register_key(dir, "B", 53);
}

json::Value str(std::string_view s) { return json::Value::from_string(std::string(s)); }

// Signs the envelope as it stands, so it has to run after the last edit to it. The name comes from
// the record and the key from the tag, and the two may disagree on purpose: sign(o, 51) on a
// record of R puts A's signature under R's name.
template <class R>
void sign(R& r, std::uint8_t tag) {
  const auto sig = signer(tag).sign(r.attesting_key_id, *json::jcs_canonicalize(r.signed_envelope));
  r.ed25519_signature_base64 = sig.ed25519_signature_base64;
  r.mldsa65_signature_base64 = sig.mldsa65_signature_base64;
}

// Makes a valid, signed record whose typed fields and envelope agree. The optional parent_org_id
// and withdrawn_at are left out of both, so setting either one later is enough to make them
// diverge.
codec::Organization organization(std::string id, std::string signer_id, std::uint8_t tag, codec::Instant asserted,
                                 std::string name = "Acme") {
  codec::Organization o;
  o.attestation_id = std::move(id);
  o.org_id = "org-1";
  o.name = std::move(name);
  o.org_type = "partner";
  o.status = "active";
  o.asserted_at = asserted;
  o.attesting_key_id = std::move(signer_id);
  // Filled from the record's fields, not from the parameters, since id, name and signer_id have
  // been moved from by now.
  json::Value env = json::Value::object();
  env.set("attestation_id", str(o.attestation_id));
  env.set("org_id", str(o.org_id));
  env.set("name", str(o.name));
  env.set("org_type", str(o.org_type));
  env.set("status", str(o.status));
  env.set("asserted_at", str(text_at(asserted)));
  env.set("attesting_key_id", str(o.attesting_key_id));
  // Has to come before sign(), which reads the envelope from the record.
  o.signed_envelope = std::move(env);
  sign(o, tag);
  // A value the directory must replace: the listing in organizations() expects the computed row
  // hash in its place.
  o.vazariv_row_hash = "caller's";
  return o;
}

// The user who receives the role and the key that signs for it are separate: m-1 makes A an
// org_admin on R's signature, m-2 makes B a viewer on A's. As above, the envelope is read from the
// moved-into fields.
codec::OrgMembership membership(std::string id, std::string user, std::string role, std::string signer_id,
                                std::uint8_t tag, codec::Instant asserted) {
  codec::OrgMembership m;
  m.attestation_id = std::move(id);
  m.user_id = std::move(user);
  m.org_id = "org-1";
  m.role = std::move(role);
  m.status = "active";
  m.asserted_at = asserted;
  m.attesting_key_id = std::move(signer_id);
  json::Value env = json::Value::object();
  env.set("attestation_id", str(m.attestation_id));
  env.set("user_id", str(m.user_id));
  env.set("org_id", str(m.org_id));
  env.set("role", str(m.role));
  env.set("status", str(m.status));
  env.set("asserted_at", str(text_at(asserted)));
  env.set("attesting_key_id", str(m.attesting_key_id));
  m.signed_envelope = std::move(env);
  sign(m, tag);
  return m;
}

// Each signer is a member id with the tag of the key to sign with, so a case can choose who signs
// and how many do. With the default threshold of 2, a single steward is one short.
SignedPartnerRecord partner(std::string id, std::uint64_t revision, codec::Instant asserted,
                            std::vector<std::pair<std::string, std::uint8_t>> signers, std::uint64_t threshold = 2) {
  codec::PartnerRecord p;
  p.attestation_id = std::move(id);
  p.license_id = "lic-1";
  p.partner_id = "partner-1";
  p.org_id = "org-1";
  p.license_type = "standard";
  p.max_autonomy_tier = "A2";
  p.requires_supervisor = true;
  p.deployment_limit = 5;
  p.offline_grace_hours = 48;
  p.status = "active";
  p.revision = revision;
  p.issued_at = T0;
  p.expires_at = at(86400);
  p.asserted_at = asserted;
  json::Value env = json::Value::object();
  // Only the first entry names std::pair; it fixes the element type as a C string and a
  // std::string, and the other braced entries convert to it.
  for (auto [k, v] : {std::pair{"attestation_id", p.attestation_id}, {"license_id", p.license_id},
                      {"partner_id", p.partner_id}, {"org_id", p.org_id}, {"license_type", p.license_type},
                      {"max_autonomy_tier", p.max_autonomy_tier}, {"status", p.status},
                      {"issued_at", text_at(p.issued_at)}, {"expires_at", text_at(p.expires_at)},
                      {"asserted_at", text_at(asserted)}})
    env.set(k, str(v));
  // Parsed as JSON because str() would turn these into strings. The literals repeat the typed
  // values set above, so a change to one of them needs the same change here, or the record is
  // refused as diverging.
  env.set("requires_supervisor", *json::parse("true"));
  env.set("deployment_limit", *json::parse("5"));
  env.set("offline_grace_hours", *json::parse("48"));
  env.set("revision", *json::parse(std::to_string(revision)));
  // The order matters: this array has set semantics and must be sorted. partners() swaps the two
  // entries to provoke the refusal.
  env.set("capabilities_granted", *json::parse(R"(["a", "b"])"));
  p.signed_envelope = std::move(env);
  // p is copied, not moved, so its envelope can still be read for the canonical bytes on the next
  // line.
  SignedPartnerRecord s{p, {}, threshold};
  // Computed once, so all signers sign identical bytes.
  const auto bytes = *json::jcs_canonicalize(p.signed_envelope);
  for (const auto& [member, tag] : signers) s.steward_signatures.push_back(signer(tag).sign(member, bytes));
  return s;
}

// Folds success into "ok", so one string comparison covers both outcomes and a failing check
// prints the unexpected error itself.
std::string message_of(const FedResult<void>& r) { return r ? "ok" : r.error().message(); }

// The steps build on each other: A is refused until R's grant m-1 is stored, and B's refusal needs
// A's grant m-2, which gives a role too low to assert with.
void organizations(FederationDirectory& dir, const test::Exec& exec) {
  federation(dir, exec);
  // A new organisation: only a root steward may assert it.
  EXPECT_EQ(message_of(dir.put_organization(organization("o-a", "A", 51, at(1)), host().keys, host().roots)),
            "operational-data authority not established: actor A lacks OrgAdmin in org org-1 (reason: "
            "NoQualifyingGrant)");
  const auto first = organization("o-1", "R", 50, at(1));
  ASSERT_EQ(message_of(dir.put_organization(first, host().keys, host().roots)), "ok");
  // The same record again is a no-op; another under its id is a conflict.
  ASSERT_EQ(message_of(dir.put_organization(first, host().keys, host().roots)), "ok");
  // The builder signs the changed name too, so the record is authentic and the refusal comes from
  // the stored row with the same id.
  EXPECT_EQ(message_of(dir.put_organization(organization("o-1", "R", 50, at(1), "Other"), host().keys, host().roots)),
            "conflicts with existing row: organization o-1 already exists with different content");
  auto listed = dir.list_organizations_for("org-1");
  ASSERT_TRUE(listed) << listed.error().message();
  // One row shows that the refused o-a, the repeat and the conflicting record stored nothing.
  ASSERT_EQ(listed->size(), 1u);
  auto expected = first;
  expected.vazariv_row_hash = codec::organization_row_hash(first);
  EXPECT_EQ(listed->front(), expected);

  // The steward grants A org_admin; A may then assert for the organisation and grant in turn.
  ASSERT_EQ(message_of(dir.put_org_membership(membership("m-1", "A", "org_admin", "R", 50, at(2)), host().keys, host().roots)), "ok");
  ASSERT_EQ(message_of(dir.put_organization(organization("o-2", "A", 51, at(3), "Acme 2"), host().keys, host().roots)), "ok");
  ASSERT_EQ(message_of(dir.put_org_membership(membership("m-2", "B", "viewer", "A", 51, at(4)), host().keys, host().roots)), "ok");
  EXPECT_EQ(message_of(dir.put_organization(organization("o-3", "B", 53, at(5)), host().keys, host().roots)),
            "operational-data authority not established: actor B lacks OrgAdmin in org org-1 (reason: "
            "NoQualifyingGrant)");
  EXPECT_EQ(dir.list_org_memberships_for("org-1")->size(), 2u);
  // An organisation without rows lists as empty, not as an error.
  EXPECT_EQ(dir.list_organizations_for("org-2")->size(), 0u);

  // Each case starts from a fresh valid record and breaks one thing. The builder has already
  // signed it, so an edit to the envelope must sign again if it is to get past the signature
  // check.
  const auto with = [&](auto edit) {
    auto o = organization("o-9", "R", 50, at(9));
    edit(o);
    return message_of(dir.put_organization(o, host().keys, host().roots));
  };
  // The signature is checked with the signer's key as the directory holds it.
  EXPECT_TRUE(with([](auto& o) { sign(o, 51); })
                  .starts_with("scrub-signature verification failed: organization signed by R not authentic: "));
  EXPECT_TRUE(with([](auto& o) { o.mldsa65_signature_base64.reset(); })
                  .starts_with("scrub-signature verification failed: organization signed by R not authentic: "));
  // "ghost" is not a registered key, yet the answer is the divergence: the envelope still names R.
  EXPECT_TRUE(with([](auto& o) { o.attesting_key_id = "ghost"; })
                  .starts_with("invalid argument: organization: typed attesting_key_id diverges"));
  // The typed fields are the envelope's.
  for (auto edit : std::vector<std::function<void(codec::Organization&)>>{
           [](auto& o) { o.name = "Evil"; }, [](auto& o) { o.org_id = "org-2"; },
           [](auto& o) { o.parent_org_id = "org-0"; }, [](auto& o) { o.asserted_at = at(8); },
           [](auto& o) { o.withdrawn_at = at(8); }}) {
    // The expected prefix stops before the field name because each edit touches a different field.
    // The streamed with(edit) runs only when the check fails.
    EXPECT_TRUE(with(edit).starts_with("invalid argument: organization: typed ")) << with(edit);
  }
  EXPECT_EQ(with([](auto& o) { o.status = "gone"; }),
            "invalid argument: organization: typed status diverges from the signed envelope (rejected)");
  // Signed again after the edit, so the signature holds and the value "cus_123" alone causes the
  // refusal.
  EXPECT_EQ(with([](auto& o) {
              o.signed_envelope.set("billing", str("cus_123"));
              sign(o, 50);
            }),
            "operational envelope carries a payment-processor identifier (matched prefix \"cus_\"); billing data "
            "MUST NOT federate");
  // Clock skew: 300 seconds ahead passes, more does not.
  const auto now = codec::truncate_to_micros(time::now());
  // 400 seconds leaves a slow run 100 seconds before the time would fall within the limit. The 290
  // below can only come closer to the present while the test runs.
  EXPECT_TRUE(message_of(dir.put_organization(organization("o-future", "R", 50, now + std::chrono::seconds(400)), host().keys, host().roots))
                  .starts_with("clock-skew violation: asserted_at "));
  EXPECT_EQ(message_of(dir.put_organization(organization("o-soon", "R", 50, now + std::chrono::seconds(290)), host().keys, host().roots)), "ok");

  // A key the host no longer lists among its roots roots nothing.
  const std::vector<std::string> only_s{"S"};
  // R's key is still passed and its earlier record o-1 is stored, but neither stands in for being
  // listed as a root.
  EXPECT_TRUE(message_of(dir.put_organization(organization("o-late", "R", 50, at(20)), host().keys, only_s))
                  .starts_with("operational-data authority not established: actor R lacks OrgAdmin in org org-1"));
}

// All records here share the licence lic-1, and a revision must exceed the stored one, so the
// accepted puts have to run in order: p-1 with revision 0, then p-2 with revision 1.
void partners(FederationDirectory& dir, const test::Exec& exec) {
  federation(dir, exec);
  // The stewards are the host's roster, whatever signs.
  EXPECT_TRUE(message_of(dir.put_partner_record(partner("p-x", 0, at(1), {{"A", 51}, {"B", 53}}), host().stewards))
                  .starts_with("operational-data authority not established: partner_record quorum: "));
  // R is a steward, but one signature does not meet the threshold of 2.
  EXPECT_TRUE(message_of(dir.put_partner_record(partner("p-x", 0, at(1), {{"R", 50}}), host().stewards))
                  .starts_with("operational-data authority not established: partner_record quorum: "));
  const auto first = partner("p-1", 0, at(1), {{"R", 50}, {"S", 52}});
  ASSERT_EQ(message_of(dir.put_partner_record(first, host().stewards)), "ok");
  // Unlike an organisation, an identical partner record is not a no-op when repeated: revision 0
  // does not exceed the stored 0.
  EXPECT_EQ(message_of(dir.put_partner_record(first, host().stewards)),
            "partner_record revision rollback for license_id \"lic-1\": submitted revision 0 does not exceed existing 0");
  // A later revision under a stored id is not a new record.
  EXPECT_EQ(message_of(dir.put_partner_record(partner("p-1", 1, at(2), {{"R", 50}, {"S", 52}}), host().stewards)),
            "conflicts with existing row: partner_record p-1 already exists with different content");
  ASSERT_EQ(message_of(dir.put_partner_record(partner("p-2", 1, at(2), {{"R", 50}, {"S", 52}}), host().stewards)), "ok");
  auto listed = dir.list_partner_records_for("lic-1");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().vazariv_row_hash, codec::partner_record_row_hash(first.partner_record));
  EXPECT_EQ(listed->back().revision, 1u);
  auto signed_feed = dir.list_signed_partner_records_since(std::nullopt, 10);
  ASSERT_TRUE(signed_feed) << signed_feed.error().message();
  ASSERT_EQ(signed_feed->size(), 2u);
  EXPECT_EQ(signed_feed->front().steward_signatures, first.steward_signatures);
  EXPECT_EQ(signed_feed->front().threshold, 2u);

  auto unsorted = partner("p-3", 2, at(3), {{"R", 50}, {"S", 52}});
  unsorted.partner_record.signed_envelope.set("capabilities_granted", *json::parse(R"(["b", "a"])"));
  // The envelope was changed after signing and not signed again, yet the answer names the unsorted
  // array, so that check answers before the quorum does.
  EXPECT_TRUE(message_of(dir.put_partner_record(unsorted, host().stewards)).starts_with("partner_record set-semantics array not sorted: "));
  // Id p-3 and revision 2 can be used again because the refused record above was not stored.
  auto typed = partner("p-3", 2, at(3), {{"R", 50}, {"S", 52}});
  typed.partner_record.deployment_limit = 500;
  EXPECT_EQ(message_of(dir.put_partner_record(typed, host().stewards)),
            "invalid argument: partner_record: typed deployment_limit diverges from the signed envelope (rejected)");

  // A row stored before the signatures were kept reads with none and threshold 0.
  exec("UPDATE {s}federation_partner_records SET steward_signatures = '[]', threshold = 0 WHERE attestation_id = 'p-2'");
  // The bound is exclusive: at(1) leaves out p-1, asserted at that very instant, and returns p-2
  // alone.
  auto old = dir.list_signed_partner_records_since(at(1), 10);
  ASSERT_EQ(old->size(), 1u);
  EXPECT_TRUE(old->front().steward_signatures.empty());
  EXPECT_EQ(old->front().threshold, 0u);
}

// Feeds page by (asserted_at, attestation_id) and never split the records sharing an asserted_at.
void feeds(FederationDirectory& dir, const test::Exec& exec) {
  federation(dir, exec);
  // Three records share second 2, so limits of 2 and 3 would end a page inside that group.
  const std::pair<const char*, int> rows[] = {{"a", 1}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 3}, {"f", 4}};
  for (auto [id, t] : rows) ASSERT_EQ(message_of(dir.put_organization(organization(id, "R", 50, at(t), id), host().keys, host().roots)), "ok");
  const auto ids = [&](std::optional<codec::Instant> since, std::uint32_t limit) {
    auto page = dir.list_organizations_since(since, limit);
    EXPECT_TRUE(page) << page.error().message();
    std::string out;
    for (const auto& o : *page) out += o.attestation_id;
    return out;
  };
  struct Case {
    std::optional<codec::Instant> since;
    std::uint32_t limit;
    std::string ids;
  };
  // A page stops before a group it cannot hold whole: from the start, limit 3 reaches only c, so
  // it gives "a", while limit 4 ends with the group and gives "abcd". When the first group alone
  // exceeds the limit it is returned entire, as at(1) with limit 1 gives "bcd"; an empty page
  // there would look like the end of the feed.
  const Case cases[] = {
      {std::nullopt, 0, ""},        {std::nullopt, 1, "a"},      {std::nullopt, 2, "a"},
      {std::nullopt, 3, "a"},       {std::nullopt, 4, "abcd"},   {std::nullopt, 5, "abcde"},
      {std::nullopt, 100, "abcdef"}, {at(1), 1, "bcd"},          {at(1), 2, "bcd"},
      {at(1), 4, "bcde"},           {at(2), 1, "e"},             {at(4), 9, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(c.since, c.limit), c.ids) << (c.since ? text_at(*c.since) : "none") << " limit " << c.limit;
  // Resuming from each page's last asserted_at visits every record once.
  std::string all;
  std::optional<codec::Instant> cursor;
  // The pages are "a", "bcd", "ef" and an empty one that ends the loop. The bound of ten keeps a
  // feed that never runs dry from hanging the test.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = dir.list_organizations_since(cursor, 2);
    if (page->empty()) break;
    for (const auto& o : *page) all += o.attestation_id;
    // The time alone is enough to resume from because no group is split. Had a page ended at b,
    // the exclusive bound would skip c and d.
    cursor = page->back().asserted_at;
  }
  EXPECT_EQ(all, "abcdef");

  ASSERT_EQ(message_of(dir.put_org_membership(membership("m-1", "A", "org_admin", "R", 50, at(2)), host().keys, host().roots)), "ok");
  ASSERT_EQ(message_of(dir.put_org_membership(membership("m-2", "B", "viewer", "R", 50, at(2)), host().keys, host().roots)), "ok");
  // Both memberships are asserted at second 2, so the limit of 1 still gives the two of them.
  EXPECT_EQ(dir.list_org_memberships_since(std::nullopt, 1)->size(), 2u);
  ASSERT_EQ(message_of(dir.put_partner_record(partner("p-1", 0, at(5), {{"R", 50}, {"S", 52}}), host().stewards)), "ok");
  EXPECT_EQ(dir.list_partner_records_since(at(4), 1)->size(), 1u);
  EXPECT_EQ(dir.list_partner_records_since(at(5), 1)->size(), 0u);
}

// One function runs on both back-ends, so the messages it expects must read the same on each.
TEST(Organizations, Admission) {
  test::on_sqlite(organizations);
  test::on_postgres(organizations, "org_admission");
}
TEST(Organizations, PartnerRecords) {
  test::on_sqlite(partners);
  test::on_postgres(partners, "org_partners");
}
TEST(Organizations, Feeds) {
  test::on_sqlite(feeds);
  test::on_postgres(feeds, "org_feeds");
}

}  // namespace
}  // namespace rodad::federation
