// The attestation store on both back-ends: local-tier writes and their refusals, reads, content
// bindings, promotion to the federation tier, and the verified late ML-DSA-65 half.
#include "codec/row_hash.h"
#include "crypto/uuid.h"
#include "directory_support.h"
#include "federation/admission/envelope.h"

namespace rodad::federation {
namespace {

using namespace std::chrono_literals;
using test::Backend;
using test::Signer;

const Signer kProducer(21), kOther(22), kPendingKey(23);

// "pending-signer" is registered without an ML-DSA-65 key, which the last part of the promotion
// test depends on. A failed ASSERT ends this helper but not the test that called it, so the test
// carries on with the keys missing.
void register_keys(FederationDirectory& dir) {
  ASSERT_TRUE(dir.put_public_key(kProducer.key_record("producer")));
  ASSERT_TRUE(dir.put_public_key(kOther.key_record("other")));
  ASSERT_TRUE(dir.put_public_key(kPendingKey.key_record("pending-signer", /*pending=*/true)));
}

// The fields not set here keep their defaults, so the result is an unsigned input with no
// subjects. The envelope text must be valid JSON, because the parse result is used unchecked.
LocalAttestationInput local(const std::string& by, const std::string& envelope, const std::string& type = "scores") {
  LocalAttestationInput in;
  in.attesting_key_id = by;
  in.attestation_type = type;
  in.attestation_envelope = *json::parse(envelope);
  return in;
}

// The local rows of one producer and dimension (local rows are pending until promoted).
size_t local_rows(FederationDirectory& dir, const std::string& by, const std::string& dimension) {
  // The listings by key leave out local rows, so the count goes through the pending listing
  // instead. A limit of -1 asks for all rows, and each is read back by its id to compare the
  // attester and the dimension exactly.
  size_t n = 0;
  auto pending = dir.list_hybrid_pending_attestations(-1);
  EXPECT_TRUE(pending) << pending.error().message();
  for (const auto& p : *pending) {
    auto row = dir.get_attestation(p.id);
    if (row && *row && (*row)->tier == "local" && (*row)->attesting_key_id == by &&
        admission::envelope_dimension((*row)->attestation_envelope) == dimension)
      ++n;
  }
  return n;
}

TEST(Attestations, LocalTierRows) {
  test::on_both("attestations_local", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(dir);
    auto in = local("producer", R"({"dimension":"memory:v1","note":"x"})");
    in.weight = 0.5;
    in.subject_key_ids = {"other"};
    auto id = dir.attestation_insert_local(in);
    ASSERT_TRUE(id) << id.error().message();
    auto uuid = crypto::uuid_parse(*id);
    ASSERT_TRUE(uuid);
    // Parsing the id and printing it again must give the same text, so an id in upper case or
    // without hyphens would fail even though it might parse.
    EXPECT_EQ(crypto::uuid_to_string(*uuid), *id);  // lowercase, hyphenated
    // The version digit opens the third group: 8 digits, a hyphen, 4 digits and a hyphen come
    // before it, which makes its index 14.
    EXPECT_EQ((*id)[14], '4');                      // version 4
    auto row = dir.get_attestation(*id);
    ASSERT_TRUE(row && *row);
    const codec::Attestation& a = **row;
    EXPECT_EQ(a.tier, "local");
    EXPECT_EQ(a.cohort_scope, "self");
    EXPECT_EQ(a.scrub_signature_classical, "");
    EXPECT_EQ(a.original_content_hash, "");
    // An unsigned local row has no post-quantum half, no completion time and no promotion time.
    // Promotion and the late signature fill these in.
    EXPECT_FALSE(a.scrub_signature_pqc);
    EXPECT_FALSE(a.pqc_completed_at);
    EXPECT_FALSE(a.promoted_at);
    // The input named neither an attested nor a scrub key, and both fall back to the attesting
    // key.
    EXPECT_EQ(a.attested_key_id, "producer");
    EXPECT_EQ(a.scrub_key_id, "producer");
    EXPECT_EQ(a.weight, std::optional<double>(0.5));
    EXPECT_EQ(a.subject_key_ids, std::vector<std::string>{"other"});
    EXPECT_EQ(a.asserted_at, a.scrub_timestamp);
    EXPECT_EQ(a.attestation_envelope, in.attestation_envelope);
    // The hash is recomputed from the row as read back, so a hashed field that storage had
    // altered, such as a time cut short, would make the two differ.
    EXPECT_EQ(a.vazariv_row_hash, codec::attestation_row_hash(a));
    // Local rows can be read by id but stay out of both listings by key until they are promoted.
    EXPECT_TRUE(dir.list_attestations_by("producer")->empty());
    EXPECT_TRUE(dir.list_attestations_for("producer")->empty());
    EXPECT_FALSE(*dir.get_attestation(crypto::uuid_to_string(crypto::uuid_v4())));

    // Inserts append; an upsert leaves the producer one row of the dimension, matched exactly.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(dir.attestation_insert_local(in));
    // The first insert and the two in the loop make 3. Identical content does not stop an insert
    // from adding a row.
    EXPECT_EQ(local_rows(dir, "producer", "memory:v1"), 3u);
    auto listed = dir.list_hybrid_pending_attestations(-1);
    ASSERT_TRUE(listed && !listed->empty());
    // Every row so far is a local row of the producer, so it does not matter which one is listed
    // first.
    EXPECT_EQ(listed->front().tier, std::optional<std::string>("local"));
    EXPECT_EQ(listed->front().scrub_key_id, "producer");
    // This and the next two rows each miss the upsert's target in one respect: letter case, a
    // leading space, or the producer. The upsert must leave all three alone.
    auto other_case = dir.attestation_insert_local(local("producer", R"({"dimension":"Memory:v1"})"));
    auto padded = dir.attestation_insert_local(local("producer", R"({"dimension":" memory:v1"})"));
    auto other_key = dir.attestation_insert_local(local("other", R"({"dimension":"memory:v1"})"));
    ASSERT_TRUE(other_case && padded && other_key);
    // The upsert clears all the matching rows, not just the newest, so the count goes from 3 to 1.
    auto upserted = dir.attestation_upsert_local(local("producer", R"({"dimension":"memory:v1","n":2})"));
    ASSERT_TRUE(upserted) << upserted.error().message();
    EXPECT_EQ(local_rows(dir, "producer", "memory:v1"), 1u);
    EXPECT_TRUE(*dir.get_attestation(*upserted));
    EXPECT_FALSE(*dir.get_attestation(*id));
    for (const auto& kept : {*other_case, *padded, *other_key}) EXPECT_TRUE(*dir.get_attestation(kept)) << kept;
    // Three more upserts: each replaces the last.
    std::string last = *upserted;
    for (int n = 3; n < 6; ++n) {
      auto again = dir.attestation_upsert_local(local("producer", R"({"dimension":"memory:v1","n":)" + std::to_string(n) + "}"));
      ASSERT_TRUE(again);
      // A replacement gets a new id and the old one stops resolving, so a caller that kept the
      // earlier id no longer finds a row.
      EXPECT_NE(*again, last);
      EXPECT_FALSE(*dir.get_attestation(last));
      last = *again;
    }
    EXPECT_EQ(local_rows(dir, "producer", "memory:v1"), 1u);
    // The loop writes n as 3, 4 and 5, so the surviving row must hold the last value.
    EXPECT_EQ((*dir.get_attestation(last))->attestation_envelope.find("n")->number_text(), "5");

    // A withdrawal by a key that is not among its subjects stays unsigned.
    auto withdraw = local("producer", R"({"dimension":"consent:state:revoked:v1"})", "withdraws");
    withdraw.subject_key_ids = {"other"};
    auto unsigned_id = dir.attestation_insert_local(withdraw);
    ASSERT_TRUE(unsigned_id) << unsigned_id.error().message();
    EXPECT_EQ((*dir.get_attestation(*unsigned_id))->scrub_signature_classical, "");
    // By one of its subjects it needs, and keeps, a verified hybrid signature.
    withdraw.subject_key_ids = {"producer"};
    // Both halves are computed from the envelope, so it must have its final content before this
    // point. The subject list can be changed without signing again.
    withdraw.scrub_signature_classical = kProducer.classical(withdraw.attestation_envelope);
    withdraw.scrub_signature_pqc = kProducer.pqc(withdraw.attestation_envelope);
    auto signed_id = dir.attestation_insert_local(withdraw);
    ASSERT_TRUE(signed_id) << signed_id.error().message();
    auto s = **dir.get_attestation(*signed_id);
    EXPECT_EQ(s.tier, "local");
    // A signed local row records the content hash of its envelope, unlike the unsigned rows above.
    EXPECT_EQ(s.original_content_hash, Signer::content_hash(withdraw.attestation_envelope));
    EXPECT_EQ(s.scrub_signature_pqc, withdraw.scrub_signature_pqc);
    // With both halves present at the insert there is nothing left to wait for, so the row counts
    // as complete from the time it was asserted.
    EXPECT_EQ(s.pqc_completed_at, std::optional(s.asserted_at));
    EXPECT_EQ(s.vazariv_row_hash, codec::attestation_row_hash(s));
  });
}

TEST(Attestations, LocalTierRefusals) {
  test::on_both("attestations_refusals", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(dir);
    const std::string no_dimension = "invalid argument: local attestation envelope must carry a \"dimension\" string";
    const std::string bound_hybrid =
        "invalid argument: a subject-side revocation transiting the local tier requires a bound-hybrid signature "
        "(§10.1.3, AV-61): scrub_signature_classical + scrub_signature_pqc must be present and verify against the "
        "attester's registered pubkeys";
    struct Case {
      std::string what;
      LocalAttestationInput in;
      std::string code;
      std::string message;  // exact, or a prefix when it ends with "…"
    };
    // The input is taken by value, so the change touches a copy and a base input such as
    // `withdraw` can be used again in several cases.
    auto with = [](LocalAttestationInput in, auto change) {
      change(in);
      return in;
    };
    // The producer is the second of two subjects. Being anywhere in the list is enough to make the
    // withdrawal subject-side.
    const auto withdraw = with(local("producer", R"({"dimension":"x:v1"})", "withdraws"),
                               [](auto& in) { in.subject_key_ids = {"other", "producer"}; });
    // The expected texts also fix the order of the checks: an input with neither a dimension nor a
    // valid scope is refused for the dimension. A withdrawal with no signature is refused for
    // lacking one, while one with a single half goes to verification and gets a different code.
    // The expiry case lies an hour ahead, so it is refused for its one extra nanosecond and not
    // for being past.
    const std::vector<Case> cases = {
        {"no dimension", local("producer", R"({"d":"x:v1"})"), "federation_invalid_argument", no_dimension},
        {"numeric dimension", local("producer", R"({"dimension":3})"), "federation_invalid_argument", no_dimension},
        {"envelope not an object", local("producer", R"(["x:v1"])"), "federation_invalid_argument", no_dimension},
        {"no dimension before the scope",
         with(local("producer", R"({})"), [](auto& in) { in.cohort_scope = "nonsense"; }),
         "federation_invalid_argument", no_dimension},
        {"family scope", with(local("producer", R"({"dimension":"x:v1"})"), [](auto& in) { in.cohort_scope = "family"; }),
         "federation_invalid_argument",
         "invalid argument: local-tier attestations must be cohort_scope='self' (private to the producing occurrence "
         "until promotion; ZDT §10.1.5 tier read-gate, AV-59) — got 'family'"},
        {"capacity dimension", local("producer", R"({"dimension":"capacity:panel:v1"})"), "federation_invalid_argument",
         "invalid argument: capacity:* attestations are ineligible for the local tier (ZDT §7.5 anti-Goodhart, AV-62): "
         "capacity is third-party-attested — federation-tier, signed, attesting_key_id != attested_key_id"},
        {"subject-side withdrawal unsigned", withdraw, "federation_invalid_argument", bound_hybrid},
        {"subject-side consent revocation unsigned",
         with(local("producer", R"({"dimension":"consent:state:revoked:v2"})"),
              [](auto& in) { in.subject_key_ids = {"producer"}; }),
         "federation_invalid_argument", bound_hybrid},
        {"subject-side withdrawal, classical half only",
         with(withdraw, [](auto& in) { in.scrub_signature_classical = kProducer.classical(in.attestation_envelope); }),
         "federation_federation_tier_unverified",
         "federation-tier attestation \"\" (attesting_key_id=\"producer\") rejected at the bulk ingest gate: "
         "hybrid-verify: …"},
        {"subject-side withdrawal signed by another key",
         with(withdraw,
              [](auto& in) {
                // "other" is a registered key and signs the right envelope. The signatures fail
                // because they are not the attester's own.
                in.scrub_signature_classical = kOther.classical(in.attestation_envelope);
                in.scrub_signature_pqc = kOther.pqc(in.attestation_envelope);
              }),
         "federation_federation_tier_unverified", "federation-tier attestation \"\" …"},
        {"unregistered producer", local("ghost", R"({"dimension":"x:v1"})"), "federation_invalid_argument",
         "invalid argument: attesting_key_id ghost does not exist in federation_keys"},
        {"unregistered attested key",
         with(local("producer", R"({"dimension":"x:v1"})"), [](auto& in) { in.attested_key_id = "ghost"; }),
         "federation_invalid_argument",
         "invalid argument: FK constraint violated on local attestation insert (attesting/attested/scrub key must "
         "exist in federation_keys): …"},
        {"scores without a version", local("producer", R"({"dimension":"helpfulness"})"),
         "federation_dimension_rejected", "dimension rejected by admission policy: missing_version_segment …"},
        {"morally charged", local("producer", R"({"dimension":"Harm_Reduction:v1"})"), "federation_dimension_rejected",
         "dimension rejected by admission policy: morally_charged_stem …"},
        {"reserved prefix", local("producer", R"({"dimension":"system:clock:v1"})"),
         "federation_reserved_prefix_emitter_mismatch", "reserved-prefix emitter mismatch: …"},
        {"expiry below the microsecond",
         with(local("producer", R"({"dimension":"x:v1"})"),
              [](auto& in) { in.expires_at = test::now_micros() + 1h + 1ns; }),
         "federation_invalid_argument", "invalid argument: expires_at has digits below the microsecond"},
    };
    // An upsert refused at the insert keeps the row it would have replaced.
    auto kept = dir.attestation_insert_local(local("producer", R"({"dimension":"x:v1"})"));
    // Several cases share this row's producer and dimension, such as the extra nanosecond and the
    // unregistered attested key. Their upserts would remove this row if a refusal came after a
    // removal that was then kept.
    ASSERT_TRUE(kept);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case goes through the plain insert and then the upsert, and both must refuse it with
      // the same code and text.
      for (bool replace : {false, true}) {
        auto r = replace ? dir.attestation_upsert_local(c.in) : dir.attestation_insert_local(c.in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.code);
        const std::string msg = r.error().message();
        // The ellipsis is three bytes long in UTF-8, which is why 3 is taken off the length below.
        if (c.message.ends_with("…"))
          EXPECT_TRUE(msg.starts_with(c.message.substr(0, c.message.size() - 3))) << msg;
        else
          EXPECT_EQ(msg, c.message);
      }
    }
    EXPECT_TRUE(*dir.get_attestation(*kept));
    // The check above shows that the earlier row survived. A count of 1 adds that no refused
    // insert or upsert left a row of its own.
    EXPECT_EQ(local_rows(dir, "producer", "x:v1"), 1u);
  });
}

TEST(Attestations, PromotionAndLatePqcHalf) {
  test::on_both("attestations_promote", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(dir);
    auto in = local("producer", R"({"dimension":"quality:v1","evidence_refs":["a","b"]})");
    auto id = dir.attestation_insert_local(in);
    ASSERT_TRUE(id) << id.error().message();
    const json::Value& env = in.attestation_envelope;
    // Whole microseconds are needed because this time is compared for equality with the times read
    // back from the store.
    const codec::Instant ts = test::now_micros();

    // Nothing to complete on an unsigned local row: its Ed25519 half is missing.
    auto early = dir.attach_attestation_pqc_signature(*id, kProducer.pqc(env));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code(), "federation_signature_invalid");

    // The refused promotion must leave the row local. Otherwise the valid one below would find it
    // already promoted and return false.
    auto empty_sig = dir.promote_attestation(*id, "", std::nullopt, Signer::content_hash(env), "producer", ts);
    ASSERT_FALSE(empty_sig);
    EXPECT_TRUE(empty_sig.error().message().starts_with("backend: promote_attestation: ")) << empty_sig.error().message();

    auto promoted =
        dir.promote_attestation(*id, kProducer.classical(env), std::nullopt, Signer::content_hash(env), "producer", ts);
    ASSERT_TRUE(promoted) << promoted.error().message();
    // The check above shows that the call succeeded. The value inside tells whether this call
    // promoted the row: true here, false for the repeat below.
    EXPECT_TRUE(*promoted);
    auto row = **dir.get_attestation(*id);
    EXPECT_EQ(row.tier, "federation");
    // The scrub time passed in becomes both the promotion time and the scrub timestamp, while the
    // cohort scope stays as it was.
    EXPECT_EQ(row.promoted_at, std::optional(ts));
    EXPECT_EQ(row.scrub_timestamp, ts);
    EXPECT_EQ(row.cohort_scope, "self");
    EXPECT_FALSE(row.pqc_completed_at);
    EXPECT_EQ(row.original_content_hash, Signer::content_hash(env));
    // Promotion changes the tier, the signature and the times, so the stored row hash must be
    // computed again in the same step.
    EXPECT_EQ(row.vazariv_row_hash, codec::attestation_row_hash(row));
    ASSERT_EQ(dir.list_attestations_by("producer")->size(), 1u);
    EXPECT_EQ(dir.list_attestations_for("producer")->front().attestation_id, *id);

    // A second promotion writes nothing, whatever it carries.
    auto second = dir.promote_attestation(*id, "x", std::nullopt, "zz", "other", ts + 1s);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(*second);
    EXPECT_EQ(**dir.get_attestation(*id), row);
    const std::string unknown = crypto::uuid_to_string(crypto::uuid_v4());
    // An unknown id is an error, unlike a row that was promoted earlier, so a caller can tell the
    // two apart.
    EXPECT_EQ(dir.promote_attestation(unknown, "x", std::nullopt, "00", "producer", ts).error().message(),
              fmt::format("invalid argument: federation_attestations row {} does not exist", unknown));

    // The promoted row is pending until its ML-DSA-65 half is attached, once.
    auto pending = dir.list_hybrid_pending_attestations(-1);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().id, *id);
    EXPECT_EQ(pending->front().scrub_signature_classical, kProducer.classical(env));
    EXPECT_EQ(pending->front().scrub_key_id, "producer");
    EXPECT_EQ(pending->front().tier, std::optional<std::string>("federation"));
    // A limit of 0 means no rows; it is not another way of asking for all of them.
    EXPECT_TRUE(dir.list_hybrid_pending_attestations(0)->empty());
    ASSERT_TRUE(dir.attach_attestation_pqc_signature(*id, kProducer.pqc(env)));
    auto done = **dir.get_attestation(*id);
    EXPECT_TRUE(done.pqc_completed_at);
    // The hash must change when the second half is attached, and the next check shows that the new
    // value fits the completed row.
    EXPECT_NE(done.vazariv_row_hash, row.vazariv_row_hash);
    EXPECT_EQ(done.vazariv_row_hash, codec::attestation_row_hash(done));
    auto twice = dir.attach_attestation_pqc_signature(*id, kProducer.pqc(env));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(),
              fmt::format("conflicts with existing row: federation_attestations row {} is already PQC-complete", *id));
    EXPECT_TRUE(dir.list_hybrid_pending_attestations(-1)->empty());

    // Promotion with both halves completes the row at the scrub time.
    auto in2 = local("producer", R"({"dimension":"quality:v2","evidence_refs":"b"})");
    auto id2 = dir.attestation_insert_local(in2);
    ASSERT_TRUE(id2);
    const json::Value& env2 = in2.attestation_envelope;
    ASSERT_TRUE(dir.promote_attestation(*id2, kProducer.classical(env2), kProducer.pqc(env2),
                                        Signer::content_hash(env2), "producer", ts));
    EXPECT_EQ((*dir.get_attestation(*id2))->pqc_completed_at, std::optional(ts));

    // Content bindings: an exact element of evidence_refs, on federation-tier "scores" rows only.
    auto in3 = local("producer", R"({"dimension":"quality:v3","evidence_refs":["B"]})");
    auto id3 = dir.attestation_insert_local(in3);
    ASSERT_TRUE(id3);
    ASSERT_TRUE(dir.promote_attestation(*id3, kProducer.classical(in3.attestation_envelope), std::nullopt,
                                        Signer::content_hash(in3.attestation_envelope), "producer", ts));
    // The reference matches exactly, but the row is never promoted, so its tier keeps it out.
    ASSERT_TRUE(dir.attestation_insert_local(local("producer", R"({"dimension":"quality:v4","evidence_refs":["b"]})")));
    auto bound = dir.attestations_binding_content("b");
    ASSERT_TRUE(bound) << bound.error().message();
    // Four rows now mention the letter in some form, and just the first has "b" as an element of
    // an array on the federation tier.
    ASSERT_EQ(bound->size(), 1u);
    EXPECT_EQ(bound->front().attestation_id, *id);
    // The content id is matched literally. A search that passed it on as an SQL pattern would
    // return rows for "%".
    EXPECT_TRUE(dir.attestations_binding_content("%")->empty());

    // A signer without a registered ML-DSA-65 key cannot complete rows it scrubbed.
    auto in4 = local("pending-signer", R"({"dimension":"quality:v1"})");
    auto id4 = dir.attestation_insert_local(in4);
    ASSERT_TRUE(id4) << id4.error().message();
    ASSERT_TRUE(dir.promote_attestation(*id4, kPendingKey.classical(in4.attestation_envelope), std::nullopt,
                                        Signer::content_hash(in4.attestation_envelope), "pending-signer", ts));
    // The missing key does not stop the insert or the promotion with the Ed25519 half. It is first
    // needed here, where the late half has to be verified.
    auto no_key = dir.attach_attestation_pqc_signature(*id4, kPendingKey.pqc(in4.attestation_envelope));
    ASSERT_FALSE(no_key);
    EXPECT_NE(no_key.error().message().find("has no registered ML-DSA-65 key"), std::string::npos);
    // The refused signature leaves the row incomplete, so it stays promoted with its classical
    // half alone.
    EXPECT_FALSE((*dir.get_attestation(*id4))->pqc_completed_at);
  });
}

TEST(Attestations, ConsentRevocations) {
  test::on_both("attestations_consent", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    register_keys(dir);
    auto write = [&](const std::string& dimension, const std::string& type = "scores") {
      // The dimension is pasted into the JSON text as it is, so it must not contain quotes or
      // backslashes.
      auto in = local("producer", R"({"dimension":")" + dimension + R"("})", type);
      // The producer is not among the subjects, so these revocations and withdrawals are accepted
      // without a signature.
      in.subject_key_ids = {"other"};
      auto id = dir.attestation_insert_local(in);
      // EXPECT is used because ASSERT needs a function that returns nothing, and this lambda
      // returns the id.
      EXPECT_TRUE(id) << id.error().message();
      return id.value_or("");
    };
    const std::string consent = write("consent:state:revoked:v1");
    // This dimension and the next are near misses, one by letter case and one by "revoke" for
    // "revoked". Neither may appear in the listing.
    write("CONSENT:STATE:REVOKED:v1");
    write("consent:state:revoke:v1");
    std::vector<std::string> withdrawals;
    for (int i = 0; i < 3; ++i) withdrawals.push_back(write("w:v1", "withdraws"));
    const std::string table = b.postgres ? "reruzuver.federation_attestations" : "federation_attestations";
    // The column is set directly in the table: one withdrawal gets rule 1, one gets rule 2, and
    // the third stays as inserted. Of the three, the listing is expected to hold just the one with
    // rule 2.
    for (auto [rule, id] : {std::pair{"1", withdrawals[0]}, {"2", withdrawals[1]}})
      ASSERT_EQ(b.raw_sql("UPDATE " + table + " SET withdraws_admission_rule = " + rule + " WHERE attestation_id = '" +
                          id + "'"),
                "");
    auto ids = [](const FedResult<std::vector<codec::Attestation>>& rows) {
      EXPECT_TRUE(rows) << rows.error().message();
      std::vector<std::string> out;
      if (rows)
        for (const auto& a : *rows) out.push_back(a.attestation_id);
      return out;
    };
    // Newest first: the withdrawal was written after the consent row and comes before it in the
    // list.
    EXPECT_EQ(ids(dir.list_consent_revocations(std::nullopt)), (std::vector<std::string>{withdrawals[1], consent}));
    const codec::Instant at = (*dir.get_attestation(withdrawals[1]))->asserted_at;
    // The lower bound is inclusive: starting from the withdrawal's own time keeps it and drops the
    // older consent row. One microsecond later the list is empty, although the third withdrawal is
    // newer, since it does not have rule 2.
    EXPECT_EQ(ids(dir.list_consent_revocations(at)), std::vector<std::string>{withdrawals[1]});
    EXPECT_TRUE(ids(dir.list_consent_revocations(at + 1us)).empty());
  });
}

}  // namespace
}  // namespace rodad::federation
