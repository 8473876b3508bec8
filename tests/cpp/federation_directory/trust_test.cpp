// The per-key trust columns on both back-ends: grant refusals in their order, revocation,
// lookups, the listing's expiry and filters, and the decoders' refusals of damaged rows.
#include <thread>

#include "directory_support.h"

namespace rodad::federation {
namespace {

using namespace std::chrono_literals;
using codec::TrustRelationship;
using codec::TrustType;
using test::Backend;
using test::Signer;

// A grant to a key without a row is refused, so the tests call this first. Seeds run from 40 for
// alpha to 44 for granter, giving each id its own signer. A failed assertion here leaves only this
// helper, not the calling test.
void register_keys(FederationDirectory& dir) {
  int seed = 40;
  for (const char* id : {"alpha", "beta", "gamma", "delta", "granter"})
    ASSERT_TRUE(dir.put_public_key(Signer(static_cast<std::uint8_t>(seed++)).key_record(id)));
}

// With its defaults this is a valid grant: direct, without domains and without an expiry. Nothing
// is checked here, so the refusal cases can build malformed grants with it too.
TrustGrant grant(std::string key, TrustRelationship rel = TrustRelationship::direct,
                 std::optional<std::vector<std::string>> domains = std::nullopt) {
  TrustGrant g;
  g.key = std::move(key);
  g.trust_type = TrustType::partnered;
  g.trust_relationship = rel;
  g.trust_domains = std::move(domains);
  g.trusted_by = "granter";
  return g;
}

// Keeps the listing's order, so callers compare sorting as well as membership. It returns a value
// and so cannot use ASSERT; a failed read is recorded as a test failure and yields an empty list.
// The error is touched only in that case, because gtest evaluates the streamed text only when the
// check fails.
std::vector<std::string> ids(const FedResult<std::vector<TrustRow>>& rows) {
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(r.key_id);
  return out;
}

TEST(Trust, GrantRefusalsInOrder) {
  test::on_both("trust_refusals", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(dir);
    // Works on its own copy of the grant and returns it, so a case can spoil one member inside the
    // initializer list.
    auto with = [](TrustGrant g, auto change) {
      change(g);
      return g;
    };
    // The first case breaks several rules at once (empty key, empty granter, the two equal) and
    // must report the key, which fixes the order of the checks. A direct grant is refused even for
    // an empty list: what counts is that a list is present. The last grant is well formed and
    // fails only because its key has no row.
    const std::vector<std::pair<TrustGrant, std::string>> cases = {
        {with(grant(""), [](auto& g) { g.trusted_by = ""; }), "grant.key must be non-empty"},
        {with(grant("alpha"), [](auto& g) { g.trusted_by = ""; }), "grant.trusted_by must be non-empty"},
        {with(grant("alpha"), [](auto& g) { g.trusted_by = "alpha"; }),
         "grant.trusted_by must differ from grant.key (no self-trust); got alpha"},
        {grant("alpha", TrustRelationship::registry), "Registry-relationship grants require a non-empty trust_domains list"},
        {grant("alpha", TrustRelationship::registry, std::vector<std::string>{}),
         "Registry-relationship grants require a non-empty trust_domains list"},
        {grant("alpha", TrustRelationship::direct, std::vector<std::string>{}),
         "Direct-relationship grants must have trust_domains=None"},
        {grant("nobody"), "federation_keys row nobody does not exist — call put_public_key first"},
    };
    for (const auto& [g, text] : cases) {
      auto r = dir.grant_trust(g);
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().code(), "federation_invalid_argument");
      EXPECT_EQ(r.error().message(), "invalid argument: " + text);
    }
    // The outer result is a success and the inner optional is empty: none of the refused grants
    // for alpha left trust behind.
    EXPECT_FALSE(*dir.lookup_trust("alpha"));
    EXPECT_EQ(dir.revoke_trust("", "x").error().message(), "invalid argument: key must be non-empty");
    EXPECT_EQ(dir.revoke_trust("alpha", "").error().message(), "invalid argument: revoked_by must be non-empty");
  });
}

// The listing is ordered by the time of the grant, newest first. The short sleeps between grants
// keep those times apart; without them two grants could share a time and the expected order would
// not be determined.
TEST(Trust, GrantRevokeAndList) {
  test::on_both("trust_list", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(dir);
    EXPECT_FALSE(*dir.lookup_trust("alpha"));  // never granted
    // An unregistered key answers just like a registered one that was never granted: success with
    // nothing in it.
    EXPECT_FALSE(*dir.lookup_trust("nobody"));
    EXPECT_TRUE(dir.list_trusted_keys({})->empty());

    ASSERT_TRUE(dir.grant_trust(grant("alpha")));
    std::this_thread::sleep_for(5ms);
    // The two spellings differ only in case, and the domain filters below rely on both being
    // stored.
    ASSERT_TRUE(dir.grant_trust(grant("beta", TrustRelationship::registry, std::vector<std::string>{"Med", "med"})));
    std::this_thread::sleep_for(5ms);
    auto future = grant("gamma", TrustRelationship::registry, std::vector<std::string>{"med"});
    future.trust_type = TrustType::anonymous;
    future.expires_at = test::now_micros() + 1h;
    ASSERT_TRUE(dir.grant_trust(future));
    std::this_thread::sleep_for(5ms);
    // A grant that expires at the moment it is made is expired when listed.
    auto at_now = grant("delta");
    // The boundary case: the expiry is read from the clock before the grant is made, so it has
    // been reached by the time anything is listed.
    at_now.expires_at = test::now_micros();
    ASSERT_TRUE(dir.grant_trust(at_now));

    // Two layers to test: whether the read succeeded, then whether the key holds a grant.
    auto beta = dir.lookup_trust("beta");
    ASSERT_TRUE(beta && *beta) << (beta ? "" : beta.error().message());
    EXPECT_EQ((*beta)->trust_type, TrustType::partnered);
    EXPECT_EQ((*beta)->trust_relationship, TrustRelationship::registry);
    EXPECT_EQ((*beta)->trust_domains, (std::vector<std::string>{"Med", "med"}));
    EXPECT_EQ((*beta)->trusted_by, "granter");
    EXPECT_FALSE((*beta)->expires_at);
    // A direct grant reads back with no list at all, which is not the same as an empty one.
    EXPECT_FALSE((*dir.lookup_trust("alpha"))->trust_domains);
    EXPECT_EQ((*dir.lookup_trust("gamma"))->expires_at, future.expires_at);

    // Grants were made in the order alpha, beta, gamma, delta. Newest first and without the
    // expired delta, that leaves gamma, beta, alpha.
    EXPECT_EQ(ids(dir.list_trusted_keys({})), (std::vector<std::string>{"gamma", "beta", "alpha"}));
    TrustFilter all;
    all.include_expired = true;
    EXPECT_EQ(ids(dir.list_trusted_keys(all)), (std::vector<std::string>{"delta", "gamma", "beta", "alpha"}));
    // A domain matches a whole list element with exact case. "med" finds gamma and beta, "Med"
    // only beta, and "me" finds neither, though it is a substring of both lists; a plain text
    // search in the stored list would get that wrong.
    TrustFilter med;
    med.domain = "med";
    EXPECT_EQ(ids(dir.list_trusted_keys(med)), (std::vector<std::string>{"gamma", "beta"}));
    med.domain = "Med";
    EXPECT_EQ(ids(dir.list_trusted_keys(med)), (std::vector<std::string>{"beta"}));
    med.domain = "me";
    EXPECT_TRUE(ids(dir.list_trusted_keys(med)).empty());
    // Filters combine with AND. Beta shares the relationship and the domain but is partnered, so
    // only gamma remains.
    TrustFilter typed;
    typed.trust_type = TrustType::anonymous;
    typed.trust_relationship = TrustRelationship::registry;
    typed.domain = "med";
    EXPECT_EQ(ids(dir.list_trusted_keys(typed)), (std::vector<std::string>{"gamma"}));
    TrustFilter direct;
    direct.trust_relationship = TrustRelationship::direct;
    direct.include_expired = true;
    EXPECT_EQ(ids(dir.list_trusted_keys(direct)), (std::vector<std::string>{"delta", "alpha"}));

    // Revocation ends a live grant once and keeps the row; an expired one is left alone.
    const auto delta_expiry = (*dir.lookup_trust("delta"))->expires_at;
    ASSERT_TRUE(dir.revoke_trust("alpha", "granter"));
    // Copied out of the result, because its expiry and grant time are compared with later reads of
    // the same row.
    auto revoked = **dir.lookup_trust("alpha");
    ASSERT_TRUE(revoked.expires_at);
    // Lets the clock move on, so a second revocation that rewrote the expiry would store a visibly
    // different time.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(dir.revoke_trust("alpha", "granter"));
    EXPECT_EQ((*dir.lookup_trust("alpha"))->expires_at, revoked.expires_at);
    ASSERT_TRUE(dir.revoke_trust("delta", "granter"));
    EXPECT_EQ((*dir.lookup_trust("delta"))->expires_at, delta_expiry);
    // Revoking a key with no row succeeds and does nothing, so success does not prove that a grant
    // was ended.
    ASSERT_TRUE(dir.revoke_trust("nobody", "granter"));
    ASSERT_TRUE(dir.revoke_trust("granter", "alpha"));  // never trusted: nothing to end
    EXPECT_FALSE(*dir.lookup_trust("granter"));
    EXPECT_EQ(ids(dir.list_trusted_keys({})), (std::vector<std::string>{"gamma", "beta"}));

    // A new grant revives the key and renews trusted_at.
    std::this_thread::sleep_for(5ms);
    // The grant overwrites the revoked one: the expiry is cleared and the grant time renewed,
    // which moves alpha from absent to the head of the listing.
    ASSERT_TRUE(dir.grant_trust(grant("alpha")));
    auto renewed = **dir.lookup_trust("alpha");
    EXPECT_GT(renewed.trusted_at, revoked.trusted_at);
    EXPECT_FALSE(renewed.expires_at);
    EXPECT_EQ(ids(dir.list_trusted_keys({})), (std::vector<std::string>{"alpha", "gamma", "beta"}));
  });
}

// Each step damages one column with raw SQL and reads the row back. On SQLite the damage
// accumulates, so a later step has to repair the column spoiled before it, or the earlier error
// could hide the one it is after.
TEST(Trust, DamagedRowsFailTheRead) {
  test::on_both("trust_damaged", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(dir);
    ASSERT_TRUE(dir.grant_trust(grant("beta", TrustRelationship::registry, std::vector<std::string>{"med"})));
    const std::string table = b.postgres ? "reruzuver.federation_keys" : "federation_keys";
    if (b.postgres) {
      // The table's CHECK holds the vocabulary; a row written around it still fails the read.
      ASSERT_EQ(b.raw_sql("ALTER TABLE " + table + " DROP CONSTRAINT IF EXISTS federation_keys_trust_type_check"), "");
      ASSERT_EQ(b.raw_sql("UPDATE " + table + " SET trust_type = 'Temporary' WHERE key_id = 'beta'"), "");
      EXPECT_EQ(dir.lookup_trust("beta").error().message(), "backend: lookup_trust: unknown trust_type: Temporary");
      // One undecodable row fails the whole listing; it is not skipped.
      EXPECT_EQ(dir.list_trusted_keys({}).error().message(), "backend: list_trusted_keys: unknown trust_type: Temporary");
      return;
    }
    // Trust set without a time keeps the column default, SQLite's CURRENT_TIMESTAMP form.
    ASSERT_EQ(b.raw_sql("UPDATE federation_keys SET trusted_by = 'granter', trusted_at = '2026-03-01 12:00:00' WHERE "
                        "key_id = 'alpha'"),
              "");
    auto alpha = dir.lookup_trust("alpha");
    ASSERT_TRUE(alpha && *alpha) << (alpha ? "" : alpha.error().message());
    // The stored form has no zone and is read as UTC: midnight of 1 March 2026 plus 12 hours.
    EXPECT_EQ((*alpha)->trusted_at, codec::Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + 12h);
    ASSERT_EQ(b.raw_sql("UPDATE federation_keys SET trusted_at = 'soon' WHERE key_id = 'alpha'"), "");
    // The number in the message goes with the column: type 1, relationship 2, domains 3, grant
    // time 5. Reordering the columns of the read would change these texts.
    EXPECT_TRUE(dir.lookup_trust("alpha").error().message().starts_with(
        "backend: lookup_trust: Conversion error from type Text at index: 5, stored time in column trusted_at does not "
        "parse: "))
        << dir.lookup_trust("alpha").error().message();
    ASSERT_EQ(b.raw_sql("UPDATE federation_keys SET trust_type = 'Temporary' WHERE key_id = 'beta'"), "");
    EXPECT_EQ(dir.lookup_trust("beta").error().message(),
              "backend: lookup_trust: Conversion error from type Text at index: 1, unknown trust_type: Temporary");
    EXPECT_EQ(dir.list_trusted_keys({}).error().message(),
              "backend: list_trusted_keys: Conversion error from type Text at index: 1, unknown trust_type: Temporary");
    // The type is repaired in the same statement so that the relationship is what fails.
    // Lower-case temporary is accepted where Temporary was not, so the vocabulary is
    // case-sensitive.
    ASSERT_EQ(b.raw_sql("UPDATE federation_keys SET trust_type = 'temporary', trust_relationship = 'peer' WHERE "
                        "key_id = 'beta'"),
              "");
    EXPECT_EQ(dir.lookup_trust("beta").error().message(),
              "backend: lookup_trust: Conversion error from type Text at index: 2, unknown trust_relationship: peer");
    ASSERT_EQ(b.raw_sql("UPDATE federation_keys SET trust_relationship = 'registry', trust_domains = '' WHERE "
                        "key_id = 'beta'"),
              "");
    // Empty text in the column reads as no list, without an error.
    EXPECT_FALSE((*dir.lookup_trust("beta"))->trust_domains);
    ASSERT_EQ(b.raw_sql("UPDATE federation_keys SET trust_domains = '[]' WHERE key_id = 'beta'"), "");
    // An empty JSON array reads as a list that is present and empty. grant_trust refuses such a
    // grant, but the read accepts the row.
    EXPECT_EQ((*dir.lookup_trust("beta"))->trust_domains, std::vector<std::string>{});
    // Valid JSON, but the element is a number where a domain string is needed, so the read fails
    // instead of converting it or dropping it.
    ASSERT_EQ(b.raw_sql("UPDATE federation_keys SET trust_domains = '[1]' WHERE key_id = 'beta'"), "");
    EXPECT_TRUE(dir.lookup_trust("beta").error().message().starts_with(
        "backend: lookup_trust: Conversion error from type Text at index: 3, "))
        << dir.lookup_trust("beta").error().message();
  });
}

}  // namespace
}  // namespace rodad::federation
