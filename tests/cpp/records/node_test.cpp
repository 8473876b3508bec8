// Blob wire forms, outbound operations and filters, key grants, witness sets, goals, accord
// carriers, list cursors, delivery attestations and TPM quotes: round trips, canonical texts and
// the refusals with their texts.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "codec/accord_holder.h"
#include "records/fountain_json.h"
#include "records/node_json.h"
#include "records/outbound_json.h"
#include "records_util.h"

namespace {

using namespace records_test;
namespace codec = rodad::codec;
namespace crypto = rodad::crypto;
namespace op = rodad::records::outbound_op;

// ---------------------------------------------------------------------------------------------
// Blob wire forms

TEST(BlobWire, BodiesAreExactlyOneVariant) {
  // The inline text is carried as it stands: "not base64!" contains a space and an exclamation
  // mark and still decodes, so turning `base64` into bytes, and failing on bad input, is left to
  // whoever reads the body later.
  EXPECT_EQ(std::get<rec::InlineBody>(decoded<rec::BlobBodyWire>(R"({"inline":"not base64!"})")).base64, "not base64!");
  // An external reference may also come as an array in field order. Here two elements fill `uri`
  // and `size_bytes`, and the third field, `media_type`, is left unset. The blanks around the
  // object are skipped.
  EXPECT_EQ(std::get<rec::ExternalRef>(decoded<rec::BlobBodyWire>(R"( {"external":["s3://b/k",5]} )")),
            (rec::ExternalRef{"s3://b/k", 5, std::nullopt}));
  // The body is one object with one known key. Two keys, no key and a bare array all end in the
  // same "expected value", while a bare string is taken as a variant name without content and gets
  // its own text.
  expect_failures<rec::BlobBodyWire>({
      {R"({"inline":"a","external":{"uri":"u","size_bytes":1}})", "expected value"},
      {R"("inline")", "invalid type: unit variant, expected newtype variant"},
      {R"({"chunk_dag":{}})", "unknown variant `chunk_dag`, expected `inline` or `external`"},
      {R"({})", "expected value"},
      {"[1]", "expected value"},
      {R"({"inline":"a"})" " x", "trailing characters"},
  });
}

TEST(BlobWire, ReferencesChunksAndAttestations) {
  // A null `media_type`, an absent one and a short array all mean the same thing, and the writer
  // then leaves the member out instead of writing null. Other records below do write null, so the
  // two habits must not be mixed up.
  for (const auto* text : {R"({"uri":"u","size_bytes":1,"media_type":null})", R"({"uri":"u","size_bytes":1})", R"(["u",1])"})
    EXPECT_EQ(reencoded<rec::ExternalRef>(text), R"({"uri":"u","size_bytes":1})") << text;
  // The size is 2^64 - 1, the largest value a u64 holds. A detour through a double would round it
  // to 2^64, so this fails if the number is not kept as an integer on both the way out and the way
  // back.
  expect_round_trip(rec::ExternalRef{"https://x", 18446744073709551615ULL, "image/png"});
  EXPECT_EQ(message<rec::ExternalRef>(R"({"uri":"u"})"), "missing field `size_bytes`");
  EXPECT_EQ(message<rec::ExternalRef>(R"({"uri":"u","size_bytes":-1})"), "invalid value: integer `-1`, expected u64");

  // 4294967296 is 2^32, one more than a u32 can hold. A chunk's `size` refuses it, while the
  // manifest's `total_size` just below is 64 bits wide and takes the same number.
  EXPECT_EQ(message<rec::ChunkRefWire>(R"({"sha":"s","size":4294967296})"), "invalid value: integer `4294967296`, expected u32");
  // Array and object forms may be mixed within one list, as the two chunks show. Version 2 decodes
  // without complaint, and the total of 4294967296 does not match the chunk sizes 1 and 2, so
  // decoding compares neither.
  const auto manifest = decoded<rec::ChunkManifestWire>(R"({"v":2,"total_size":4294967296,"chunks":[["s",1],{"sha":"t","size":2}]})");
  EXPECT_EQ(manifest.v, 2u);
  EXPECT_EQ(manifest.total_size, 4294967296ULL);
  EXPECT_EQ(manifest.chunks, (std::vector<rec::ChunkRefWire>{{"s", 1}, {"t", 2}}));
  EXPECT_EQ(message<rec::ChunkManifestWire>(R"({"v":1,"total_size":0,"chunks":{}})"), "invalid type: map, expected a sequence");
  // `total_size` and `chunks` are absent too, yet the text is about `v`: a bad value is reported
  // as soon as it is read, and missing fields are looked for only after the object ends. Many
  // refusal cases below rely on this to stay short.
  EXPECT_EQ(message<rec::ChunkManifestWire>(R"({"v":-1})"), "invalid value: integer `-1`, expected u32");
  const auto body = decoded<rec::ChunkBodyWire>(R"(["s",{"inline":"AA=="}])");
  EXPECT_EQ(std::get<rec::InlineBody>(body.body).base64, "AA==");

  // The keyed form leaves out `scrub_signature_pqc`, which then reads as unset. The timestamp
  // carries an offset, and 12:00 at +02:00 must compare equal to 10:00 UTC.
  const auto a = decoded<rec::PutBlobAttestationWire>(
      R"({"attesting_key_id":"k","attestation_id":"id","original_content_hash_hex":"h","scrub_signature_classical":"c",)"
      R"("scrub_key_id":"sk","scrub_timestamp":"2026-01-01T12:00:00+02:00"})");
  EXPECT_FALSE(a.scrub_signature_pqc.has_value());
  EXPECT_EQ(a.scrub_timestamp, at("2026-01-01T10:00:00Z"));
  // In the array form a field is known by its position alone, so the unset post-quantum signature
  // needs an explicit null in fifth place to keep "sk" and the timestamp in theirs.
  EXPECT_EQ(decoded<rec::PutBlobAttestationWire>(R"(["k","id","h","c",null,"sk","2026-01-01T00:00:00Z"])").scrub_key_id, "sk");
  EXPECT_EQ(message<rec::PutBlobAttestationWire>(R"(["k","id","h","c"])"),
            "invalid length 4, expected struct PutBlobAttestationWire with 7 elements");
  EXPECT_EQ(message<rec::PutBlobAttestationWire>(
                R"({"attesting_key_id":"k","attestation_id":"id","original_content_hash_hex":"h","scrub_signature_classical":"c","scrub_key_id":"sk"})"),
            "missing field `scrub_timestamp`");
}

// ---------------------------------------------------------------------------------------------
// Outbound operations

std::string digest(size_t n) {
  // Builds a JSON array of `n` ones, so digest(3) gives [1,1,1] and digest(0) gives []. The length
  // is free so that the refusals can ask for 31 or 33 elements where 32 are required.
  std::string s = "[";
  // The first element goes in without a comma; the later ones bring their own in front, which
  // avoids a trailing comma.
  for (size_t i = 0; i < n; ++i) s += i ? ",1" : "1";
  return s + "]";
}

// `ack_member` is pasted in unchanged between two other members. It must therefore be empty or a
// complete member that ends in its own comma, otherwise the text is no longer valid JSON and the
// tests fail for the wrong reason.
std::string enqueue(std::string_view ack_member) {
  return R"({"EnqueueOutbound":{"sender_key_id":"s","destination_key_id":"d","message_type":"m","edge_schema_version":"1",)"
         R"("envelope_bytes":[1,2],"body_sha256":)" + digest(32) + R"(,"body_size_bytes":2,"requires_ack":true,)" +
         std::string(ack_member) + R"("max_attempts":3,"ttl_seconds":60,"initial_next_attempt_after":"2026-01-01T00:00:00Z"}})";
}

TEST(OutboundQueueOp, EveryVariantDecodes) {
  // On failure this records the text and the error, then returns a default operation so the lambda
  // still has a value to give back. ASSERT_TRUE would not compile here, because it returns without
  // a value. If the default holds a different alternative, the caller's std::get throws and the
  // test ends there.
  const auto decode_op = [](std::string_view text) {
    auto r = rec::outbound_queue_op_from_json(text);
    EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().to_string());
    return r.value_or(rec::OutboundQueueOp{});
  };
  const auto e = std::get<op::EnqueueOutbound>(decode_op(enqueue(R"("ack_timeout_seconds":30,)")));
  EXPECT_EQ(e.ack_timeout_seconds, 30);
  // Index 31 is the last byte of the digest; finding a 1 there shows that the array was filled to
  // its end.
  EXPECT_EQ(e.body_sha256[31], 1);
  // Leaving the timeout out and giving it as null are the same to the decoder, even though
  // `requires_ack` is true in this text. The link between the two fields is not checked at this
  // stage.
  EXPECT_FALSE(std::get<op::EnqueueOutbound>(decode_op(enqueue(""))).ack_timeout_seconds.has_value());
  EXPECT_FALSE(std::get<op::EnqueueOutbound>(decode_op(enqueue(R"("ack_timeout_seconds":null,)"))).ack_timeout_seconds.has_value());
  // The array form has twelve elements in field order. The null in ninth place stands for the
  // unset ack timeout, which puts `max_attempts` tenth, so reading 3 there proves that nothing has
  // shifted.
  const auto positional = decode_op(R"({"EnqueueOutbound":["s","d","m","1",[],)" + digest(32) +
                                    R"(,1,false,null,3,60,"2026-01-01T00:00:00Z"]})");
  EXPECT_EQ(std::get<op::EnqueueOutbound>(positional).max_attempts, 3);

  // The batch size is signed and passes through as -5. Decoding applies the type's range and no
  // further limit, so code that runs the claim cannot take a positive number for granted.
  EXPECT_EQ(std::get<op::ClaimPendingOutbound>(decode_op(R"({"ClaimPendingOutbound":[-5,10,"me"]})")).batch_size, -5);
  EXPECT_EQ(std::get<op::MarkTransportFailed>(decode_op(R"({"MarkTransportFailed":["q","c","d","t","2026-01-01T01:00:00+01:00"]})")),
            (op::MarkTransportFailed{"q", "c", "d", "t", at("2026-01-01T00:00:00Z")}));
  EXPECT_EQ(std::get<op::MatchAckToOutbound>(decode_op(R"({"MatchAckToOutbound":{"in_reply_to_sha256":)" + digest(32) + "}}"))
                .in_reply_to_sha256[0],
            1);
  EXPECT_EQ(std::get<op::MarkAckReceived>(decode_op(R"({"MarkAckReceived":{"queue_id":"q","ack_envelope_bytes":[9]}})")).ack_envelope_bytes,
            crypto::Bytes{9});
  // Operations without fields still need a body, which may be an empty object or an empty array.
  // An unknown member such as "x" is skipped. A null body or the bare name is refused, as the next
  // test shows.
  for (const auto* sweep : {R"({"SweepAckTimeouts":{}})", R"({"SweepTtlExpired":[]})", R"({"SweepExpiredClaims":{"x":1}})"})
    EXPECT_TRUE(rec::outbound_queue_op_from_json(sweep).has_value()) << sweep;
  const auto list = std::get<op::ListOutbound>(decode_op(R"({"ListOutbound":{"filter":{},"limit":5}})"));
  EXPECT_EQ(list.filter, rec::OutboundFilter{});
  EXPECT_EQ(std::get<op::ReplayAbandoned>(decode_op(R"({"ReplayAbandoned":["q"]})")).queue_id, "q");
  EXPECT_EQ(std::get<op::CancelOutbound>(decode_op(R"({"CancelOutbound":{"queue_id":"q"}})")).queue_id, "q");
  EXPECT_EQ(std::get<op::OutboundStatusOf>(decode_op(R"({"OutboundStatusOf":{"queue_id":"q"}})")).queue_id, "q");
  EXPECT_EQ(std::get<op::MarkReplayResolved>(decode_op(R"({"MarkReplayResolved":{"queue_id":"q"}})")).queue_id, "q");
  EXPECT_EQ(std::get<op::MarkTransportDelivered>(decode_op(R"({"MarkTransportDelivered":{"queue_id":"q","transport":"t"}})")).transport, "t");
}

TEST(OutboundQueueOp, Refusals) {
  std::string with_body = enqueue("");
  // Works on a copy, so each case starts from the same valid text. The search finds the digest and
  // not the envelope, because [1,2] differs from the 32 ones at its second element. If `enqueue`
  // stopped using digest(32), `find` would give npos and `replace` would throw.
  const auto body_of = [&](std::string_view replacement) {
    std::string s = with_body;
    s.replace(s.find(digest(32)), digest(32).size(), replacement);
    return s;
  };
  // The two wrong digest lengths fail differently. With 31 elements the reader runs out and
  // reports the count. With 33 it has its 32 and then meets another element where the closing
  // bracket should be, hence "trailing characters". The size 3000000000 is refused because an i32
  // ends at 2147483647.
  expect_failures<rec::OutboundQueueOp>({
      {R"({"SweepTtlExpired":null})", "invalid type: null, expected struct variant OutboundQueueOp::SweepTtlExpired"},
      {R"("SweepTtlExpired")", "invalid type: unit variant, expected struct variant"},
      {R"({"enqueue_outbound":{}})",
       "unknown variant `enqueue_outbound`, expected one of `EnqueueOutbound`, `ClaimPendingOutbound`, "
       "`MarkTransportDelivered`, `MarkTransportFailed`, `MarkReplayResolved`, `MatchAckToOutbound`, `MarkAckReceived`, "
       "`SweepAckTimeouts`, `SweepTtlExpired`, `SweepExpiredClaims`, `OutboundStatusOf`, `ListOutbound`, "
       "`CancelOutbound`, `ReplayAbandoned`"},
      {R"({"CancelOutbound":"q"})", R"(invalid type: string "q", expected struct variant OutboundQueueOp::CancelOutbound)"},
      {R"({"EnqueueOutbound":["s","d","m","1",[],)" + digest(32) + R"(,1,false,null,3,60]})",
       "invalid length 11, expected struct variant OutboundQueueOp::EnqueueOutbound with 12 elements"},
      {R"({"MarkTransportFailed":["q","c","d","t"]})",
       "invalid length 4, expected struct variant OutboundQueueOp::MarkTransportFailed with 5 elements"},
      {R"({"ReplayAbandoned":[]})", "invalid length 0, expected struct variant OutboundQueueOp::ReplayAbandoned with 1 element"},
      {body_of(digest(31)), "invalid length 31, expected an array of length 32"},
      {body_of(digest(33)), "trailing characters"},
      {body_of(R"("AAAA")"), R"(invalid type: string "AAAA", expected an array of length 32)"},
      {R"({"MarkAckReceived":{"queue_id":"q","ack_envelope_bytes":"AAAA"}})", R"(invalid type: string "AAAA", expected a sequence)"},
      {R"({"EnqueueOutbound":{"body_size_bytes":3000000000}})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"ListOutbound":{"filter":{},"limit":1.5}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"ListOutbound":{"limit":1}})", "missing field `filter`"},
      {R"({"CancelOutbound":{"queue_id":"q"},"ReplayAbandoned":{"queue_id":"q"}})", "expected value"},
      {R"({})", "expected value"},
      {R"({"CancelOutbound":{"queue_id":"q"}} x)", "trailing characters"},
  });
}

TEST(OutboundFilter, ConditionsAndNames) {
  // Conditions not named in the object stay unset, and the unknown member "x" is ignored. The time
  // is compared as an instant: 10:00 at +02:00 is 08:00 UTC.
  const auto f = decoded<rec::OutboundFilter>(R"({"status":"AwaitingAck","enqueued_after":"2026-01-01T10:00:00+02:00","x":1})");
  EXPECT_EQ(f.status, codec::OutboundStatus::AwaitingAck);
  EXPECT_EQ(f.enqueued_after, at("2026-01-01T08:00:00Z"));
  EXPECT_EQ(decoded<rec::OutboundFilter>(R"([null,null,null,null,null])"), rec::OutboundFilter{});
  EXPECT_EQ(decoded<rec::OutboundFilter>(R"({"status":null,"junk":[]})"), rec::OutboundFilter{});
  // A variant without content can also be written as an object with a single key and null as its
  // value. Any other value under that key, such as the 1 below, is refused.
  EXPECT_EQ(decoded<rec::OutboundFilter>(R"({"status":{"Pending":null}})").status, codec::OutboundStatus::Pending);
  // The array form needs all five places, although each condition may be null. This differs from
  // `ExternalRef`, where a missing last element is taken as unset: here four nulls are too few and
  // six leave trailing characters.
  expect_failures<rec::OutboundFilter>({
      {R"({"status":"awaiting_ack"})",
       "unknown variant `awaiting_ack`, expected one of `Pending`, `Sending`, `AwaitingAck`, `Delivered`, `Abandoned`"},
      {R"({"status":{"Pending":1}})", "invalid type: integer `1`, expected unit"},
      {R"([null,null,null,null])", "invalid length 4, expected struct OutboundFilter with 5 elements"},
      {R"([null,null,null,null,null,null])", "trailing characters"},
      {R"({"enqueued_after":"yesterday"})", "input contains invalid characters"},
  });
}

// ---------------------------------------------------------------------------------------------
// Key grants

constexpr std::string_view GRANT =
    R"({"recipient_key_id":"r","wrapped_dek_base64":"QQ==","wrap_algorithm":"hpke_rfc9180_base_x25519_aes_gcm",)"
    R"("ratchet_version":4294967295,"key_validity_window":{"not_before":"2026-01-01T00:00:00Z","not_after":"2025-01-01T00:00:00Z"},)"
    R"("scope":"single_content","scope_id":"s"})";

TEST(KeyGrantPayload, OptionalAddressesAndTheChain) {
  // In GRANT `not_after` lies a year before `not_before`, and the text still decodes. The order of
  // the window is not checked here, so code that relies on it has to look for itself. The ratchet
  // version is 2^32 - 1, the top of its range.
  expect_canonical<rec::KeyGrantPayload>(GRANT);
  const auto g = decoded<rec::KeyGrantPayload>(GRANT);
  // The three optionals are joined with "or", so the check passes only when all of them are unset.
  EXPECT_FALSE(g.content_sha256 || g.stream_id || g.stream_epoch);
  EXPECT_TRUE(g.rotation_chain.empty());
  // Starts from the minimal grant and fills in what it left out, so that the optional members,
  // both wrap and scope alternatives and a non-empty chain also get written and read.
  rec::KeyGrantPayload full = g;
  full.stream_id = "st";
  full.stream_epoch = 18446744073709551615ULL;
  full.content_sha256 = "ab";
  full.wrap_algorithm = rec::WrapAlgorithm::x25519_mlkem768_aes256_gcm_hkdf_sha256;
  full.scope = rec::KeyGrantScope::stream_epoch;
  // The chain is deliberately not in alphabetical order: the search for ["b","a"] below would fail
  // if writing sorted it.
  full.rotation_chain = {"b", "a"};
  expect_round_trip(full);
  EXPECT_NE(encode_json(full).find(R"("rotation_chain":["b","a"])"), std::string::npos);
  // The value form holds its keys sorted; read back it gives the same grant.
  const json::Value value = rec::to_value(full);
  EXPECT_EQ(value.members().front().first, "content_sha256");
  EXPECT_EQ(decode<rec::KeyGrantPayload>(value, json::Origin::tree).value(), full);

  // Position 1 is just after the opening brace, so the new member becomes the first and its
  // trailing comma joins it to the rest. The null is read as unset and then dropped on writing,
  // which gives GRANT back unchanged.
  std::string with_null(GRANT);
  with_null.insert(1, R"("stream_epoch":null,)");
  EXPECT_EQ(reencoded<rec::KeyGrantPayload>(with_null), GRANT);
  // Ten elements are enough for eleven fields, because the last one, `rotation_chain`, falls back
  // to an empty list. The null in second place holds the position of the unset `content_sha256`.
  const auto ten = decoded<rec::KeyGrantPayload>(
      R"(["r",null,"st",7,"QQ==","x25519_mlkem768_aes256_gcm_hkdf_sha256",1,["2026-01-01T00:00:00Z","2026-02-01T00:00:00Z"],"stream_epoch","s"])");
  EXPECT_EQ(ten.stream_epoch, 7u);
  EXPECT_EQ(ten.wrap_algorithm, rec::WrapAlgorithm::x25519_mlkem768_aes256_gcm_hkdf_sha256);
  EXPECT_TRUE(ten.rotation_chain.empty());
  // The first case has one element but reports length 4. The three optional addresses after "r"
  // fall back to unset, and the reader stops at index 4, `wrapped_dek_base64`, which has no
  // fallback. The number is therefore the place of the first missing required field, not the
  // length of the array.
  expect_failures<rec::KeyGrantPayload>({
      {R"(["r"])", "invalid length 4, expected struct KeyGrantPayload with 11 elements"},
      {R"({"wrap_algorithm":"v2"})",
       "unknown variant `v2`, expected `hpke_rfc9180_base_x25519_aes_gcm` or `x25519_mlkem768_aes256_gcm_hkdf_sha256`"},
      {R"({"scope":"StreamEpoch"})",
       "unknown variant `StreamEpoch`, expected one of `single_content`, `group_member`, `subscription_tier`, `stream_epoch`"},
      {R"({"key_validity_window":{"not_before":"2026-01-01T00:00:00Z"}})", "missing field `not_after`"},
      {R"({"key_validity_window":["2026-01-01T00:00:00Z"]})", "invalid length 1, expected struct KeyValidityWindow with 2 elements"},
      {R"({"stream_epoch":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"ratchet_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"recipient_key_id":"r"})", "missing field `wrapped_dek_base64`"},
  });
  // Values decoded from an already parsed tree fail with other texts than the same values read
  // from JSON text, so both routes need their own expectations. A whole number written as 1.0 is
  // not accepted as an integer either.
  EXPECT_EQ(tree_failure<rec::KeyGrantPayload>(R"({"scope":{}})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(tree_failure<rec::KeyGrantPayload>(R"({"scope":1})"), "invalid type: number, expected string or map");
  EXPECT_EQ(tree_failure<rec::KeyGrantPayload>(R"({"stream_epoch":1.0})"), "invalid number");
}

// ---------------------------------------------------------------------------------------------
// Witness sets, governance signatures, cells

constexpr std::string_view WITNESS_SET =
    R"({"witnesses":[{"witness_id":"w","jurisdiction":"j","operator":"o","software_stack":"s","cell_expertise":1.0,)"
    R"("signature":{"ed25519":"e","ml_dsa_65":null,"signed_at":"2026-01-01T10:00:00.500Z"}}],)"
    R"("diversity_proof":{"jurisdictions":[],"operators_distinct":0,"software_stacks_distinct":4294967295,"cell_expertise_floor_met":false}})";

TEST(WitnessSet, RoundTripsInTextAndValue) {
  // An unset `ml_dsa_65` is written as null here, not left out. The diversity proof claims
  // 4294967295 distinct stacks next to a single witness and still decodes: the figures are checked
  // for type and range, not against the list.
  expect_canonical<rec::WitnessSet>(WITNESS_SET);
  expect_canonical<rec::WitnessSet>(
      R"({"witnesses":[],"diversity_proof":{"jurisdictions":[],"operators_distinct":0,"software_stacks_distinct":0,"cell_expertise_floor_met":false}})");
  const auto set = decoded<rec::WitnessSet>(WITNESS_SET);
  expect_round_trip(set);
  EXPECT_EQ(decoded_tree<rec::WitnessSet>(WITNESS_SET), set);
  // Setting the member a second time replaces the first value. With no witness set the key stays
  // in the object and holds null, so a reader can find it in either case.
  json::Value contribution = json::Value::object();
  rec::set_witness_set_member(contribution, set);
  EXPECT_EQ(*contribution.find("witness_set"), held(WITNESS_SET));
  rec::set_witness_set_member(contribution, std::nullopt);
  EXPECT_TRUE(contribution.find("witness_set")->is_null());

  // The array form works at each level: set, witness, signature and proof. The expertise given as
  // the integer 3 is stored as a floating-point number and written as 3.0, and the signing time
  // comes out in UTC.
  const auto positional = decoded<rec::WitnessSet>(
      R"([[["w","j","o","s",3,["e",null,"2026-01-01T12:00:00+02:00"]]],[[],0,0,false]])");
  EXPECT_EQ(positional.witnesses[0].cell_expertise, 3.0);
  EXPECT_NE(encode_json(positional).find(R"("cell_expertise":3.0,"signature":{"ed25519":"e","ml_dsa_65":null,"signed_at":"2026-01-01T10:00:00Z"})"),
            std::string::npos);
  // JSON has no spelling for NaN or infinity, so a set has to be checked for them apart from the
  // encoder's normal path. With the finite 1.0 used here there is no field to report.
  EXPECT_FALSE(rec::non_finite_field(set).has_value());
}

TEST(WitnessSet, Refusals) {
  // An error inside a nested witness comes first: several of these texts lack `diversity_proof` as
  // well, but reading stops before that is noticed. When a witness lacks more than one field, the
  // earliest in field order is named, so `witness_id` is reported ahead of `signature`.
  expect_failures<rec::WitnessSet>({
      {R"({"witnesses":[]})", "missing field `diversity_proof`"},
      {R"({"witnesses":[{"jurisdiction":"j","operator":"o","software_stack":"s","cell_expertise":1}]})", "missing field `witness_id`"},
      {R"({"witnesses":[{"witness_id":"w","jurisdiction":"j","operator":"o","software_stack":"s","signature":["e",null,"2026-01-01T00:00:00Z"]}]})",
       "missing field `cell_expertise`"},
      {R"({"witnesses":[["w","j","o","s",1,null]]})", "invalid type: null, expected struct HybridSignature"},
      {R"({"witnesses":[["w","j","o","s",1]]})", "invalid length 5, expected struct Witness with 6 elements"},
      {R"({"diversity_proof":[[],4294967296,0,false]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"diversity_proof":[[],-1,0,false]})", "invalid value: integer `-1`, expected u32"},
      {R"({"diversity_proof":[[],1.5,0,false]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"diversity_proof":[[],1,0]})", "invalid length 3, expected struct DiversityProof with 4 elements"},
      {R"([[]])", "invalid length 1, expected struct WitnessSet with 2 elements"},
  });
  // The text says HybridSignature while the C++ type is `NodeHybridSignature`. The name in the
  // message is part of the expected output and does not follow the type's name.
  EXPECT_EQ(message<rec::NodeHybridSignature>(R"(["e"])"), "invalid length 1, expected struct HybridSignature with 3 elements");
  EXPECT_EQ(message<rec::NodeHybridSignature>("1"), "invalid type: integer `1`, expected struct HybridSignature");
}

TEST(NodeRecords, SignaturesAndCells) {
  for (const auto* text : {R"({"ed25519":"e","signed_at":"2026-01-01T10:00:00Z"})",
                           R"({"ed25519":"e","ml_dsa_65":null,"signed_at":"2026-01-01T10:00:00Z"})"})
    EXPECT_EQ(reencoded<rec::NodeHybridSignature>(text), R"({"ed25519":"e","ml_dsa_65":null,"signed_at":"2026-01-01T10:00:00Z"})");
  EXPECT_EQ(reencoded<rec::Cell>(R"({"domain":"d","language":"en"})"), R"({"domain":"d","language":"en","subject":null})");
  EXPECT_EQ(decoded<rec::Cell>(R"(["d","en","s"])"), (rec::Cell{"d", "en", "s"}));
  // `subject` may be null or absent in an object, but the array form has no fallback for it and
  // needs all three places.
  EXPECT_EQ(message<rec::Cell>(R"(["d","en"])"), "invalid length 2, expected struct Cell with 3 elements");
  // Both member writers add a key and its value to an object that is already open, so the calls
  // must stand between begin_object and end_object. The cell's key is passed in, while the
  // signature goes under the fixed key "signature".
  json::Writer w;
  w.begin_object();
  rec::write_cell_member(w, "cell", rec::Cell{"d", "en", std::nullopt});
  rec::write_signature_member(w, rec::NodeHybridSignature{"e", "m", at("2026-01-01T00:00:00Z")});
  w.end_object();
  EXPECT_EQ(w.str(), R"({"cell":{"domain":"d","language":"en","subject":null},"signature":{"ed25519":"e","ml_dsa_65":"m","signed_at":"2026-01-01T00:00:00Z"}})");
}

// ---------------------------------------------------------------------------------------------
// Goals

TEST(GoalRecords, ScopesAndAlignments) {
  // The tag `kind` may come after the field that depends on it, so the members have to be held
  // until the tag is known. In the array form the tag is the first element.
  for (const auto* text : {R"({"kind":"cohort","cohort_id":"c"})", R"({"cohort_id":"c","kind":"cohort"})", R"(["cohort","c"])"})
    EXPECT_EQ(reencoded<codec::GoalScope>(text), R"({"kind":"cohort","cohort_id":"c"})") << text;
  // A `cohort_id` beside a kind that has no use for it is ignored on reading and gone after
  // writing.
  EXPECT_EQ(reencoded<codec::GoalScope>(R"({"kind":"federation","cohort_id":"c"})"), R"({"kind":"federation"})");
  EXPECT_EQ(reencoded<codec::GoalScope>(R"(["single_declarer"])"), R"({"kind":"single_declarer"})");
  // For ["cohort"] the reported length is 0, since the tag has already been taken off and only
  // what follows it counts. Repeating a known key is refused even when both values are equal, as
  // with the doubled `kind`.
  expect_failures<codec::GoalScope>({
      {R"({"kind":"cohort"})", "missing field `cohort_id`"},
      {R"({"kind":"Cohort"})", "unknown variant `Cohort`, expected one of `single_declarer`, `cohort`, `federation`"},
      {R"({"cohort_id":"c"})", "missing field `kind`"},
      {R"({"kind":"cohort","kind":"cohort","cohort_id":"c"})", "duplicate field `kind`"},
      {R"({"kind":"cohort","cohort_id":"c","cohort_id":"d"})", "duplicate field `cohort_id`"},
      {R"(["cohort"])", "invalid length 0, expected struct variant GoalScope::Cohort with 1 element"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("cohort")", R"(invalid type: string "cohort", expected internally tagged enum GoalScope)"},
  });

  const std::string plain = R"({"dimension":"justice","rationale":"r"})";
  // Three inputs shrink to the same text: a null reference is dropped, the unknown `confidence` is
  // skipped, and the dimension may be an object with a null value. The two-element array leaves
  // the reference unset.
  for (const auto* text : {R"({"dimension":"justice","rationale":"r","deliberation_ref":null})",
                           R"({"dimension":{"justice":null},"rationale":"r","confidence":0.5})", R"(["justice","r"])"})
    EXPECT_EQ(reencoded<codec::MetaGoalAlignment>(text), plain) << text;
  // Empty strings count as present: `rationale` and `artifact_id` are kept as "" and not treated
  // as missing.
  expect_canonical<codec::MetaGoalAlignment>(R"({"dimension":"wonder","rationale":"","deliberation_ref":{"artifact_type":"t","artifact_id":""}})");
  expect_failures<codec::MetaGoalAlignment>({
      {R"({"dimension":"Justice","rationale":"r"})",
       "unknown variant `Justice`, expected one of `sustainability`, `adaptivity`, `coherence`, `plurality`, `flourishing`, `justice`, `wonder`"},
      {R"({"dimension":"justice"})", "missing field `rationale`"},
      {R"(["justice"])", "invalid length 1, expected struct MetaGoalAlignment with 3 elements"},
      {R"({"dimension":3,"rationale":"r"})", "expected value"},
      {R"({"dimension":"justice","rationale":"r","deliberation_ref":{"artifact_type":"t"}})", "missing field `artifact_id`"},
  });
}

// ---------------------------------------------------------------------------------------------
// Accord carriers, list cursors, delivery attestations

TEST(NodeRecords, AccordCarriers) {
  const rec::AccordCarrier expected{{1, 2, 3}, std::nullopt};
  for (const auto* text : {R"({"payload_bytes":[1,2,3]})", R"({"payload_bytes":[1,2,3],"rationale":null})", R"([[1,2,3]])"})
    EXPECT_EQ(rec::accord_carrier_from_value(tree(text)).value(), expected) << text;
  // The result has two layers. Failure is the outer one, and a null value is a success that holds
  // no carrier, so callers must look at both before using the payload.
  EXPECT_FALSE(rec::accord_carrier_from_value(tree("null")).value().has_value());
  const auto failure = [](std::string_view text) { return rec::accord_carrier_from_value(tree(text)).error().to_string(); };
  EXPECT_EQ(failure(R"({"rationale":"r"})"), "missing field `payload_bytes`");
  EXPECT_EQ(failure(R"({"payload_bytes":"AQID"})"), "invalid type: string \"AQID\", expected a sequence");
  // Surplus elements in a parsed tree are reported with the full count, here 3 for a record of two
  // fields. Read from text, the same mistake shows up as "trailing characters", as with the
  // six-element filter.
  EXPECT_EQ(failure(R"([[1],"r",3])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(failure("true"), "invalid type: boolean `true`, expected struct AccordCarrier");
}

TEST(NodeRecords, ListCursors) {
  const auto c = rec::list_cursor_from_json(R"({"version":"v1","last_ts":"2026-01-01T03:04:05+02:00","last_id":"x"})");
  // ASSERT stops the test here if the cursor did not decode, because the following lines
  // dereference it.
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->last_ts, at("2026-01-01T01:04:05Z"));
  // The decoder takes any version string. Turning down a version is the job of
  // `list_cursor_refusal`, so a caller that only decodes a cursor has not yet checked it.
  EXPECT_EQ(rec::list_cursor_from_json(R"({"version":"v2","last_ts":"2026-01-01T00:00:00Z","last_id":"x"})")->version, "v2");
  EXPECT_EQ(rec::list_cursor_from_json(R"({"version":"v1","last_ts":"2026-01-01T00:00:00Z"})").error().message(),
            "missing field `last_id`");
  EXPECT_EQ(rec::list_cursor_from_json(R"({"version":"v1","last_ts":"2026-01-01T00:00:00Z","last_id":"x"} 1)").error().message(),
            "trailing characters");
  EXPECT_FALSE(rec::list_cursor_refusal(*c, true).has_value());
  const rec::ListCursor v2{"v2", at("2026-01-01T00:00:00Z"), "x"};
  // The flag changes only the wording: with true the text also names the expected version, with
  // false it ends after "unsupported". A supported version gives no text at all.
  EXPECT_EQ(rec::list_cursor_refusal(v2, true), "ListCursor version v2 unsupported (expected v1)");
  EXPECT_EQ(rec::list_cursor_refusal(v2, false), "ListCursor version v2 unsupported");
  json::Writer w;
  w.begin_object();
  rec::write_next_cursor(w, rec::ListCursor{"v1", at("2026-01-01T00:00:00.5Z"), "id"});
  w.end_object();
  EXPECT_EQ(w.str(), R"({"next_cursor":{"version":"v1","last_ts":"2026-01-01T00:00:00.500Z","last_id":"id"}})");
  json::Writer last;
  last.begin_object();
  // The last page has no next cursor, and the member is then written as null rather than left out.
  rec::write_next_cursor(last, std::nullopt);
  last.end_object();
  EXPECT_EQ(last.str(), R"({"next_cursor":null})");
}

TEST(NodeRecords, DeliveryAttestations) {
  const rec::DeliveryAttestation a{"id", "aGFzaA==", "k", "cGs=", at("2026-01-01T00:00:00.25Z"), rec::DeliveryTransport::http_over_tls, "c2ln", "cHE="};
  expect_round_trip(a);
  // The optional last signature is absent here, and the list encoder leaves the member out instead
  // of writing null. The reception time moves from 12:00 at +02:00 to 10:00 UTC on the way.
  const auto without = decoded<rec::DeliveryAttestation>(
      R"({"announcement_id":"id","announcement_canonical_hash_base64":"h","peer_key_id":"k","peer_pubkey_ed25519_base64":"p",)"
      R"("received_at":"2026-01-01T12:00:00+02:00","transport_id":"tcp_tls","signature_classical_base64":"s"})");
  EXPECT_EQ(encode_json_list(std::vector{without}),
            R"([{"announcement_id":"id","announcement_canonical_hash_base64":"h","peer_key_id":"k","peer_pubkey_ed25519_base64":"p",)"
            R"("received_at":"2026-01-01T10:00:00Z","transport_id":"tcp_tls","signature_classical_base64":"s"}])");
  EXPECT_EQ(encode_json_list(std::vector<rec::DeliveryAttestation>{}), "[]");
  expect_failures<rec::DeliveryAttestation>({
      {R"({"transport_id":"TCP_TLS"})", "unknown variant `TCP_TLS`, expected one of `reticulum`, `tcp_tls`, `http_over_tls`, `other`"},
      {R"({"announcement_id":"id","announcement_canonical_hash_base64":"h","peer_key_id":"k","peer_pubkey_ed25519_base64":"p","transport_id":"other","signature_classical_base64":"s"})",
       "missing field `received_at`"},
      {R"(["id","h","k","p","2026-01-01T00:00:00Z","other"])", "invalid length 6, expected struct DeliveryAttestation with 8 elements"},
  });
}

// ---------------------------------------------------------------------------------------------
// TPM quotes

TEST(TpmQuote, ReadFromTheParsedEvidence) {
  const auto quote = [](std::string_view text) { return codec::tpm_quote_from_value(tree(text)); };
  // Holds the first four members without braces, so that each case can add its own ending,
  // starting with a comma, and close the object itself.
  const std::string head = R"("quoted":[1],"signature":[2],"pcr_selection":[],"qualifying_data":[3])";
  EXPECT_FALSE(quote("null").value().has_value());
  // Absent and null `pcr_values` both read as unset, while an empty array is a list that is
  // present and has no entries. Code that uses the quote can tell these two states apart.
  EXPECT_FALSE(quote("{" + head + R"(,"timestamp":1})").value()->pcr_values.has_value());
  EXPECT_FALSE(quote("{" + head + R"(,"pcr_values":null,"timestamp":1})").value()->pcr_values.has_value());
  EXPECT_TRUE(quote("{" + head + R"(,"pcr_values":[],"timestamp":1})").value()->pcr_values->empty());
  // Six elements in field order, with one PCR entry as an array and the other as an object. Index
  // 255 is the highest accepted, since 256 is refused below, and the timestamp is the largest u64.
  const auto q = quote(R"([[1],[2],[],[3],[[7,[1,2,3]],{"index":255,"digest":[]}],18446744073709551615])").value();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->timestamp, 18446744073709551615ULL);
  EXPECT_EQ(q->pcr_values->at(0).index, 7);
  EXPECT_EQ(q->pcr_values->at(0).digest, (crypto::Bytes{1, 2, 3}));
  const auto failure = [&](std::string_view text) { return quote(text).error().to_string(); };
  EXPECT_EQ(failure("{" + head + "}"), "missing field `timestamp`");
  EXPECT_EQ(failure("{" + head + R"(,"timestamp":1.0})"), "invalid number");
  // Numbers written with a fraction or an exponent are not taken as integers, even when their
  // value is whole: 1e3 is not read as 1000.
  EXPECT_EQ(failure("{" + head + R"(,"timestamp":1e3})"), "invalid number");
  EXPECT_EQ(failure("{" + head + R"(,"pcr_values":[[7]],"timestamp":1})"), "invalid length 1, expected struct PcrValue with 2 elements");
  EXPECT_EQ(failure("{" + head + R"(,"pcr_values":[[256,[]]],"timestamp":1})"), "invalid number");
  EXPECT_EQ(failure("{" + head + R"(,"pcr_values":[[-1,[]]],"timestamp":1})"), "invalid number");
  // The digest is a list of byte values, so 300 is out of range just as 256 and -1 are for the
  // index. All of them give the same short text, which does not say which number was at fault.
  EXPECT_EQ(failure("{" + head + R"(,"pcr_values":[[1,[300]]],"timestamp":1})"), "invalid number");
  EXPECT_EQ(failure("{" + head + R"(,"pcr_values":[[1,"0a0b"]],"timestamp":1})"), "invalid type: string \"0a0b\", expected a sequence");
  // Five elements end before the timestamp, which is required, and the null before it only stands
  // for unset `pcr_values`. The next case has one element too many and is refused by its count of
  // 7.
  EXPECT_EQ(failure(R"([[1],[2],[],[3],null])"), "invalid length 5, expected struct TpmQuoteData with 6 elements");
  EXPECT_EQ(failure(R"([[1],[2],[],[3],null,1,2])"), "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(failure(R"("quote")"), "invalid type: string \"quote\", expected struct TpmQuoteData");
}

}  // namespace
