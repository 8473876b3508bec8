// The transport binding of an identity occurrence: its six verdicts and the Reticulum
// destination hash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "json/jcs.h"
#include "test_federation.h"
#include "verify/transport_binding.h"

namespace rodad::verify {
namespace {

using test::signer;

// Two different 32-byte keys. They must differ, because a transport key equal to the declared
// encryption key is itself a violation that the verdict cases provoke.
const crypto::Bytes kTransportX(32, 0x42);
const crypto::Bytes kEncryptionX(32, 0x43);

// The destination hash as the Reticulum stack names it, written out step by step.
crypto::Bytes destination_hash(std::string_view full_name, const crypto::Bytes& x, const crypto::Bytes& ed) {
  // Kept apart from the checked function, so that the expected hash does not come from the code
  // under test.
  const auto name_hash = crypto::sha256(crypto::as_bytes(full_name));
  // X25519 key first, then Ed25519, 64 bytes in all; swapping them would give another identity
  // hash.
  crypto::Bytes keys = x;
  keys.insert(keys.end(), ed.begin(), ed.end());
  const auto identity_hash = crypto::sha256(keys);
  // The first 10 bytes of the name hash and 16 of the identity hash make 26 bytes, which are
  // hashed once more and cut to 16.
  crypto::Bytes both(name_hash.begin(), name_hash.begin() + 10);
  both.insert(both.end(), identity_hash.begin(), identity_hash.begin() + 16);
  const auto d = crypto::sha256(both);
  return crypto::Bytes(d.begin(), d.begin() + 16);
}

// Signer 31 is used for transport and signer 30 for the identity, so the default binding keeps the
// two Ed25519 keys separate.
crypto::Bytes transport_ed() {
  const auto k = signer(31).ed_public();
  return crypto::Bytes(k.begin(), k.end());
}

// Makes a binding whose hash agrees with its own names and keys. The default aspects give the full
// name "nuvra.node.inbox"; an empty list gives just "nuvra".
OccurrenceTransportBinding binding(std::vector<std::string> aspects = {"node", "inbox"}) {
  std::string full = "nuvra";
  for (const auto& a : aspects) full += "." + a;
  return {crypto::base64_encode(kTransportX), crypto::base64_encode(transport_ed()),
          crypto::base64_encode(destination_hash(full, kTransportX, transport_ed())), "nuvra", std::move(aspects)};
}

json::Value payload(std::string_view occurrence = "occ-1") {
  json::Value p = json::Value::object();
  p.set("occurrence_key_id", json::Value::from_string(std::string(occurrence)));
  p.set("identity_key_id", json::Value::from_string("I"));
  return p;
}

// The signature is made over signed_payload, but the input returned holds the default payload().
// With the defaults they are equal; passing payload("occ-2") yields a real signature over
// something other than what is checked.
TransportBindingInput input(OccurrenceTransportBinding b = binding(), const json::Value& signed_payload = payload()) {
  const auto sig = signer(30).sign("I", json::jcs_canonicalize(signed_payload).value());
  return {"I", std::move(b), {sig.ed25519_signature_base64, sig.mldsa65_signature_base64},
          crypto::base64_encode(kEncryptionX), payload()};
}

std::vector<ThresholdMember> roster() { return {signer(30).member("I")}; }

// Joins reason, authenticity and hash state into one string, so a case pins all three. A check
// that could not be carried out shows its error text instead of a verdict.
std::string outcome(const TransportBindingInput& in, const std::vector<ThresholdMember>& r = roster()) {
  const auto v = check_transport_binding(in, r);
  if (!v) return v.error().to_string();
  std::string out(transport_binding_reason_name(v->reason));
  out += v->authentic ? " authentic" : " not-authentic";
  // "unchecked" stands for the remaining state, in which the result was settled without comparing
  // the destination hash.
  out += v->destination_hash == DestinationHashCheck::matched      ? " matched"
         : v->destination_hash == DestinationHashCheck::mismatched ? " mismatched"
                                                                   : " unchecked";
  return out;
}

TEST(TransportBinding, Verdicts) {
  // Each call starts from a fresh valid input and applies one change. The signed payload holds
  // only the two key ids, so editing the binding leaves the signature valid and the case shows the
  // verdict of the altered part.
  const auto with = [](auto change) {
    TransportBindingInput in = input();
    change(in);
    return in;
  };
  auto other_aspects = binding({"node", "outbox"});
  // The binding now says node.outbox but carries the hash of node.inbox.
  other_aspects.destination_hash_base64 = binding().destination_hash_base64;
  auto dotted = binding({"node.inbox"});
  // The hash is right for the joined text "nuvra.node.inbox", which the aspects {"node", "inbox"}
  // give as well. A mismatch is still wanted, since a dot inside an aspect would let two different
  // lists share one name.
  dotted.destination_hash_base64 = crypto::base64_encode(destination_hash("nuvra.node.inbox", kTransportX, transport_ed()));

  std::vector<ThresholdMember> bad_pin = roster();
  // This pin decodes properly but is one byte short. A pinned key that cannot be used counts as no
  // known signer, not as a malformed binding.
  bad_pin[0].ed25519_public_key_base64 = crypto::base64_encode(crypto::Bytes(31, 1));
  std::vector<ThresholdMember> not_b64_pin = roster();
  not_b64_pin[0].ed25519_public_key_base64 = "@@@@";

  struct Case {
    std::string name;
    TransportBindingInput in;
    std::vector<ThresholdMember> roster;
    std::string want;
  };
  // The cases with two faults fix the order of checks: a 15-byte hash is Malformed even with an
  // empty roster, so the form of the binding comes before the signer lookup. "SignatureInvalid ...
  // unchecked" shows that the hash is compared only after the signature holds.
  const std::vector<Case> cases = {
      {"authentic", input(), roster(), "Verified authentic matched"},
      {"no aspects: the app name alone", input(binding({})), roster(), "Verified authentic matched"},
      {"no encryption key declared", with([](auto& in) { in.encryption_x25519_pubkey_base64.reset(); }), roster(),
       "Verified authentic matched"},
      {"15-byte destination hash, before the roster",
       with([](auto& in) { in.binding.destination_hash_base64 = crypto::base64_encode(crypto::Bytes(15, 1)); }), {},
       "Malformed not-authentic unchecked"},
      {"17-byte destination hash",
       with([](auto& in) { in.binding.destination_hash_base64 = crypto::base64_encode(crypto::Bytes(17, 1)); }), roster(),
       "Malformed not-authentic unchecked"},
      {"transport Ed25519 key of 33 bytes",
       with([](auto& in) { in.binding.reticulum_ed25519_pubkey_base64 = crypto::base64_encode(crypto::Bytes(33, 1)); }),
       roster(), "Malformed not-authentic unchecked"},
      {"transport X25519 key not base64", with([](auto& in) { in.binding.reticulum_x25519_pubkey_base64 = "x"; }),
       roster(), "Malformed not-authentic unchecked"},
      {"unknown signer, though the hash is wrong too",
       with([](auto& in) {
         in.attesting_key_id = "J";
         // Sixteen bytes is the right length, so the form check passes and the wrong hash would
         // show as a mismatch if it were reached; the unknown signer is reported first.
         in.binding.destination_hash_base64 = crypto::base64_encode(crypto::Bytes(16, 0));
       }),
       roster(), "UnknownSigner not-authentic unchecked"},
      {"pinned key of 31 bytes", input(), bad_pin, "UnknownSigner not-authentic unchecked"},
      {"pinned key not base64", input(), not_b64_pin, "UnknownSigner not-authentic unchecked"},
      {"transport Ed25519 key is the identity's",
       with([](auto& in) { in.binding.reticulum_ed25519_pubkey_base64 = signer(30).ed_public_b64(); }), roster(),
       "KeySeparationViolation not-authentic unchecked"},
      {"transport X25519 key is the encryption key",
       with([](auto& in) { in.encryption_x25519_pubkey_base64 = crypto::base64_encode(kTransportX); }), roster(),
       "KeySeparationViolation not-authentic unchecked"},
      {"encryption key of 31 bytes",
       with([](auto& in) { in.encryption_x25519_pubkey_base64 = crypto::base64_encode(crypto::Bytes(31, 2)); }), roster(),
       "Malformed not-authentic unchecked"},
      {"signature over another payload", input(binding(), payload("occ-2")), roster(),
       "SignatureInvalid not-authentic unchecked"},
      {"no ML-DSA-65 half", with([](auto& in) { in.signature.mldsa65_signature_base64.reset(); }), roster(),
       "SignatureInvalid not-authentic unchecked"},
      {"hash of other aspects", input(other_aspects), roster(), "DestinationHashMismatch not-authentic mismatched"},
      {"aspect holding a dot", input(dotted), roster(), "DestinationHashMismatch not-authentic mismatched"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.in, c.roster), c.want) << c.name;

  auto huge = input();
  // A number too large for a double leaves no canonical bytes to verify, so the caller gets an
  // error and not one of the verdicts.
  huge.payload.set("n", json::Value::from_number_text("1e400"));
  EXPECT_EQ(outcome(huge), "Integrity check error: JCS canonicalization failed: invalid float value");
}

// The hash comparison by itself needs neither roster nor signature. Changing the app name or one
// transport key while keeping the old hash is enough for a mismatch.
TEST(TransportBinding, DestinationHashAlone) {
  EXPECT_EQ(reticulum_destination_matches(binding()), DestinationHashCheck::matched);
  EXPECT_EQ(reticulum_destination_matches(binding({})), DestinationHashCheck::matched);
  auto b = binding();
  b.app_name = "nuvra2";
  EXPECT_EQ(reticulum_destination_matches(b), DestinationHashCheck::mismatched);
  b = binding();
  b.reticulum_x25519_pubkey_base64 = crypto::base64_encode(kEncryptionX);
  EXPECT_EQ(reticulum_destination_matches(b), DestinationHashCheck::mismatched);
  b = binding();
  // Text that does not decode is a mismatch here, as this function's result has no separate state
  // for a malformed hash.
  b.destination_hash_base64 = "====";
  EXPECT_EQ(reticulum_destination_matches(b), DestinationHashCheck::mismatched);
}

TEST(TransportBinding, JsonForms) {
  const auto b = decode_transport_binding(
                     json::parse(R"({"reticulum_x25519_pubkey_base64":"x","reticulum_ed25519_pubkey_base64":"e",)"
                                 R"("destination_hash_base64":"d","app_name":"a","aspects":["p","q"],"extra":1})")
                         .value(),
                     json::Origin::text)
                     .value();
  EXPECT_EQ(b.aspects, (std::vector<std::string>{"p", "q"}));
  // Several fields are absent and the error names just one, the X25519 key. Decoding from a tree
  // gives no line or column.
  EXPECT_EQ(decode_transport_binding(json::parse(R"({"app_name":"a"})").value(), json::Origin::tree).error().to_string(),
            "missing field `reticulum_x25519_pubkey_base64`");
  const auto s = decode_transport_binding_signature(json::parse(R"({"ed25519_signature_base64":"e"})").value(),
                                                    json::Origin::text)
                     .value();
  // The missing half is accepted while decoding and turns into SignatureInvalid only when the
  // binding is checked.
  EXPECT_FALSE(s.mldsa65_signature_base64.has_value());
}

}  // namespace
}  // namespace rodad::verify
