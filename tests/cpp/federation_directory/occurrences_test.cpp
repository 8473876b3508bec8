// Identity occurrences on both back-ends: the local and the signed put, the signed admission, the
// listings and the live lookup.
#include <gtest/gtest.h>

#include "both_backends.h"
#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "crypto/hash.h"
#include "json/jcs.h"
#include "verify/test_federation.h"

namespace rodad::federation {
namespace {

using codec::IdentityOccurrence;
using codec::SignedIdentityOccurrence;
using verify::test::signer;

using test::T0;
using test::register_key;
// Cases order their assertions by small whole numbers of seconds from one base, so at(9), at(10)
// and at(11) read as earlier, equal and later.
codec::Instant at(int seconds) { return T0 + std::chrono::seconds(seconds); }


// binding() hashes and encodes these bytes and runs no key exchange with them, so a constant fill
// of the right length, 32, is enough.
const crypto::Bytes kTransportX(32, 0x42);

// The seed is fixed, so repeated calls return the same 32 bytes and two results of binding()
// compare equal.
crypto::Bytes transport_ed() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x31);
  const auto k = crypto::ed25519_public_from_seed(seed);
  return crypto::Bytes(k.begin(), k.end());
}

// The destination hash is built in three steps: the first 10 bytes of SHA-256 over the dotted
// name, then the first 16 bytes of SHA-256 over the X25519 key followed by the Ed25519 key, and
// last the first 16 bytes of SHA-256 over those 26 bytes. Key order matters. The hashed name is
// the app name and the aspect joined by a dot, so a change to either in the returned value needs
// the same change in the hashed string.
codec::OccurrenceTransportBinding binding() {
  const auto name_hash = crypto::sha256(crypto::as_bytes(std::string_view("nuvra.node")));
  crypto::Bytes keys = kTransportX;
  const auto ed = transport_ed();
  keys.insert(keys.end(), ed.begin(), ed.end());
  const auto identity_hash = crypto::sha256(keys);
  crypto::Bytes both(name_hash.begin(), name_hash.begin() + 10);
  both.insert(both.end(), identity_hash.begin(), identity_hash.begin() + 16);
  const auto d = crypto::sha256(both);
  return {crypto::base64_encode(kTransportX), crypto::base64_encode(ed),
          crypto::base64_encode(crypto::Bytes(d.begin(), d.begin() + 16)), "nuvra", {"node"}};
}

// The row hash is set to a value that no hash function returns, so a test can tell whether the
// directory computed its own or kept the caller's. Transport binding, encryption keys, attestation
// and end of validity stay empty until a test fills them.
IdentityOccurrence occurrence(std::string identity, std::string occ, codec::Instant asserted) {
  IdentityOccurrence o;
  o.identity_key_id = std::move(identity);
  o.occurrence_key_id = std::move(occ);
  o.device_class = "laptop";
  o.asserted_at = asserted;
  o.vazariv_row_hash = "caller's";
  return o;
}

// The transport binding must be set, since it is dereferenced without a check; signed_by fills it
// first. The JSON names drop the `_base64` suffix of the struct fields while the values stay
// base64 text. Device class and assertion time are not put in this envelope, so a change to them
// alone leaves the signed bytes as they were.
json::Value envelope_of(const IdentityOccurrence& o) {
  const auto b = *o.transport_binding;
  json::Value dest = json::Value::object();
  dest.set("reticulum_x25519_pubkey", json::Value::from_string(b.reticulum_x25519_pubkey_base64));
  dest.set("reticulum_ed25519_pubkey", json::Value::from_string(b.reticulum_ed25519_pubkey_base64));
  dest.set("destination_hash", json::Value::from_string(b.destination_hash_base64));
  dest.set("app_name", json::Value::from_string(b.app_name));
  json::Value aspects = json::Value::array();
  for (const auto& a : b.aspects) aspects.push_back(json::Value::from_string(a));
  dest.set("aspects", std::move(aspects));
  json::Value env = json::Value::object();
  env.set("identity_key_id", json::Value::from_string(o.identity_key_id));
  env.set("occurrence_key_id", json::Value::from_string(o.occurrence_key_id));
  env.set("transport_destination", std::move(dest));
  return env;
}

// The occurrence signed over its envelope by the key `signer_id` (the signer of `tag`).
SignedIdentityOccurrence signed_by(IdentityOccurrence o, const std::string& signer_id, std::uint8_t tag) {
  // A binding chosen by the caller is kept. The default has to be in place before the next line,
  // because envelope_of reads it and the typed row must carry the same binding as the envelope.
  if (!o.transport_binding) o.transport_binding = binding();
  SignedIdentityOccurrence s{o, signer_id, envelope_of(o), {}};
  // The signature covers the canonical JSON bytes, so the order in which members were set has no
  // effect on it. The tag must be the one given to register_key for this signer: "I" goes with 40
  // in both places.
  const auto sig = signer(tag).sign(signer_id, *json::jcs_canonicalize(s.signed_envelope));
  s.signature = {sig.ed25519_signature_base64, sig.mldsa65_signature_base64};
  return s;
}

// Success becomes the text "ok", so a single string comparison covers both outcomes and a failing
// assertion prints the error itself.
std::string message_of(const FedResult<void>& r) { return r ? "ok" : r.error().message(); }

// The steps build on one row, (I, O1): written in full at 10 s, overwritten at 5 s, then left
// alone by the refused puts. The body returns void because the ASSERT macros need that, and the
// unused Exec parameter keeps the signature shared by the other bodies.
void local_put(FederationDirectory& dir, const test::Exec&) {
  register_key(dir, "I", 40);
  register_key(dir, "O1", 41);
  // An identity without occurrences gives a successful, empty list. The lookup likewise succeeds
  // with an empty optional, so the single star opens the result and what is tested is the optional
  // inside.
  EXPECT_EQ(dir.list_identity_occurrences_for("I")->size(), 0u);
  EXPECT_FALSE(*dir.lookup_identity_for_occurrence("O1"));

  auto o = occurrence("I", "O1", at(10));
  o.encryption_pubkeys = codec::EncryptionPubkeys{crypto::base64_encode(crypto::Bytes(32, 1)),
                                                  crypto::base64_encode(crypto::Bytes(1184, 2))};
  o.transport_binding = binding();
  o.hardware_attestation = "tpm-quote";
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(o)), "ok");
  auto listed = dir.list_identity_occurrences_for("I");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  // Comparing whole structs covers keys, binding and attestation at once. The row hash alone is
  // replaced in the expectation, because the directory stores the computed hash and drops the one
  // the caller passed.
  auto expected = o;
  expected.vazariv_row_hash = codec::identity_occurrence_row_hash(o);
  EXPECT_EQ(listed->front(), expected);
  EXPECT_EQ(**dir.lookup_identity_for_occurrence("O1"), expected);
  // An unsigned row is not replicated.
  EXPECT_EQ(dir.list_signed_identity_occurrences_for("I")->size(), 0u);

  // Last write wins, an earlier assertion included; absent fields clear their columns.
  auto bare = occurrence("I", "O1", at(5));
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(bare)), "ok");
  // The listing is a temporary, so its first element has to be copied; a reference to it would
  // dangle after this statement.
  auto after = dir.list_identity_occurrences_for("I")->front();
  EXPECT_EQ(after.asserted_at, at(5));
  EXPECT_FALSE(after.transport_binding || after.encryption_pubkeys || after.hardware_attestation);

  // One byte short of the required 32, while the ML-KEM key beside it has its full 1184 bytes and
  // is valid in the cases that use it.
  const std::string x31 = crypto::base64_encode(crypto::Bytes(31, 1));
  const std::string kem = crypto::base64_encode(crypto::Bytes(1184, 2));
  // The message holds the whole expected error text; empty keys mean that the device class is the
  // only thing wrong in the case.
  struct Case {
    std::string device;
    std::optional<codec::EncryptionPubkeys> keys;
    std::string message;
  };
  // Device classes match exactly, with no case folding or trimming: "Phone" and "phone " are both
  // refused. In the fourth case both keys are bad, yet the error is about the 31-byte X25519 key,
  // so that key is judged before the ML-KEM text is decoded.
  const Case cases[] = {
      {"Phone", std::nullopt,
       "device_class \"Phone\" is not in the closed set {phone, laptop, server, embedded, agent, service}"},
      {"", std::nullopt, "device_class \"\" is not in the closed set {phone, laptop, server, embedded, agent, service}"},
      {"phone ", std::nullopt,
       "device_class \"phone \" is not in the closed set {phone, laptop, server, embedded, agent, service}"},
      {"phone", codec::EncryptionPubkeys{x31, "%%"},
       "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31"},
      {"phone", codec::EncryptionPubkeys{crypto::base64_encode(crypto::Bytes(33, 1)), kem},
       "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 33"},
      {"phone", codec::EncryptionPubkeys{crypto::base64_encode(crypto::Bytes(32, 1)),
                                         crypto::base64_encode(crypto::Bytes(1183, 2))},
       "invalid argument: encryption_pubkeys.ml_kem_768_base64 must be 1184 raw bytes, got 1183"},
  };
  // These puts aim at the existing row with a time of 99 s. If one of them were written, the check
  // after the loop would read at(99) instead of at(5).
  for (const auto& c : cases) {
    auto bad = occurrence("I", "O1", at(99));
    bad.device_class = c.device;
    bad.encryption_pubkeys = c.keys;
    EXPECT_EQ(message_of(dir.put_identity_occurrence_local(bad)), c.message) << c.device;
  }
  // Only the start of the message is compared, because the decoder's own wording follows the
  // colon.
  auto b64 = occurrence("I", "O1", at(99));
  b64.encryption_pubkeys = codec::EncryptionPubkeys{"not base64!", kem};
  EXPECT_TRUE(message_of(dir.put_identity_occurrence_local(b64))
                  .starts_with("invalid argument: encryption_pubkeys.x25519_base64 not valid base64: "));
  // Nothing of the refused puts was written.
  EXPECT_EQ(dir.list_identity_occurrences_for("I")->front().asserted_at, at(5));

  // An unregistered key is the store's failure on this path.
  EXPECT_TRUE(message_of(dir.put_identity_occurrence_local(occurrence("I", "nobody", at(1))))
                  .starts_with("backend: put_identity_occurrence_local: "));
}

// The steps share state and depend on their order: O1 must be bound before it can sign for O2, and
// its revocation must come after that. The local put near the end needs the signed O2 row left by
// the step before the refusals.
void signed_put(FederationDirectory& dir, const test::Exec& exec) {
  register_key(dir, "I", 40);
  register_key(dir, "O1", 41);
  register_key(dir, "O2", 42);
  register_key(dir, "J", 43);

  const auto first = signed_by(occurrence("I", "O1", at(10)), "I", 40);
  ASSERT_EQ(message_of(dir.put_identity_occurrence(first)), "ok");
  auto listed = dir.list_signed_identity_occurrences_for("I");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().attesting_key_id, "I");
  EXPECT_EQ(listed->front().signature, first.signature);
  // Envelopes are compared in canonical form, so a back-end may hand the members back in another
  // order without failing the test.
  EXPECT_EQ(*json::jcs_canonicalize(listed->front().signed_envelope), *json::jcs_canonicalize(first.signed_envelope));
  EXPECT_EQ(listed->front().identity_occurrence.vazariv_row_hash,
            codec::identity_occurrence_row_hash(first.identity_occurrence));

  // Equal or earlier assertions change nothing and succeed; a later one replaces the row.
  auto earlier = occurrence("I", "O1", at(9));
  // The device class differs from the stored one so that an unwanted write would show.
  earlier.device_class = "server";
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(earlier, "I", 40))), "ok");
  auto same = occurrence("I", "O1", at(10));
  same.device_class = "server";
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(same, "I", 40))), "ok");
  // Both puts returned "ok" without writing, so success does not prove that the row changed; only
  // the stored device class does. The new time has to be strictly later: 9 and 10 lose against 10,
  // and 11 wins.
  EXPECT_EQ(dir.list_identity_occurrences_for("I")->front().device_class, "laptop");
  auto later = occurrence("I", "O1", at(11));
  later.device_class = "server";
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(later, "I", 40))), "ok");
  EXPECT_EQ(dir.list_identity_occurrences_for("I")->front().device_class, "server");

  // A live occurrence of the identity may sign for it; an unrelated key may not.
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("I", "O2", at(12)), "O1", 41))), "ok");
  // J is registered and 13 s is later than the stored 12 s, so neither an unknown key nor an old
  // assertion explains the refusal. What J lacks is a tie to I.
  EXPECT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("I", "O2", at(13)), "J", 43))),
            "scrub-signature verification failed: signed identity_occurrence: signer J is neither identity I nor an "
            "active occurrence of it");
  // Nor may a revoked occurrence.
  exec("INSERT INTO {s}federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, revoked_at, "
       "effective_at, witness_set, vazariv_row_hash) VALUES ('I', 'O1', '2026-01-01T00:00:00+00:00', "
       "'2026-01-01T00:00:00+00:00', '[]', 'h')");
  EXPECT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("I", "O2", at(14)), "O1", 41))),
            "scrub-signature verification failed: signed identity_occurrence: signer O1 is neither identity I nor an "
            "active occurrence of it");

  // A local put over a signed row takes the signature away with the content it covered.
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(occurrence("I", "O2", at(20)))), "ok");
  // O1's binding is revoked by now and is still listed: this listing depends on the row having a
  // signature, not on the binding being live. O2 has dropped out because its row is now a local
  // one.
  auto still_signed = dir.list_signed_identity_occurrences_for("I");
  ASSERT_EQ(still_signed->size(), 1u);
  EXPECT_EQ(still_signed->front().identity_occurrence.occurrence_key_id, "O1");

  // The occurrence key must be registered.
  EXPECT_TRUE(message_of(dir.put_identity_occurrence(signed_by(occurrence("I", "nobody", at(1)), "I", 40)))
                  .starts_with("invalid argument: FK constraint violated on identity_occurrence insert: "));
}

// One valid record is changed in a single respect per case, and the exact error shows which check
// answers. The record is put unchanged at the end, which proves that the edits, not the record,
// caused the refusals.
void signed_refusals(FederationDirectory& dir, const test::Exec& exec) {
  register_key(dir, "I", 40);
  register_key(dir, "O1", 41);
  const auto good = signed_by(occurrence("I", "O1", at(10)), "I", 40);
  // Each edit works on a fresh copy and nothing is signed again. A changed envelope therefore no
  // longer fits its signature, and any other error on such a copy means that an earlier check
  // spoke first.
  const auto change = [&](auto edit) {
    auto s = good;
    edit(s);
    return message_of(dir.put_identity_occurrence(s));
  };
  const std::string diverges = "invalid argument: signed identity_occurrence: typed {} diverges from the signed "
                               "envelope (rejected)";
  // The pattern is an ordinary string and not a compile-time constant, so fmt accepts it only
  // through fmt::runtime.
  const auto div = [&](std::string_view m) { return fmt::format(fmt::runtime(diverges), m); };
  EXPECT_EQ(change([](auto& s) { s.signed_envelope = json::Value::object(); }),
            "invalid argument: signed identity_occurrence must carry a transport_destination (occurrence-KEX #418)");
  // The number 7 is present but is not a string, and it is reported as a missing string field. The
  // destination is copied out, edited and set back, leaving the X25519 field valid so that the
  // Ed25519 one is the first to fail.
  EXPECT_EQ(change([](auto& s) {
              json::Value d = *s.signed_envelope.find("transport_destination");
              d.set("reticulum_ed25519_pubkey", *json::parse("7"));
              s.signed_envelope.set("transport_destination", d);
            }),
            "invalid argument: signed identity_occurrence envelope missing string field `reticulum_ed25519_pubkey`");
  // A destination that is no object passes the presence check and fails at the first field read
  // from it, the X25519 key.
  EXPECT_EQ(change([](auto& s) { s.signed_envelope.set("transport_destination", *json::parse("1")); }),
            "invalid argument: signed identity_occurrence envelope missing string field `reticulum_x25519_pubkey`");
  // Here the typed side is edited and the envelope stays as signed. "O1" and "I" are both
  // registered, so the refusal comes from the comparison and not from an unknown key.
  EXPECT_EQ(change([](auto& s) { s.identity_occurrence.identity_key_id = "O1"; }), div("identity_key_id"));
  EXPECT_EQ(change([](auto& s) { s.identity_occurrence.occurrence_key_id = "I"; }), div("occurrence_key_id"));
  EXPECT_EQ(change([](auto& s) { s.identity_occurrence.transport_binding.reset(); }), div("transport_destination"));
  // The texts "a" and "b" are not keys of the proper length, yet the error is about divergence:
  // the comparison with the envelope is what answers.
  EXPECT_EQ(change([](auto& s) {
              s.identity_occurrence.encryption_pubkeys = codec::EncryptionPubkeys{"a", "b"};
              s.signed_envelope.set("encryption_pubkeys", json::Value());
            }),
            div("encryption_pubkeys"));
  // An unregistered signer is an invalid argument, while a registered key without standing, like J
  // in signed_put, is a failed signature verification.
  EXPECT_EQ(change([](auto& s) { s.attesting_key_id = "ghost"; }),
            "invalid argument: signed identity_occurrence: attesting_key_id ghost is not a registered federation key");
  // An unknown member is not refused for its name. It changes the canonical bytes, so the
  // signature no longer verifies.
  EXPECT_EQ(change([](auto& s) { s.signed_envelope.set("extra", json::Value::from_string("x")); }),
            "scrub-signature verification failed: signed identity_occurrence for O1 not authentic: SignatureInvalid");
  // The envelope does not carry the device class, so the signature still fits; the closed set of
  // the local put is what refuses it here too.
  EXPECT_EQ(change([](auto& s) { s.identity_occurrence.device_class = "Phone"; }),
            "device_class \"Phone\" is not in the closed set {phone, laptop, server, embedded, agent, service}");
  EXPECT_EQ(dir.list_identity_occurrences_for("I")->size(), 0u);
  // The identity's own key, once past its validity, binds nothing.
  exec("UPDATE {s}federation_keys SET valid_until = '2026-01-01T00:00:30+00:00' WHERE key_id = 'I'");
  // The record is the same as before and only the key row has changed. The time stored with
  // `+00:00` appears in the message with a `Z`.
  EXPECT_EQ(message_of(dir.put_identity_occurrence(good)),
            "scrub-signature verification failed: signed identity_occurrence: signer I is out of force: key expired "
            "at 2026-01-01T00:00:30Z");
  EXPECT_EQ(dir.list_identity_occurrences_for("I")->size(), 0u);
  // With the end of validity cleared, the identical record is accepted, so an earlier refusal
  // leaves nothing behind that blocks a later put.
  exec("UPDATE {s}federation_keys SET valid_until = NULL WHERE key_id = 'I'");
  EXPECT_EQ(message_of(dir.put_identity_occurrence(good)), "ok");
}

// Bindings are made dead or live by expiry and by revocation, then several live ones compete for a
// single occurrence key. The listing and the lookup are read side by side because they treat dead
// bindings differently.
void live_lookup(FederationDirectory& dir, const test::Exec& exec) {
  for (auto [id, tag] : {std::pair{"I", 40}, {"J", 43}, {"K", 44}, {"O1", 41}, {"O2", 42}})
    register_key(dir, id, static_cast<std::uint8_t>(tag));
  // The last argument is the identity that the key's registration names. O3 names J, which decides
  // the contest further down.
  register_key(dir, "O3", 45, {}, "J");
  // Bound times are hashed, so they carry no digits below the microsecond.
  const auto now = codec::truncate_to_micros(time::now());
  auto expired = occurrence("I", "O1", at(1));
  // A binding that ended a minute ago is still accepted by the put; the end of validity takes
  // effect in the lookup.
  expired.valid_until = now - std::chrono::seconds(60);
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(expired)), "ok");
  EXPECT_FALSE(*dir.lookup_identity_for_occurrence("O1"));
  // Expired and revoked bindings stay in the listing.
  EXPECT_EQ(dir.list_identity_occurrences_for("I")->size(), 1u);

  auto open = occurrence("I", "O2", at(1));
  // An hour leaves ample room for the test to finish while the binding is still valid.
  open.valid_until = now + std::chrono::hours(1);
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(open)), "ok");
  ASSERT_TRUE(*dir.lookup_identity_for_occurrence("O2"));
  // The revocation is dated in the past but takes effect in 2099, which separates the two columns:
  // the effective time is the one that ends the binding.
  exec("INSERT INTO {s}federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, revoked_at, "
       "effective_at, witness_set, vazariv_row_hash) VALUES ('I', 'O2', '2026-01-01T00:00:00+00:00', "
       "'2099-01-01T00:00:00+00:00', '[]', 'h')");
  EXPECT_TRUE(*dir.lookup_identity_for_occurrence("O2"));  // not in effect yet
  // No WHERE is needed, since this test has inserted just one revocation. The new time has a
  // fraction of a second, so reading it must not rely on whole seconds.
  exec("UPDATE {s}federation_identity_occurrence_revocations SET effective_at = '2026-01-01T00:00:00.5+00:00'");
  EXPECT_FALSE(*dir.lookup_identity_for_occurrence("O2"));

  // One occurrence key under three identities: the signed binding first, though older, then the
  // newest assertion. O3's own registration names J, so no binding to another identity answers
  // for it, however new.
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(occurrence("I", "O3", at(30)))), "ok");
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(occurrence("K", "O3", at(20)))), "ok");
  EXPECT_FALSE(*dir.lookup_identity_for_occurrence("O3"));
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("J", "O3", at(10)), "J", 43))), "ok");
  // The lookup is repeated because the choice among three rows must be the same on each call and
  // not follow the order in which rows happen to be read.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*dir.lookup_identity_for_occurrence("O3"))->identity_key_id, "J");
  // O4 names none: the newest of the local bindings, then J's signed one though older.
  register_key(dir, "O4", 46);
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(occurrence("I", "O4", at(30)))), "ok");
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(occurrence("K", "O4", at(20)))), "ok");
  EXPECT_EQ((*dir.lookup_identity_for_occurrence("O4"))->identity_key_id, "I");
  exec("UPDATE {s}federation_identity_occurrences SET attesting_key_id = 'J', signed_envelope = '{}', signature = "
       "'{}' WHERE identity_key_id = 'K' AND occurrence_key_id = 'O4'");
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*dir.lookup_identity_for_occurrence("O4"))->identity_key_id, "K");
}

// A binding hands the identity the occurrence key's standing. A key whose registration names no
// identity is the first binder's while that binding lives; a key whose registration names one is
// that identity's only.
void occurrence_consent(FederationDirectory& dir, const test::Exec& exec) {
  register_key(dir, "I", 40);
  register_key(dir, "O1", 41);
  register_key(dir, "S", 43);
  register_key(dir, "S1", 44);
  register_key(dir, "N", 45, {}, "I");
  // One message serves several causes, so the test must make sure which one applies. Both
  // parameters are string views, occurrence first and identity second, and swapping them would
  // still compile.
  const auto refused = [](std::string_view occ, std::string_view identity) {
    return fmt::format(
        "scrub-signature verification failed: signed identity_occurrence: occurrence {} has not signed that it speaks "
        "for identity {} (its own registration names another identity, or its binding to another identity holds "
        "it until that binding's signed end passes, the binding is revoked, or the binding's signer is put out of "
        "force by its holder)",
        occ, identity);
  };
  // The identity's word binds a fresh key that names no identity.
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("I", "O1", at(10)), "I", 40))), "ok");
  // S1 has to be a live occurrence of S before it signs for S below. Otherwise that put would fail
  // on the signer's standing and not on O1's consent.
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("S", "S1", at(5)), "S", 43))), "ok");
  // A stranger takes no bound key, dated later, by its own key or by its own device.
  EXPECT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("S", "O1", at(20)), "S", 43))),
            refused("O1", "S"));
  EXPECT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("S", "O1", at(21)), "S1", 44))),
            refused("O1", "S"));
  EXPECT_EQ((*dir.lookup_identity_for_occurrence("O1"))->identity_key_id, "I");
  EXPECT_EQ(dir.list_identity_occurrences_for("S")->size(), 1u);
  // The identity renews its binding, and so does the occurrence key itself.
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("I", "O1", at(30)), "I", 40))), "ok");
  // The stored time moves from 10 s to 30 s, past the refused attempts at 20 s and 21 s.
  EXPECT_EQ(dir.list_identity_occurrences_for("I")->front().asserted_at, at(30));
  // O1 may sign here because it is a live occurrence of I, the identity named in the row. The
  // replaced row then names O1 as its attester.
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("I", "O1", at(31)), "O1", 41))), "ok");
  EXPECT_EQ(dir.list_signed_identity_occurrences_for("I")->front().attesting_key_id, "O1");
  EXPECT_EQ(dir.list_identity_occurrences_for("I")->front().asserted_at, at(31));
  // Once the binding is revoked the key is free for the next identity that binds it.
  exec("INSERT INTO {s}federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, revoked_at, "
       "effective_at, witness_set, vazariv_row_hash) VALUES ('I', 'O1', '2026-01-01T00:00:00+00:00', "
       "'2026-01-01T00:00:00+00:00', '[]', 'h')");
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("S", "O1", at(40)), "S", 43))), "ok");
  EXPECT_EQ((*dir.lookup_identity_for_occurrence("O1"))->identity_key_id, "S");

  // A key whose registration names I is bound to no other identity, though no binding holds it yet,
  // nor by its own signature beside a local binding to the other: that binding counts for nothing,
  // so N is no occurrence of S to sign for it.
  EXPECT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("S", "N", at(10)), "S", 43))),
            refused("N", "S"));
  EXPECT_FALSE(*dir.lookup_identity_for_occurrence("N"));
  // The local put accepts this row without asking for consent; the lookup is what disregards it.
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(occurrence("S", "N", at(11)))), "ok");
  EXPECT_FALSE(*dir.lookup_identity_for_occurrence("N"));
  EXPECT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("S", "N", at(12)), "N", 45))),
            "scrub-signature verification failed: signed identity_occurrence: signer N is neither identity S nor an "
            "active occurrence of it");
  // The two are S1 and O1. The local row for N has no signature and is not counted.
  EXPECT_EQ(dir.list_signed_identity_occurrences_for("S")->size(), 2u);
  // Its named identity binds it, whatever binding it holds.
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("I", "N", at(13)), "I", 40))), "ok");
  // The local row that ties N to S is still stored, at 11 s, and does not compete, because N's
  // registration names I.
  EXPECT_EQ((*dir.lookup_identity_for_occurrence("N"))->identity_key_id, "I");
  // A key bound to itself agrees by being the identity.
  ASSERT_EQ(message_of(dir.put_identity_occurrence(signed_by(occurrence("S", "S", at(1)), "S", 43))), "ok");
}

// Each case starts from a valid row and alters it in SQL, so what is tested is the reading and not
// the checks of the put. The updates have no WHERE because the table holds a single row.
void damaged_rows(FederationDirectory& dir, const test::Exec& exec) {
  register_key(dir, "I", 40);
  register_key(dir, "O1", 41);
  auto o = occurrence("I", "O1", at(1));
  o.encryption_pubkeys = codec::EncryptionPubkeys{crypto::base64_encode(crypto::Bytes(32, 1)),
                                                  crypto::base64_encode(crypto::Bytes(1184, 2))};
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(o)), "ok");
  // Half a key pair reads as no keys.
  exec("UPDATE {s}federation_identity_occurrences SET pubkey_ml_kem_768_base64 = NULL");
  // A lost half of the key pair is tolerated: the listing succeeds and the occurrence merely has
  // no encryption keys.
  EXPECT_FALSE(dir.list_identity_occurrences_for("I")->front().encryption_pubkeys);
  // The array form of a binding reads like the object form.
  exec(R"(UPDATE {s}federation_identity_occurrences SET transport_binding = '["x", "e", "d", "app", ["a"]]')");
  // Array elements are taken by position: X25519 key, Ed25519 key, destination hash, app name,
  // aspects. Texts as short as "x" are returned as stored, so reading does not check their length.
  EXPECT_EQ(dir.list_identity_occurrences_for("I")->front().transport_binding,
            (codec::OccurrenceTransportBinding{"x", "e", "d", "app", {"a"}}));
  // Four of the five fields are absent. In contrast to half a key pair, an incomplete binding
  // makes the whole listing fail and does not read as no binding.
  exec(R"(UPDATE {s}federation_identity_occurrences SET transport_binding = '{"reticulum_x25519_pubkey_base64": "x"}')");
  auto broken = dir.list_identity_occurrences_for("I");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("backend: list_identity_occurrences_for: ")) << broken.error().message();
}

// The same body runs on both back-ends, so they must agree on results and on error texts. A failed
// ASSERT leaves only the body it is in, so the PostgreSQL run still follows a failure on SQLite.
// local_put expects an empty listing at its start and therefore needs a directory without rows
// from another run.
TEST(IdentityOccurrences, LocalPut) {
  test::on_sqlite(local_put);
  test::on_postgres(local_put, "occ_local");
}
TEST(IdentityOccurrences, SignedPut) {
  test::on_sqlite(signed_put);
  test::on_postgres(signed_put, "occ_signed");
}
// Most messages are compared in full, which also holds both back-ends to the same order of checks.
TEST(IdentityOccurrences, SignedRefusals) {
  test::on_sqlite(signed_refusals);
  test::on_postgres(signed_refusals, "occ_refusals");
}
TEST(IdentityOccurrences, LiveLookup) {
  test::on_sqlite(live_lookup);
  test::on_postgres(live_lookup, "occ_lookup");
}
TEST(IdentityOccurrences, OccurrenceConsent) {
  test::on_sqlite(occurrence_consent);
  test::on_postgres(occurrence_consent, "occ_consent");
}
TEST(IdentityOccurrences, DamagedRows) {
  test::on_sqlite(damaged_rows);
  test::on_postgres(damaged_rows, "occ_damaged");
}

}  // namespace
}  // namespace rodad::federation

namespace rodad::federation {
namespace {

// Only SQLite can hold a time that does not parse: it is a read error naming the column, never the
// time of the read.
TEST(IdentityOccurrences, UnreadableStoredTimeSqlite) {
  // The SQL below names its table without the `{s}` prefix that the shared bodies use, since it
  // runs on SQLite alone.
  test::on_sqlite([](FederationDirectory& dir, const test::Exec& exec) {
    register_key(dir, "I", 40);
    register_key(dir, "O1", 41);
    ASSERT_EQ(message_of(dir.put_identity_occurrence_local(occurrence("I", "O1", at(1)))), "ok");
    // The row is first stored through a valid put, so the time is the one damaged column and the
    // error can be pinned to it.
    exec("UPDATE federation_identity_occurrences SET asserted_at = 'yesterday'");
    auto listed = dir.list_identity_occurrences_for("I");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().message().starts_with("backend: list_identity_occurrences_for: "));
    // The message must name the method at its start and the column somewhere after it; the exact
    // wording between them is left open.
    EXPECT_NE(listed.error().message().find("asserted_at"), std::string::npos) << listed.error().message();
  });
}

}  // namespace
}  // namespace rodad::federation
