// The shared wire records: their readers (object and array forms, errors with positions), their
// writers, the capsule result texts and the small shared readers and conversions.
#include <gtest/gtest.h>

#include <string>

#include "codec/wire_records.h"
#include "fixtures.h"
#include "json/canonical.h"
#include "json/writer.h"

namespace {

using namespace codec_test;
using rodad::json::Value;

// Gives the error text of a read that should fail. If the read succeeds, the failure is recorded
// and an empty string comes back, because error() must not be called on a result that holds a
// value. Readers that take JSON text add a line and column to this text; the checks on already
// parsed values expect none.
template <class R>
std::string failure(const std::expected<R, rodad::json::DecodeError>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().to_string();
}

// Reads the same destination from an object and from an array, and checks that both write back
// alike.
TEST(TransportDestinationReader, FourKeysReadWithRootedProvenanceAndWriteBack) {
  auto d = transport_destination_from_json(
      R"({"occurrence_key_id":"occ","transport_kind":"reticulum","destination":"dest","asserted_at":"2024-01-02T05:04:05+02:00"})");
  // ASSERT rather than EXPECT, because the lines below dereference d and must not run when the
  // read failed.
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  // The offset is applied on reading: 05:04:05 at +02:00 is 03:04:05 in UTC. The original offset
  // is not kept, so the text written below ends in Z.
  EXPECT_EQ(d->asserted_at, at("2024-01-02T03:04:05Z"));
  EXPECT_FALSE(d->last_seen_at.has_value());
  EXPECT_FALSE(d->transport_ed25519_pubkey_base64.has_value());
  EXPECT_EQ(d->binding_provenance, BindingProvenance::rooted);
  rodad::json::Writer w;
  w.value(transport_destination_to_value(*d));
  // Members come out sorted by name, not in record order. The unset optional members are left out,
  // while binding_provenance is written although the input did not have it.
  EXPECT_EQ(w.str(), R"({"asserted_at":"2024-01-02T03:04:05Z","binding_provenance":"rooted","destination":"dest",)"
                     R"("occurrence_key_id":"occ","transport_kind":"reticulum"})");

  // The array form goes by position: occurrence_key_id, transport_kind, destination, asserted_at.
  // The trailing optional elements may be left off, and the provenance then takes the same default
  // as in the object form.
  auto positional = transport_destination_from_json(R"(["occ","reticulum","dest","2024-01-02T05:04:05+02:00"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(rodad::json::canonical_json(transport_destination_to_value(*positional)),
            rodad::json::canonical_json(transport_destination_to_value(*d)));
}

TEST(TransportDestinationReader, ErrorsNameTheFieldAndPosition) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // Columns count from 1 and mark where reading stopped. In the first case column 26 is the
  // closing bracket; in the duplicate case column 44 is the closing quote of the second key, so
  // its value has not been read yet. The short array is told it needs 8 elements although the last
  // four may be absent. The long array has a ninth element, whose digit at column 61 is reported
  // as trailing characters. A null binding_provenance is refused at its first letter, column 123,
  // so null does not mean the default there.
  const Case cases[] = {
      {R"(["occ","reticulum","dest"])",
       "invalid length 3, expected struct TransportDestination with 8 elements at line 1 column 26"},
      {R"({"occurrence_key_id":"o","transport_kind":"k"})", "missing field `destination` at line 1 column 46"},
      {R"({"occurrence_key_id":"o","occurrence_key_id":"o"})",
       "duplicate field `occurrence_key_id` at line 1 column 44"},
      {R"({"occurrence_key_id":"o","transport_kind":"k","destination":"d","asserted_at":"2024-01-02"})",
       "premature end of input at line 1 column 90"},
      {R"({"occurrence_key_id":"o","transport_kind":"k","destination":"d","asserted_at":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 79"},
      {R"({"occurrence_key_id":"o","transport_kind":"k","destination":"d","asserted_at":"2024-01-02T03:04:05Z","binding_provenance":null})",
       "expected value at line 1 column 123"},
      {R"({"occurrence_key_id":"o","transport_kind":"k","destination":"d","asserted_at":"2024-01-02T03:04:05Z","binding_provenance":"Rooted"})",
       "unknown variant `Rooted`, expected `rooted` or `advisory` at line 1 column 130"},
      {R"(["o","k","d","2024-01-02T03:04:05Z",null,null,null,"rooted",1])", "trailing characters at line 1 column 61"},
      {R"("occ")", "invalid type: string \"occ\", expected struct TransportDestination at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(transport_destination_from_json(c.json)), c.expected) << c.json;
}

// Unknown keys are skipped with whatever is nested in them. A null last_seen_at counts as absent,
// and the provenance may also be given as an object with one key and a null value.
TEST(TransportDestinationReader, NullsUnknownKeysAndProvenanceForms) {
  auto d = transport_destination_from_json(
      R"({"extra":{"deep":[1,{"x":null}]},"occurrence_key_id":"o","transport_kind":"k","destination":"d",)"
      R"("asserted_at":"2024-01-02T03:04:05.120Z","last_seen_at":null,"binding_provenance":{"advisory":null},)"
      R"("transport_x25519_pubkey_base64":"eA=="})");
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_FALSE(d->last_seen_at.has_value());
  EXPECT_EQ(d->binding_provenance, BindingProvenance::advisory);
  EXPECT_EQ(d->transport_x25519_pubkey_base64, "eA==");
  // The fraction is written with three digits, so .120 does not shrink to .12.
  EXPECT_EQ(transport_destination_to_value(*d).find("asserted_at")->as_string(), "2024-01-02T03:04:05.120Z");
}

TEST(SharedInstanceLeaseReader, IntegerRangesAndDuplicates) {
  // The shared tail of the object, closing brace included; each case puts the opening brace and
  // the first two keys in front of it. Its lease_version is the largest signed 64-bit value, which
  // must be read without loss.
  const std::string base = R"("owner_hostname":"h","acquired_at":"2024-01-02T03:04:05Z",)"
                           R"("last_heartbeat_at":"2024-01-02T03:04:05.000001Z","lease_version":9223372036854775807})";
  auto lease = shared_instance_lease_from_json(R"({"instance_name":"i","owner_pid":-1,)" + base);
  ASSERT_TRUE(lease.has_value()) << lease.error().to_string();
  EXPECT_EQ(lease->owner_pid, -1);
  EXPECT_EQ(lease->lease_version, 9223372036854775807);
  EXPECT_EQ(timestamp_text(lease->last_heartbeat_at), "2024-01-02T03:04:05.000001Z");
  // 2147483648 is one more than the largest i32. The column is that of the number's last digit: it
  // starts at 34 and has ten digits, so it ends at 43.
  EXPECT_EQ(failure(shared_instance_lease_from_json(R"({"instance_name":"i","owner_pid":2147483648,)" + base)),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 43");
  // 4294967296 is 2 to the power 32, which would turn into 0 if it were cut to 32 bits before the
  // range check.
  EXPECT_EQ(failure(shared_instance_lease_from_json(R"({"instance_name":"i","owner_pid":4294967296,)" + base)),
            "invalid value: integer `4294967296`, expected i32 at line 1 column 43");
  // A number written with a fraction is refused for its type, even when its value is whole.
  EXPECT_EQ(failure(shared_instance_lease_from_json(R"({"instance_name":"i","owner_pid":1.0,)" + base)),
            "invalid type: floating point `1.0`, expected i32 at line 1 column 36");
  // The repeated key is reported as soon as it is read, before the many absent keys could be.
  EXPECT_EQ(failure(shared_instance_lease_from_json(R"({"instance_name":"i","instance_name":"i"})")),
            "duplicate field `instance_name` at line 1 column 36");
}

// Covers two readers, one for JSON text and one for a value already parsed, whose messages differ
// for similar mistakes.
TEST(DeliberationRefReader, TextAndStoredValue) {
  EXPECT_EQ(deliberation_ref_from_json(R"({"artifact_type":"t","artifact_id":"i","x":1})").value(),
            (DeliberationRef{"t", "i"}));
  EXPECT_EQ(deliberation_ref_from_json(R"(["t","i"])").value(), (DeliberationRef{"t", "i"}));
  // The object also lacks artifact_id, but what gets reported is the `x` after it, at column 23.
  EXPECT_EQ(failure(deliberation_ref_from_json(R"({"artifact_type":"t"} x)")), "trailing characters at line 1 column 23");
  // A parsed value with too many elements is refused by its length, whereas the text readers
  // report trailing characters at the first extra element.
  EXPECT_EQ(failure(deliberation_ref_from_value(parsed(R"(["a","b","c"])"))),
            "invalid length 3, expected fewer elements in array");
  // The value reader names just the kind, "number", and not the integer 7 itself.
  EXPECT_EQ(failure(deliberation_ref_from_value(parsed(R"({"artifact_type":"t","artifact_id":7})"))),
            "invalid type: number, expected a string");
  EXPECT_EQ(failure(deliberation_ref_from_value(parsed(R"({"artifact_id":"i"})"))), "missing field `artifact_type`");
  // This writer keeps the record order, artifact_type before artifact_id, and writes é as raw
  // UTF-8.
  EXPECT_EQ(write_deliberation_ref_text({"proposal", "p-é"}), R"({"artifact_type":"proposal","artifact_id":"p-é"})");
}

TEST(EncryptionPubkeysReader, BothRequiredNotDecoded) {
  // The reader takes any string here, so a caller cannot conclude from a successful read that the
  // keys are valid base64.
  auto k = encryption_pubkeys_from_json(R"({"ml_kem_768_base64":"not base64!","x25519_base64":"x"})");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->ml_kem_768_base64, "not base64!");
  EXPECT_EQ(failure(encryption_pubkeys_from_json(R"(["x"])")),
            "invalid length 1, expected struct EncryptionPubkeys with 2 elements at line 1 column 5");
}

TEST(SignerOpResultText, OneMemberNamedAfterTheVariant) {
  using namespace signer_result;
  // Byte strings are written as arrays of numbers, not as base64. An absent optional gives null,
  // while a present but empty key gives [], so the two remain distinct in the text.
  const std::pair<SignerOpResult, std::string> cases[] = {
      {Err{"keyring \"down\""}, R"({"Err":"keyring \"down\""})"},
      {Signature{{0x00, 0xFF}}, R"({"Signature":[0,255]})"},
      {MaybeSignature{std::nullopt}, R"({"MaybeSignature":null})"},
      {MaybeSignature{rodad::crypto::Bytes{1}}, R"({"MaybeSignature":[1]})"},
      {PublicKey{{}}, R"({"PublicKey":[]})"},
      {MaybePublicKey{std::nullopt}, R"({"MaybePublicKey":null})"},
      {KeyId{"node-é"}, R"({"KeyId":"node-é"})"},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(write_signer_op_result_json(result), expected);
}

TEST(OutboundQueueOpResultText, VariantsAndNesting) {
  using namespace outbound_result;
  // The hash is filled by hand so that the writer reads defined bytes whatever a fresh row holds.
  OutboundRow row;
  row.body_sha256.fill(0);
  // A variant without data is a bare string and one with data is an object with one member. The
  // same rule applies one level down: Retrying carries an attempt and nests as an object,
  // Abandoned carries nothing and nests as a string.
  const std::pair<OutboundQueueOpResult, std::string> cases[] = {
      {Unit{}, R"("Unit")"},
      {Err{"boom"}, R"({"Err":"boom"})"},
      {Enqueued{"q-1"}, R"({"Enqueued":"q-1"})"},
      {Rows{}, R"({"Rows":[]})"},
      {FailureOutcome{Retrying{3}}, R"({"FailureOutcome":{"Retrying":{"attempt":3}}})"},
      {FailureOutcome{Abandoned{}}, R"({"FailureOutcome":"Abandoned"})"},
      {MaybeRow{std::nullopt}, R"({"MaybeRow":null})"},
      {Count{-1}, R"({"Count":-1})"},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(write_outbound_queue_op_result_json(result), expected);
  const std::string two = write_outbound_queue_op_result_json(Rows{{row, row}});
  ASSERT_TRUE(two.starts_with(R"({"Rows":[{"queue_id":"")"));
  // claimed_by is the last member of a row and queue_id the first, so this text can appear just
  // where one row ends and the next begins.
  EXPECT_NE(two.find(R"("claimed_by":null},{"queue_id":"")"), std::string::npos);
  // A single row is the member's value directly, with no array around it.
  EXPECT_TRUE(write_outbound_queue_op_result_json(MaybeRow{row}).starts_with(R"({"MaybeRow":{"queue_id")"));
}

// The kind is passed in by the caller and comes back beside each value, as the second half of the
// pair.
TEST(ReplicatedRecordValues, EveryElementCarriesTheAskedKind) {
  EXPECT_TRUE(transport_destinations_to_values({}, SignedRecordKind::transport_destination).empty());
  TransportDestination d;
  d.occurrence_key_id = "o";
  d.binding_provenance = BindingProvenance::advisory;
  auto values = transport_destinations_to_values({d, d}, SignedRecordKind::transport_destination);
  // ASSERT guards the indexing below, which would run past the end of a shorter list.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].second, SignedRecordKind::transport_destination);
  EXPECT_EQ(values[0].first.find("binding_provenance")->as_string(), "advisory");

  // The envelope is given with `b` before `a` and the signature without its second half, to show
  // how both come out in the value.
  SignedIdentityOccurrence s{identity_occurrence(), "attester", parsed(R"({"b":1,"a":2})"), {"ed", std::nullopt}};
  auto occ = signed_identity_occurrences_to_values({s}, SignedRecordKind::identity_occurrence);
  ASSERT_EQ(occ.size(), 1u);
  const Value& v = occ[0].first;
  EXPECT_EQ(v.members().size(), 4u);
  // The absent half of the signature is left out rather than set to null.
  EXPECT_EQ(rodad::json::canonical_json(*v.find("signature")), R"({"ed25519_signature_base64":"ed"})");
  EXPECT_EQ(rodad::json::canonical_json(*v.find("signed_envelope")), R"({"a":2,"b":1})");
  EXPECT_EQ(v.find("identity_occurrence")->find("transport_binding")->find("app_name")->as_string(), "nuvra");
}

TEST(EnumerationReaders, AccordActionTraceLevelAndBatchTag) {
  EXPECT_EQ(accord_action_from_json(R"({"fire":null})").value(), AccordAction::fire);
  // The payload is checked after the name has been accepted, so the error points at the 1 in
  // column 9.
  EXPECT_EQ(failure(accord_action_from_json(R"({"fire":1})")), "invalid type: integer `1`, expected unit at line 1 column 9");
  EXPECT_EQ(failure(accord_action_from_json(R"("Fire")")),
            "unknown variant `Fire`, expected one of `fire`, `roster_change`, `resume` at line 1 column 6");
  EXPECT_EQ(failure(accord_action_from_json("null")), "expected value at line 1 column 1");
  // Spaces before and after the value are allowed.
  EXPECT_EQ(trace_level_from_json(R"( "full_traces" )").value(), TraceLevel::full_traces);
  EXPECT_TRUE(read_batch_event_tag(parsed(R"("complete_trace")"), rodad::json::Origin::tree).has_value());
  // With one accepted name the message has neither "one of" nor "or".
  EXPECT_EQ(failure(read_batch_event_tag(parsed(R"("trace")"), rodad::json::Origin::tree)),
            "unknown variant `trace`, expected `complete_trace`");
  EXPECT_FALSE(read_batch_event_tag(parsed("1"), rodad::json::Origin::tree).has_value());
}

TEST(RosterMemberKeyIds, StringKeyIdsOfObjectsSortedOnce) {
  // Of the six elements, the two with `b` collapse into one entry and the last adds `a`. The
  // numeric key_id, the bare string and the object without a key_id are passed over without an
  // error.
  EXPECT_EQ(roster_member_key_ids(parsed(R"([{"key_id":"b"},{"key_id":"b"},{"key_id":1},"a",{"role":"x"},{"key_id":"a"}])")),
            (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(roster_member_key_ids(parsed("[]")).empty());
  // Here the bare string and the numeric key_id occur nowhere else as valid ids, so a size of 1
  // shows that neither was taken in.
  EXPECT_EQ(roster_member_key_ids(parsed(R"([{"key_id":"k"},{"key_id":"k"},{"key_id":2},"s"])")).size(), 1u);
}

// Two communities that differ just in their members must give the same group key and founding
// time, so the roster has no influence on those.
TEST(GroupRef, FromCommunityKeepsNoRoster) {
  const GroupRef a = group_ref_from_community(community());
  Community without = community();
  without.members.clear();
  const GroupRef b = group_ref_from_community(without);
  EXPECT_EQ(a.cohort, Cohort::community);
  EXPECT_EQ(a.group_key_id, "com");
  EXPECT_EQ(a.name, "C");
  EXPECT_EQ(a.consensus_protocol, "majority");
  EXPECT_EQ(a.founded_at, T1);
  EXPECT_EQ(a.group_key_id, b.group_key_id);
  EXPECT_EQ(a.founded_at, b.founded_at);
  EXPECT_EQ(token(a.cohort), "community");
}

TEST(ReadTimestamp, RefusesTimesBeyondWhatACallerGives) {
  // The usual "never" of an expiry is an ordinary instant; what lies outside the years 0001 to
  // 9999 in UTC, or has a signed year, is refused.
  EXPECT_TRUE(read_timestamp(parsed(R"("9999-12-31T23:59:59Z")"), rodad::json::Origin::tree).has_value());
  EXPECT_TRUE(read_timestamp(parsed(R"("0001-01-01T00:00:00Z")"), rodad::json::Origin::tree).has_value());
  EXPECT_EQ(failure(read_timestamp(parsed(R"("+294247-01-01T00:00:00Z")"), rodad::json::Origin::tree)),
            "input contains invalid characters");
  EXPECT_EQ(failure(read_timestamp(parsed(R"("+10000-01-01T00:00:00Z")"), rodad::json::Origin::tree)),
            "input contains invalid characters");
  // The limit applies to the instant in UTC, after the offset: midnight on the first day of year 1
  // at +01:00 is 23:00 on the day before, which falls in year 0. The space before the offset is
  // not what is refused.
  EXPECT_EQ(failure(read_timestamp(parsed(R"("0001-01-01T00:00:00 +01:00")"), rodad::json::Origin::tree)),
            "input is out of range");
  // 2024 is a leap year but February still ends on the 29th. The text has the right shape, so the
  // message speaks of range and not of characters.
  EXPECT_EQ(failure(read_timestamp(parsed(R"("2024-02-30T00:00:00Z")"), rodad::json::Origin::tree)),
            "input is out of range");
  EXPECT_EQ(failure(read_timestamp(parsed(R"("2024-01-02T03:04:05x")"), rodad::json::Origin::tree)),
            "input contains invalid characters");
  // Z completes the time, so one more letter is trailing input. In the case above, `x` stands
  // where the offset should begin and is an invalid character instead.
  EXPECT_EQ(failure(read_timestamp(parsed(R"("2024-01-02T03:04:05Zz")"), rodad::json::Origin::tree)),
            "trailing input");
}

}  // namespace
