// Signature records, the verification policy and the small written records, tree heads with their
// witnesses, and the locale records: round trips, canonical texts and the refusals with their texts.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "federation/records/occurrence_json.h"
#include "records/signature_json.h"
#include "records/tree_head_json.h"
#include "records_util.h"

namespace {

using namespace records_test;
namespace codec = rodad::codec;
namespace crypto = rodad::crypto;
namespace verify = rodad::verify;

// Keys, nested keys and spacing are exactly what the encoder writes, because this text serves both
// as input and as the expected output of expect_canonical and of the tree head test. Reordering a
// key would still decode but would break those byte comparisons.
constexpr std::string_view SIG =
    R"({"crypto_kind":[78,85,86,49],"classical":{"algorithm":"Ed25519","signature":[1,2],"public_key":[3]},)"
    R"("pqc":{"algorithm":"MlDsa65","signature":[4],"public_key":[]},"mode":"HybridRequired"})";

// crypto_kind is left at its default. The other values differ from those in SIG and cover edges: 0
// and 255 are the limits of a byte, and the post-quantum signature is an empty list.
codec::HybridSignature signature() {
  codec::HybridSignature s;
  s.classical = {crypto::ClassicalAlgorithm::EcdsaP384, {0, 255}, {7}};
  s.pqc = {crypto::PqcAlgorithm::SlhDsaSha2_256s, {}, {1, 2, 3}};
  s.mode = codec::SigningMode::PqcOnly;
  return s;
}

TEST(HybridSignature, RoundTripsAndKeepsItsCanonicalText) {
  expect_round_trip(signature());
  // A default-constructed record must also survive the trip, so its default enum values need names
  // that the decoder accepts.
  expect_round_trip(codec::HybridSignature{});
  expect_canonical<codec::HybridSignature>(SIG);
  const auto s = decoded<codec::HybridSignature>(SIG);
  EXPECT_EQ(s.crypto_kind, codec::NUV1);
  // The JSON carries the algorithm by name, while this pins the number behind the enumerator after
  // a full trip through text. Renumbering the enum breaks this line even though the round trips
  // above would still pass.
  EXPECT_EQ(static_cast<int>(decoded<codec::HybridSignature>(encode_json(signature())).pqc.algorithm), 11);
  // The stored blob: whitespace around the record only.
  EXPECT_TRUE(rec::hybrid_signature_from_json(std::string(" \n") + std::string(SIG) + "\t").has_value());
  // Whitespace after the closing brace is accepted, but any other character makes the whole blob
  // fail, even though a complete record came before it.
  EXPECT_EQ(rec::hybrid_signature_from_json(std::string(SIG) + "x").error().message(), "trailing characters");
}

TEST(HybridSignature, PositionalFormsAndVocabularies) {
  // Each level chooses its form independently: the record and its classical half are arrays in
  // field order, while the pqc half stays an object. The mode shows the long spelling of a variant
  // without data, a map from its name to null.
  const std::string positional =
      R"([[78,85,86,49],["Ed25519",[1,2],[3]],{"algorithm":"MlDsa65","signature":[4],"public_key":[]},{"PqcOnly":null}])";
  const auto s = decoded<codec::HybridSignature>(positional);
  EXPECT_EQ(s.mode, codec::SigningMode::PqcOnly);
  EXPECT_EQ(s.classical.public_key, crypto::Bytes{3});

  // These fragments let each case below spoil one part of an otherwise valid record. Several cases
  // stop right after the spoiled half and lack later fields, yet the bad value is what gets
  // reported, since the reader fails there before it can check for missing fields.
  const std::string kind = R"("crypto_kind":[78,85,86,49])";
  const std::string halves =
      R"("classical":{"algorithm":"Ed25519","signature":[],"public_key":[]},"pqc":{"algorithm":"MlDsa65","signature":[],"public_key":[]})";
  // A crypto_kind that is too short reports its length, 3. One that is too long reports trailing
  // characters instead, because the text reader takes four elements and then finds something other
  // than the closing bracket.
  expect_failures<codec::HybridSignature>({
      {R"({"crypto_kind":"NUV1",)" + halves + R"(,"mode":"PqcOnly"})",
       R"(invalid type: string "NUV1", expected an array of length 4)"},
      {R"({"crypto_kind":[1,2,3],)" + halves + R"(,"mode":"PqcOnly"})", "invalid length 3, expected an array of length 4"},
      {R"({"crypto_kind":[1,2,3,4,5],)" + halves + R"(,"mode":"PqcOnly"})", "trailing characters"},
      {"{" + kind + "," + halves + R"(,"mode":"hybrid_required"})",
       "unknown variant `hybrid_required`, expected one of `ClassicalOnly`, `HybridRequired`, `PqcOnly`"},
      {"{" + kind + R"(,"classical":{"algorithm":"Ed25519","signature":"AAAA","public_key":[]}})",
       R"(invalid type: string "AAAA", expected a sequence)"},
      {"{" + kind + R"(,"classical":{"algorithm":"Ed25519","signature":[256],"public_key":[]}})",
       "invalid value: integer `256`, expected u8"},
      {"{" + kind + R"(,"pqc":{"algorithm":"Ed25519","signature":[],"public_key":[]}})",
       "unknown variant `Ed25519`, expected one of `MlDsa44`, `MlDsa65`, `MlDsa87`, `SlhDsaSha2_128s`, `SlhDsaSha2_256s`"},
      {"{" + kind + R"(,"pqc":{"algorithm":"MlDsa65","signature":[]}})", "missing field `public_key`"},
      {"{" + kind + R"(,"classical":{"algorithm":"ed25519","signature":[],"public_key":[]}})",
       "unknown variant `ed25519`, expected one of `EcdsaP256`, `Ed25519`, `EcdsaP384`"},
      {R"([[78,85,86,49],["Ed25519",[],[]],["MlDsa65",[],[]]])", "invalid length 3, expected struct HybridSignature with 4 elements"},
      {"7", "invalid type: integer `7`, expected struct HybridSignature"},
  });
  // An already parsed array has a known length, so the surplus fifth element is reported as a
  // length of 5 rather than as trailing characters.
  EXPECT_EQ(tree_failure<codec::HybridSignature>(
                R"([[78,85,86,49],["Ed25519",[],[]],["MlDsa65",[],[]],"PqcOnly",1])"),
            "invalid length 5, expected fewer elements in array");
}

TEST(TransportBindingSignature, AbsentNullAndShortArrayAgree) {
  using codec::TransportBindingSignature;
  // An explicit null, a missing key and an array that ends early all decode to the same absent
  // value. The writer leaves the key out, so the null spelling is not reproduced on output.
  for (const auto* text : {R"({"ed25519_signature_base64":"QQ==","mldsa65_signature_base64":null})",
                           R"({"ed25519_signature_base64":"QQ=="})", R"(["QQ=="])"})
    EXPECT_EQ(reencoded<TransportBindingSignature>(text), R"({"ed25519_signature_base64":"QQ=="})") << text;
  expect_canonical<TransportBindingSignature>(R"({"ed25519_signature_base64":"QQ==","mldsa65_signature_base64":"Qg=="})");
  // The first signature has no such leniency: leaving it out fails the decode.
  EXPECT_EQ(message<TransportBindingSignature>(R"({"mldsa65_signature_base64":"Qg=="})"),
            "missing field `ed25519_signature_base64`");
}

TEST(HybridPolicy, NamesAndTheFreshnessWindow) {
  // Every policy text here goes through the text reader; the two tree_failure checks at the end
  // cover the parsed-value reader.
  const auto policy = [](std::string_view text) { return decoded<verify::HybridPolicy>(text); };
  EXPECT_TRUE(std::holds_alternative<verify::StrictPolicy>(policy(R"("Strict")")));
  EXPECT_TRUE(std::holds_alternative<verify::StrictPolicy>(policy(R"({"Strict":null})")));
  EXPECT_TRUE(std::holds_alternative<verify::Ed25519FallbackPolicy>(policy(R"("Ed25519Fallback")")));
  const rec::Duration five_minutes{300, 0};
  // The second form is positional twice: the outer array holds the variant's fields and the inner
  // one the duration's, so [[300,0]] means a window of 300 seconds and 0 nanoseconds. The third
  // shows that key order is free and that an unknown key beside window is ignored.
  for (const auto* text : {R"({"SoftFreshness":{"window":{"secs":300,"nanos":0}}})",
                           R"({"SoftFreshness":[[300,0]]})", R"({"SoftFreshness":{"window":{"nanos":0,"secs":300},"x":1}})"}) {
    const auto p = policy(text);
    // This has to be a fatal check, since std::get on the next line throws if the variant holds
    // another alternative.
    ASSERT_TRUE(std::holds_alternative<verify::SoftFreshnessPolicy>(p)) << text;
    EXPECT_EQ(std::get<verify::SoftFreshnessPolicy>(p).window, five_minutes) << text;
  }
  // Nanoseconds of a full second or more carry into the seconds: 1 s plus 1500000000 ns becomes 2
  // s and 500000000 ns.
  const auto carried = policy(R"({"SoftFreshness":{"window":{"secs":1,"nanos":1500000000}}})");
  // The parentheses around the expected value are needed because the preprocessor would otherwise
  // split the macro argument at the comma inside the braces.
  EXPECT_EQ(std::get<verify::SoftFreshnessPolicy>(carried).window, (rec::Duration{2, 500000000}));

  // A variant without data takes null but not an empty map. Unknown keys are refused inside the
  // duration, unlike beside window. In the overflow case the seconds are already at the 64-bit
  // maximum, so the one second carried from 1000000000 ns no longer fits.
  expect_failures<verify::HybridPolicy>({
      {R"({"Strict":{}})", "invalid type: map, expected unit variant"},
      {R"("strict")", "unknown variant `strict`, expected one of `Strict`, `SoftFreshness`, `Ed25519Fallback`"},
      {R"("SoftFreshness")", "invalid type: unit variant, expected struct variant"},
      {R"({"SoftFreshness":{}})", "missing field `window`"},
      {R"({"SoftFreshness":[]})", "invalid length 0, expected struct variant HybridPolicy::SoftFreshness with 1 element"},
      {R"({"SoftFreshness":{"window":{"secs":1,"nanos":0},"window":{"secs":1,"nanos":0}}})", "duplicate field `window`"},
      {R"({"SoftFreshness":{"window":{"secs":1,"nanos":0,"millis":3}}})", "unknown field `millis`, expected `secs` or `nanos`"},
      {R"({"SoftFreshness":{"window":{"secs":18446744073709551615,"nanos":1000000000}}})", "overflow deserializing Duration"},
      {R"({"Strict":null,"Ed25519Fallback":null})", "expected value"},
      {R"({})", "expected value"},
      {"3", "expected value"},
  });
  // The same inputs that give the text reader's plain "expected value" above get more specific
  // messages here, so the two readers need separate expectations.
  EXPECT_EQ(tree_failure<verify::HybridPolicy>(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(tree_failure<verify::HybridPolicy>("3"), "invalid type: number, expected string or map");
}

TEST(SmallWrittenRecords, SessionKeyAndTimeWindow) {
  const crypto::Bytes key(32, 0xAB);
  const std::string text = rec::session_key_b64_json(key);
  // Base64 turns 32 bytes into 44 characters: ten full groups of three give 40, and the two bytes
  // left over give four more, the last of them a single padding sign. The next check looks for
  // that sign before the closing quote and brace.
  EXPECT_EQ(text.size(), std::string(R"({"session_key_b64":""})").size() + 44);
  EXPECT_EQ(text.substr(text.size() - 3), R"(="})");
  EXPECT_EQ(text.substr(0, 20), R"({"session_key_b64":")");
  // Times are written in UTC, so 10:00 at +02:00 becomes 08:00. The fraction .12 is padded to
  // three digits, while a whole second is written with no fraction at all.
  EXPECT_EQ(encode_json(rec::TimeWindow{at("2026-05-04T10:00:00.12+02:00"), at("2026-05-05T00:00:00Z")}),
            R"({"since":"2026-05-04T08:00:00.120Z","until":"2026-05-05T00:00:00Z"})");
}

// ---------------------------------------------------------------------------------------------

codec::WitnessSignature witness_signature() {
  // The quote inside the id forces the encoder to escape it and the decoder to undo that.
  codec::WitnessSignature w;
  w.witness_id = "w\"1";
  w.signature = signature();
  // This is the largest unsigned 64-bit value. It would not survive a detour through a double, so
  // the round trip shows that sizes stay integers in both readers.
  w.consistency_proof.prior_tree_size = 18446744073709551615ULL;
  w.consistency_proof.prior_root_hash[31] = 255;
  w.consistency_proof.consistency_path = {codec::Hash32{}, codec::Hash32{1}};
  return w;
}

codec::SignedTreeHead tree_head() {
  codec::SignedTreeHead h;
  h.log_id = "stream:s1";
  h.tree_size = 18446744073709551615ULL;
  // The bytes run from 0 to 248 in steps of 8, so all 32 fit in a byte and differ from each other,
  // and a shifted or swapped byte would change the record.
  for (size_t i = 0; i < 32; ++i) h.root_hash[i] = static_cast<std::uint8_t>(i * 8);
  // The microsecond must survive encoding, since the round trip compares whole records.
  h.timestamp = at("2026-05-04T10:00:00.000001Z");
  h.signature = signature();
  return h;
}

// Both arguments are spliced in as raw JSON. root must be a complete value, and extra, if given,
// must begin with a comma because it lands directly after the signature.
std::string head_text(std::string_view root, std::string_view extra = "") {
  return R"({"log_id":"tenant:t","tree_size":3,"root_hash":)" + std::string(root) +
         R"(,"timestamp":"2026-05-04T12:00:00+02:00","signature":)" + std::string(SIG) + std::string(extra) + "}";
}

// The 32 elements are zeros except for the final 9, which shows that the last byte is read into
// index 31. The refusal test also relies on the text ending in that single digit and the bracket.
const std::string ROOT = "[" + std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,") + "9]";

TEST(SignedTreeHead, RoundTripsWithAndWithoutWitnesses) {
  expect_round_trip(tree_head());
  auto with = tree_head();
  // The same cosignature appears twice on purpose: the list must come back with both entries, not
  // merged into one.
  with.witness_signatures = {witness_signature(), witness_signature()};
  expect_round_trip(with);
  expect_round_trip(witness_signature());

  // No witnesses: read as an empty list, written back as `[]`; the offset comes back as UTC.
  const auto h = decoded<codec::SignedTreeHead>(head_text(ROOT));
  EXPECT_TRUE(h.witness_signatures.empty());
  EXPECT_EQ(h.root_hash[31], 9);
  EXPECT_EQ(encode_json(h), R"({"log_id":"tenant:t","tree_size":3,"root_hash":)" + ROOT +
                                R"(,"timestamp":"2026-05-04T10:00:00Z","signature":)" + std::string(SIG) +
                                R"(,"witness_signatures":[]})");
  // Five of the six elements suffice because the missing last one is the witness list, which may
  // be absent. With four, the required signature is missing too, and the array is refused by its
  // length.
  const std::string five = R"(["l",1,)" + ROOT + R"(,"2026-05-04T10:00:00Z",)" + std::string(SIG) + "]";
  EXPECT_TRUE(decoded<codec::SignedTreeHead>(five).witness_signatures.empty());
  EXPECT_EQ(message<codec::SignedTreeHead>(R"(["l",1,)" + ROOT + R"(,"2026-05-04T10:00:00Z"])"),
            "invalid length 4, expected struct SignedTreeHead with 6 elements");
}

TEST(SignedTreeHead, RefusesMalformedHashesSizesAndProofs) {
  std::string thirty_one = "[";
  for (int i = 0; i < 31; ++i) thirty_one += i ? ",0" : "0";
  thirty_one += "]";
  std::string with_256 = ROOT;
  // Replaces the one character before the closing bracket, the 9, so the array keeps its 32
  // elements and fails on the byte range rather than on its length.
  with_256.replace(with_256.size() - 2, 1, "256");
  // A hash must be an array of numbers, so a string of 64 characters is refused as the wrong type.
  // The witness list itself must be a sequence; a map in its place fails the whole head, whereas a
  // bad entry inside a proper list is dropped, as shown below.
  expect_failures<codec::SignedTreeHead>({
      {head_text(thirty_one), "invalid length 31, expected an array of length 32"},
      {head_text(R"(")" + std::string(64, 'a') + R"(")"),
       R"(invalid type: string ")" + std::string(64, 'a') + R"(", expected an array of length 32)"},
      {head_text(with_256), "invalid value: integer `256`, expected u8"},
      {R"({"log_id":"l","tree_size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"log_id":"l","tree_size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {head_text(ROOT, R"(,"witness_signatures":{})"), "invalid type: map, expected a sequence"},
  });
  // A cosignature that does not decode is no witness's: the head decodes without it.
  for (const std::string& malformed : {R"({"witness_id":"w","signature":)" + std::string(SIG) + "}",
                                       R"(["w",)" + std::string(SIG) + R"(,null])"})
    EXPECT_TRUE(decoded<codec::SignedTreeHead>(head_text(ROOT, R"(,"witness_signatures":[)" + malformed + "]"))
                    .witness_signatures.empty())
        << malformed;

  // An empty path with a prior size of 0 is a valid proof as far as decoding goes.
  const auto empty_path = decoded<codec::WitnessConsistencyProof>(R"({"prior_tree_size":0,"prior_root_hash":)" + ROOT +
                                                                 R"(,"consistency_path":[]})");
  EXPECT_TRUE(empty_path.consistency_path.empty());
}

TEST(SignedTreeHead, StoredWitnessListsReadFromTextAndValue) {
  const std::vector<codec::WitnessSignature> sigs = {witness_signature()};
  const std::string text = rec::witness_signatures_to_json(sigs);
  EXPECT_EQ(rec::witness_signatures_from_json(text).value(), sigs);
  EXPECT_EQ(rec::witness_signatures_from_value(tree(text)).value(), sigs);
  EXPECT_EQ(rec::witness_signatures_to_json({}), "[]");
  // Read on its own, a stored list is strict: an entry without a signature fails the read with an
  // error, where the same kind of entry inside a tree head is left out silently.
  EXPECT_EQ(rec::witness_signatures_from_value(tree(R"([{"witness_id":"w"}])")).error().to_string(),
            "missing field `signature`");
}

TEST(LocaleRecords, InclusionProofLeafAndBallot) {
  // The array follows the member order of the struct, so the two trailing numbers are told apart
  // by position alone.
  const auto proof = decoded<rec::LocaleInclusionProof>(R"(["ab","en",["cd"],1,2])");
  EXPECT_EQ(proof, (rec::LocaleInclusionProof{"ab", "en", {"cd"}, 1, 2}));
  EXPECT_EQ(message<rec::LocaleInclusionProof>(R"({"leaf_hash":"ab","lang_code":"en","sibling_hashes":[],"tree_size":2})"),
            "missing field `leaf_index`");
  // Three fields are missing here, and the error names leaf_hash, the first in field order.
  EXPECT_EQ(message<rec::LocaleInclusionProof>(R"({"lang_code":"en","sibling_hashes":[]})"), "missing field `leaf_hash`");

  // Strings are kept exactly as given: the leading space in " R" stays, and an empty signer
  // identity is accepted as a value. The object form below yields the same leaf and ignores its
  // extra version key.
  EXPECT_EQ(decoded<rec::LocaleLeaf>(R"(["t","en"," R","b",""])"), (rec::LocaleLeaf{"t", "en", " R", "b", ""}));
  EXPECT_EQ(decoded<rec::LocaleLeaf>(
                R"({"target":"t","lang_code":"en","files_root":" R","build_id":"b","signer_identity":"","version":2})"),
            (rec::LocaleLeaf{"t", "en", " R", "b", ""}));
  EXPECT_EQ(message<rec::LocaleLeaf>(R"(["t","en","r","b"])"), "invalid length 4, expected struct LocaleLeaf with 5 elements");
  EXPECT_EQ(message<rec::LocaleLeaf>("1"), "invalid type: integer `1`, expected struct LocaleLeaf");

  // Both ballots name the same instant, since 02:00 at +02:00 is midnight UTC, so the decoded
  // timestamps compare equal. The weights 0 and 255 are the two ends of the byte range.
  const auto a = decoded<rec::WireBallot>(R"({"quorum_weight":0,"signed_timestamp":"2024-01-01T00:00:00Z","canonical_bytes_hash":"x"})");
  const auto b = decoded<rec::WireBallot>(R"([255,"2024-01-01T02:00:00+02:00","x"])");
  EXPECT_EQ(a.signed_timestamp, b.signed_timestamp);
  EXPECT_EQ(b.quorum_weight, 255);
  EXPECT_EQ(decoded<rec::WireBallot>(R"([1,"2024-01-01T00:00:00.25Z","x"])").signed_timestamp, at("2024-01-01T00:00:00.25Z"));
  // Whole numbers outside 0 to 255 are reported as invalid values, but 2.5 as an invalid type. A
  // date without a time counts as input that ended too early, while a number in its place is a
  // type error.
  expect_failures<rec::WireBallot>({
      {R"([256,"2024-01-01T00:00:00Z","x"])", "invalid value: integer `256`, expected u8"},
      {R"([-1,"2024-01-01T00:00:00Z","x"])", "invalid value: integer `-1`, expected u8"},
      {R"([2.5,"2024-01-01T00:00:00Z","x"])", "invalid type: floating point `2.5`, expected u8"},
      {R"([1,"2024-01-01","x"])", "premature end of input"},
      {R"([1,5,"x"])", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"quorum_weight":1,"signed_timestamp":"2024-01-01T00:00:00Z"})", "missing field `canonical_bytes_hash`"},
      {R"([1,"2024-01-01T00:00:00Z","x"] x)", "trailing characters"},
  });
}

}  // namespace
