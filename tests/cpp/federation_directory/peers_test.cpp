// Peer records on both back-ends: the checks of a new peer, its life (add, change, soft and hard
// removal, re-adding) and which key row a hard removal may take.
#include <gtest/gtest.h>

#include "both_backends.h"
#include "codec/row_hash.h"
#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "verify_core/fedcode.h"

namespace rodad::federation {
namespace {

// A tag stands for one fixed key pair, since the seed is that byte repeated 32 times.
// registered_key() rebuilds the same seed for tag 63 when it needs to sign.
crypto::Bytes public_key(std::uint8_t tag) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(tag);
  const auto k = crypto::ed25519_public_from_seed(seed);
  return crypto::Bytes(k.begin(), k.end());
}
std::string pub_b64(std::uint8_t tag) { return crypto::base64_encode(public_key(tag)); }
// The id depends on the label and the key together, so one label with tags 60 and 61 gives two
// different ids.
std::string id_of(std::string_view label, std::uint8_t tag) { return verify_core::derive_key_id(label, public_key(tag)); }

std::string message_of(const FedResult<void>& r) { return r ? "ok" : r.error().message(); }

// The hash a row should carry: over every other field.
std::string expected_hash(codec::PeerMetadataRow row) {
  // The row is taken by value, so clearing its hash leaves the caller's copy as it was read.
  row.vazariv_row_hash.clear();
  return codec::peer_metadata_row_hash(row);
}

void admission(FederationDirectory& dir, const test::Exec&) {
  const std::string id = id_of("Peer One", 60);
  struct Case {
    std::string key_id, pubkey, identity_type, message;
  };
  // Valid base64 of 31 bytes, one too few, so it decodes and is refused for its length.
  const std::string short_key = crypto::base64_encode(crypto::Bytes(31, 7));
  // The last two cases pair a well-formed id with the wrong key. The expected id keeps the label
  // found in the given one and uses the given key: id_of("other", 61) with key 60 is answered with
  // id_of("other", 60).
  const Case cases[] = {
      {"", pub_b64(60), "node", "invalid argument: key_id must be non-empty"},
      {id, "", "node", "invalid argument: pubkey_ed25519_base64 must be non-empty"},
      {id, pub_b64(60), "", "invalid argument: identity_type must be non-empty"},
      {id, short_key, "node",
       fmt::format("invalid argument: pubkey_ed25519_base64 must decode to a 32-byte Ed25519 key, got 31 bytes (key_id "
                   "{}) — a non-Ed25519 key (e.g. a 65-byte P-256 point) cannot be admitted to federation_keys",
                   id)},
      // Another key's derived id, under the same label and under another one.
      {id, pub_b64(61), "node",
       fmt::format("invalid argument: key_id {} has the derived form but is not derived from its public key "
                   "(expected {})",
                   id, id_of("Peer One", 61))},
      {id_of("other", 61), pub_b64(60), "node",
       fmt::format("invalid argument: key_id {} has the derived form but is not derived from its public key "
                   "(expected {})",
                   id_of("other", 61), id_of("other", 60))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(dir.add_peer_record(c.key_id, c.pubkey, c.identity_type, std::nullopt)), c.message);
  // The space and the exclamation mark are outside the base64 alphabet, so this fails in decoding,
  // before any length can be compared.
  EXPECT_TRUE(message_of(dir.add_peer_record(id, "not base64!", "node", std::nullopt))
                  .starts_with("invalid argument: pubkey_ed25519_base64 is not valid base64 (key_id "));
  // Roles are conferred, never claimed by an operator's placeholder. (The build-signing role is
  // read from a record's `roles`, which a placeholder never has.)
  const std::pair<const char*, std::string_view> roles[] = {
      {"node,canonical", "canonical_role_not_accord_conferred"},
      {"accord_holder", "federation_accord_holder_requires_attestation_evidence"},
  };
  // The identity type is read as a comma-separated list: "node,canonical" is refused although
  // "node" alone is accepted.
  for (const auto& [type, code] : roles) {
    auto r = dir.add_peer_record(id, pub_b64(60), type, std::nullopt);
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().code(), code) << r.error().message();
  }
  // Adding a peer writes a key row and a peer row, so a refusal must leave neither. The first
  // dereference takes the lookup's result, and the check is on the optional inside it.
  EXPECT_FALSE(*dir.lookup_public_key(id));
  EXPECT_FALSE(*dir.peer_metadata_for(id));
  // An id derived from an empty label is "id-{fingerprint}"; an id not of the derived form (a
  // transport's own naming, a label that is not a slug, a suffix outside the fingerprint alphabet)
  // is taken as given.
  const std::string not_derived[] = {id_of("", 62), "peer-1", "Peer-One-" + verify_core::key_fingerprint(public_key(61)),
                                     "peer-one-abcdefghi1"};
  // All four ids are given key 62. The third ends in the fingerprint of key 61 and still passes,
  // because its capital letters keep it from the derived form and so from the comparison with the
  // key.
  for (const auto& taken : not_derived)
    EXPECT_EQ(message_of(dir.add_peer_record(taken, pub_b64(62), "node", std::nullopt)), "ok") << taken;
}

// Follows one peer through its states. Later steps compare against the earlier snapshots `row` and
// `cleared`, so the order of the steps is part of the test.
void life(FederationDirectory& dir, const test::Exec&) {
  const std::string id = id_of("Peer One", 60);
  ASSERT_EQ(message_of(dir.add_peer_record(id, pub_b64(60), "node", "rns://a")), "ok");
  auto row = dir.peer_metadata_for(id);
  ASSERT_TRUE(row && *row) << (row ? "none" : row.error().message());
  EXPECT_EQ((*row)->trust, codec::TrustClass::untrusted);
  EXPECT_EQ((*row)->transport_identity, std::optional<std::string>("rns://a"));
  EXPECT_EQ((*row)->inserted_at, (*row)->updated_at);
  EXPECT_EQ((*row)->vazariv_row_hash, expected_hash(**row));
  // The key row made along with the peer names itself as its scrub key and carries a mark in its
  // envelope. A hard removal below deletes this row, whereas registered_key() shows one that
  // stays.
  auto key = **dir.lookup_public_key(id);
  EXPECT_EQ(key.identity_type, "node");
  EXPECT_EQ(key.scrub_key_id, id);
  EXPECT_EQ(key.original_content_hash, std::string(64, '0'));
  EXPECT_EQ(key.registration_envelope.find("peer_added_by_operator")->as_bool(), true);

  // Adding again changes nothing; another transport identity is a conflict.
  ASSERT_EQ(message_of(dir.add_peer_record(id, pub_b64(60), "other-type", "rns://a")), "ok");
  EXPECT_EQ(**dir.peer_metadata_for(id), **row);
  EXPECT_EQ((**dir.lookup_public_key(id)).identity_type, "node");
  for (std::optional<std::string_view> other : {std::optional<std::string_view>("rns://b"), std::optional<std::string_view>()})
    EXPECT_EQ(message_of(dir.add_peer_record(id, pub_b64(60), "node", other)),
              fmt::format("conflicts with existing row: peer_metadata row for key_id {} already exists with different "
                          "transport_identity",
                          id));

  ASSERT_EQ(message_of(dir.update_peer_alias(id, "alpha")), "ok");
  ASSERT_EQ(message_of(dir.update_peer_trust(id, codec::TrustClass::trusted)), "ok");
  ASSERT_EQ(message_of(dir.update_peer_notes(id, "met at the meetup")), "ok");
  // The number is written as 1E+2, so the hash check below also covers a policy whose number is
  // not in its plain form when stored and read back.
  ASSERT_EQ(message_of(dir.update_peer_policy(id, *json::parse(R"({"cohort_scope":"family","n":1E+2})"))), "ok");
  auto changed = **dir.peer_metadata_for(id);
  EXPECT_EQ(changed.alias, std::optional<std::string>("alpha"));
  EXPECT_EQ(changed.trust, codec::TrustClass::trusted);
  EXPECT_EQ(changed.notes, std::optional<std::string>("met at the meetup"));
  EXPECT_EQ(changed.policy_blob->find("cohort_scope")->as_string(), "family");
  EXPECT_EQ(changed.inserted_at, (*row)->inserted_at);
  // Not strictly greater, since two quick calls may read the same clock value.
  EXPECT_GE(changed.updated_at, (*row)->updated_at);
  EXPECT_EQ(changed.vazariv_row_hash, expected_hash(changed));
  // The key listing finds live peers by their policy's cohort label.
  FederationKeyFilter family;
  // This relies on the policy set above, and has to run before that policy is replaced by null.
  family.cohort_scope = "family";
  auto keys = dir.list_keys_page(family, std::nullopt, 10);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().key_id, id);
  // A JSON null is a policy; no alias clears it.
  ASSERT_EQ(message_of(dir.update_peer_policy(id, json::Value())), "ok");
  ASSERT_EQ(message_of(dir.update_peer_alias(id, std::nullopt)), "ok");
  auto cleared = **dir.peer_metadata_for(id);
  // The optional must be set and hold a JSON null, which keeps a null policy apart from having
  // none.
  ASSERT_TRUE(cleared.policy_blob);
  EXPECT_TRUE(cleared.policy_blob->is_null());
  EXPECT_FALSE(cleared.alias);
  EXPECT_EQ(cleared.vazariv_row_hash, expected_hash(cleared));

  // Soft removal hides the peer; it comes back reset.
  ASSERT_EQ(message_of(dir.remove_peer_record(id, false)), "ok");
  EXPECT_FALSE(*dir.peer_metadata_for(id));
  // A softly removed peer answers like one that never existed, even to a hard removal. To remove
  // it for good it must first be added again, as happens below.
  const std::string not_found = fmt::format("peer record not found for key_id={}", id);
  EXPECT_EQ(message_of(dir.remove_peer_record(id, false)), not_found);
  EXPECT_EQ(message_of(dir.remove_peer_record(id, true)), not_found);
  EXPECT_EQ(message_of(dir.update_peer_notes(id, "x")), not_found);
  // Soft removal leaves the key row in place.
  EXPECT_TRUE(*dir.lookup_public_key(id));
  ASSERT_EQ(message_of(dir.add_peer_record(id, pub_b64(60), "node", "rns://c")), "ok");
  auto back = **dir.peer_metadata_for(id);
  EXPECT_EQ(back.trust, codec::TrustClass::untrusted);
  EXPECT_FALSE(back.alias || back.notes || back.policy_blob);
  EXPECT_EQ(back.transport_identity, std::optional<std::string>("rns://c"));
  // Coming back counts as a new insertion, so inserted_at is no earlier than the last change
  // before the removal.
  EXPECT_GE(back.inserted_at, cleared.updated_at);

  // A hard removal takes the placeholder key row with the peer; adding again starts afresh.
  ASSERT_EQ(message_of(dir.remove_peer_record(id, true)), "ok");
  EXPECT_FALSE(*dir.lookup_public_key(id));
  EXPECT_FALSE(*dir.peer_metadata_for(id));
  ASSERT_EQ(message_of(dir.add_peer_record(id, pub_b64(60), "node", std::nullopt)), "ok");
  EXPECT_EQ(message_of(dir.remove_peer_record("unknown", true)), "peer record not found for key_id=unknown");
}

// A key registered in its own right outlives the peer made of it.
void registered_key(FederationDirectory& dir, const test::Exec&) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(63);
  const std::string id = id_of("Registered", 63);
  // The hash and the signature are taken over this text itself, and the envelope is parsed from
  // it. It must therefore stay in canonical form: keys sorted, no spaces.
  const std::string canonical = R"({"key_id":")" + id + R"(","n":1})";
  KeyRecord r;
  r.key_id = id;
  r.pubkey_ed25519_base64 = pub_b64(63);
  r.algorithm = "hybrid";
  r.identity_type = "agent";
  r.identity_ref = id;
  r.valid_from = codec::Instant{std::chrono::seconds(1'767'225'600)};
  r.registration_envelope = *json::parse(canonical);
  r.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
  r.scrub_signature_classical = crypto::base64_encode(crypto::ed25519_sign(seed, crypto::as_bytes(canonical)));
  // Self-signed, so the record is its own scrub key just as an operator's placeholder is. That
  // field alone cannot tell a hard removal which of the two it may delete.
  r.scrub_key_id = id;
  r.scrub_timestamp = r.valid_from;
  ASSERT_EQ(message_of(dir.put_public_key(r)), "ok");
  const auto before = **dir.lookup_public_key(id);
  ASSERT_EQ(message_of(dir.add_peer_record(id, pub_b64(63), "node", std::nullopt)), "ok");
  EXPECT_EQ(**dir.lookup_public_key(id), before);  // the registered row is untouched
  // The removal succeeds although the key row stays: only the peer row goes.
  ASSERT_EQ(message_of(dir.remove_peer_record(id, true)), "ok");
  EXPECT_FALSE(*dir.peer_metadata_for(id));
  auto kept = dir.lookup_public_key(id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, before);
}

// A failed ASSERT_ in here returns from this helper only, and the calling case runs on.
void bind_occurrence(FederationDirectory& dir, const std::string& identity, const std::string& occurrence) {
  codec::IdentityOccurrence o;
  o.identity_key_id = identity;
  o.occurrence_key_id = occurrence;
  o.device_class = "server";
  o.asserted_at = codec::Instant{std::chrono::seconds(1'767'225'600)};
  ASSERT_EQ(message_of(dir.put_identity_occurrence_local(o)), "ok");
}

// A hard removal is refused while attestations cite the key, and fails whole while anything else
// still references it.
void cited_key(FederationDirectory& dir, const test::Exec& exec) {
  const std::string id = id_of("Cited", 64);
  const std::string other = id_of("Other", 65);
  ASSERT_EQ(message_of(dir.add_peer_record(id, pub_b64(64), "node", std::nullopt)), "ok");
  ASSERT_EQ(message_of(dir.add_peer_record(other, pub_b64(65), "node", std::nullopt)), "ok");
  // Each round inserts a row that cites `other` in all three columns and then points one of them
  // at `id`, so the refusal is owed to that column alone.
  for (const char* column : {"attesting_key_id", "attested_key_id", "scrub_key_id"}) {
    // The doubled braces survive fmt::format as single ones, which leaves {s} for exec and an
    // empty JSON object for the envelope.
    exec(fmt::format("INSERT INTO {{s}}federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                     "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                     "scrub_signature_classical, scrub_key_id, scrub_timestamp, vazariv_row_hash) VALUES "
                     "('00000000-0000-0000-0000-000000000001', '{0}', '{0}', 'vouches', '2026-01-01T00:00:00+00:00', "
                     "'{{}}', '', 'sig', '{0}', '2026-01-01T00:00:00+00:00', 'h')",
                     other));
    exec(fmt::format("UPDATE {{s}}federation_attestations SET {} = '{}'", column, id));
    EXPECT_EQ(message_of(dir.remove_peer_record(id, true)),
              fmt::format("hard remove of peer with active attestations rejected — use soft remove or revoke the key "
                          "first; key_id={}, attestation_count=1",
                          id))
        << column;
    // Clears the way for the next round, which reuses the same attestation_id and again expects a
    // count of 1. After the last round, no attestation is left to cause the refusal tested below.
    exec("DELETE FROM {s}federation_attestations");
  }
  // An identity occurrence names the key: the deletion fails and nothing changes.
  bind_occurrence(dir, id, other);
  auto r = dir.remove_peer_record(id, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get_if<errors::federation::Backend>()) << r.error().message();
  // Both rows must still be there: the peer row may not be gone when the deletion of its key row
  // fails.
  EXPECT_TRUE(*dir.peer_metadata_for(id));
  EXPECT_TRUE(*dir.lookup_public_key(id));
}

TEST(PeerRecords, Admission) {
  test::on_sqlite(admission);
  test::on_postgres(admission, "peer_admission");
}
TEST(PeerRecords, Life) {
  test::on_sqlite(life);
  test::on_postgres(life, "peer_life");
}
TEST(PeerRecords, CitedKey) {
  test::on_sqlite(cited_key);
  test::on_postgres(cited_key, "peer_cited");
}
TEST(PeerRecords, RegisteredKeyOutlivesPeer) {
  test::on_sqlite(registered_key);
  test::on_postgres(registered_key, "peer_registered");
}

}  // namespace
}  // namespace rodad::federation
