/*
 * Tests admission from single rules up to whole writes: trust gate, consent records, age and
 * capacity verdicts, node scopes, local and federation attestations, promotion and revocation.
 * Pure rules run on plain values; the rest run through run_both against a SQLite and a PostgreSQL
 * directory. Bodies first register keys with numbered test signers, then build a correct signed
 * record and break it in one place per case, so the refusal code tells which check answered. Raw
 * SQL sometimes rewrites a key's row to show that the row's own claim grants no power. The
 * founders are installed during static initialisation, ahead of the test bodies.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "both_backends.h"
#include "federation/admission/capacity_age.h"
#include "federation/admission/pipeline.h"
#include "codec/row_hash.h"
#include "json/jcs.h"
#include "verify/test_genesis.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::federation::admission {
namespace {

// Test signers 1 to 3 are the founders of this binary's accord, the only keys holding its powers.
const bool kFounders = (verify::test::install_founders_genesis("federation_admission_test", {"A1", "B1", "holder"}), true);

using test::T0;

// Runs the same body twice, SQLite first, so both stores must give the same answers. The tag
// reaches only the PostgreSQL run, and the callers here each pass a different one.
void run_both(const test::Body& body, std::string_view tag) {
  test::on_sqlite(body);
  test::on_postgres(body, tag);
}

// A scorer that knows one score for every key, or, when built with nullopt, no key at all. Tests
// read the counter to see whether a gate asked for a score.
class CountingScorer : public verify::TrustScoring {
 public:
  explicit CountingScorer(std::optional<double> score) : score_(score) {}
  std::expected<double, errors::TrustScoringError> score(std::string_view key_id, std::uint8_t) const override {
    // Counted before the outcome is chosen, so a lookup that ends in KeyNotFound counts as well.
    ++calls;
    if (!score_) return std::unexpected(errors::trust_scoring::KeyNotFound{std::string(key_id)});
    return *score_;
  }
  // Mutable because score() is const, and atomic so that calls from several threads would still
  // add up.
  mutable std::atomic<int> calls{0};

 private:
  std::optional<double> score_;
};

// A federation-tier attestation by `attester` (test signer `tag`), signed over its RFC 8785 bytes.
codec::Attestation signed_attestation(std::string attester, std::uint8_t tag, std::string type, std::string env_text,
                                      std::string attested = "subject") {
  codec::Attestation a;
  a.attestation_id = "att-1";
  a.attesting_key_id = std::move(attester);
  a.attested_key_id = std::move(attested);
  a.attestation_type = std::move(type);
  a.asserted_at = T0;
  // The parse result is dereferenced unchecked, so callers must pass valid JSON.
  a.attestation_envelope = *json::parse(env_text);
  // Only the envelope is signed and hashed. Tests can therefore change the id, tier, cohort or
  // times afterwards and keep a valid signature, while any real change to the envelope breaks both
  // the hash and the signatures.
  const auto canonical = *json::jcs_canonicalize(a.attestation_envelope);
  const auto& s = verify::test::signer(tag);
  const auto ed = s.ed_sign(crypto::as_bytes(canonical));
  a.scrub_signature_classical = crypto::base64_encode(ed);
  // The post-quantum signature covers the bytes bound to the Ed25519 signature, so the Ed25519
  // half has to be made first and neither half can be exchanged alone.
  a.scrub_signature_pqc = s.pq_sign_b64(verify_core::bound_message(crypto::as_bytes(canonical), ed));
  // The hash is lowercase hex; the tests below turn it to uppercase and expect a refusal.
  a.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
  // Copied from the record because the parameter attester has already been moved from.
  a.scrub_key_id = a.attesting_key_id;
  a.scrub_timestamp = T0;
  return a;
}

TEST(TrustGate, ThresholdScoringAndUnknownKeys) {
  auto unknown = std::make_shared<CountingScorer>(std::nullopt);
  // The scorer knows no key, and the gate treats that as a score of 0: 0 is below 0.5, so the
  // refusal is about the threshold and not about a missing key.
  verify::AdmissionGate gate{unknown, 0.5, 7};
  auto refused = admit_by_trust_score(gate, "k1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "federation_trust_below_threshold");
  EXPECT_EQ(refused.error().message(), "trust score 0 for key_id=k1 is below threshold 0.5");

  auto open = std::make_shared<const verify::AdmissionGate>(verify::AdmissionGate{unknown, 0.0, 0});
  const int before = unknown->calls;
  EXPECT_TRUE(trust_gate_step(open, "k1"));
  EXPECT_EQ(unknown->calls, before);  // a zero threshold never asks the scorer
  // Without a gate nothing is checked. The next line shows that an empty key id also passes,
  // although the gate asks for 0.5 and its scorer knows nobody.
  EXPECT_TRUE(trust_gate_step(nullptr, "k1"));
  EXPECT_TRUE(trust_gate_step(std::make_shared<const verify::AdmissionGate>(gate), ""));

  auto good = std::make_shared<CountingScorer>(0.5);
  // The threshold itself is enough: a score of 0.5 meets 0.5.
  EXPECT_TRUE(admit_by_trust_score(verify::AdmissionGate{good, 0.5, 0}, "k1"));
}

TEST(ConsentRecord, Rules) {
  const auto env = [](std::string text) { return *json::parse(text); };
  // There are three outcomes: an error refuses the record, true marks a valid consent record on
  // the local tier, and false covers both other subject kinds and a valid consent record on the
  // federation tier.
  EXPECT_EQ(validate_consent_record("delegates_to", env(R"({"subject_kind":"x"})"), "federation"), false);
  const std::string good = R"({"subject_kind":"consent_record","subject_key_id":"s","stance":"revoked","asserted_at":"t"})";
  EXPECT_EQ(validate_consent_record("scores", env(good), "local"), true);
  EXPECT_EQ(validate_consent_record("scores", env(good), "federation"), false);
  struct Case {
    std::string type, envelope, message;
  };
  // Each row breaks one rule. The stance 1 is no string and the key id of two spaces counts as
  // empty, so both are refused as missing. "expired" belongs to the closed set and is still
  // refused, because a producer may not assert it.
  const std::vector<Case> cases = {
      {"delegates_to", good,
       "invalid argument: consent_record subject_kind must ride attestation_type='scores' (ZDT §5.6.8.7), got "
       "'delegates_to'"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"s","stance":1,"asserted_at":"t"})",
       "invalid argument: consent_record requires a non-empty string 'stance' (ZDT §5.6.8.7 admission rule 1)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"  ","stance":"granted","asserted_at":"t"})",
       "invalid argument: consent_record requires a non-empty string 'subject_key_id' (ZDT §5.6.8.7 admission rule 1)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"s","stance":"maybe","asserted_at":"t"})",
       "invalid argument: consent_record stance 'maybe' is not in the closed set {granted, revoked, expired} (ZDT "
       "§5.6.8.7 admission rule 2)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"s","stance":"expired","asserted_at":"t"})",
       "invalid argument: consent_record stance 'expired' is substrate-emitted only — a producer/subject MUST NOT "
       "assert it (ZDT §5.6.8.7 admission rule 2)"},
  };
  for (const auto& c : cases) {
    // The cases run on the federation tier, where a good record yields false; the errors show that
    // false there does not mean the record went unexamined.
    auto r = validate_consent_record(c.type, env(c.envelope), "federation");
    ASSERT_FALSE(r) << c.envelope;
    EXPECT_EQ(r.error().code(), "federation_invalid_argument");
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(LocalTier, Eligibility) {
  auto scope = check_local_tier_eligibility("scores", "capacity:x:v1", "k", {}, "federation");
  ASSERT_FALSE(scope);  // the scope is examined before the dimension
  EXPECT_NE(scope.error().message().find("got 'federation'"), std::string::npos);
  auto capacity = check_local_tier_eligibility("scores", "capacity:x:v1", "k", {}, "self");
  ASSERT_FALSE(capacity);
  EXPECT_NE(capacity.error().message().find("capacity:* attestations are ineligible"), std::string::npos);
  // True means that the attester retracts for itself: k is among the subjects. With only "other"
  // as subject, the same withdrawal gives false. The local write test below shows what follows
  // from true, the demand for a signature.
  EXPECT_EQ(check_local_tier_eligibility("withdraws", "d", "k", {"k"}, "self"), true);
  // The type is scores, but the dimension states a revoked consent, so it counts as a retraction.
  // The attester may stand anywhere in the subject list.
  EXPECT_EQ(check_local_tier_eligibility("scores", "consent:state:revoked:v1", "k", {"a", "k"}, "self"), true);
  EXPECT_EQ(check_local_tier_eligibility("withdraws", "d", "k", {"other"}, "self"), false);
}

TEST(AgeVerdict, WalkNewestFirst) {
  // Builds unsigned rows with no assertion time: the verdict follows the order of the vector,
  // which callers give newest first.
  const auto at = [](std::string type, std::string by, std::string about, std::optional<codec::Instant> exp = {}) {
    codec::Attestation a;
    a.attestation_type = std::move(type);
    a.attesting_key_id = std::move(by);
    a.attested_key_id = std::move(about);
    a.expires_at = exp;
    return a;
  };
  const auto now = T0;
  // The newer row is the key's own word and the older one comes from another key. The other key's
  // assurance wins, so the verdict is Adult.
  std::vector<codec::Attestation> both = {at("age_self_declared:minor", "k", "k"), at("age_assurance:adult", "w", "k")};
  EXPECT_EQ(age_verdict_of(both, now), AgeVerdict::Adult);
  // A key's own claim to be adult proves nothing, whereas its own claim to be a minor is accepted
  // further down.
  std::vector<codec::Attestation> self_adult = {at("age_self_declared:adult", "k", "k")};
  EXPECT_EQ(age_verdict_of(self_adult, now), AgeVerdict::Unverified);
  // A row whose expiry equals now has already expired.
  std::vector<codec::Attestation> expired = {at("age_assurance:adult", "w", "k", now)};
  EXPECT_EQ(age_verdict_of(expired, now), AgeVerdict::Unverified);
  // The newest row names two different bands and so has none; it is passed over, and the next row
  // decides.
  std::vector<codec::Attestation> disagree = {at("age_assurance:13_15:adult", "w", "k"),
                                              at("age_assurance:13_15", "w", "k")};
  EXPECT_EQ(age_verdict_of(disagree, now), AgeVerdict::Minor);
  // An assurance that k gives about itself does not count, so the self-declared 13_15 stands.
  std::vector<codec::Attestation> self_minor = {at("age_self_declared:13_15", "k", "k"),
                                                at("age_assurance:adult", "k", "k")};
  EXPECT_EQ(age_verdict_of(self_minor, now), AgeVerdict::Minor);
}

// An attestation about the key "k" by `by`.
codec::Attestation about_k(std::string type, std::string by, std::optional<codec::Instant> expires_at = {}) {
  codec::Attestation a;
  a.attestation_type = std::move(type);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = "k";
  a.expires_at = expires_at;
  return a;
}

TEST(AgeBandFine, CoarseVerdictIsTheFineBandFolded) {
  const auto now = T0;
  struct Case {
    std::vector<codec::Attestation> rows;
    std::string_view fine;
    AgeVerdict coarse;
  };
  // Self-declarations and assurances are weighed differently. Among a key's own claims 16_17,
  // 13_15 and adult, the youngest band wins wherever it stands. Among assurances by another key
  // the newest live one wins, so 16_17 beats the older adult, and adult decides once the newer row
  // has expired. A plain minor becomes under_13, and an assurance by k about itself leaves the
  // band unknown.
  const std::vector<Case> cases = {
      {{}, "unknown", AgeVerdict::Unverified},
      {{about_k("age_self_declared:16_17", "k"), about_k("age_self_declared:13_15", "k"),
        about_k("age_self_declared:adult", "k")},
       "13_15", AgeVerdict::Minor},
      {{about_k("age_assurance:16_17", "w"), about_k("age_assurance:adult", "w")}, "16_17", AgeVerdict::Minor},
      {{about_k("age_assurance:16_17", "w", now), about_k("age_assurance:adult", "w")}, "adult",
       AgeVerdict::Adult},
      {{about_k("age_assurance:minor", "w")}, "under_13", AgeVerdict::Minor},
      {{about_k("age_assurance:adult", "k")}, "unknown", AgeVerdict::Unverified},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(age_band_fine_name(age_band_fine_of(c.rows, now)), c.fine);
    EXPECT_EQ(age_verdict_of(c.rows, now), c.coarse);
  }
}

TEST(CapacityState, NewestLiveAssuranceByAnotherKeyDecides) {
  const auto now = T0;
  // Newest first. The first two rows drop out, so the third decides, and the older opposite
  // statement by the same key p does not undo it. The domain must match: for finance none of these
  // rows counts.
  const std::vector<codec::Attestation> rows = {
      about_k("capacity_assurance:panel:medical:capacitated", "k"),  // about itself: ignored
      about_k("capacity_assurance:panel:medical:capacitated", "p", now),  // expired
      about_k("capacity_assurance:provider:medical:incapacitated:v1", "p"),
      about_k("capacity_assurance:panel:medical:capacitated", "p"),
  };
  EXPECT_EQ(capacity_state_of(rows, "medical", now), CapacityState::Incapacitated);
  EXPECT_EQ(capacity_state_of(rows, "finance", now), CapacityState::Unknown);
  // The iterator pair copies the last row into a new vector, so the older statement is now the
  // newest and decides.
  EXPECT_EQ(capacity_state_of({rows.begin() + 3, rows.end()}, "medical", now), CapacityState::Capacitated);
  EXPECT_EQ(capacity_state_name(CapacityState::Unknown), "unknown");
}

TEST(CapacityAndAgeGate, OnBothBackends) {
  run_both(
      [](FederationDirectory& dir, const test::Exec& exec) {
        // Names and signer numbers belong together: A1 and B1 are founders only with signers 1 and
        // 2, so other keys in this body take other numbers.
        test::register_key(dir, "plain", 6);
        // The founders A1 and B1 confer the witness role; a key's own claim to it is no witness.
        test::register_key(dir, "A1", 1);
        test::register_key(dir, "B1", 2);
        test::register_conferred(dir, "witness", 7, "witness");
        test::register_key(dir, "self-witness", 8);
        // Sets the type in the row without any conferral. The witness registered above has it
        // conferred, and the two must get different answers below.
        exec("UPDATE {s}federation_keys SET identity_type = 'witness' WHERE key_id = 'self-witness'");
        test::register_key(dir, "hard", 3);
        exec("UPDATE {s}federation_keys SET identity_type = 'substrate_vazariv,node' WHERE key_id = 'hard'");
        // The same claim to hold the accord from a founder's key and from a key of its own word.
        test::register_key(dir, "claimer", 9);
        // Both rows now carry the same type and the same evidence. Since A1 passes below and
        // claimer does not, the founders' genesis makes the difference and not the column.
        exec("UPDATE {s}federation_keys SET identity_type = 'accord_holder', attestation_evidence = '{}' WHERE key_id "
             "IN ('A1', 'claimer')");
        // These rows have no signature and no envelope, so this gate must decide from the two key
        // ids, the type and what the directory knows.
        const auto att = [](std::string by, std::string about, std::string type) {
          codec::Attestation a;
          a.attesting_key_id = std::move(by);
          a.attested_key_id = std::move(about);
          a.attestation_type = std::move(type);
          return a;
        };
        struct Case {
          codec::Attestation a;
          std::string_view kind;
        };
        // An empty kind means admitted. The first row's key is not registered, yet the answer is
        // about self-emission, so that rule is settled without needing the key. A conferred
        // witness may speak about others but not about itself. The self-made witness, hard and
        // claimer are refused although their rows hold the wanted type. The last row shows that a
        // plain scores type passes through this gate untouched.
        const std::vector<Case> cases = {
            {att("nobody", "nobody", "capacity:helpfulness:v1"), "federation_capacity_self_emission_rejected"},
            {att("plain", "other", "capacity:helpfulness:v1"), ""},
            {att("plain", "other", "capacity_assurance:panel:x:capacitated"),
             "federation_reserved_prefix_emitter_mismatch"},
            {att("witness", "other", "capacity_assurance:panel:x:capacitated"), ""},
            {att("witness", "witness", "age_assurance:adult"), "federation_age_assurance_self_emission_rejected"},
            {att("witness", "other", "age_assurance:adult"), ""},
            {att("self-witness", "other", "capacity_assurance:panel:x:capacitated"),
             "federation_reserved_prefix_emitter_mismatch"},
            {att("self-witness", "other", "age_assurance:adult"), "federation_reserved_prefix_emitter_mismatch"},
            {att("plain", "other", "age_self_declared:level:3"), "federation_dimension_rejected"},
            {att("hard", "other", "hard_case:trace_erasure"), "federation_reserved_prefix_emitter_mismatch"},
            {att("plain", "other", "accord:roster"), "federation_accord_dimension_requires_accord_holder"},
            {att("claimer", "other", "accord:roster"), "federation_accord_dimension_requires_accord_holder"},
            {att("A1", "other", "accord:roster"), ""},
            {att("nobody", "other", "content_rating:pg"), "federation_reserved_prefix_emitter_mismatch"},
            {att("plain", "plain", "scores"), ""},
        };
        for (const auto& c : cases) {
          auto r = admit_capacity_or_age_attestation(dir, c.a);
          SCOPED_TRACE(c.a.attesting_key_id + " " + c.a.attestation_type);
          if (c.kind.empty()) {
            EXPECT_TRUE(r) << r.error().message();
          } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), c.kind);
          }
        }
        // A key without a record and without rows is no error; its age is simply unverified.
        auto verdict = resolve_age_band(dir, "nobody", T0);
        ASSERT_TRUE(verdict) << verdict.error().message();
        EXPECT_EQ(*verdict, AgeVerdict::Unverified);
      },
      "h1_capacity_age");
}

TEST(NodeDelegateScopes, OnBothBackends) {
  run_both(
      [](FederationDirectory& dir, const test::Exec& exec) {
        // "node, node" has nothing but node parts, blanks aside, so the key is bound by the node
        // rule. The mixed key below also has the agent part and is not.
        test::register_key(dir, "node1", 1, "node, node");
        test::register_key(dir, "mixed", 2, "node,agent");
        // A row that says "node" where its registration does not: the filer's word, which bounds
        // no delegation to the key.
        test::register_key(dir, "row-node", 3);
        exec("UPDATE {s}federation_keys SET identity_type = 'node' WHERE key_id = 'row-node'");
        codec::Attestation a;
        a.attestation_type = "delegates_to";
        // infra:relay is allowed for a node; the other two are not. The refusal lists just the
        // offending scopes in sorted order, so chat and b come back as "b", "chat".
        a.attestation_envelope = *json::parse(R"({"scope":["infra:relay","chat","b"]})");
        a.attested_key_id = "node1";
        auto r = check_node_delegate_scopes(dir, a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "federation_node_agency_forbidden");
        EXPECT_NE(r.error().message().find(R"(["b", "chat"])"), std::string::npos) << r.error().message();
        a.attested_key_id = "mixed";
        EXPECT_TRUE(check_node_delegate_scopes(dir, a));
        // This check lets an unregistered key pass, because no registration says that it is a
        // node.
        a.attested_key_id = "unknown";
        EXPECT_TRUE(check_node_delegate_scopes(dir, a));
        a.attested_key_id = "row-node";
        EXPECT_TRUE(check_node_delegate_scopes(dir, a));
        a.attested_key_id = "node1";
        // A scope may also be a single string; it is read as a set of one.
        a.attestation_envelope = *json::parse(R"({"scope":"infra:relay"})");
        EXPECT_TRUE(check_node_delegate_scopes(dir, a));
      },
      "h1_node_scopes");
}

TEST(AdmissionPipeline, FederationWriteOnBothBackends) {
  run_both(
      [](FederationDirectory& dir, const test::Exec&) {
        // Signer 4 must also sign the records below, because verification uses the public keys
        // registered here.
        test::register_key(dir, "att", 4);
        const std::string env = R"({"dimension":"helpfulness:v2","score":1})";
        AttestationAdmissionContext ctx;

        // The attested key "subject" is not registered in this body and the row is still admitted.
        // A missing subject shows up at the insert, as the put_attestation test demonstrates.
        auto good = signed_attestation("att", 4, "scores", env);
        auto ok = admit_attestation(dir, good, ctx);
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(*ok, AttestationAdmission::admitted);

        // The tier field never spares a row its verification: local-tier rows skip only the final check.
        struct Case {
          std::string name;
          std::function<void(codec::Attestation&)> edit;
          std::string_view kind;
          // Must occur somewhere in the message. An empty reason is found in any text, so those
          // rows check the code alone.
          std::string reason;
        };
        // The edits reveal the order of checks. The grammar case also breaks the signature, since
        // it replaces the signed envelope, yet the grammar refusal comes back, so the grammar is
        // examined first. The cohort cases leave the signature valid: public is refused as a word,
        // while family is a known word and fails because the writer belongs to no such family.
        const std::vector<Case> cases = {
            {"edited after hashing",
             [](codec::Attestation& a) { a.attestation_envelope = *json::parse(R"({"dimension":"helpfulness:v2","score":2})"); },
             "federation_federation_tier_unverified", "hybrid-verify: "},
            {"uppercase hash",
             [](codec::Attestation& a) {
               // The digest is the same in either case, so the refusal shows that the stored text
               // is compared character by character.
               for (auto& c : a.original_content_hash) c = static_cast<char>(std::toupper(c));
             },
             "federation_federation_tier_unverified", "original_content_hash mismatch"},
            {"no pqc half", [](codec::Attestation& a) { a.scrub_signature_pqc.reset(); },
             "federation_federation_tier_unverified", "verify_hybrid_pqc_fields_mismatch"},
            {"other key's signature",
             [](codec::Attestation& a) {
               // A well-formed signature by signer 5 over the same envelope. The hash still
               // matches, so only the signature check can refuse this row.
               a.scrub_signature_classical = signed_attestation("x", 5, "scores", R"({"dimension":"helpfulness:v2","score":1})")
                                                  .scrub_signature_classical;
             },
             "federation_federation_tier_unverified", "verify_hybrid_crypto"},
            {"tier local with a bad signature",
             [](codec::Attestation& a) {
               a.tier = "local";
               a.scrub_signature_classical = signed_attestation("x", 5, "scores", "{}").scrub_signature_classical;
             },
             "federation_federation_tier_unverified", "verify_hybrid_crypto"},
            {"unknown attester", [](codec::Attestation& a) { a.attesting_key_id = "nobody"; },
             "federation_invalid_argument", "attesting_key_id nobody does not exist in federation_keys"},
            {"public cohort", [](codec::Attestation& a) { a.cohort_scope = "public"; },
             "federation_cohort_scope_rejected", ""},
            {"family cohort", [](codec::Attestation& a) { a.cohort_scope = "family"; },
             "federation_write_scope_refused", ""},
            {"grammar", [](codec::Attestation& a) { a.attestation_envelope = *json::parse(R"({"dimension":"helpfulness"})"); },
             "federation_dimension_rejected", ""},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          // A fresh copy for each case, so that edits do not add up.
          auto a = good;
          c.edit(a);
          auto r = admit_attestation(dir, a, ctx);
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code(), c.kind);
          EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
        }

        // A gate that refuses the key stops the write before anything is read.
        ctx.gate = std::make_shared<const verify::AdmissionGate>(
            verify::AdmissionGate{std::make_shared<CountingScorer>(std::nullopt), 0.5, 0});
        auto gated = admit_attestation(dir, good, ctx);
        ASSERT_FALSE(gated);
        EXPECT_EQ(gated.error().code(), "federation_trust_below_threshold");
        // Taken away again, or the retraction steps below would be refused by the trust gate as
        // well.
        ctx.gate.reset();

        // A repeated retraction answers as the stored one once its signature verifies; a copy whose
        // signature does not verify is refused, not answered as a no-op.
        auto retraction = signed_attestation("att", 4, "withdraws", R"({"references_attestation_id":"att-0"})");
        int asked = 0;
        // Plays the store and reports the retraction as present. The pipeline must ask by type,
        // attester and referenced id; the id comes from the envelope.
        ctx.retraction_stored = [&](std::string_view type, std::string_view by, std::string_view ref) -> FedResult<bool> {
          ++asked;
          EXPECT_EQ(type, "withdraws");
          EXPECT_EQ(by, "att");
          EXPECT_EQ(ref, "att-0");
          return true;
        };
        auto dup = admit_attestation(dir, retraction, ctx);
        ASSERT_TRUE(dup) << dup.error().message();
        EXPECT_EQ(*dup, AttestationAdmission::duplicate_retraction);
        EXPECT_EQ(asked, 1);
        retraction.scrub_signature_classical = "broken";
        auto forged = admit_attestation(dir, retraction, ctx);
        ASSERT_FALSE(forged);
        EXPECT_EQ(forged.error().code(), "federation_federation_tier_unverified");
        // The store was asked for the broken copy too, so its answer did not spare the row the
        // signature check.
        EXPECT_EQ(asked, 2);
      },
      "h1_pipeline");
}

TEST(AdmissionPipeline, LocalWriteOnBothBackends) {
  run_both(
      [](FederationDirectory& dir, const test::Exec&) {
        test::register_key(dir, "att", 4);
        LocalAttestationInput in;
        in.attesting_key_id = "att";
        in.attestation_type = "scores";
        in.attestation_envelope = *json::parse(R"({"dimension":"helpfulness:v2"})");
        auto plain = admit_local_attestation(dir, in);
        ASSERT_TRUE(plain) << plain.error().message();
        // An ordinary local row needs no signature, so success carries no hash.
        EXPECT_EQ(*plain, std::nullopt);

        auto no_dim = in;
        // A dimension that is a number counts as missing, as in the envelope accessors.
        no_dim.attestation_envelope = *json::parse(R"({"dimension":1})");
        auto r = admit_local_attestation(dir, no_dim);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid argument: local attestation envelope must carry a \"dimension\" string");

        // A subject revoking for itself must bring a hybrid signature that verifies.
        auto signed_rev = signed_attestation("att", 4, "withdraws", R"({"dimension":"d:v1"})");
        LocalAttestationInput rev = in;
        rev.attestation_type = "withdraws";
        rev.attestation_envelope = signed_rev.attestation_envelope;
        // The attester is its own subject, which turns this withdrawal into one that needs a
        // signature.
        rev.subject_key_ids = {"att"};
        auto unsigned_rev = admit_local_attestation(dir, rev);
        ASSERT_FALSE(unsigned_rev);
        EXPECT_NE(unsigned_rev.error().message().find("requires a bound-hybrid signature"), std::string::npos);
        rev.scrub_signature_classical = signed_rev.scrub_signature_classical;
        rev.scrub_signature_pqc = signed_rev.scrub_signature_pqc;
        auto verified = admit_local_attestation(dir, rev);
        ASSERT_TRUE(verified) << verified.error().message();
        // A verified retraction returns the hash of its canonical envelope, the same value that
        // the signing helper computed.
        EXPECT_EQ(*verified, signed_rev.original_content_hash);
        // The Ed25519 half is still valid here; alone it does not satisfy the local write.
        rev.scrub_signature_pqc.reset();
        auto pending = admit_local_attestation(dir, rev);
        ASSERT_FALSE(pending);
        EXPECT_EQ(pending.error().code(), "federation_federation_tier_unverified");
        // No id is given in this input, so the refusal names the attestation as an empty string.
        EXPECT_NE(pending.error().message().find("attestation \"\""), std::string::npos) << pending.error().message();

        auto unknown = in;
        unknown.attesting_key_id = "nobody";
        auto u = admit_local_attestation(dir, unknown);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().code(), "federation_invalid_argument");
      },
      "h1_local");
}

}  // namespace
}  // namespace rodad::federation::admission

namespace rodad::federation::admission {
namespace {

TEST(AdmissionGateSlot, SharedByEveryDirectoryOfTheStore) {
  auto backend = store::open_sqlite_backend("sqlite::memory:", true);
  ASSERT_TRUE(backend) << backend.error();
  EXPECT_EQ(directory_for(*backend)->admission_gate(), nullptr);  // a new store has no gate

  auto scorer = std::make_shared<CountingScorer>(0.9);
  // Set on the store and read back through a directory obtained afterwards, so the gate belongs to
  // the store and not to one directory object.
  backend->sqlite->set_admission_gate(std::make_shared<const verify::AdmissionGate>(verify::AdmissionGate{scorer, 0.5, 3}));
  auto seen = directory_for(*backend)->admission_gate();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->scorer, scorer);
  EXPECT_EQ(seen->scoring_parameter, 3);

  // A reader keeps the gate it took; replacing it does not pull the scorer from under it.
  std::shared_ptr<const verify::TrustScoring> held = seen->scorer;
  const long before = scorer.use_count();
  // The store lets go of the gate first, while seen still keeps it alive. Resetting seen then
  // drops the test's own hold on it.
  backend->sqlite->set_admission_gate(nullptr);
  seen.reset();
  EXPECT_EQ(directory_for(*backend)->admission_gate(), nullptr);
  // The gate counted as one owner of the scorer. With the gate gone the count falls by exactly
  // one, and held keeps the scorer usable for the last check.
  EXPECT_EQ(scorer.use_count(), before - 1);
  EXPECT_TRUE(held->score("k", 0));
}

}  // namespace
}  // namespace rodad::federation::admission

#include "federation/admission/revocation.h"

namespace rodad::federation::admission {
namespace {

codec::Revocation signed_revocation(std::string signer, std::uint8_t tag, std::string revoked, codec::Instant at,
                                    bool with_pqc = true) {
  codec::Revocation r;
  r.revocation_id = "rev-1";
  r.revoked_key_id = std::move(revoked);
  // Copied and not moved, because signer is needed again for scrub_key_id below.
  r.revoking_key_id = signer;
  r.revoked_at = at;
  r.effective_at = at;
  // The id is pasted into the JSON text, so it must not contain characters that need escaping. It
  // is read from the record because revoked has been moved from.
  r.revocation_envelope = *json::parse(R"({"revoked_key_id":")" + r.revoked_key_id + R"(","why":"lost"})");
  const auto canonical = *json::jcs_canonicalize(r.revocation_envelope);
  const auto& s = verify::test::signer(tag);
  const auto ed = s.ed_sign(crypto::as_bytes(canonical));
  r.scrub_signature_classical = crypto::base64_encode(ed);
  // Bound to the Ed25519 signature, which must exist first. Without this half the record models a
  // row that still waits for its post-quantum signature.
  if (with_pqc) r.scrub_signature_pqc = s.pq_sign_b64(verify_core::bound_message(crypto::as_bytes(canonical), ed));
  r.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
  r.scrub_key_id = std::move(signer);
  r.scrub_timestamp = at;
  return r;
}

TEST(RevocationAdmission, OnBothBackends) {
  run_both(
      [](FederationDirectory& dir, const test::Exec& exec) {
        test::register_key(dir, "victim", 7);
        test::register_key(dir, "stranger", 8);
        test::register_key(dir, "holder", 3);  // the third founder, under its seat's id
        test::register_key(dir, "claimer", 9);
        // A row's own word (with evidence of the right shape) makes no accord holder.
        exec("UPDATE {s}federation_keys SET identity_type = 'accord_holder', attestation_evidence = '{}' WHERE key_id = 'claimer'");
        const auto now = T0;

        // A key may revoke itself, and a founder registered under its seat's id may revoke another
        // key.
        EXPECT_TRUE(admit_revocation(dir, signed_revocation("victim", 7, "victim", now), now));
        EXPECT_TRUE(admit_revocation(dir, signed_revocation("holder", 3, "victim", now), now));
        // 300 seconds ahead of now are still accepted; the table below refuses 600.
        EXPECT_TRUE(admit_revocation(dir, signed_revocation("victim", 7, "victim", now + std::chrono::seconds(300)), now));

        struct Case {
          std::string name;
          codec::Revocation r;
          std::string_view kind;
          std::string detail;
        };
        // The classical half comes from signer 8 and the post-quantum half from signer 7, over the
        // same envelope, so the hash matches and the signature check has to refuse it.
        auto forged = signed_revocation("victim", 7, "victim", now);
        forged.scrub_signature_classical = signed_revocation("victim", 8, "victim", now).scrub_signature_classical;
        auto edited = signed_revocation("victim", 7, "victim", now);
        edited.revocation_envelope = *json::parse(R"({"revoked_key_id":"victim","why":"other"})");
        auto upper = signed_revocation("victim", 7, "victim", now);
        for (auto& c : upper.original_content_hash) c = static_cast<char>(std::toupper(c));
        // Correctly signed by signer 4, but no key named ghost is registered, so there is nothing
        // to verify it against.
        auto unknown = signed_revocation("ghost", 4, "victim", now);
        // Two kinds of refusal are kept apart. A record that cannot be verified is a signature
        // failure, whether through a changed envelope, hash or half, or an unknown signer. A
        // record that verifies but comes from a key without power over victim is an invalid
        // argument, and the claimer's rewritten row earns it no better answer than the stranger
        // gets.
        const std::vector<Case> cases = {
            {"forged signature", forged, "federation_signature_invalid", "verify_hybrid_crypto"},
            {"edited envelope", edited, "federation_signature_invalid", "original_content_hash mismatch"},
            {"uppercase hash", upper, "federation_signature_invalid", "original_content_hash mismatch"},
            {"no pqc half", signed_revocation("victim", 7, "victim", now, false), "federation_signature_invalid",
             "verify_hybrid_pqc_fields_mismatch"},
            {"unregistered signer", unknown, "federation_signature_invalid", "not registered"},
            {"no authority", signed_revocation("stranger", 8, "victim", now), "federation_invalid_argument",
             "has no authority over victim"},
            {"self-made accord holder", signed_revocation("claimer", 9, "victim", now), "federation_invalid_argument",
             "has no authority over victim"},
            {"ten minutes ahead", signed_revocation("victim", 7, "victim", now + std::chrono::minutes(10)),
             "federation_clock_skew_violation", ""},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          auto r = admit_revocation(dir, c.r, now);
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code(), c.kind);
          EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
        }
        // The engine's own pending rows pass on their Ed25519 half; a bad one still fails.
        EXPECT_TRUE(admit_revocation(dir, signed_revocation("victim", 7, "victim", now, false), now, true));
        // The flag excuses a missing half, not a wrong one: this record fails with it just as it
        // does without.
        EXPECT_FALSE(admit_revocation(dir, forged, now, true));
      },
      "h1_revocation");
}

}  // namespace
}  // namespace rodad::federation::admission

namespace rodad::federation::admission {
namespace {

// kId1 goes to the stored score. kId2 is tried by writes that are refused and later used for a
// withdrawal that is stored, which works because the refused ones leave no row behind. kId3 is the
// local row put in by SQL.
constexpr const char* kId1 = "00000000-0000-4000-8000-000000000001";
constexpr const char* kId2 = "00000000-0000-4000-8000-000000000002";
constexpr const char* kId3 = "00000000-0000-4000-8000-000000000003";

TEST(PutAttestation, FederationTierWriteOnBothBackends) {
  run_both(
      [](FederationDirectory& dir, const test::Exec& exec) {
        test::register_key(dir, "att", 4);
        test::register_key(dir, "subject", 5);
        // A statement about another key names it in what is signed.
        auto a = signed_attestation("att", 4, "scores",
                                    R"({"attested_key_id":"subject","dimension":"helpfulness:v2","score":1})");
        // The fields set from here on lie outside the signed envelope, so the signature made above
        // still holds.
        a.attestation_id = kId1;
        a.weight = 0.25;
        a.tier = "local";  // says local; verified and stored as a federation row all the same
        a.subject_key_ids = {"subject"};
        auto put = dir.put_attestation(a);
        ASSERT_TRUE(put) << put.error().message();
        auto by = dir.list_attestations_by("att");
        ASSERT_TRUE(by) << by.error().message();
        ASSERT_EQ(by->size(), 1u);
        // A reference into the list held by by; it is read again after the second put, so by must
        // stay unchanged until then.
        const auto& row = by->front();
        EXPECT_EQ(row.tier, "federation");
        EXPECT_EQ(row.original_content_hash, a.original_content_hash);
        EXPECT_EQ(row.weight, 0.25);
        EXPECT_EQ(row.subject_key_ids, a.subject_key_ids);
        // The row hash belongs to the row as stored, so the tier has to be corrected before the
        // expected hash is computed.
        auto expected = a;
        expected.tier = "federation";
        EXPECT_EQ(row.vazariv_row_hash, codec::attestation_row_hash(expected));

        // Sent again as it was (its first answer lost): answered as the stored row, nothing added.
        auto again = dir.put_attestation(a);
        ASSERT_TRUE(again) << again.error().message();
        auto still = dir.list_attestations_by("att");
        ASSERT_TRUE(still) << still.error().message();
        ASSERT_EQ(still->size(), 1u);
        // An equal row hash shows that the resend did not rewrite the row either.
        EXPECT_EQ(still->front().vazariv_row_hash, row.vazariv_row_hash);

        // Refused writes leave nothing behind.
        auto tampered = a;
        // A new id, so that this is a new write and not a repeat of the stored row; the next two
        // attempts use it for the same reason.
        tampered.attestation_id = kId2;
        tampered.attestation_envelope = *json::parse(R"({"dimension":"helpfulness:v2","score":9})");
        auto bad = dir.put_attestation(tampered);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().code(), "federation_federation_tier_unverified");
        auto unknown_subject = signed_attestation(
            "att", 4, "scores", R"({"attested_key_id":"nobody","dimension":"helpfulness:v2","score":1})", "nobody");
        unknown_subject.attestation_id = kId2;
        auto fk = dir.put_attestation(unknown_subject);
        // The record is signed correctly and names its subject in the envelope. The refusal comes
        // from the foreign key of the insert, since nobody is not registered.
        ASSERT_FALSE(fk);
        EXPECT_EQ(fk.error().code(), "federation_invalid_argument");
        EXPECT_NE(fk.error().message().find("FK constraint violated on attestation insert"), std::string::npos);
        auto sub_micro = a;
        sub_micro.attestation_id = kId2;
        // One nanosecond too many. The time is not signed, so the signature still verifies, and
        // the write is refused instead of being rounded.
        sub_micro.asserted_at += std::chrono::nanoseconds(1);
        auto micro = dir.put_attestation(sub_micro);
        ASSERT_FALSE(micro);
        EXPECT_EQ(micro.error().message(), "invalid argument: asserted_at has digits below the microsecond");
        EXPECT_EQ(dir.list_attestations_by("att")->size(), 1u);

        // A local row of the same retraction does not swallow the federation retraction; a second
        // federation retraction is a no-op.
        auto w = signed_attestation("att", 4, "withdraws",
                                    std::string(R"({"attested_key_id":"subject","references_attestation_id":")") + kId1 +
                                        "\"}",
                                    "subject");
        w.attestation_id = kId2;
        // Raw SQL goes past admission and its signature checks. The row has the same attester,
        // type and reference as w and differs in its tier; if the duplicate search ignored the
        // tier, w would be taken for a repeat.
        exec(std::string("INSERT INTO {s}federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                         "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                         "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash, tier, "
                         "cohort_scope) VALUES ('") +
             kId3 + "', 'att', 'subject', 'withdraws', '2026-01-01T00:00:00Z', '{\"references_attestation_id\":\"" +
             kId1 + "\"}', '\\x00', 'sig', 'att', '2026-01-01T00:00:00Z', 'h', 'local', 'self')");
        auto first = dir.put_attestation(w);
        ASSERT_TRUE(first) << first.error().message();
        auto repeat = w;
        // A new id with the same attester, type and reference: the retraction is recognised by
        // what it retracts, not by its id.
        repeat.attestation_id = "00000000-0000-4000-8000-000000000004";
        auto second = dir.put_attestation(repeat);
        ASSERT_TRUE(second) << second.error().message();
        repeat.attestation_id = "00000000-0000-4000-8000-000000000005";
        // Still a repeat of a stored retraction, but its signature is checked before it may be
        // answered as one.
        repeat.scrub_signature_classical = "not checked";
        auto forged = dir.put_attestation(repeat);
        ASSERT_FALSE(forged);
        EXPECT_EQ(forged.error().code(), "federation_federation_tier_unverified");
        EXPECT_EQ(dir.list_attestations_by("att")->size(), 2u);
      },
      "h1_put_attestation");
}

// A local row about to be promoted meets the federation write's checks, its signature aside.
TEST(AdmissionPipeline, PromotionOnBothBackends) {
  run_both(
      [](FederationDirectory& dir, const test::Exec&) {
        test::register_key(dir, "att", 4);
        codec::Attestation row;
        row.attestation_id = "00000000-0000-4000-8000-000000000001";
        // The key attests about itself. That suits a plain score and makes the capacity case below
        // a self-emission without further edits.
        row.attesting_key_id = row.attested_key_id = row.scrub_key_id = "att";
        row.attestation_type = "scores";
        row.attestation_envelope = *json::parse(R"({"dimension":"helpfulness:v2"})");
        row.cohort_scope = "self";
        row.tier = "local";
        // The row has no signature fields set at all and a null gate, and it is still fit for
        // promotion.
        auto ok = admit_promotion(dir, row, nullptr);
        EXPECT_TRUE(ok) << ok.error().message();

        auto unknown = std::make_shared<CountingScorer>(std::nullopt);
        auto gated = admit_promotion(dir, row, std::make_shared<const verify::AdmissionGate>(
                                                   verify::AdmissionGate{unknown, 0.5, 0}));
        ASSERT_FALSE(gated);
        EXPECT_EQ(gated.error().code(), "federation_trust_below_threshold");
        // The count is taken after the refusal, so that the next call can prove that a threshold
        // of zero leaves the scorer alone.
        const int asked = unknown->calls;
        EXPECT_TRUE(admit_promotion(dir, row, std::make_shared<const verify::AdmissionGate>(
                                                  verify::AdmissionGate{unknown, 0.0, 0})));
        EXPECT_EQ(unknown->calls, asked);

        struct Case {
          std::string name;
          std::function<void(codec::Attestation&)> edit;
          std::string_view kind;
        };
        // Each edit starts from a fresh copy of the accepted row. No case needs a new signature,
        // because promotion does not look at it.
        const std::vector<Case> cases = {
            {"unknown attester", [](codec::Attestation& a) { a.attesting_key_id = "nobody"; },
             "federation_invalid_argument"},
            {"grammar", [](codec::Attestation& a) { a.attestation_envelope = *json::parse(R"({"dimension":"x"})"); },
             "federation_dimension_rejected"},
            {"consent stance only the engine asserts",
             [](codec::Attestation& a) {
               // The dimension has a version and the other consent fields are filled in, so the
               // stance "expired" is the one thing left to refuse.
               a.attestation_envelope = *json::parse(
                   R"({"dimension":"c:v1","subject_kind":"consent_record","subject_key_id":"s","stance":"expired","asserted_at":"t"})");
             },
             "federation_invalid_argument"},
            {"family cohort", [](codec::Attestation& a) { a.cohort_scope = "family"; }, "federation_write_scope_refused"},
            {"self-emitted capacity", [](codec::Attestation& a) { a.attestation_type = "capacity:helpfulness:v1"; },
             "federation_capacity_self_emission_rejected"},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          auto a = row;
          c.edit(a);
          auto r = admit_promotion(dir, a, nullptr);
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code(), c.kind);
        }
      },
      "h1b_promotion");
}

TEST(WriteScope, WordsAreComparedExactly) {
  run_both(
      [](FederationDirectory& dir, const test::Exec&) {
        // These five words need no group: the writer is not registered here and passes, with or
        // without a target.
        for (const char* word : {"self", "species", "biosphere", "federation", "affiliations"}) {
          SCOPED_TRACE(word);
          EXPECT_TRUE(check_write_scope(dir, "writer", "put_attestation", word, std::nullopt));
          EXPECT_TRUE(check_write_scope(dir, "writer", "put_attestation", word, "some-group"));
        }
        const std::string no_family =
            "write-path cohort_scope refused: caller's identity is not a member of any family containing the "
            "emitter's identity";
        const std::string invalid =
            "write-path cohort_scope refused: cohort_scope label is not in the closed ZDT vocabulary: ";
        // "Family" and "family " are unknown words, so nothing is lowercased or trimmed before the
        // comparison, and the message repeats the word as it was given. The exact words family and
        // community are known and fail one step later, for want of a membership.
        const std::vector<std::pair<std::string, std::string>> refused = {
            {"Family", invalid + "Family"},
            {"family ", invalid + "family "},
            {"", invalid},
            {"family", no_family},
            {"community",
             "write-path cohort_scope refused: caller's identity is not a member of any community containing the "
             "emitter's identity"},
        };
        for (const auto& [word, message] : refused) {
          SCOPED_TRACE(word);
          auto r = check_write_scope(dir, "writer", "put_attestation", word, std::nullopt);
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code(), "federation_write_scope_refused");
          EXPECT_EQ(r.error().message(), message);
        }
        // A target the writer is no member of is still refused.
        auto r = check_write_scope(dir, "writer", "put_attestation", "family", "fam-x");
        ASSERT_FALSE(r);
        // Naming a target changes nothing for a writer outside it: the message is the same as
        // without a target.
        EXPECT_EQ(r.error().message(), no_family);
      },
      "write_scope_words");
}

}  // namespace
}  // namespace rodad::federation::admission
