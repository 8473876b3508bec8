// Wholeness witnesses: the entry root, the signed preimage, the witness check, admission and the
// comparison that finds equivocations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "json/writer.h"
#include "test_federation.h"
#include "verify/wholeness_witness.h"
#include "verify/witness_comparison.h"

namespace rodad::verify {
namespace {

using test::signer;
using Texts = std::vector<std::string>;

// SHA-256 of raw bytes, used to build expected roots by hand. The text overload below hashes the
// characters alone, with no length or terminator added.
WitnessRoot H(crypto::ByteView b) { return crypto::sha256(b); }
WitnessRoot H(std::string_view s) { return H(crypto::as_bytes(s)); }
// Expected parent node: SHA-256 over the left child's bytes followed by the right child's, so
// swapping the arguments gives another hash.
WitnessRoot H2(const WitnessRoot& a, const WitnessRoot& b) {
  crypto::Bytes both(a.begin(), a.end());
  both.insert(both.end(), b.begin(), b.end());
  return H(both);
}

// Baseline witness that the check and admission tests accept once sign() has signed it. Tests vary
// the namespaces here and change other fields on a copy.
WholenessWitness witness(Texts namespaces = {"family", "notes"}) {
  WholenessWitness w;
  w.peer_id = "peer-1";
  w.epoch_id = 7;
  w.observed_at_unix_ms = 1'700'000'000'000;
  w.claim_namespaces = std::move(namespaces);
  // The root and the leaf count describe the same three entries. A test that discloses e1, e2 and
  // e3, in whatever order, therefore recomputes this root.
  w.merkle_root = wholeness_witness_root(Texts{"e1", "e2", "e3"});
  w.leaf_count = 3;
  w.witness_version = 1;
  return w;
}

// --- Entry roots and preimages -------------------------------------------------------------

TEST(WitnessRoot, Shapes) {
  // An empty list has a root of its own, the hash of a fixed label, and a single entry's root is
  // just its leaf hash with no parent above it.
  EXPECT_EQ(wholeness_witness_root(Texts{}), H("WW-v1-empty"));
  EXPECT_EQ(wholeness_witness_root(Texts{"x"}), H("x"));
  // A node without a partner is paired with itself: the leaves x, y, z become the two nodes xy and
  // zz, and those become the root.
  EXPECT_EQ(wholeness_witness_root(Texts{"x", "y", "z"}), H2(H2(H("x"), H("y")), H2(H("z"), H("z"))));
  EXPECT_EQ(wholeness_witness_root(Texts{"y", "x"}), wholeness_witness_root(Texts{"x", "y"}));
  // Duplicate entries are not collapsed. If they were, both lists would reduce to the leaf hash of
  // "x" and compare equal.
  EXPECT_NE(wholeness_witness_root(Texts{"x", "x"}), wholeness_witness_root(Texts{"x"}));
  // Byte order of the entries: "B" (42) before "a" (61), "a" before "ab".
  EXPECT_EQ(wholeness_witness_root(Texts{"ab", "a", "B"}), H2(H2(H("B"), H("a")), H2(H("ab"), H("ab"))));
}

TEST(WitnessPreimage, Layout) {
  // Only three fields are set. The zeros expected below for the root, the counts and the time rely
  // on the struct's own default values.
  WholenessWitness w;
  w.peer_id = "p";
  w.epoch_id = 1;
  w.witness_version = 1;
  const auto bytes = wholeness_witness_preimage(w);
  // Spelled out byte by byte because signatures cover exactly these bytes, so a changed width or
  // order would invalidate existing ones. Numbers have their most significant byte first: epoch 1
  // is seven zeros and then a 1, after the peer id.
  std::vector<std::uint8_t> want = {'W', 'W', '-', 'P', 'R', 'E', 'I', 'M', 'A', 'G', 'E', '-', 'v', '1', 0, 0,
                                    0, 0, 0, 1, 'p', 0, 0, 0, 0, 0, 0, 0, 1};
  want.insert(want.end(), 32, 0);                        // root
  want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0, 0});     // leaf count, namespace count
  want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 1});  // observed_at, version
  EXPECT_EQ(bytes.size(), 79u);
  EXPECT_EQ(bytes, want);

  // Namespace order does not reach the preimage but letter case does, so a signer and a verifier
  // may list the same names differently yet must spell them alike.
  const auto full = wholeness_witness_preimage(witness({"notes", "family"}));
  EXPECT_EQ(full, wholeness_witness_preimage(witness({"family", "notes"})));
  EXPECT_NE(full, wholeness_witness_preimage(witness({"Family", "notes"})));
  // 78 is the 79 bytes above less the one-byte peer id. "peer-1" adds 6, and each namespace adds a
  // four-byte length and its text: 78 + 6 + 10 + 9 = 103.
  EXPECT_EQ(full.size(), 78u + 6 + (4 + 6) + (4 + 5));
}

// --- The witness check and admission -------------------------------------------------------

struct Signed {
  // The witness travels with its signatures, but nothing ties them together afterwards: a test can
  // change one and keep the other.
  WholenessWitness w;
  std::string ed_sig;
  // Optional so that a test can present a witness with no ML-DSA-65 half at all, which differs
  // from an empty string here.
  std::optional<std::string> pq_sig;
};

// Signs the preimage of the witness as it is now, so changes meant to be covered must be made
// before the call. Tag 40 is the signer whose keys check() and admit() use by default; another tag
// gives genuine signatures under the wrong keys.
Signed sign(const WholenessWitness& w, std::uint8_t tag = 40) {
  const auto preimage = wholeness_witness_preimage(w);
  const auto sig = signer(tag).sign("P", crypto::ByteView(preimage));
  return {w, sig.ed25519_signature_base64, sig.mldsa65_signature_base64};
}

// Runs the raw-byte check and turns the outcome into text. The preimage comes from w and the
// signatures from s, so a test can pair a witness with signatures made elsewhere. An empty ed_key
// means signer 40's key, so an empty key cannot itself be tested through this helper.
std::string check(const WholenessWitness& w, const Signed& s, std::optional<Texts> entries = std::nullopt,
                  crypto::Bytes ed_key = {}) {
  const auto preimage = wholeness_witness_preimage(w);
  if (ed_key.empty()) ed_key = crypto::base64_decode(signer(40).ed_public_b64()).value();
  const auto pq_key = crypto::base64_decode(signer(40).pq_public_b64()).value();
  // value() throws when the text does not decode, so signatures given to this helper must be
  // well-formed base64. Undecodable text is tested through admit().
  const auto ed_sig = crypto::base64_decode(s.ed_sig).value();
  std::optional<crypto::Bytes> pq_sig;
  if (s.pq_sig) pq_sig = crypto::base64_decode(*s.pq_sig).value();
  // Without entries the optional stays unset, which is not the same as a disclosed empty list. The
  // span only borrows the strings in the parameter, which outlives the call below.
  std::optional<std::span<const std::string>> e;
  if (entries) e = std::span<const std::string>(*entries);
  const auto outcome = verify_wholeness_witness(
      w, preimage, ed_sig, pq_sig ? std::optional<crypto::ByteView>(*pq_sig) : std::nullopt, ed_key, pq_key, e);
  // The named cases are the good result and the signature or key failures. The remaining outcomes
  // are refusals of the witness's content and are printed by their token.
  switch (outcome) {
    case WitnessCheckOutcome::Valid: return "valid";
    case WitnessCheckOutcome::ClassicalInvalid: return "ClassicalInvalid";
    case WitnessCheckOutcome::PqcMissingOrInvalid: return "PqcMissingOrInvalid";
    case WitnessCheckOutcome::MalformedKey: return "MalformedKey";
    default: return "Rejected " + std::string(witness_rejection_token(outcome));
  }
}

TEST(WitnessCheck, Outcomes) {
  const auto good = sign(witness());
  EXPECT_EQ(check(good.w, good), "valid");
  EXPECT_EQ(check(good.w, good, Texts{"e3", "e1", "e2"}), "valid");
  EXPECT_EQ(check(good.w, good, Texts{"e1", "e2"}), "Rejected ww_root_mismatch");
  WholenessWitness any_root = witness();
  // The root is replaced before signing, so the signature holds and the root is the only thing no
  // entries stand behind.
  any_root.merkle_root.fill(0x11);
  const auto unchecked = sign(any_root);
  EXPECT_EQ(check(any_root, unchecked), "valid");  // without entries the root is not recomputed

  // The match ignores case and finds the word inside longer names, as "myself" and "selfhosted"
  // show. One such name is enough to refuse the witness, although "family" beside it is acceptable
  // and the signature is good.
  for (const char* ns : {"self", "Self", "myself", "selfhosted", "ANONYMOUS-peers", "anonymous"}) {
    const auto s = sign(witness({"family", ns}));
    EXPECT_EQ(check(s.w, s), "Rejected ww_namespace") << ns;
  }
  // No namespaces is refused before the signature is looked at.
  auto none = sign(witness({}));
  // Sixty-four bytes is the proper Ed25519 length, so this decodes and would fail only on
  // verification. Getting the namespace token instead of ClassicalInvalid proves the order.
  none.ed_sig = crypto::base64_encode(crypto::Bytes(64, 1));
  EXPECT_EQ(check(none.w, none), "Rejected ww_namespace");

  auto no_pq = good;
  no_pq.pq_sig.reset();
  EXPECT_EQ(check(good.w, no_pq), "PqcMissingOrInvalid");
  // One byte under and one byte over the 32 of an Ed25519 key. Both are reported as a key problem,
  // not as a failed signature.
  EXPECT_EQ(check(good.w, good, std::nullopt, crypto::Bytes(31, 1)), "MalformedKey");
  EXPECT_EQ(check(good.w, good, std::nullopt, crypto::Bytes(33, 1)), "MalformedKey");
  // Signer 41 made both halves while the keys are signer 40's, so neither verifies. The classical
  // failure is the one reported.
  EXPECT_EQ(check(good.w, sign(witness(), 41)), "ClassicalInvalid");
}

// Runs admission on base64 text and returns "admitted" or the error message. The two key
// parameters treat nullopt differently: for Ed25519 it selects signer 40's key, for ML-DSA-65 it
// is passed on and means that no key is known.
std::string admit(const Signed& s, std::optional<std::string> ed_key_b64 = std::nullopt,
                  std::optional<std::string> pq_key_b64 = signer(40).pq_public_b64(),
                  std::optional<Texts> entries = std::nullopt) {
  std::optional<std::span<const std::string>> e;
  if (entries) e = std::span<const std::string>(*entries);
  const auto r = decode_hybrid_keys_and_sigs(s.w, s.ed_sig, s.pq_sig, "pq-key-1",
                                             ed_key_b64.value_or(signer(40).ed_public_b64()), pq_key_b64, e);
  return r ? "admitted" : r.error().message();
}

TEST(WitnessAdmission, Refusals) {
  const auto good = sign(witness());
  auto v2 = good;
  // Changed after signing, so the signature no longer fits, but the unsupported version is refused
  // before that could matter.
  v2.w.witness_version = 2;
  auto empty_pq = good;
  // The optional is set but holds no text; admission has to treat this like a missing half.
  empty_pq.pq_sig = "";
  auto wrong_ed = good;
  wrong_ed.ed_sig = crypto::base64_encode(crypto::Bytes(64, 3));
  auto bad_ed_text = good;
  bad_ed_text.ed_sig = "abc";
  auto bad_pq_text = good;
  // The "=" is character 61 at offset 1, which is what the expected message names.
  bad_pq_text.pq_sig = "a=bc";
  auto other_pq = good;
  // A well-formed ML-DSA-65 signature from another signer beside the right Ed25519 one, so only
  // the second half fails.
  other_pq.pq_sig = sign(witness(), 41).pq_sig;

  const std::string p = "wholeness witness ";
  // Both strings are filled in while the table is built, so every admit() call has finished before
  // the first comparison.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Some rows pin the order of refusal: an unsupported version or an empty ML-DSA-65 signature is
  // reported even though the Ed25519 key is not base64. Undecodable keys have their own message,
  // while a 31-byte key decodes and fails later, in the hybrid check. An ML-DSA-65 half that is
  // absent and one that does not verify share a single message.
  const std::vector<Case> cases = {
      {"version 2, before any key", admit(v2, "not base64"), "unsupported wholeness witness_version 2 (this build supports 1)"},
      {"empty ML-DSA-65 signature", admit(empty_pq, "not base64"),
       p + "classical-only / ML-DSA-65 half missing (PQC-mandatory) — §19.0 hard cut"},
      {"no ML-DSA-65 key", admit(good, std::nullopt, std::nullopt),
       p + "classical-only / ML-DSA-65 half missing (PQC-mandatory) — §19.0 hard cut"},
      {"Ed25519 key not base64", admit(good, "a"), p + "malformed producer key: ed25519 pubkey: Invalid input length: 1"},
      {"ML-DSA-65 key not base64", admit(good, std::nullopt, "#"),
       p + "malformed producer key: ml_dsa_65 pubkey: Invalid symbol 35, offset 0."},
      {"Ed25519 signature not base64", admit(bad_ed_text), p + "malformed signature: ed25519 sig: Invalid padding"},
      {"ML-DSA-65 signature not base64", admit(bad_pq_text),
       p + "malformed signature: ml_dsa_65 sig: Invalid symbol 61, offset 1."},
      {"Ed25519 signature wrong", admit(wrong_ed), p + "hybrid verify failed: classical signature invalid"},
      {"Ed25519 key of 31 bytes", admit(good, crypto::base64_encode(crypto::Bytes(31, 1))),
       p + "hybrid verify failed: malformed key or signature"},
      {"ML-DSA-65 half not verifying", admit(other_pq), p + "classical-only / ML-DSA-65 half missing (PQC-mandatory) — §19.0 hard cut"},
      {"namespace self", admit(sign(witness({"self"}))), p + "namespace invalid (empty or names self/anonymous) — WW-2"},
      {"namespace MySelfNotes", admit(sign(witness({"MySelfNotes"}))),
       p + "namespace invalid (empty or names self/anonymous) — WW-2"},
      {"no namespaces", admit(sign(witness({}))), p + "namespace invalid (empty or names self/anonymous) — WW-2"},
      {"disclosed entries of another root", admit(good, std::nullopt, signer(40).pq_public_b64(), Texts{"e1"}),
       p + "root mismatch (signed root != recompute over disclosed leaves)"},
      {"disclosed entries of the root", admit(good, std::nullopt, signer(40).pq_public_b64(), Texts{"e2", "e3", "e1"}),
       "admitted"},
      {"producer keys of another peer", admit(good, signer(41).ed_public_b64(), signer(41).pq_public_b64()),
       p + "hybrid verify failed: classical signature invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(WitnessAdmission, StoredRow) {
  // The namespaces are deliberately out of alphabetical order: the stored row must keep them as
  // given, although the preimage is the same for either order.
  WholenessWitness w = witness({"notes", "family"});
  w.merkle_root.fill(0xAB);
  const auto s = sign(w);
  const auto row = decode_hybrid_keys_and_sigs(s.w, s.ed_sig, s.pq_sig, "pq-key-1", signer(40).ed_public_b64(),
                                               signer(40).pq_public_b64(), std::nullopt)
                       .value();
  // The row holds the root as 64 lowercase hex digits, two for each of its 32 bytes.
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(row, (WholenessWitnessRecord{"peer-1", 7, 1'700'000'000'000, {"notes", "family"}, abab, 3, 1, s.ed_sig,
                                         *s.pq_sig, "pq-key-1"}));
}

// --- Comparison ----------------------------------------------------------------------------

WitnessRoot root_of(std::uint8_t b) {
  // Filling the whole root with one byte lets the first two hex digits stand for all of it in the
  // expected texts.
  WitnessRoot r;
  r.fill(b);
  return r;
}

// Builds an unsigned witness, which is enough here because the comparison looks at no signatures.
// Only fields that the classification tests vary are parameters.
WholenessWitness at(std::string peer, std::uint64_t epoch, Texts ns, std::uint8_t root, std::uint64_t observed = 0) {
  WholenessWitness w;
  w.peer_id = std::move(peer);
  w.epoch_id = epoch;
  w.claim_namespaces = std::move(ns);
  w.merkle_root = root_of(root);
  w.observed_at_unix_ms = observed;
  w.witness_version = 1;
  return w;
}

// Flattens a classification into one string so that a table row can state it whole. Each finding
// reads peer/epoch/namespaces, then the leading byte of both roots, for example "p/7/a,01<02".
std::string classify(const std::vector<WholenessWitness>& ws) {
  const auto c = classify_wholeness_witnesses(ws);
  switch (c.kind) {
    case WitnessComparison::Kind::Consistent: return "Consistent";
    case WitnessComparison::Kind::Divergent: return "Divergent";
    case WitnessComparison::Kind::Equivocations: break;
  }
  std::string out = "Equivocations";
  for (const auto& f : c.equivocations) {
    out += " " + f.peer_id + "/" + std::to_string(f.epoch_id) + "/";
    for (const auto& ns : f.claim_namespaces) out += ns + ",";
    // The "<" is a fixed separator and compares nothing. That the smaller root comes first is
    // proved by the digits in the expected strings.
    out += crypto::hex_encode(f.root_a).substr(0, 2) + "<" + crypto::hex_encode(f.root_b).substr(0, 2);
  }
  return out;
}

TEST(WitnessComparison, Classification) {
  struct Case {
    std::string name;
    std::vector<WholenessWitness> ws;
    std::string want;
  };
  // Witnesses conflict when peer, epoch and namespace set agree but roots differ; {"b", "a", "a"}
  // counts as {"a", "b"}. Distinct roots are sorted and paired with their neighbours, so 03, 01,
  // 02 give 01<02 and 02<03 but no 01<03. Differing observation times alone are no conflict.
  // Epochs sort as numbers, 9 before 10, and {"a"} sorts before {"a", "b"}.
  const std::vector<Case> cases = {
      {"nothing", {}, "Consistent"},
      {"one namespace set written two ways", {at("p", 7, {"a", "b"}, 0x02), at("p", 7, {"b", "a", "a"}, 0x01)},
       "Equivocations p/7/a,b,01<02"},
      {"three roots give two findings",
       {at("p", 7, {"a"}, 0x03), at("p", 7, {"a"}, 0x01), at("p", 7, {"a"}, 0x02)},
       "Equivocations p/7/a,01<02 p/7/a,02<03"},
      {"one root seen twice", {at("p", 7, {"a"}, 0x01, 10), at("p", 7, {"a"}, 0x01, 20)}, "Consistent"},
      {"epochs moved", {at("p", 7, {"a"}, 0x01), at("p", 8, {"a"}, 0x02)}, "Divergent"},
      {"namespace sets moved", {at("p", 7, {"a"}, 0x01), at("p", 7, {"a", "b"}, 0x02)}, "Divergent"},
      {"an equivocation hides the divergence",
       {at("p", 7, {"a"}, 0x01), at("p", 7, {"a"}, 0x02), at("p", 8, {"a"}, 0x03)},
       "Equivocations p/7/a,01<02"},
      {"groups in key order",
       {at("q", 1, {"a"}, 0x05), at("q", 1, {"a"}, 0x06), at("p", 9, {"a", "b"}, 0x01), at("p", 9, {"a", "b"}, 0x02),
        at("p", 9, {"a"}, 0x03), at("p", 9, {"a"}, 0x04), at("p", 10, {"a"}, 0x07), at("p", 10, {"a"}, 0x08)},
       "Equivocations p/9/a,03<04 p/9/a,b,01<02 p/10/a,07<08 q/1/a,05<06"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.ws), c.want) << c.name;
}

TEST(WitnessComparison, StoredRows) {
  // Stored rows carry the root as hex text, so here the comparison has to parse it first. Rows
  // from this helper differ in nothing else.
  const auto row = [](std::string root) {
    return WholenessWitnessRecord{"p", 7, 0, {"a"}, std::move(root), 1, 1, "sig", "pqsig", "k"};
  };
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  const std::string other = std::string(63, 'a') + "b";
  // Upper and lower case digits decode to the same bytes. Comparing the texts instead would report
  // a false equivocation.
  const auto same = compare_wholeness_witnesses(std::vector{row(lower), row(upper)}).value();
  EXPECT_EQ(same.kind, WitnessComparison::Kind::Consistent);
  const auto two = compare_wholeness_witnesses(std::vector{row(lower), row(other)}).value();
  EXPECT_EQ(two.kind, WitnessComparison::Kind::Equivocations);

  // One digit short, one too many, the right length with letters that are not hex, and empty. The
  // first row is good each time, so a single malformed root fails the whole comparison.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "zz", std::string()}) {
    const auto r = compare_wholeness_witnesses(std::vector{row(lower), row(bad)});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "wholeness witness malformed merkle_root (not 64 hex chars)");
  }
}

TEST(WitnessComparison, HardCaseEvent) {
  // The byte 0x0A shows that hex output keeps its leading zero, and the colon in the peer id shows
  // that the id enters the event id unchanged.
  const WitnessEquivocation f{"peer:1", {"a", "b"}, 7, root_of(0x0A), root_of(0xB0)};
  const auto t = time::parse_rfc3339("2026-02-03T04:05:06Z").value();
  const auto e = witness_equivocation_hard_case(f, t);
  const std::string a(64, '0');
  std::string ra, rb;
  for (int i = 0; i < 32; ++i) {
    ra += "0a";
    rb += "b0";
  }
  EXPECT_EQ(e.event_id, "witness_equivocation:peer:1:7:" + ra + ":" + rb);
  EXPECT_EQ(e.kind, "witness_equivocation");
  EXPECT_EQ(e.target_key_id, "peer:1");
  EXPECT_FALSE(e.subject_key_id.has_value());
  EXPECT_EQ(e.emitted_at, t);
  json::Writer w;
  // The detail is compared as serialized text, which also fixes the key order and shows the epoch
  // written as a number, not a string.
  w.value(e.detail);
  EXPECT_EQ(w.str(), R"({"claim_namespaces":["a","b"],"epoch_id":7,"peer_id":"peer:1","root_a":")" + ra +
                         R"(","root_b":")" + rb + R"("})");
  // The same finding always gives the same event id.
  EXPECT_EQ(witness_equivocation_hard_case(f, time::Instant{}).event_id, e.event_id);
}

}  // namespace
}  // namespace rodad::verify
