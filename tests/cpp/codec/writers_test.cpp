// The compact text writers (record order, raw UTF-8, control characters escaped) and the value
// builders of the accord records, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "codec/record_values.h"
#include "codec/writers.h"
#include "fixtures.h"
#include "json/canonical.h"
#include "json/writer.h"

namespace {

using namespace codec_test;
using rodad::json::Value;
using rodad::json::Writer;

// Runs one record writer on a fresh Writer and hands back the finished text. R is taken from both
// the function and the record, so the two must agree on the record type.
template <class R>
std::string text(void (*write)(Writer&, const R&), const R& record) {
  Writer w;
  write(w, record);
  return w.take();
}

Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// A 32-byte hash written as its array of numbers.
std::string numbers(std::uint8_t b) {
  std::string out = "[";
  // The comma goes in front of each number but the first. std::to_string makes the byte a decimal
  // number, where appending it directly would add a character: numbers(2) gives [2,2,...,2] with
  // 32 entries.
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(b);
  return out + "]";
}

// Sets just the signatures and public keys. The algorithm names, crypto_kind and mode are left at
// the record's defaults, so the expected text below checks those defaults as well. The empty
// signature and the byte 255 cover an empty array and the top of the byte range.
HybridSignature hybrid() {
  HybridSignature s;
  s.classical.signature = {1, 2};
  s.classical.public_key = {3};
  s.pqc.signature = {};
  s.pqc.public_key = {255};
  return s;
}
// Must be kept in step with hybrid(): the signed tree head and witness texts below are built
// around it.
const std::string HYBRID =
    R"({"crypto_kind":[78,85,86,49],"classical":{"algorithm":"Ed25519","signature":[1,2],"public_key":[3]},)"
    R"("pqc":{"algorithm":"MlDsa65","signature":[],"public_key":[255]},"mode":"HybridRequired"})";

TEST(KeyRecordWriter, TextInRecordOrderAndTheValueCarriesTheSameMembers) {
  const KeyRecord r = full_key_record();
  const std::string written = text(serialize_key_record, r);
  // The 7F byte has a literal of its own because raw strings take no escapes; it is written
  // unescaped, whereas the newline after it becomes a backslash and an n. Timestamps use no
  // fraction or one of three, six or nine digits, whichever first holds the value exactly: .500,
  // .001500, .000000001. The second additional scrub has no pqc signature and leaves that member
  // out.
  EXPECT_EQ(written,
            R"({"key_id":"node-abc123","pubkey_ed25519_base64":"AAEC","pubkey_ml_dsa_65_base64":"TUxEU0E=",)"
            R"("algorithm":"Ed25519","identity_type":"accord_holder","identity_ref":"ref/é",)"
            R"("valid_from":"2024-01-02T03:04:05.500Z","valid_until":"2024-01-02T03:04:05.001500Z",)"
            R"("registration_envelope":{"a":{"b":-7,"y":[100,"é",true,null]},"m":"😀)"
            "\x7f"
            R"(\n","z":1},"original_content_hash":"00ff","scrub_signature_classical":"c2ln",)"
            R"("scrub_key_id":"scrubber","scrub_timestamp":"2024-01-02T03:04:05Z",)"
            R"("pqc_completed_at":"2024-01-02T03:04:05.000000001Z","vazariv_row_hash":"stale",)"
            R"("roles":["steward","canonical"],"attestation_evidence":{"nonce_captured_at":"2024-01-02T03:04:05Z",)"
            R"("platform_attestation":{"Software":["a","b","c"]}},"consent_role":"subject",)"
            R"("additional_scrubs":[{"scrub_key_id":"k1","scrub_signature_classical":"c1","scrub_signature_pqc":"p1"},)"
            R"({"scrub_key_id":"k2","scrub_signature_classical":"c2"}]})");
  // Text and value are built by separate functions. Parsing the text and comparing canonical forms
  // ignores member order, so this fails when a member is written by one of them and not by the
  // other.
  for (const KeyRecord& record : {full_key_record(), minimal_key_record()})
    EXPECT_EQ(rodad::json::canonical_json(parsed(text(serialize_key_record, record))),
              rodad::json::canonical_json(key_record_to_value(record)));
  const std::string minimal = text(serialize_key_record, minimal_key_record());
  // In the minimal record roles is still written, as an empty array, while additional_scrubs
  // disappears altogether.
  EXPECT_NE(minimal.find(R"("roles":[])"), std::string::npos);
  EXPECT_EQ(minimal.find("additional_scrubs"), std::string::npos);
}

TEST(GroupWriters, FamilyAlwaysEntrenchedCommunityPolicyOnlyWhenPresent) {
  // Member m1 has a role and m2 has none, which shows that an absent role is left out. The
  // community text further down has no consensus_protocol_entrenched member.
  EXPECT_EQ(text(serialize_family, family()),
            R"({"family_key_id":"fam","family_name":"Família","members":[{"key_id":"m1",)"
            R"("joined_at":"2024-01-02T03:04:05.500Z","role":"founder"},{"key_id":"m2","joined_at":"2024-01-02T03:04:05Z"}],)"
            R"("founded_at":"2024-01-02T03:04:05Z","consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":true,)"
            R"("vazariv_row_hash":"h"})");
  Community c = community();
  EXPECT_EQ(text(serialize_community, c),
            R"({"community_key_id":"com","community_name":"C","members":[{"key_id":"m3",)"
            R"("joined_at":"2024-01-02T03:04:05.001500Z"}],"founded_at":"2024-01-02T03:04:05.500Z",)"
            R"("consensus_protocol":"majority","policy_blob":{"open":false,"rules":[1,2]},"vazariv_row_hash":"h"})");
  // Clearing both shows the difference: an absent policy_blob drops out of the text, while an
  // empty member list stays as [].
  c.policy_blob.reset();
  c.members.clear();
  const std::string bare = text(serialize_community, c);
  EXPECT_EQ(bare.find("policy_blob"), std::string::npos);
  EXPECT_NE(bare.find(R"("members":[])"), std::string::npos);
  EXPECT_EQ(rodad::json::canonical_json(parsed(bare)), rodad::json::canonical_json(community_to_value(c)));
}

// The whole text is compared, so a stray null or a leftover comma would fail as well.
TEST(ThresholdSignatureWriter, MissingPqcHalfIsLeftOutNotNull) {
  EXPECT_EQ(text(serialize_threshold_signature, ThresholdSignature{"m1", "ZWQ=", std::nullopt}),
            R"({"member_id":"m1","ed25519_signature_base64":"ZWQ="})");
  EXPECT_EQ(text(serialize_threshold_signature, ThresholdSignature{"m1", "ZWQ=", "bWw="}),
            R"({"member_id":"m1","ed25519_signature_base64":"ZWQ=","mldsa65_signature_base64":"bWw="})");
}

TEST(SignedTreeHeadWriter, WitnessesAlwaysPresentAndHashesAsNumberArrays) {
  SignedTreeHead h;
  h.log_id = "log-é";
  h.tree_size = 7;
  h.root_hash = filled(1);
  h.timestamp = T1;
  h.signature = hybrid();
  EXPECT_EQ(text(serialize_signed_tree_head, h),
            R"({"log_id":"log-é","tree_size":7,"root_hash":)" + numbers(1) +
                R"(,"timestamp":"2024-01-02T03:04:05.500Z","signature":)" + HYBRID + R"(,"witness_signatures":[]})");
  // The braces fill the witness id, its signature and a consistency proof made of the prior size
  // 3, the prior root hash and a path of two hashes.
  h.witness_signatures.push_back({"w", hybrid(), {3, filled(2), {filled(3), filled(255)}}});
  const std::string witness = R"({"witness_id":"w","signature":)" + HYBRID +
                              R"(,"consistency_proof":{"prior_tree_size":3,"prior_root_hash":)" + numbers(2) +
                              R"(,"consistency_path":[)" + numbers(3) + "," + numbers(255) + "]}}";
  EXPECT_EQ(text(serialize_witness_signature, h.witness_signatures[0]), witness);
  // The witness must have the same bytes inside the tree head as when written alone. The closing
  // brackets in the searched text also show that witness_signatures is the last member.
  EXPECT_NE(text(serialize_signed_tree_head, h).find(R"("witness_signatures":[)" + witness + "]}"),
            std::string::npos);
}

TEST(AuditEntryWriter, MerkleLeafBytes) {
  AuditEntry e;
  e.entry_id = "e-1";
  e.sequence_number = -3;
  e.tenant_id = "t";
  e.actor_id = "aé";
  e.action_type = "grant";
  e.subject_kind = "key";
  e.subject_id = "k";
  // The payload is given with `z` first and is written with `a` first, although the entry around
  // it keeps its record order. The number keeps its spelling 1E+2 and is not rewritten as 100.
  e.payload = parsed(R"({"z":[1E+2],"a":"é"})");
  // Written as base64, so the bytes 0, 1, 2 become AAEC. The entry_hash is not set in this test
  // and still appears, as an empty string.
  e.prev_hash = {0, 1, 2};
  e.recorded_at = T1;
  e.signature = std::string("sig\x01", 4);
  EXPECT_EQ(text(write_audit_entry_json, e),
            R"({"entry_id":"e-1","sequence_number":-3,"tenant_id":"t","actor_id":"aé","action_type":"grant",)"
            R"("subject_kind":"key","subject_id":"k","payload":{"a":"é","z":[1E+2]},"prev_hash":"AAEC",)"
            R"("entry_hash":"","recorded_at":"2024-01-02T03:04:05.500Z","signature":"sig\u0001"})");
}

TEST(OutboundRowWriter, UnsetOptionalsAreNullNeverLeftOut) {
  // Members not assigned here show the defaults of a fresh row: status Pending, attempt_count 0
  // and requires_ack false.
  OutboundRow r;
  r.queue_id = "q";
  r.sender_key_id = "s";
  r.destination_key_id = "d";
  r.message_type = "m";
  r.edge_schema_version = "1";
  r.envelope_bytes = {0, 255};
  r.body_sha256 = filled(0);
  r.body_size_bytes = 2;
  r.enqueued_at = T0;
  r.next_attempt_after = T0;
  r.max_attempts = 5;
  r.ttl_seconds = -1;
  // Both byte fields are arrays of numbers, and the negative ttl_seconds is written as it stands.
  EXPECT_EQ(text(write_outbound_row_json, r),
            R"({"queue_id":"q","sender_key_id":"s","destination_key_id":"d","message_type":"m",)"
            R"("edge_schema_version":"1","envelope_bytes":[0,255],"body_sha256":)" + numbers(0) +
                R"(,"body_size_bytes":2,"status":"Pending","enqueued_at":"2024-01-02T03:04:05Z",)"
                R"("next_attempt_after":"2024-01-02T03:04:05Z","last_attempt_at":null,"transport_delivered_at":null,)"
                R"("delivered_at":null,"abandoned_at":null,"abandoned_reason":null,"attempt_count":0,"max_attempts":5,)"
                R"("ttl_seconds":-1,"last_error_class":null,"last_error_detail":null,"last_transport":null,)"
                R"("requires_ack":false,"ack_timeout_seconds":null,"ack_envelope_bytes":null,"ack_received_at":null,)"
                R"("claimed_until":null,"claimed_by":null})");
  // Sets some optionals on the same row to show that they replace the nulls: the enumerations by
  // name, the acknowledgement bytes as an array of numbers.
  r.status = OutboundStatus::Abandoned;
  r.abandoned_reason = AbandonedReason::TtlExpired;
  r.ack_envelope_bytes = rodad::crypto::Bytes{9};
  r.ack_timeout_seconds = 30;
  const std::string written = text(write_outbound_row_json, r);
  for (const char* member : {R"("status":"Abandoned")", R"("abandoned_reason":"TtlExpired")",
                             R"("ack_envelope_bytes":[9])", R"("ack_timeout_seconds":30)"})
    EXPECT_NE(written.find(member), std::string::npos) << member;
}

TEST(ConsistencyProofWriter, EqualSizesGiveAnEmptyProof) {
  EXPECT_EQ(consistency_proof_to_json({5, 5, {}}), R"({"old_tree_size":5,"new_tree_size":5,"proof_hashes":[]})");
  // The new size is the largest unsigned 64-bit value and must come out digit for digit, neither
  // negative nor rounded. Its `u` suffix is needed because the number does not fit a signed 64-bit
  // literal.
  EXPECT_EQ(consistency_proof_to_json({1, 18446744073709551615u, {filled(7)}}),
            R"({"old_tree_size":1,"new_tree_size":18446744073709551615,"proof_hashes":[)" + numbers(7) + "]}");
}

TEST(AdditionalScrubs, ArrayInListOrder) {
  EXPECT_EQ(additional_scrubs_to_json({}), "[]");
  // k2 is given before k1 and stays first, so the list is not sorted.
  EXPECT_EQ(additional_scrubs_to_json({{"k2", "c2", "p2"}, {"k1", "c1", std::nullopt}}),
            R"([{"scrub_key_id":"k2","scrub_signature_classical":"c2","scrub_signature_pqc":"p2"},)"
            R"({"scrub_key_id":"k1","scrub_signature_classical":"c1"}])");
}

TEST(StringEscaping, RawUtf8ButControlCharactersEscaped) {
  ThresholdSignature s{"é\x01\"\\\t/", "x", std::nullopt};
  EXPECT_EQ(text(serialize_threshold_signature, s),
            "{\"member_id\":\"\xC3\xA9\\u0001\\\"\\\\\\t/\",\"ed25519_signature_base64\":\"x\"}");
}

TEST(AccordValues, ProposalDecisionParticipation) {
  // window_until is text in this record, so its +01:00 offset survives, unlike the timestamps that
  // are parsed and written back in UTC.
  AccordProposal p{"fam", AccordAction::roster_change, "n", "2024-01-02T03:04:05+01:00", "pd", "ps"};
  Writer w;
  w.value(write_accord_proposal_json(p));
  const std::string proposal =
      R"({"action":"roster_change","family_key_id":"fam","nonce":"n","payload_sha256":"ps",)"
      R"("prior_family_digest":"pd","window_until":"2024-01-02T03:04:05+01:00"})";
  EXPECT_EQ(w.str(), proposal);

  Writer d;
  // Member names are sorted, but live_set keeps its given order, `b` before `a`. The counts are
  // given as yes, no, abstain, and the last one is the unsigned 64-bit maximum.
  d.value(write_accord_decision_json({p, {"b", "a"}, 3, 0, 18446744073709551615u, true}));
  EXPECT_EQ(d.str(), R"({"abstain":18446744073709551615,"authorized":true,"live_set":["b","a"],"no":0,"proposal":)" +
                         proposal + R"(,"yes":3})");

  Writer part;
  // The nested signature is sorted too, with ed25519_signature_base64 before member_id;
  // serialize_threshold_signature writes the two the other way round.
  part.value(accord_participation_to_value(
      {"fam", "digest", "m1", AccordVote::abstain, "w", "s", ThresholdSignature{"m1", "ZWQ=", std::nullopt}}));
  EXPECT_EQ(part.str(), R"({"family_key_id":"fam","member_id":"m1","proposal_digest":"digest",)"
                        R"("signature":{"ed25519_signature_base64":"ZWQ=","member_id":"m1"},"signed_at":"s",)"
                        R"("vote":"abstain","window_until":"w"})");
}

TEST(MemberRecords, OptionalMembersLeftOutOrNull) {
  Writer w;
  write_transport_binding_signature_json(w, {"e", std::nullopt});
  EXPECT_EQ(w.str(), R"({"ed25519_signature_base64":"e"})");
  Writer r;
  write_roster_members_json(r, {});
  EXPECT_EQ(r.str(), "[]");

  // Seven values fill the record but its value form has five members, so unset ones are left out
  // here and not written as null.
  IdentityOccurrenceRevocation rv{"i", "o", T0, T0, std::nullopt, {}, "h"};
  EXPECT_EQ(occurrence_revocation_to_value(rv).members().size(), 5u);

  Value o = Value::object();
  // These four add their member to an object that already exists, and an unset optional gives a
  // null member instead of none.
  serialize_field_attestation_evidence(o, std::nullopt);
  serialize_field_transport_binding(o, std::nullopt);
  serialize_field_encryption_pubkeys(o, std::nullopt);
  serialize_field_correlation_metadata(o, std::nullopt);
  EXPECT_EQ(rodad::json::canonical_json(o),
            R"({"attestation_evidence":null,"correlation_metadata":null,"encryption_pubkeys":null,"transport_binding":null})");
  CorrelationMetadata m;
  // A set record with no contents gives an empty object, which stays distinct from the null of an
  // unset one. Writing the same member again replaces it: null first, then the empty object, then
  // the one with a time zone.
  serialize_field_correlation_metadata(o, m);
  EXPECT_EQ(o.find("correlation_metadata")->members().size(), 0u);
  m.user_timezone = "UTC";
  serialize_field_correlation_metadata(o, m);
  EXPECT_EQ(rodad::json::canonical_json(*o.find("correlation_metadata")), R"({"user_timezone":"UTC"})");
}

}  // namespace
