// Each federation record's own rules: its required keys, defaults, omissions on output, closed
// vocabularies and number ranges, with the texts its callers pass on.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "codec/writers.h"
#include "federation/records/accord_json.h"
#include "federation/records/attestation_input_json.h"
#include "federation/records/attestation_json.h"
#include "federation/records/group_json.h"
#include "federation/records/group_member_json.h"
#include "federation/records/key_record_json.h"
#include "federation/records/occurrence_json.h"
#include "federation/records/organization_json.h"
#include "federation/records/revocation_json.h"
#include "federation/records/trust_grant_json.h"
#include "federation/records/trust_topology_json.h"
#include "records_test_util.h"

namespace {

using namespace records_test;
namespace codec = rodad::codec;

// Both parts are plain strings so that a braced pair is enough to state a case in
// `expect_messages`.
struct Case {
  std::string text;
  std::string error;  // the message without its position
};

// The failure's message alone, or "decoded".
template <class R>
std::string message(std::string_view text) {
  // The position is left off, so the cases in this file can lengthen or shorten their texts
  // without their expectations changing. Tests that care about the place use `to_string()`
  // instead.
  auto r = decode_json<R>(text);
  return r ? "decoded" : r.error().message();
}

// `text` without the first occurrence of `piece`.
std::string erased(std::string text, std::string_view piece) {
  // Only the first match goes: taking `b` from `abcb` leaves `acb`. The piece has to include one
  // of its neighbouring commas, or the text left behind is malformed and fails for another reason.
  // A missing piece is recorded as a failure, and the text is returned unchanged so that the test
  // can go on.
  const size_t at = text.find(piece);
  EXPECT_NE(at, std::string::npos) << piece;
  if (at != std::string::npos) text.erase(at, piece.size());
  return text;
}

// `R` appears nowhere in the parameters, so every call has to name the record type. A mismatch
// does not end the loop; the text printed with it tells which case failed.
template <class R>
void expect_messages(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(message<R>(c.text), c.error) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Key records

const std::string KEY_REQUIRED =
    R"({"key_id":"k1","pubkey_ed25519_base64":"AAAA","algorithm":"hybrid","identity_type":"agent",)"
    R"("identity_ref":"r","valid_from":"2026-01-02T03:04:05Z","registration_envelope":{"a":1},)"
    R"("original_content_hash":"00","scrub_signature_classical":"c2ln","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2026-01-02T03:04:05Z","vazariv_row_hash":"")";

// `KEY_REQUIRED` has no closing brace, so that members can be added after it. `extra` therefore
// begins with a comma, and an empty `extra` gives the smallest complete record.
std::string key_with(std::string_view extra) { return KEY_REQUIRED + std::string(extra) + "}"; }

// `KEY_REQUIRED` lists its keys in the order in which they are written, so it can serve both as
// input and as the start of the expected output. `roles` is the one member that is written without
// having been given.
TEST(KeyRecordJson, RequiredKeysOnlyComeBackInDeclaredOrderWithEmptyRoles) {
  EXPECT_EQ(reencoded<codec::KeyRecord>(KEY_REQUIRED + "}"), KEY_REQUIRED + R"(,"roles":[]})");
  // Hybrid-pending: the post-quantum halves given as null are none and are left out.
  EXPECT_EQ(reencoded<codec::KeyRecord>(key_with(R"(,"pubkey_ml_dsa_65_base64":null,"scrub_signature_pqc":null)")),
            KEY_REQUIRED + R"(,"roles":[]})");
}

TEST(KeyRecordJson, OptionalMembersAndTheirOmission) {
  // The four optional members are given in another order than the one expected below, where
  // `roles` comes first and `additional_scrubs` last. The output order thus cannot come from the
  // input.
  const auto r = decoded<codec::KeyRecord>(
      key_with(R"(,"attestation_evidence":{},"consent_role":"overlord","additional_scrubs":[{"scrub_key_id":"a",)"
               R"("scrub_signature_classical":"b"}],"roles":["infra:attest"])"));
  ASSERT_TRUE(r.attestation_evidence);
  // An empty object is a value in its own right: it is kept and written as `{}`, while a null in
  // the same place reads as absent.
  EXPECT_EQ(*r.attestation_evidence, json::Value::object());
  EXPECT_EQ(r.consent_role, "overlord");  // the directory enforces the vocabulary
  ASSERT_EQ(r.additional_scrubs.size(), 1u);
  // The second half of an additional signature may be missing here as well, and the expected
  // output has no key for it.
  EXPECT_FALSE(r.additional_scrubs[0].scrub_signature_pqc);
  EXPECT_EQ(encode_json(r), KEY_REQUIRED + R"(,"roles":["infra:attest"],"attestation_evidence":{},)"
                                           R"("consent_role":"overlord","additional_scrubs":[{"scrub_key_id":"a",)"
                                           R"("scrub_signature_classical":"b"}]})");
  // Optional held values and required ones treat null differently. Here it means that there is no
  // evidence; for `registration_envelope`, tested below, null is itself the value and is written
  // back.
  EXPECT_FALSE(decoded<codec::KeyRecord>(key_with(R"(,"attestation_evidence":null)")).attestation_evidence);
  // An empty `additional_scrubs` leaves no trace in the output, while an empty `roles` is written
  // as `[]`. Code that compares or hashes the encoded text depends on that difference.
  EXPECT_EQ(reencoded<codec::KeyRecord>(key_with(R"(,"additional_scrubs":[])")), KEY_REQUIRED + R"(,"roles":[]})");
}

// The variants are cut from one good record, so each one differs from it in a single respect and
// the message can only concern that.
TEST(KeyRecordJson, Texts) {
  std::string no_envelope = KEY_REQUIRED + "}";
  no_envelope = erased(no_envelope, R"("registration_envelope":{"a":1},)");
  std::string null_envelope = KEY_REQUIRED + "}";
  // `{"a":1}` is 7 bytes long. The same length is used again below to step over the envelope when
  // the expected output is put together.
  null_envelope.replace(null_envelope.find(R"({"a":1})"), 7, "null");
  std::string no_hash = KEY_REQUIRED + "}";
  no_hash = erased(no_hash, R"(,"vazariv_row_hash":"")");
  // The envelope has to be present but may be null, so leaving it out fails while null decodes.
  // For `["a"]` as an additional signature the second position is required, so the length named is
  // 1 of the 3 declared. The last case repeats `valid_from` with the value it already has, which
  // is refused all the same.
  expect_messages<codec::KeyRecord>({
      {no_envelope, "missing field `registration_envelope`"},
      {null_envelope, "decoded"},
      {no_hash, "missing field `vazariv_row_hash`"},
      {key_with(R"(,"roles":null)"), "invalid type: null, expected a sequence"},
      {key_with(R"(,"roles":[1])"), "invalid type: integer `1`, expected a string"},
      {key_with(R"(,"additional_scrubs":[5])"), "invalid type: integer `5`, expected struct ScrubSig"},
      {key_with(R"(,"additional_scrubs":[["a"]])"), "invalid length 1, expected struct ScrubSig with 3 elements"},
      {key_with(R"(,"additional_scrubs":{})"), "invalid type: map, expected a sequence"},
      {key_with(R"(,"valid_from":"2026-01-02T03:04:05Z")"), "duplicate field `valid_from`"},
  });
  // The expected text is the part before the envelope, then `null`, then the part after it, and at
  // the end the `roles` that is written in any case.
  EXPECT_EQ(reencoded<codec::KeyRecord>(null_envelope), KEY_REQUIRED.substr(0, KEY_REQUIRED.find(R"({"a":1})")) +
                                                             "null" +
                                                             KEY_REQUIRED.substr(KEY_REQUIRED.find(R"({"a":1})") + 7) +
                                                             R"(,"roles":[]})");
  // The genesis seeds are arrays of wrapped records.
  const auto seeds = decode_json_list<SignedKeyRecord>("[" + std::string(R"({"record":)") + KEY_REQUIRED + "}}]");
  // The first of the two closing braces in the text ends the record and the second ends its
  // wrapper. The check is fatal because the next line reads the list.
  ASSERT_TRUE(seeds.has_value());
  EXPECT_EQ(seeds->size(), 1u);
  // A fault within an element fails the whole list, and the message is the element's own, with no
  // mention of which element it was.
  EXPECT_EQ(decode_json_list<SignedKeyRecord>(R"([{"record":{}}])").error().message(), "missing field `key_id`");
  // An empty list encodes as `[]` and not as an empty text, so what is written can be read back.
  EXPECT_EQ(encode_json_list(std::vector<codec::KeyRecord>{}), "[]");
}

// ---------------------------------------------------------------------------------------------
// Attestations and their inputs

const std::string ATTESTATION_REQUIRED =
    R"({"attestation_id":"a1","attesting_key_id":"p","attested_key_id":"s","attestation_type":"vouches",)"
    R"("asserted_at":"2026-01-02T03:04:05Z","attestation_envelope":{"x":1},"original_content_hash":"h",)"
    R"("scrub_signature_classical":"c","scrub_key_id":"p","scrub_timestamp":"2026-01-02T03:04:05Z",)"
    R"("vazariv_row_hash":"")";

// As with `key_with`, the constant is left open and `extra` brings its own leading comma.
std::string attestation_with(std::string_view extra) { return ATTESTATION_REQUIRED + std::string(extra) + "}"; }

TEST(AttestationJson, DefaultsAreLeftOutAndTheRestKeepsItsPlace) {
  const auto a = decoded<codec::Attestation>(ATTESTATION_REQUIRED + "}");
  // Scope and tier are filled in on reading, so code that uses the record sees `federation` and
  // never has to handle a missing value.
  EXPECT_EQ(a.cohort_scope, "federation");
  EXPECT_EQ(a.tier, "federation");
  EXPECT_TRUE(a.subject_key_ids.empty());
  EXPECT_FALSE(a.weight);
  // On writing, a member equal to its default is dropped. The record with defaults filled in
  // therefore encodes to the very text it was read from.
  EXPECT_EQ(encode_json(a), ATTESTATION_REQUIRED + "}");

  // Spelling the defaults out gives the same output as leaving them out. After decoding there is
  // no way to tell which of the two the sender did.
  EXPECT_EQ(reencoded<codec::Attestation>(attestation_with(
                R"(,"cohort_scope":"federation","tier":"federation","subject_key_ids":[],"weight":null)")),
            ATTESTATION_REQUIRED + "}");
  // Declared order whatever the input order: weight after the type, the scope and tier after
  // subject_key_ids and withdraws_admission_rule and before promoted_at.
  const std::string out = reencoded<codec::Attestation>(attestation_with(
      R"(,"promoted_at":"2026-01-02T03:04:05.5Z","tier":"local","cohort_scope":"self","withdraws_admission_rule":255,)"
      R"("subject_key_ids":["s"],"weight":1)"));
  // `weight` belongs in the middle of the required members, so the expected text is built from two
  // pieces, cut where `asserted_at` begins. Three values change form or sit at a limit: `1` is
  // written as `1.0`, the half second as `.500`, and 255 is the largest number the rule member can
  // hold.
  EXPECT_EQ(out, std::string(R"({"attestation_id":"a1","attesting_key_id":"p","attested_key_id":"s",)") +
                     R"("attestation_type":"vouches","weight":1.0,)" +
                     ATTESTATION_REQUIRED.substr(ATTESTATION_REQUIRED.find(R"("asserted_at")")) +
                     R"(,"subject_key_ids":["s"],"withdraws_admission_rule":255,"cohort_scope":"self",)"
                     R"("tier":"local","promoted_at":"2026-01-02T03:04:05.500Z"})");
}

TEST(AttestationJson, Texts) {
  std::string no_hash = ATTESTATION_REQUIRED + "}";
  no_hash = erased(no_hash, R"(,"vazariv_row_hash":"")");
  std::string no_envelope = ATTESTATION_REQUIRED + "}";
  no_envelope = erased(no_envelope, R"("attestation_envelope":{"x":1},)");
  // A whole number outside 0 to 255 is a wrong value, while a fraction, a string or a boolean is a
  // wrong type, and the messages differ accordingly. In the positional form `["a","p","s","t"]`
  // names length 5, not 4: the optional weight at position 4 is passed over and position 5 is the
  // required time. With seven elements given, position 7 is the envelope, which has to be there
  // even if it is null.
  expect_messages<codec::Attestation>({
      {no_hash, "missing field `vazariv_row_hash`"},
      {no_envelope, "missing field `attestation_envelope`"},
      {attestation_with(R"(,"withdraws_admission_rule":256)"), "invalid value: integer `256`, expected u8"},
      {attestation_with(R"(,"withdraws_admission_rule":-1)"), "invalid value: integer `-1`, expected u8"},
      {attestation_with(R"(,"withdraws_admission_rule":2.5)"), "invalid type: floating point `2.5`, expected u8"},
      {attestation_with(R"(,"withdraws_admission_rule":"1")"), R"(invalid type: string "1", expected u8)"},
      {attestation_with(R"(,"weight":"1")"), R"(invalid type: string "1", expected f64)"},
      {attestation_with(R"(,"weight":true)"), "invalid type: boolean `true`, expected f64"},
      {attestation_with(R"(,"subject_key_ids":null)"), "invalid type: null, expected a sequence"},
      {attestation_with(R"(,"cohort_scope":null)"), "invalid type: null, expected a string"},
      {attestation_with(R"(,"tier":null)"), "invalid type: null, expected a string"},
      {R"(["a","p","s","t"])", "invalid length 5, expected struct Attestation with 20 elements"},
      {R"(["a","p","s","t",null,"2026-01-02T03:04:05Z",null])",
       "invalid length 7, expected struct Attestation with 20 elements"},
  });
  // Fifteen elements reach the last required member, the row hash, and the remaining five
  // positions take their defaults. The two nulls after the time have different meanings: the first
  // is an optional member left out, the second is the envelope's value.
  const auto positional = decoded<codec::Attestation>(
      R"(["a","p","s","t",2,"2026-01-02T03:04:05Z",null,null,"h","c",null,"p","2026-01-02T03:04:05Z",null,""])");
  EXPECT_EQ(positional.weight, 2.0);
  EXPECT_EQ(positional.attestation_envelope, json::Value());
  EXPECT_EQ(positional.cohort_scope, "federation");
  std::string null_envelope = ATTESTATION_REQUIRED + "}";
  null_envelope.replace(null_envelope.find(R"({"x":1})"), 7, "null");
  // A null envelope is written back as null, not dropped. Without it the output would fail its own
  // decoding with a missing field.
  EXPECT_EQ(reencoded<codec::Attestation>(null_envelope), null_envelope);
}

TEST(AttestationJson, WrapperAndCursor) {
  // Keys beside the wrapped record are passed over just as keys inside it are; only the absence of
  // the record itself is an error.
  expect_messages<SignedAttestation>({
      {"{}", "missing field `attestation`"},
      {R"({"attestation":)" + ATTESTATION_REQUIRED + R"(},"x":1})", "decoded"},
      {"[]", "invalid length 0, expected struct SignedAttestation with 1 element"},
  });
  // The cursor's version has to be a string, but `v9` decodes, so decoding does not judge which
  // versions are supported. Code that accepts a cursor has to look at the version itself.
  expect_messages<AttestationCursor>({
      {R"({"version":1,"last_asserted_at":"2026-01-02T03:04:05Z","last_attestation_id":"a"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"version":"v9","last_asserted_at":"2026-01-02T03:04:05Z","last_attestation_id":"a"})", "decoded"},
      {R"(["v1","2026-01-02T03:04:05Z"])", "invalid length 2, expected struct AttestationCursor with 3 elements"},
      {"5", "invalid type: integer `5`, expected struct AttestationCursor"},
  });
  const std::string cursor = R"({"version":"v1","last_asserted_at":"2026-01-02T03:04:05.250Z","last_attestation_id":"a"})";
  // The text comes back unchanged, fraction included. That matters for a cursor, because a time
  // rounded to whole seconds would mark another place in the list.
  EXPECT_EQ(reencoded<AttestationCursor>(cursor), cursor);
}

TEST(AttestationInputJson, DefaultsDifferByInput) {
  // The type declares seven members: the two required ones given here and the five checked below.
  // `attesting_key_id`, `attestation_id` and `tier` are not among them, so a caller who sends them
  // sets nothing; they are passed over like any unknown key.
  const auto emit = decoded<EmitAttestationInput>(R"({"attestation_type":"t","attestation_envelope":null,)"
                                                  R"("attesting_key_id":"forged","attestation_id":"x","tier":"local"})");
  EXPECT_EQ(emit.cohort_scope, "federation");
  EXPECT_FALSE(emit.attested_key_id);
  EXPECT_FALSE(emit.expires_at);
  EXPECT_FALSE(emit.weight);
  EXPECT_TRUE(emit.subject_key_ids.empty());
  const auto local =
      decoded<LocalAttestationInput>(R"({"attesting_key_id":"p","attestation_type":"t","attestation_envelope":{}})");
  // The same member has another default in each input: `self` here, `federation` for the emitted
  // form. Moving a text from one input type to the other thus changes its scope unless the text
  // states it.
  EXPECT_EQ(local.cohort_scope, "self");
  EXPECT_FALSE(local.scrub_signature_classical);
  EXPECT_FALSE(local.scrub_signature_pqc);
  // The envelope is the third position and the expiry stands before it, so an array without an
  // expiry needs a null as a placeholder.
  EXPECT_EQ(decoded<EmitAttestationInput>(R"(["t",null,{"e":1}])").attestation_envelope, tree(R"({"e":1})"));
  // The positional form follows the declared order: producer, type, envelope, expiry, the two
  // signatures, subject, weight, subject_key_ids, cohort_scope.
  const auto positional = decoded<LocalAttestationInput>(R"(["p","t",{"d":1},null,"c",null,"s",2.5])");
  // Eight of the ten positions are given. The null after the envelope is the expiry and the one
  // after `c` is the second signature; the two list and scope positions at the end are absent and
  // take their defaults.
  EXPECT_EQ(positional.attesting_key_id, "p");
  EXPECT_EQ(positional.attestation_type, "t");
  EXPECT_EQ(positional.attestation_envelope, tree(R"({"d":1})"));
  EXPECT_EQ(positional.scrub_signature_classical, "c");
  EXPECT_EQ(positional.attested_key_id, "s");
  EXPECT_EQ(positional.weight, 2.5);
  EXPECT_EQ(positional.cohort_scope, "self");

  // `["t"]` names length 2, since the optional expiry at position 1 is passed over before the
  // required envelope is missed. A null scope is refused: the default applies when the key is
  // absent, not when it is null.
  expect_messages<EmitAttestationInput>({
      {R"(["t"])", "invalid length 2, expected struct EmitAttestationInput with 7 elements"},
      {R"({"attestation_envelope":1})", "missing field `attestation_type`"},
      {R"({"attestation_type":"t"})", "missing field `attestation_envelope`"},
      {R"({"attestation_type":"t","attestation_envelope":1,"cohort_scope":null})",
       "invalid type: null, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct EmitAttestationInput"},
  });
  // Here the envelope follows directly on two required positions, so `["p","t"]` names the 2
  // elements it has, with no optional position in between.
  expect_messages<LocalAttestationInput>({
      {R"(["p","t"])", "invalid length 2, expected struct LocalAttestationInput with 10 elements"},
      {R"({"attestation_type":"t","attestation_envelope":1})", "missing field `attesting_key_id`"},
      {R"({"attesting_key_id":"p","attestation_type":"t","attestation_envelope":1,"cohort_scope":null})",
       "invalid type: null, expected a string"},
  });
  const auto many = decode_json_list<LocalAttestationInput>(
      R"([{"attesting_key_id":"p","attestation_type":"t","attestation_envelope":1},{"attesting_key_id":"p"}])");
  // The first element is complete, so the error comes from the second. That one lacks both the
  // type and the envelope, and the type is named because it is declared first.
  EXPECT_EQ(many.error().message(), "missing field `attestation_type`");
}

// ---------------------------------------------------------------------------------------------
// Revocations

const std::string REVOCATION_REQUIRED =
    R"({"revocation_id":"00000000-0000-4000-8000-000000000001","revoked_key_id":"b","revoking_key_id":"a",)"
    R"("revoked_at":"2026-01-02T03:04:05Z","effective_at":"2026-01-01T00:00:00Z","revocation_envelope":{"z":1,"a":2},)"
    R"("original_content_hash":"h","scrub_signature_classical":"c","scrub_key_id":"a",)"
    R"("scrub_timestamp":"2026-01-02T03:04:05Z","vazariv_row_hash":"")";

TEST(RevocationJson, DefaultRegionIsLeftOutAndOthersKept) {
  const auto r = decoded<codec::Revocation>(REVOCATION_REQUIRED + "}");
  // The region is filled in when the text does not give one, and the encoding below leaves it out
  // again.
  EXPECT_EQ(r.observed_region, "us");
  std::string sorted = REVOCATION_REQUIRED + "}";
  // The envelope in the constant has its keys as `z`, `a` on purpose, so the output cannot equal
  // the input by chance. The replaced piece, `{"z":1,"a":2}`, is 13 bytes long.
  sorted.replace(sorted.find(R"({"z":1,"a":2})"), 13, R"({"a":2,"z":1})");
  EXPECT_EQ(encode_json(r), sorted);
  // Any region string is accepted and kept in its own case, so `EU` and `eu` remain two different
  // values. Only the exact default `us` is omitted.
  for (const std::string region : {"eu", "EU", "mars"}) {
    const auto out = reencoded<codec::Revocation>(REVOCATION_REQUIRED + R"(,"observed_region":")" + region + "\"}");
    // The search includes the start of the next key, which also pins the place: the region comes
    // directly before the row hash.
    EXPECT_NE(out.find(R"("observed_region":")" + region + R"(","vazariv_row_hash")"), std::string::npos) << out;
  }
  // Three additions that have to leave no trace: a region equal to the default, a null reason, and
  // a key the record does not have.
  EXPECT_EQ(reencoded<codec::Revocation>(REVOCATION_REQUIRED + R"(,"observed_region":"us","reason":null,"quorum_weight":3})"),
            sorted);
  // An empty reason is still a reason and is written. Only an absent or null one is left out.
  EXPECT_NE(reencoded<codec::Revocation>(REVOCATION_REQUIRED + R"(,"reason":""})").find(R"("reason":"")"),
            std::string::npos);
  // The list writer neither sorts nor merges: the same record given twice is written twice, and
  // each element has the form that `encode_json` gives it.
  EXPECT_EQ(write_revocations_json({r, r}), "[" + sorted + "," + sorted + "]");
}

TEST(RevocationJson, Texts) {
  // In the first object several required keys are missing, and `revoked_at` is named because it is
  // declared before the others. In the positional form the row hash stands after the defaulted
  // region. An array thus has to spell out `us` to reach it: fourteen elements fail at position 14
  // and fifteen decode.
  expect_messages<codec::Revocation>({
      {REVOCATION_REQUIRED + R"(,"observed_region":null})", "invalid type: null, expected a string"},
      {R"({"revocation_id":"r","revoked_key_id":"b","revoking_key_id":"a","effective_at":"2026-01-01T00:00:00Z"})",
       "missing field `revoked_at`"},
      {R"(["r","b","a"])", "invalid length 4, expected struct Revocation with 15 elements"},
      {R"(["r","b","a",null,"2026-01-02T03:04:05Z","2026-01-02T03:04:05Z",{},"h","c",null,"a",)"
       R"("2026-01-02T03:04:05Z",null,"us"])",
       "invalid length 14, expected struct Revocation with 15 elements"},
      {R"(["r","b","a",null,"2026-01-02T03:04:05Z","2026-01-02T03:04:05Z",{},"h","c",null,"a",)"
       R"("2026-01-02T03:04:05Z",null,"us",""])",
       "decoded"},
  });
  // The repeated key is refused although both records are complete and equal, so the wrapper
  // follows the same rule as the records do.
  expect_messages<SignedRevocation>({
      {"{}", "missing field `revocation`"},
      {R"({"revocation":)" + REVOCATION_REQUIRED + R"(},"revocation":)" + REVOCATION_REQUIRED + "}}",
       "duplicate field `revocation`"},
  });
  // `witness_set` can be left out but can be neither null nor a single string. Accepting `"k"` as
  // a list of one would hide a mistake by the caller.
  expect_messages<RevokeSpec>({
      {R"({"effective_at":"2026-01-01T00:00:00Z","witness_set":null})", "invalid type: null, expected a sequence"},
      {R"({"effective_at":"2026-01-01T00:00:00Z","witness_set":"k"})", R"(invalid type: string "k", expected a sequence)"},
      {R"({"reason":"r"})", "missing field `effective_at`"},
      {"[]", "invalid length 0, expected struct RevokeSpec with 3 elements"},
      {"1", "invalid type: integer `1`, expected struct RevokeSpec"},
  });
  const auto spec = decoded<RevokeSpec>(R"(["2026-01-01T00:00:00Z"])");
  // A single time is a complete positional form. It equals the object with an explicit empty list,
  // so an absent witness set and an empty one are the same thing after decoding.
  EXPECT_EQ(spec, decoded<RevokeSpec>(R"({"effective_at":"2026-01-01T00:00:00Z","witness_set":[]})"));
  EXPECT_FALSE(spec.reason);
  // Repeated witnesses are kept as given. Code that counts witnesses has to remove the repeats
  // itself.
  EXPECT_EQ(decoded<RevokeSpec>(R"(["2026-01-01T00:00:00Z",null,["k","k"]])").witness_set,
            (std::vector<std::string>{"k", "k"}));
}

// ---------------------------------------------------------------------------------------------
// Groups and their members

const std::string FAMILY =
    R"({"family_key_id":"f","family_name":"F","members":[{"key_id":"m1","joined_at":"2026-01-02T03:04:05Z",)"
    R"("role":"founder"}],"founded_at":"2026-01-02T03:04:05Z","consensus_protocol":"founder_only",)"
    R"("consensus_protocol_entrenched":false,"vazariv_row_hash":""})";

TEST(GroupJson, FamilyWritesItsEntrenchedFlagAlways) {
  std::string without = FAMILY;
  without = erased(without, R"("consensus_protocol_entrenched":false,)");
  // The flag is taken out of the input and comes back as `false` in the output. Unlike an
  // attestation's scope or tier, this default is written even when it applies.
  EXPECT_EQ(reencoded<codec::Family>(without), FAMILY);
  // A community's policy object is held as a value; absent or null, it is not written.
  const std::string community =
      R"({"community_key_id":"c","community_name":"C","members":[],"founded_at":"2026-01-02T03:04:05Z",)"
      R"("consensus_protocol":"quorum:2/3","vazariv_row_hash":""})";
  // A community with no members is valid, and its empty list is written.
  EXPECT_EQ(reencoded<codec::Community>(community), community);
  // The second key added here belongs to a family. A community does not know it, so `true` is
  // dropped without an error and nothing in the result records that it was sent.
  EXPECT_EQ(reencoded<codec::Community>(community.substr(0, community.size() - 1) +
                                        R"(,"policy_blob":null,"consensus_protocol_entrenched":true})"),
            community);
  std::string with_policy = community;
  // The policy goes in just before the row hash, its place in declared order, so the output can
  // differ from the input only in the order of the policy's own keys.
  with_policy.insert(with_policy.find(R"("vazariv_row_hash")"), R"("policy_blob":{"x":[1],"cohort_subkind":"geographic"},)");
  std::string sorted = community;
  sorted.insert(sorted.find(R"("vazariv_row_hash")"), R"("policy_blob":{"cohort_subkind":"geographic","x":[1]},)");
  // Sorting applies to the keys of the held object: `cohort_subkind` moves ahead of `x`. The array
  // inside keeps its order.
  EXPECT_EQ(reencoded<codec::Community>(with_policy), sorted);
  // A family ignores the community's key and the other way round.
  EXPECT_EQ(reencoded<codec::Family>(FAMILY.substr(0, FAMILY.size() - 1) + R"(,"policy_blob":{}})"), FAMILY);
}

TEST(GroupJson, Texts) {
  std::string no_hash = FAMILY;
  no_hash = erased(no_hash, R"(,"vazariv_row_hash":"")");
  std::string no_founding = R"({"family_key_id":"f","family_name":"F","members":[],"vazariv_row_hash":""})";
  // Faults in a value are found while reading and missing keys only at the end, so
  // `{"members":{}}` reports the map and not the absent key id. Five elements and six both name
  // length 6: the entrenched flag at position 5 has a default and is passed over, and position 6,
  // the row hash, is required. With four elements the protocol at position 4 is already missing.
  expect_messages<codec::Family>({
      {no_hash, "missing field `vazariv_row_hash`"},
      {no_founding, "missing field `founded_at`"},
      {R"({"family_key_id":"f","family_name":"F","founded_at":"2026-01-02T03:04:05Z"})", "missing field `members`"},
      {FAMILY.substr(0, FAMILY.size() - 1) + R"(,"consensus_protocol_entrenched":true})",
       "duplicate field `consensus_protocol_entrenched`"},
      {R"({"consensus_protocol_entrenched":null})", "invalid type: null, expected a boolean"},
      {R"({"members":{}})", "invalid type: map, expected a sequence"},
      {R"({"members":[null]})", "invalid type: null, expected struct FamilyMember"},
      {R"({"members":[["m"]]})", "invalid length 1, expected struct FamilyMember with 3 elements"},
      {R"(["f","F",[],"2026-01-02T03:04:05Z","majority"])", "invalid length 6, expected struct Family with 7 elements"},
      {R"(["f","F",[],"2026-01-02T03:04:05Z","majority",true])",
       "invalid length 6, expected struct Family with 7 elements"},
      {R"(["f","F",[],"2026-01-02T03:04:05Z"])", "invalid length 4, expected struct Family with 7 elements"},
      {R"(["f","F",[],"2026-01-02T03:04:05Z","majority","yes",""])", R"(invalid type: string "yes", expected a boolean)"},
      {R"(["f","F",[],"2026-01-02T03:04:05Z","majority",true,""])", "decoded"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"null", "invalid type: null, expected struct Family"},
  });
  // Position 5 of a community is its optional policy, where a family has its flag, so null is
  // accepted there and the fault is the missing row hash after it.
  expect_messages<codec::Community>({
      {R"({"members":[null]})", "invalid type: null, expected struct CommunityMember"},
      {R"(["c","C",[],"2026-01-02T03:04:05Z","majority",null])",
       "invalid length 6, expected struct Community with 7 elements"},
  });
  // A wrapper has a positional form too: an array of one element holding the whole record.
  expect_messages<SignedFamily>({
      {"{}", "missing field `family`"},
      {R"({"family":)" + FAMILY + R"(,"family":)" + FAMILY + "}", "duplicate field `family`"},
      {"[]", "invalid length 0, expected struct SignedFamily with 1 element"},
      {"[" + FAMILY + "]", "decoded"},
  });
  expect_messages<SignedCommunity>({{"[]", "invalid length 0, expected struct SignedCommunity with 1 element"}});
  // Seven elements are declared and eight given. The extra one is an error even though all the
  // elements before it are good.
  EXPECT_EQ(tree_failure<codec::Family>(R"(["f","F",[],"2026-01-02T03:04:05Z","m",true,"",1])"),
            "invalid length 8, expected fewer elements in array");
  // Reading through the wrapper yields the same record as reading the inner text directly.
  EXPECT_EQ(decoded<SignedFamily>(R"({"family":)" + FAMILY + "}").family, decoded<codec::Family>(FAMILY));
}

// Families, communities and location proofs carry no signature, so no member a sender adds, beside
// the record or inside it, may come to stand for one.
TEST(UnsignedRecords, NoMemberMarksThemVerified) {
  // The third key is the name of a real signature member in other records, so the test also covers
  // a name that means something elsewhere in the format.
  const std::string marks = R"("signature":"c2ln","verified":true,"scrub_signature_classical":"c2ln")";
  const std::string family = FAMILY.substr(0, FAMILY.size() - 1) + "," + marks + "}";
  // The marks are placed twice, once inside the family and once beside it in the wrapper, because
  // two different readers pass over them.
  const auto wrapped = decoded<SignedFamily>(R"({"family":)" + family + "," + marks + "}");
  EXPECT_EQ(wrapped.family, decoded<codec::Family>(FAMILY));
  // Equality could miss something that is kept but not compared. Encoding shows that the marks are
  // also absent from what is passed on.
  EXPECT_EQ(encode_json(wrapped.family), FAMILY);
  const std::string proof = R"({"subject_key_id":"s","cell_id":"c","cell_resolution":7,"asserted_at":"2026-01-02T03:04:05Z",)"
                            R"("vazariv_row_hash":"")";
  // `proof` is left open, so the first closing brace after the marks ends the proof and the last
  // one ends the wrapper.
  EXPECT_EQ(decoded<SignedLocationProof>(R"({"location_proof":)" + proof + "," + marks + "}," + marks + "}").location_proof,
            decoded<codec::LocationProof>(proof + "}"));
}

TEST(GroupMemberJson, MixedFormsReadAndObjectsWritten) {
  // Object and array elements may be mixed in one list. The input also has an unknown key, an
  // offset to convert (05:04:05 at +02:00 is 03:04:05Z), the member `a` twice, an empty role and a
  // null one.
  const auto members = roster_members_from_json(
      R"([{"key_id":"a","joined_at":"2026-01-02T05:04:05+02:00","weight":3},["b","2026-01-02T03:04:05Z"],)"
      R"(["c","2026-01-02T03:04:05Z","founder"],{"key_id":"a","joined_at":"2026-01-02T03:04:05Z","role":""},)"
      R"({"key_id":"d","joined_at":"2026-01-02T03:04:05Z","role":null}])",
      RosterRecord::family_member);
  ASSERT_TRUE(members.has_value()) << members.error().to_string();
  json::Writer w;
  rodad::codec::write_roster_members_json(w, *members);
  // Every member is written as an object whatever form it came in. The repeated `a` is kept, so
  // the reader does not make members unique. The empty role is written and the null one dropped.
  EXPECT_EQ(w.str(),
            R"([{"key_id":"a","joined_at":"2026-01-02T03:04:05Z"},{"key_id":"b","joined_at":"2026-01-02T03:04:05Z"},)"
            R"({"key_id":"c","joined_at":"2026-01-02T03:04:05Z","role":"founder"},)"
            R"({"key_id":"a","joined_at":"2026-01-02T03:04:05Z","role":""},{"key_id":"d","joined_at":"2026-01-02T03:04:05Z"}])");
  // A role is plain text for these members, and its case is kept. A threshold member, tested
  // further on, accepts only two exact spellings.
  EXPECT_EQ(roster_member_from_json(R"({"key_id":"k","joined_at":"2026-01-02T03:04:05Z","role":"Founder"})",
                                    RosterRecord::community_member)
                ->role,
            "Founder");
}

TEST(GroupMemberJson, Texts) {
  // The second argument picks the struct name that appears in the messages; the shape is the same
  // for the records used here, with three elements each.
  const auto roster_error = [](std::string_view text, RosterRecord record) {
    auto r = roster_member_from_json(text, record);
    return r ? std::string("decoded") : r.error().message();
  };
  EXPECT_EQ(roster_error(R"({"role":"x","joined_at":"2026-01-02T03:04:05Z"})", RosterRecord::roster_member),
            "missing field `key_id`");
  EXPECT_EQ(roster_error(R"({"key_id":"k"})", RosterRecord::roster_member), "missing field `joined_at`");
  EXPECT_EQ(roster_error("[]", RosterRecord::roster_member),
            "invalid length 0, expected struct RosterMember with 3 elements");
  EXPECT_EQ(roster_error(R"(["k"])", RosterRecord::family_member),
            "invalid length 1, expected struct FamilyMember with 3 elements");
  // Reading from text, the reader stops after the three declared elements and finds more input
  // where the array should end, so it cannot say how long the array is. The parsed form below can,
  // and names 4.
  EXPECT_EQ(roster_error(R"(["k","2026-01-02T03:04:05Z",null,1])", RosterRecord::roster_member), "trailing characters");
  EXPECT_EQ(roster_error(R"({"key_id":"a","key_id":"b","joined_at":"2026-01-02T03:04:05Z"})",
                         RosterRecord::community_member),
            "duplicate field `key_id`");
  EXPECT_EQ(roster_error(R"({"key_id":"k","joined_at":"2026-01-02T03:04:05Z","role":1})", RosterRecord::roster_member),
            "invalid type: integer `1`, expected a string");
  // From a parsed value a repeated key keeps its last value, and a long array names its length.
  const auto parsed = decode_roster_member(tree(R"({"key_id":"a","key_id":"b","joined_at":"2026-01-02T03:04:05Z"})"),
                                           json::Origin::tree, RosterRecord::community_member);
  // Parsing into a value has already merged the two keys, so the record decoder sees just one and
  // cannot report a duplicate. A caller who has to refuse repeats needs to decode from the text.
  EXPECT_EQ(parsed->key_id, "b");
  EXPECT_EQ(decode_roster_member(tree(R"(["k","2026-01-02T03:04:05Z",null,1])"), json::Origin::tree,
                                 RosterRecord::roster_member)
                .error()
                .to_string(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(roster_members_from_json("[]", RosterRecord::family_member)->size(), 0u);
}

TEST(ThresholdMemberJson, RolesAndTexts) {
  // The elements cover the ways to give a role: left out, as a name, as the map
  // `{"founder":null}`, and as null. `["c","e"]` shows that the two members after the keys may be
  // missing from an array. The last element has an empty public key, which decoding accepts.
  const auto members = decode_json_list<rodad::verify::ThresholdMember>(
      R"([{"member_id":"a","ed25519_public_key_base64":"e"},["b","e",null,"member"],["c","e"],)"
      R"({"member_id":"d","ed25519_public_key_base64":"e","role":{"founder":null}},)"
      R"({"member_id":"e","ed25519_public_key_base64":"","role":null}])");
  // The list has to be present and have five elements before it is indexed, so both checks are
  // fatal.
  ASSERT_TRUE(members.has_value()) << members.error().to_string();
  ASSERT_EQ(members->size(), 5u);
  EXPECT_FALSE((*members)[0].role);
  EXPECT_EQ((*members)[1].role, rodad::verify::SeatRole::member);
  EXPECT_FALSE((*members)[1].mldsa65_public_key_base64);
  EXPECT_EQ((*members)[3].role, rodad::verify::SeatRole::founder);

  // Positions are kept here, so the texts below also fix where each fault is reported.
  const auto list_error = [](std::string_view text) {
    auto r = decode_json_list<rodad::verify::ThresholdMember>(text);
    return r ? std::string("decoded") : r.error().to_string();
  };
  const std::string steward = R"([{"member_id":"a","ed25519_public_key_base64":"e","role":"steward"}])";
  // The search gives the first letter of `steward`. Its closing quote is 7 bytes on, and counting
  // columns from 1 adds one more, hence 8.
  EXPECT_EQ(list_error(steward), "unknown variant `steward`, expected `founder` or `member` at line 1 column " +
                                     std::to_string(steward.find("steward") + 8));
  EXPECT_TRUE(list_error(R"([{"member_id":"a","ed25519_public_key_base64":"e","role":"Founder"}])")
                  .starts_with("unknown variant `Founder`, expected `founder` or `member` at "));
  // Column 58 is the `1` itself. A role that is neither a string nor a map is refused as a wrong
  // token, not with an `invalid type` message as other members give.
  EXPECT_EQ(list_error(R"([{"member_id":"a","ed25519_public_key_base64":"e","role":1}])"),
            "expected value at line 1 column 58");
  // The fault is placed at the inner closing bracket, where the second element was due.
  EXPECT_EQ(list_error(R"([["a"]])"), "invalid length 1, expected struct ThresholdMember with 4 elements at line 1 column 6");
  EXPECT_EQ(list_error(R"([{"member_id":"a"}])"), "missing field `ed25519_public_key_base64` at line 1 column 18");
  EXPECT_EQ(list_error(R"([5])"), "invalid type: integer `5`, expected struct ThresholdMember at line 1 column 2");
  // A map in place of the list is reported at column 0, ahead of the first byte, whereas the wrong
  // element in the case above has the column of its own text.
  EXPECT_EQ(list_error(R"({})"), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(list_error(R"([] x)"), "trailing characters at line 1 column 4");
  EXPECT_EQ(list_error("[]"), "decoded");
}

TEST(GroupVersionJson, LiveAndSupersededEntries) {
  // In order, the values are the cohort, the group key, the version, the snapshot, the
  // authorization, the time of being superseded and the current flag. The two empty optionals have
  // to be left out of the text.
  GroupVersion live{codec::Cohort::family, "f", 3, tree(R"({"z":1,"family_key_id":"f"})"), std::nullopt,
                    std::nullopt, true};
  EXPECT_EQ(encode_json(live),
            R"({"cohort":"family","group_key_id":"f","version":3,"snapshot":{"family_key_id":"f","z":1},"is_current":true})");
  GroupVersion old{codec::Cohort::self_, "f", 2, tree("{}"), std::nullopt, at("2026-01-02T03:04:05Z"), false};
  // `is_current` is written for `false` as well, so a reader need not infer it from the presence
  // of `superseded_at`. The enumerator `self_` has an underscore that its text, `self`, does not.
  EXPECT_EQ(encode_json(old),
            R"({"cohort":"self","group_key_id":"f","version":2,"snapshot":{},"superseded_at":"2026-01-02T03:04:05Z",)"
            R"("is_current":false})");
  old.authorization = tree(R"({"b":[],"a":null})");
  // The authorization comes between the snapshot and the time. A null inside a held value is data
  // and stays, unlike a null for the member as a whole.
  EXPECT_NE(encode_json(old).find(R"("snapshot":{},"authorization":{"a":null,"b":[]},"superseded_at")"), std::string::npos);
  EXPECT_EQ(encode_json_list(std::vector<GroupVersion>{}), "[]");
}

// ---------------------------------------------------------------------------------------------
// Organisations, memberships and partner records

const std::string ORGANIZATION =
    R"({"attestation_id":"a","org_id":"o","name":"N","org_type":"partner","status":"active",)"
    R"("asserted_at":"2026-01-02T03:04:05Z","attesting_key_id":"k","signed_envelope":{"b":1.50,"a":1E3,"c":-0},)"
    R"("ed25519_signature_base64":"s"})";

// The two large numbers are the upper limits of 32 and 64 unsigned bits, so adding one to the
// first is enough to leave its range. Each value is a scalar with no comma or brace in it, which
// `partner_with` relies on.
const std::string PARTNER =
    R"({"attestation_id":"a","license_id":"l","partner_id":"p","org_id":"o","license_type":"t",)"
    R"("max_autonomy_tier":"A9","requires_supervisor":true,"deployment_limit":4294967295,"offline_grace_hours":0,)"
    R"("status":"revoked","revision":18446744073709551615,"issued_at":"2026-01-02T03:04:05Z",)"
    R"("expires_at":"2027-01-02T03:04:05Z","asserted_at":"2026-01-02T03:04:05Z","signed_envelope":null})";

std::string partner_with(std::string_view member, std::string_view value) {
  std::string text = PARTNER;
  // The step of `member.size() + 3` covers two quotes and a colon and lands on the first byte of
  // the value. The value ends at the next comma or brace: for `deployment_limit` that replaces
  // just `4294967295`. The member has to be one that `PARTNER` holds.
  const size_t at = text.find("\"" + std::string(member) + "\":") + member.size() + 3;
  text.replace(at, text.find_first_of(",}", at) - at, value);
  return text;
}

TEST(OrganizationJson, EncodedFormsAndDefaults) {
  const auto o = decoded<codec::Organization>(ORGANIZATION);
  // Here an absent row hash reads as empty, while key records, attestations and families refuse a
  // text without it.
  EXPECT_EQ(o.vazariv_row_hash, "");
  // The envelope's keys are sorted but its numbers keep their spelling, `1E3`, `1.50` and `-0`.
  // The row hash is written although it is empty and was not in the input.
  EXPECT_EQ(encode_json(o),
            R"({"attestation_id":"a","org_id":"o","name":"N","org_type":"partner","status":"active",)"
            R"("asserted_at":"2026-01-02T03:04:05Z","attesting_key_id":"k","signed_envelope":{"a":1E3,"b":1.50,"c":-0},)"
            R"("ed25519_signature_base64":"s","vazariv_row_hash":""})");
  EXPECT_FALSE(decoded<codec::Organization>(ORGANIZATION.substr(0, ORGANIZATION.size() - 1) + R"(,"parent_org_id":null})")
                   .parent_org_id);
  const std::string partner_out = reencoded<codec::PartnerRecord>(PARTNER);
  // The null envelope is written, and the row hash added by decoding closes the record.
  EXPECT_NE(partner_out.find(R"("signed_envelope":null,"vazariv_row_hash":""})"), std::string::npos) << partner_out;
  // A double cannot hold 2^64 - 1 exactly, so this value coming back digit for digit shows that
  // the revision is kept as a whole number all the way.
  EXPECT_NE(partner_out.find(R"("revision":18446744073709551615,)"), std::string::npos);

  // The inner record is the re-encoded one, which already has its row hash; with the raw `PARTNER`
  // the output would be longer than the input. The first signature lacks its second half and the
  // other has it, so both forms are compared.
  const std::string signed_partner = R"({"partner_record":)" + partner_out +
                                     R"(,"steward_signatures":[{"member_id":"m","ed25519_signature_base64":"e"},)"
                                     R"({"member_id":"n","ed25519_signature_base64":"e","mldsa65_signature_base64":"q"}],)"
                                     R"("threshold":2})";
  EXPECT_EQ(reencoded<SignedPartnerRecord>(signed_partner), signed_partner);
  EXPECT_EQ(encode_json_list(std::vector<SignedPartnerRecord>{}), "[]");
}

TEST(OrganizationJson, Texts) {
  // `1.0` and `1e3` are whole in value but are refused for their spelling, and the message quotes
  // them as written. The value passed for `signed_envelope` contains a further member, which is
  // how a repeat is planted. Fourteen positional elements stop just short of the envelope; with
  // it, fifteen decode and the last two of the seventeen take their defaults.
  expect_messages<codec::PartnerRecord>({
      {partner_with("deployment_limit", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {partner_with("deployment_limit", "-1"), "invalid value: integer `-1`, expected u32"},
      {partner_with("deployment_limit", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {partner_with("deployment_limit", "1e3"), "invalid type: floating point `1e3`, expected u32"},
      {partner_with("revision", "-1"), "invalid value: integer `-1`, expected u64"},
      {partner_with("requires_supervisor", "1"), "invalid type: integer `1`, expected a boolean"},
      {partner_with("requires_supervisor", R"("true")"), R"(invalid type: string "true", expected a boolean)"},
      {partner_with("signed_envelope", "null,\"signed_envelope\":null"), "duplicate field `signed_envelope`"},
      {R"(["a","l","p","o","t","A0",false,1,1,"active",1,"2026-01-02T03:04:05Z","2026-01-02T03:04:05Z",)"
       R"("2026-01-02T03:04:05Z"])",
       "invalid length 14, expected struct PartnerRecord with 17 elements"},
      {R"(["a","l","p","o","t","A0",false,1,1,"active",1,"2026-01-02T03:04:05Z","2026-01-02T03:04:05Z",)"
       R"("2026-01-02T03:04:05Z",{}])",
       "decoded"},
  });
  // `["a","o","N","partner"]` names length 6 because positions 4 and 5 are optional and the status
  // at 6 is required. Twelve elements reach the signature, the last required member, and without
  // it the length named is 11. The row hash may be absent, yet null is refused for it.
  expect_messages<codec::Organization>({
      {ORGANIZATION.substr(0, ORGANIZATION.size() - 1) + R"(,"vazariv_row_hash":null})",
       "invalid type: null, expected a string"},
      {R"(["a","o","N","partner",null,null,"active","2026-01-02T03:04:05Z",null,"k",{},"s"])", "decoded"},
      {R"(["a","o","N","partner",null,null,"active","2026-01-02T03:04:05Z",null,"k",{}])",
       "invalid length 11, expected struct Organization with 15 elements"},
      {R"(["a","o","N","partner"])", "invalid length 6, expected struct Organization with 15 elements"},
  });
  // Six elements name length 7: position 6 is optional, as the null in the second case shows, and
  // the key id follows at 7. Ten of the thirteen elements are enough.
  expect_messages<codec::OrgMembership>({
      {R"(["a","u","o","viewer","active","2026-01-02T03:04:05Z"])",
       "invalid length 7, expected struct OrgMembership with 13 elements"},
      {R"(["a","u","o","viewer","active","2026-01-02T03:04:05Z",null,"k",{},"s"])", "decoded"},
  });
  // `PARTNER` is a complete object, so only the wrapper's own brace is still open, and each case
  // closes it.
  const std::string partner = R"({"partner_record":)" + PARTNER;
  // A threshold of 0 with no signatures decodes. Decoding checks the type and range of the number
  // and does not weigh it against the signatures, so code that uses the record has to do that.
  expect_messages<SignedPartnerRecord>({
      {partner + R"(,"steward_signatures":[],"threshold":0})", "decoded"},
      {partner + R"(,"steward_signatures":[]})", "missing field `threshold`"},
      {partner + R"(,"steward_signatures":[],"threshold":-1})", "invalid value: integer `-1`, expected u64"},
      {partner + R"(,"steward_signatures":null,"threshold":1})", "invalid type: null, expected a sequence"},
      {partner + R"(,"steward_signatures":[{"member_id":"m"}],"threshold":1})",
       "missing field `ed25519_signature_base64`"},
      {"[]", "invalid length 0, expected struct SignedPartnerRecord with 3 elements"},
  });
  expect_messages<SignedOrganization>({
      {"{}", "missing field `organization`"},
      {R"({"organization":)" + ORGANIZATION + R"(,"note":1})", "decoded"},
      {"[]", "invalid length 0, expected struct SignedOrganization with 1 element"},
  });
  expect_messages<SignedOrgMembership>({{"{}", "missing field `org_membership`"}});
}

// ---------------------------------------------------------------------------------------------
// Identity occurrences and location proofs

const std::string OCCURRENCE =
    R"({"identity_key_id":"i","occurrence_key_id":"o","device_class":"toaster","asserted_at":"2026-01-02T03:04:05Z",)"
    R"("vazariv_row_hash":""})";

TEST(OccurrenceJson, OptionalMembersAndSignedForm) {
  EXPECT_EQ(reencoded<codec::IdentityOccurrence>(OCCURRENCE), OCCURRENCE);
  // Both optional members given as null lead back to the text without them.
  EXPECT_EQ(reencoded<codec::IdentityOccurrence>(OCCURRENCE.substr(0, OCCURRENCE.size() - 1) +
                                                 R"(,"hardware_attestation":null,"transport_binding":null})"),
            OCCURRENCE);
  // The row hash is the last of the nine positions and required, so an array has to give a null
  // for each optional member before it and none can be cut from the end.
  EXPECT_EQ(decoded<codec::IdentityOccurrence>(R"(["i","o","phone",null,"2026-01-02T03:04:05Z",null,null,null,""])")
                .device_class,
            "phone");
  const std::string binding = R"({"reticulum_x25519_pubkey_base64":"x","reticulum_ed25519_pubkey_base64":"e",)"
                              R"("destination_hash_base64":"d","app_name":"nuvra","aspects":[]})";
  // An empty `aspects` list is written as `[]` and comes back as it was.
  EXPECT_EQ(reencoded<codec::OccurrenceTransportBinding>(binding), binding);
  const std::string signed_occurrence =
      R"({"identity_occurrence":)" + OCCURRENCE +
      R"(,"attesting_key_id":"i","signed_envelope":null,"signature":{"ed25519_signature_base64":"s"}})";
  // The occurrence, the null envelope and the nested signature all come back in place, so the
  // signed form adds nothing and drops nothing here.
  EXPECT_EQ(reencoded<codec::SignedIdentityOccurrence>(signed_occurrence), signed_occurrence);
}

TEST(OccurrenceJson, Texts) {
  std::string no_hash = OCCURRENCE;
  no_hash = erased(no_hash, R"(,"vazariv_row_hash":"")");
  // Key material is all or nothing: when `encryption_pubkeys` is present, both keys are needed, in
  // the object form and in the array form. Three elements name length 4, since the optional
  // position 3 is passed over before the required time at 4. Five elements name 8, since positions
  // 5 to 7 are optional and the row hash is at 8.
  expect_messages<codec::IdentityOccurrence>({
      {no_hash, "missing field `vazariv_row_hash`"},
      {OCCURRENCE.substr(0, OCCURRENCE.size() - 1) + R"(,"encryption_pubkeys":{"x25519_base64":"x"}})",
       "missing field `ml_kem_768_base64`"},
      {OCCURRENCE.substr(0, OCCURRENCE.size() - 1) + R"(,"encryption_pubkeys":["x"]})",
       "invalid length 1, expected struct EncryptionPubkeys with 2 elements"},
      {R"(["i","o","phone"])", "invalid length 4, expected struct IdentityOccurrence with 9 elements"},
      {R"(["i","o","phone",null,"2026-01-02T03:04:05Z"])",
       "invalid length 8, expected struct IdentityOccurrence with 9 elements"},
  });
  expect_messages<codec::OccurrenceTransportBinding>({
      {R"({"reticulum_x25519_pubkey_base64":"x","reticulum_ed25519_pubkey_base64":"e","destination_hash_base64":"d",)"
       R"("app_name":"n","aspects":"a"})",
       R"(invalid type: string "a", expected a sequence)"},
      {R"({"reticulum_x25519_pubkey_base64":"x","reticulum_ed25519_pubkey_base64":"e","destination_hash_base64":"d",)"
       R"("aspects":[]})",
       "missing field `app_name`"},
  });
  // The envelope may be null, as the round trip above shows, but its key has to be there. The two
  // cases with only a `signature` report the nested fault first, since the wrapper's missing keys
  // are looked for only after all its members are read.
  expect_messages<codec::SignedIdentityOccurrence>({
      {R"({"identity_occurrence":)" + OCCURRENCE + R"(,"attesting_key_id":"i","signature":{"ed25519_signature_base64":"s"}})",
       "missing field `signed_envelope`"},
      {R"({"identity_occurrence":null})", "invalid type: null, expected struct IdentityOccurrence"},
      {R"({"signature":{}})", "missing field `ed25519_signature_base64`"},
      {R"({"signature":null})", "invalid type: null, expected struct TransportBindingSignature"},
  });
  // The binding has five members and all are given, so the sixth element is the sole fault.
  EXPECT_EQ(tree_failure<codec::OccurrenceTransportBinding>(R"(["x","e","d","n",[],1])"),
            "invalid length 6, expected fewer elements in array");
}

// The resolution is put last, though it is third in declared order, so that a case can add its
// number directly. Objects are read in any order, so this changes nothing else.
const std::string PROOF_HEAD = R"({"subject_key_id":"s","cell_id":"872a1072bffffff","asserted_at":"2026-01-02T03:04:05Z",)"
                               R"("vazariv_row_hash":"","cell_resolution":)";

TEST(LocationProofJson, BytesAndResolution) {
  // The resolution is held to the range of one byte, 0 to 255, and has to be a whole number.
  // Evidence is an array of byte values; base64 text is refused, and each element is held to the
  // same range. Five positional elements name length 7, because positions 5 and 6 are optional and
  // the row hash at 7 is not.
  expect_messages<codec::LocationProof>({
      {PROOF_HEAD + "256}", "invalid value: integer `256`, expected u8"},
      {PROOF_HEAD + "-1}", "invalid value: integer `-1`, expected u8"},
      {PROOF_HEAD + "7.5}", "invalid type: floating point `7.5`, expected u8"},
      {PROOF_HEAD + "12}", "decoded"},
      {PROOF_HEAD + R"(7,"attestation_evidence":"AAH/"})", R"(invalid type: string "AAH/", expected a sequence)"},
      {PROOF_HEAD + R"(7,"attestation_evidence":[256]})", "invalid value: integer `256`, expected u8"},
      {R"(["s","c",7,"2026-01-02T03:04:05Z",null])", "invalid length 7, expected struct LocationProof with 8 elements"},
  });
  // The smallest and the largest byte value are both in the list, so a signed or narrowed reading
  // would show.
  EXPECT_EQ(decoded<codec::LocationProof>(PROOF_HEAD + R"(7,"attestation_evidence":[0,1,255]})").attestation_evidence,
            (rodad::crypto::Bytes{0, 1, 255}));
  expect_messages<SignedLocationProof>({
      {R"({"location_proof":)" + PROOF_HEAD + R"(7},"x":{}})", "decoded"},
      {"[]", "invalid length 0, expected struct SignedLocationProof with 1 element"},
  });
}

// ---------------------------------------------------------------------------------------------
// Trust grants and topology

TEST(TrustGrantJson, PayloadFromAChainEntry) {
  // The text is parsed into a value first and the payload decoded from that, so messages have no
  // position even though the full `to_string()` is compared below.
  const auto payload = [](std::string_view text) { return decode<TrustGrantPayload>(tree(text), json::Origin::tree); };
  const auto plain = payload(R"({"grantee_key":"k2","purpose":"service","scope":"*","rationale":"r"})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->expires_at);
  // An explicit null expiry equals an absent one, so both mean that the grant has none.
  EXPECT_EQ(*plain, *payload(R"({"grantee_key":"k2","purpose":"service","scope":"*","rationale":"r","expires_at":null})"));
  // In an array the expiry stands before the rationale. A purpose may also be given as a map from
  // its name to null, and decodes to the same value as the plain name.
  EXPECT_EQ(*plain, *payload(R"(["k2",{"service":null},"*",null,"r"])"));
  struct TreeCase {
    std::string text;
    std::string error;
  };
  // Unlike the optional positions of a key record, the expiry may not be passed over here: three
  // elements name length 3 and four name length 4, exactly what was given. The map form of a
  // purpose needs a single key whose value is null, so `{"service":1}` and `{}` fail in different
  // ways. A wrong number is called just `number`, without its digits, since the source is a parsed
  // value.
  const TreeCase cases[] = {
      {R"(["k2","service","*"])", "invalid length 3, expected struct TrustGrantPayload with 5 elements"},
      {R"(["k2","service","*",null])", "invalid length 4, expected struct TrustGrantPayload with 5 elements"},
      // Four elements leave the rationale out, and the fourth is read as the expiry.
      {R"(["k2","service","*","r"])", "input contains invalid characters"},
      {R"(["k2","service","*",null,"r",1])", "invalid length 6, expected fewer elements in array"},
      {R"({"grantee_key":"k2","purpose":"Service","scope":"*","rationale":"r"})",
       "unknown variant `Service`, expected one of `technical`, `deferral`, `contribution`, `service`"},
      {R"({"purpose":{"service":1}})", "invalid type: number, expected unit"},
      {R"({"purpose":{}})", "invalid value: map, expected map with a single key"},
      {R"({"purpose":null})", "invalid type: null, expected string or map"},
      {R"({"grantee_key":1})", "invalid type: number, expected a string"},
      {R"({"grantee_key":"k","purpose":"service","scope":"*"})", "missing field `rationale`"},
      {R"("x")", "invalid type: string \"x\", expected struct TrustGrantPayload"},
  };
  for (const auto& c : cases) {
    auto r = payload(c.text);
    EXPECT_EQ(r ? std::string("decoded") : r.error().to_string(), c.error) << c.text;
  }
  TrustGrantPayload p = *plain;
  p.expires_at = at("2026-01-02T03:04:05Z");
  std::string held;
  // The sorted writer puts the expiry first and the scope last, which differs from the declared
  // order seen in the positional form. The expiry is held as its text, in the same form that
  // records use.
  codec::write_compact_sorted(held, trust_grant_payload_to_value(p));
  EXPECT_EQ(held,
            R"({"expires_at":"2026-01-02T03:04:05Z","grantee_key":"k2","purpose":"service","rationale":"r","scope":"*"})");
}

TEST(TrustGrantJson, OlderGrantVocabularies) {
  // Names are matched in exact lower case. With two choices the message joins them with `or`; with
  // three, as in the next group, it says `one of` and lists them.
  expect_messages<codec::TrustRelationship>({
      {R"("Direct")", "unknown variant `Direct`, expected `direct` or `registry`"},
      {R"({"registry":null})", "decoded"},
  });
  expect_messages<codec::TrustType>({
      {R"("permanent")", "unknown variant `permanent`, expected one of `temporary`, `partnered`, `anonymous`"},
      {R"("anonymous")", "decoded"},
  });
  // Checks the value as well, since `decoded` in the list above shows only that the map form was
  // accepted and not what it was read as.
  EXPECT_EQ(decoded<codec::TrustRelationship>(R"({"registry":null})"), codec::TrustRelationship::registry);
}

TEST(TrustGrantJson, RowsAndReceipts) {
  TrustGrantRow row;
  // Sixteen bytes, written below as lower-case hex in groups of 8, 4, 4, 4 and 12 digits.
  row.grant_id = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x46, 0x78, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
  row.grantee_key = "k2";
  row.granter_key = "k1";
  row.purpose = codec::TrustPurpose::deferral;
  row.scope = "*";
  row.granted_at = at("2026-01-02T03:04:05Z");
  // A negative number shows that the event id is signed and is written with its sign.
  row.chain_event_id = -7;
  row.chain_event_hash = {1, 2, 3, 4};
  row.tenant_id = "t";
  // The four hash bytes 1, 2, 3, 4 become `AQIDBA==`, base64 with padding. The members for expiry
  // and revocation are unset and have no key in the text.
  EXPECT_EQ(encode_json(row),
            R"({"grant_id":"abcdef01-2345-4678-89ab-cdef01234567","grantee_key":"k2","granter_key":"k1",)"
            R"("purpose":"deferral","scope":"*","granted_at":"2026-01-02T03:04:05Z","chain_event_id":-7,)"
            R"("chain_event_hash":"AQIDBA==","tenant_id":"t"})");
  row.chain_event_hash = {};
  row.revoked_at = at("2026-01-03T00:00:00Z");
  row.revoked_by = "k1";
  // The two revocation members come before the chain members, so they appear in the middle of the
  // row and not at its end. An empty hash is written as an empty string and keeps its key.
  EXPECT_NE(encode_json(row).find(R"("revoked_at":"2026-01-03T00:00:00Z","revoked_by":"k1","chain_event_id":-7,)"
                                  R"("chain_event_hash":"",)"),
            std::string::npos);
  EXPECT_EQ(encode_json_list(std::vector<TrustGrantRow>{}), "[]");

  TrustGrantReceipt receipt;
  receipt.grant_id = row.grant_id;
  receipt.chain_event_id = 9;
  // The bytes 0xFF and 0xFE encode to `//4=`. The slash tells the standard base64 alphabet from
  // the URL form, which has an underscore there.
  receipt.chain_event_hash = {0xFF, 0xFE};
  receipt.tenant_id = "t";
  receipt.tree_size_at_emit = 10;
  receipt.sth.log_id = "log";
  receipt.sth.timestamp = at("2026-01-02T03:04:05Z");
  const std::string out = encode_json(receipt);
  // Compares only the part before the tree head, whose own form is checked separately below.
  EXPECT_EQ(out.substr(0, out.find(R"("sth":)")),
            R"({"grant_id":"abcdef01-2345-4678-89ab-cdef01234567","chain_event_id":9,"chain_event_hash":"//4=",)"
            R"("tenant_id":"t","tree_size_at_emit":10,)");
  json::Writer sth;
  codec::serialize_signed_tree_head(sth, receipt.sth);
  // `"sth":` is 6 bytes long, so the rest of the text is the tree head and the closing brace. It
  // has to equal what the tree head's own writer produces, which also shows that `sth` is the last
  // member.
  EXPECT_EQ(out.substr(out.find(R"("sth":)") + 6), sth.str() + "}");
}

TEST(TrustTopologyJson, Form) {
  // Both lists are written even when empty, so a reader can rely on the two keys.
  EXPECT_EQ(encode_json(TrustTopology{}), R"({"nodes":[],"edges":[]})");
  TrustTopology t;
  t.nodes = {{"a", "agent", std::nullopt}, {"b", "steward,partner", "org-1"}};
  // JSON has no number for NaN, so the second edge's weight is written as null and the key stays
  // in place. The first edge has no end time and gets no `revoked_at`, while the second has both
  // times.
  t.edges = {{"a", "b", "vouches", "*", 1.0, codec::TrustEdgeType::delegated, at("2026-01-02T03:04:05Z"), std::nullopt},
             {"b", "a", "x", "s", std::nan(""), codec::TrustEdgeType::adversarial, at("2026-01-02T03:04:05Z"),
              at("2026-01-03T03:04:05Z")}};
  EXPECT_EQ(encode_json(t),
            R"({"nodes":[{"key_id":"a","identity_type":"agent"},{"key_id":"b","identity_type":"steward,partner",)"
            R"("identity_ref":"org-1"}],"edges":[{"from_key":"a","to_key":"b","purpose":"vouches","scope":"*",)"
            R"("weight":1.0,"edge_type":"delegated","granted_at":"2026-01-02T03:04:05Z"},{"from_key":"b","to_key":"a",)"
            R"("purpose":"x","scope":"s","weight":null,"edge_type":"adversarial","granted_at":"2026-01-02T03:04:05Z",)"
            R"("revoked_at":"2026-01-03T03:04:05Z"}]})");
}

// ---------------------------------------------------------------------------------------------
// Accord records

const std::string PROPOSAL =
    R"({"family_key_id":"f","action":"roster_change","nonce":"n","window_until":"2026-05-01T00:00:00+00:00",)"
    R"("prior_family_digest":"d","payload_sha256":"p"})";

// Removes a member whose value is a string with no comma or brace in it. The search for the end
// starts inside the opening quote of the value. For a member in the middle, the comma after it
// goes too. For the last one there is none, so the comma left before the brace is removed:
// `{"a":"1","b":"2"}` without `b` becomes `{"a":"1",}` and then `{"a":"1"}`.
std::string without(std::string text, std::string_view member) {
  const size_t at = text.find("\"" + std::string(member) + "\":");
  const size_t end = text.find_first_of(",}", text.find('"', at + member.size() + 3) + 1);
  text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
  if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
  return text;
}

// Takes any reader that accepts a parsed value, so the three accord readers share it. The full
// text is returned, yet the expectations have no position, because a parsed value has lost its
// place in the text.
std::string from_value_error(auto reader, std::string_view text) {
  auto r = reader(tree(text));
  return r ? std::string("decoded") : r.error().to_string();
}

TEST(AccordJson, Proposal) {
  const auto p = deserialize_accord_proposal(PROPOSAL);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->window_until, "2026-05-01T00:00:00+00:00");  // kept as received
  // The round trip keeps the time's `+00:00`, where a record's timestamp would have become `Z`.
  // Code that compares or hashes a proposal sees the sender's own spelling.
  EXPECT_EQ(encode_json(*p), PROPOSAL);
  EXPECT_EQ(from_value_error(accord_proposal_from_value, without(PROPOSAL, "payload_sha256")),
            "missing field `payload_sha256`");
  // With both members gone `nonce` is the one named, as it is declared before `payload_sha256`,
  // whatever the order in which they were removed.
  EXPECT_EQ(from_value_error(accord_proposal_from_value, without(without(PROPOSAL, "payload_sha256"), "nonce")),
            "missing field `nonce`");
  std::string fire = PROPOSAL;
  // The 13 bytes of `roster_change` are replaced without their quotes, so the value stays a string
  // and only its spelling is wrong: the accepted name is `fire`.
  fire.replace(fire.find("roster_change"), 13, "Fire");
  EXPECT_EQ(from_value_error(accord_proposal_from_value, fire),
            "unknown variant `Fire`, expected one of `fire`, `roster_change`, `resume`");
  std::string resume = PROPOSAL;
  // This time the quotes are part of the 15 bytes replaced, because a map takes the place of the
  // string.
  resume.replace(resume.find(R"("roster_change")"), 15, R"({"resume":null})");
  EXPECT_EQ(accord_proposal_from_value(tree(resume))->action, codec::AccordAction::resume);
  std::string twice = PROPOSAL.substr(0, PROPOSAL.size() - 1) + R"(,"nonce":"m"})";
  // The same text has two outcomes. Parsed first, it keeps the later nonce, `m`; read directly, it
  // is refused as a duplicate on the next line. Which entry point a caller takes decides whether
  // repeated keys are noticed.
  EXPECT_EQ(accord_proposal_from_value(tree(twice))->nonce, "m");
  EXPECT_EQ(deserialize_accord_proposal(twice).error().message(), "duplicate field `nonce`");
  EXPECT_EQ(from_value_error(accord_proposal_from_value, "null"), "invalid type: null, expected struct AccordProposal");
  EXPECT_EQ(from_value_error(accord_proposal_from_value, R"(["f","fire","n","w","d","p",1])"),
            "invalid length 7, expected fewer elements in array");
  // The array with a seventh element shows the same split: the parsed form knows and names the
  // length, while the direct reader finds only that input remains.
  EXPECT_EQ(deserialize_accord_proposal(R"(["f","fire","n","w","d","p",1])").error().message(), "trailing characters");
  EXPECT_EQ(from_value_error(accord_proposal_from_value, R"(["f","fire","n"])"),
            "invalid length 3, expected struct AccordProposal with 6 elements");
}

const std::string PARTICIPATION =
    R"({"family_key_id":"f","proposal_digest":"d","member_id":"m","vote":"abstain","window_until":"w",)"
    R"("signed_at":"s","signature":{"member_id":"m","ed25519_signature_base64":"e"}})";

TEST(AccordJson, Participation) {
  const auto p = accord_participation_from_value(tree(PARTICIPATION));
  ASSERT_TRUE(p.has_value());
  // The window and signing times here are just `w` and `s` and come back unchanged, so a
  // participation holds them as plain text and decoding does not check that they are times.
  EXPECT_EQ(encode_json(*p), PARTICIPATION);
  std::string maybe = PARTICIPATION;
  // `abstain` is 7 bytes long. The accepted votes are exactly the three names listed in the
  // message.
  maybe.replace(maybe.find("abstain"), 7, "maybe");
  EXPECT_EQ(from_value_error(accord_participation_from_value, maybe),
            "unknown variant `maybe`, expected one of `yes`, `no`, `abstain`");
  std::string no_ed = PARTICIPATION;
  // The piece includes the comma before it, so the signature is left as the well-formed
  // `{"member_id":"m"}`.
  no_ed = erased(no_ed, R"(,"ed25519_signature_base64":"e")");
  // The message names the nested member alone, with no mention that it was missing within
  // `signature`.
  EXPECT_EQ(from_value_error(accord_participation_from_value, no_ed), "missing field `ed25519_signature_base64`");
  // The signature is given as an array inside the array, and that is accepted; the only fault is
  // the eighth element, one more than declared.
  EXPECT_EQ(from_value_error(accord_participation_from_value, R"(["f","d","m","yes","w","s",["m","e"],1])"),
            "invalid length 8, expected fewer elements in array");
}

TEST(AccordJson, Decision) {
  const std::string decision = R"({"proposal":)" + PROPOSAL + R"(,"live_set":["b","a"],"yes":2,"no":0,"abstain":1,"authorized":true})";
  const auto d = accord_decision_from_value(tree(decision));
  ASSERT_TRUE(d.has_value());
  // The live set keeps its order, `b` before `a`. Two yes votes and one abstention stand against a
  // live set of two and still decode, so the counts are not compared with the members.
  EXPECT_EQ(encode_json(*d), decision);
  // Replaces the value between the colon and the next comma or brace, which suits only members
  // with a scalar value. It starts from a fresh copy of the decision each time, so the calls do
  // not affect each other.
  const auto with = [&](std::string_view member, std::string_view value) {
    std::string text = decision;
    const size_t at = text.find("\"" + std::string(member) + "\":") + member.size() + 3;
    text.replace(at, text.find_first_of(",}", at) - at, value);
    return from_value_error(accord_decision_from_value, text);
  };
  // For a count read from a parsed value, a negative number, a fraction, an exponent and 2^64 all
  // give the one message `invalid number`. A partner record read from text tells these cases
  // apart. Only a value that is no number at all is reported as a wrong type.
  EXPECT_EQ(with("yes", "-1"), "invalid number");
  EXPECT_EQ(with("yes", "2.0"), "invalid number");
  EXPECT_EQ(with("yes", "1e3"), "invalid number");
  EXPECT_EQ(with("yes", "18446744073709551616"), "invalid number");
  EXPECT_EQ(with("yes", R"("2")"), R"(invalid type: string "2", expected u64)");
  EXPECT_EQ(with("authorized", R"("true")"), R"(invalid type: string "true", expected a boolean)");
  // The ids in the live set have to be strings, and a number is not turned into one.
  EXPECT_EQ(from_value_error(accord_decision_from_value,
                             R"({"proposal":)" + PROPOSAL + R"(,"live_set":[1],"yes":2,"no":0,"abstain":1,"authorized":true})"),
            "invalid type: number, expected a string");
  // `without` cuts the nonce from the proposal before it is embedded, so the fault lies one level
  // down. It comes out with the message that the proposal gives on its own.
  EXPECT_EQ(from_value_error(accord_decision_from_value,
                             R"({"proposal":)" + without(PROPOSAL, "nonce") +
                                 R"(,"live_set":[],"yes":2,"no":0,"abstain":1,"authorized":true})"),
            "missing field `nonce`");
}

}  // namespace
