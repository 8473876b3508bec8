// The local identity's signing routines, its HardwareSigner adapter, the derived key id of the
// engine's signer and the choice of a signer by key id, with scripted fake signers.
#include "engine/local_signer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "crypto/encoding.h"
#include "crypto/pqc/ml_dsa_65.h"
#include "engine/signing.h"
#include "keyring/mldsa65_signer.h"
#include "verify_core/bound_hybrid.h"
#include "verify_core/fedcode.h"

namespace rodad::engine {
namespace {

using crypto::Bytes;
using keyring::KeyringError;
using keyring::KeyringErrorKind;

// Filling the seed with one byte makes keys repeatable: the same argument gives the same key pair
// in every run.
std::array<std::uint8_t, 32> seed_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> s;
  s.fill(b);
  return s;
}

// A classical signer whose answers the test scripts; it counts its signing calls.
class FakeHardwareSigner final : public keyring::HardwareSigner {
 public:
  std::string alias = "hw";
  // A test can replace this with an error or with bytes of another length, to script a failed read
  // or a key that is not Ed25519.
  std::expected<Bytes, KeyringError> key = Bytes(32, 1);
  std::optional<Bytes> signature;  // nothing: signing fails
  mutable std::atomic<int> signs{0};

  crypto::ClassicalAlgorithm algorithm() const override { return crypto::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::TpmFirmware; }
  std::expected<Bytes, KeyringError> public_key() const override { return key; }
  // The attempt is counted before the outcome is decided, so a failed signing also shows in the
  // counter.
  std::expected<Bytes, KeyringError> sign(crypto::ByteView) const override {
    ++signs;
    if (!signature) return std::unexpected(KeyringError{KeyringErrorKind::HardwareError, "tpm gone"});
    return *signature;
  }
  std::expected<keyring::PlatformAttestation, KeyringError> attestation() const override {
    return keyring::SoftwareAttestation{};
  }
  std::expected<void, KeyringError> generate_key(const keyring::KeyGenerationParams&) const override { return {}; }
  std::expected<bool, KeyringError> key_exists(std::string_view) const override { return true; }
  std::expected<void, KeyringError> delete_key(std::string_view) const override { return {}; }
  const std::string& key_alias() const override { return alias; }
  keyring::StorageDescriptor storage_descriptor() const override { return {keyring::StorageDescriptor::InMemory{}}; }
};

// A post-quantum signer that fails on demand and counts its calls.
class FakePqcSigner final : public keyring::PqcSigner {
 public:
  // The two failures are separate, so a test can let signing succeed and then have the public key
  // read fail.
  bool fail_sign = false, fail_key = false;
  mutable std::atomic<int> signs{0};
  std::string alias = "pq";

  keyring::PqcAlgorithm algorithm() const override { return keyring::PqcAlgorithm::MlDsa65; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  std::expected<Bytes, KeyringError> public_key() const override {
    if (fail_key) return std::unexpected(KeyringError{KeyringErrorKind::OperationFailed, "no key"});
    // 1952 and 3309 bytes are the ML-DSA-65 public key and signature sizes. The contents are
    // filler that would not verify, so tests that verify use real_pqc instead.
    return Bytes(1952, 5);
  }
  std::expected<Bytes, KeyringError> sign(crypto::ByteView) const override {
    ++signs;
    if (fail_sign) return std::unexpected(KeyringError{KeyringErrorKind::SigningFailed, "pqc down"});
    return Bytes(3309, 6);
  }
  std::expected<keyring::PlatformAttestation, KeyringError> attestation() const override {
    return keyring::SoftwareAttestation{};
  }
  const std::string& key_alias() const override { return alias; }
  keyring::StorageDescriptor storage_descriptor() const override { return {keyring::StorageDescriptor::InMemory{}}; }
};

std::shared_ptr<keyring::PqcSigner> real_pqc(std::uint8_t b = 9) {
  const auto seed = seed_of(b);
  return *keyring::MlDsa65SoftwareSigner::from_seed_bytes("pq", seed);
}

// The post-quantum id is set only together with a signer, so a LocalSigner made here has both or
// neither. The classical key comes from a fixed seed, and its public key is therefore the same for
// each signer made this way.
std::shared_ptr<const LocalSigner> software_local(std::string id = "lk", std::shared_ptr<keyring::PqcSigner> pqc = nullptr) {
  std::optional<std::string> pqc_id;
  if (pqc) pqc_id = "pq";
  return std::make_shared<const LocalSigner>(std::move(id), SoftwareEd25519Key(seed_of(4)), pqc_id, std::move(pqc));
}

std::shared_ptr<const LocalSigner> hardware_local(std::shared_ptr<FakeHardwareSigner> hw,
                                                  std::shared_ptr<keyring::PqcSigner> pqc = nullptr) {
  crypto::Ed25519PublicKey pk{};
  // The key kept beside the hardware signer is filled with 3, while the fake itself answers with
  // 1s. A test can thus tell whether a public key was taken from the LocalSigner or asked of the
  // device.
  pk.fill(3);
  std::optional<std::string> pqc_id;
  if (pqc) pqc_id = "pq";
  return std::make_shared<const LocalSigner>("hk", HardwareEd25519Key{pk, std::move(hw)}, pqc_id, std::move(pqc));
}

// The classical half signs the message itself. The post-quantum half signs a message built from
// the original and the classical signature, so it cannot be moved to another classical signature.
TEST(SignHybrid, BindsThePqcHalfToTheClassicalSignature) {
  auto local = software_local("lk", real_pqc());
  // The empty message is included because it is valid input: the classical signature still covers
  // it, and the bound message still depends on that signature.
  for (const std::string& message : {std::string(), std::string("audit entry")}) {
    auto sig = sign_hybrid(*local, crypto::as_bytes(message));
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    EXPECT_EQ(sig->crypto_kind, verify::NUV1);
    EXPECT_EQ(sig->mode, verify::SigningMode::HybridRequired);
    EXPECT_EQ(sig->classical.public_key, Bytes(local->public_key().begin(), local->public_key().end()));
    EXPECT_EQ(crypto::ed25519_verify(sig->classical.public_key, crypto::as_bytes(message), sig->classical.signature),
              true);
    ASSERT_EQ(sig->pqc.signature.size(), 3309u);
    ASSERT_EQ(sig->pqc.public_key.size(), 1952u);
    // Rebuilding the bound message from the public parts shows that a verifier needs nothing
    // beyond the message and the record.
    const Bytes m2 = verify_core::bound_message(crypto::as_bytes(message), sig->classical.signature);
    EXPECT_EQ(crypto::ml_dsa65_verify(sig->pqc.public_key, m2, sig->pqc.signature), true);
    // The same signature must fail over the bare message. Without this check, a signer that
    // skipped the binding could be told apart only by the verification above.
    EXPECT_EQ(crypto::ml_dsa65_verify(sig->pqc.public_key, crypto::as_bytes(message), sig->pqc.signature), false);
    // Last, the record goes through the verifier as a whole, which has to accept the same two
    // halves that were checked one by one.
    EXPECT_EQ(verify::verify_hybrid_signature_record(verify::NUV1, crypto::as_bytes(message), *sig), true);
  }
}

TEST(SignHybrid, Failures) {
  // The two counters show how far signing got before it failed, which the error text alone would
  // not prove.
  struct Case {
    const char* name;
    std::optional<Bytes> hw_signature;  // for a hardware classical key
    bool software = false;
    bool with_pqc = true, pqc_sign_fails = false, pqc_key_fails = false;
    std::string error;
    int hw_signs, pqc_signs;
  };
  // The rows follow the order of the steps. A missing post-quantum signer is found before anything
  // is signed, giving counts 0 and 0. A classical failure or a 65-byte result stops before the
  // second half, giving 1 and 0. A post-quantum failure gives 1 and 1, also when only the key read
  // fails, because the key is read after signing.
  const std::vector<Case> cases = {
      {"no pqc signer", Bytes(64, 1), false, false, false, false,
       "PQC local not configured (set pqc_key_id + pqc_key_path)", 0, 0},
      {"no pqc signer, software key", std::nullopt, true, false, false, false,
       "PQC local not configured (set pqc_key_id + pqc_key_path)", 0, 0},
      {"hardware returns 65 bytes", Bytes(65, 1), false, true, false, false,
       "classical (Ed25519) sign: hardware signer returned 65 bytes, expected 64 (Ed25519)", 1, 0},
      {"hardware fails", std::nullopt, false, true, false, false,
       "classical (Ed25519) sign: Hardware security error: tpm gone", 1, 0},
      {"pqc sign fails", Bytes(64, 1), false, true, true, false, "PQC sign: Signing failed: pqc down", 1, 1},
      {"pqc key read fails", Bytes(64, 1), false, true, false, true, "PQC sign: Operation failed: no key", 1, 1},
  };
  for (const auto& c : cases) {
    auto hw = std::make_shared<FakeHardwareSigner>();
    hw->signature = c.hw_signature;
    auto pqc = std::make_shared<FakePqcSigner>();
    pqc->fail_sign = c.pqc_sign_fails;
    pqc->fail_key = c.pqc_key_fails;
    // The fake exists even when it is not handed over, so its counter can be checked in every row
    // and stays at 0 where no signer was configured.
    auto pqc_ref = c.with_pqc ? std::shared_ptr<keyring::PqcSigner>(pqc) : nullptr;
    // In the software row the hardware fake is left out of the signer, so its expected count is 0.
    auto local = c.software ? software_local("lk", pqc_ref) : hardware_local(hw, pqc_ref);
    auto sig = sign_hybrid(*local, crypto::as_bytes("m"));
    ASSERT_FALSE(sig.has_value()) << c.name;
    EXPECT_EQ(sig.error().message(), c.error) << c.name;
    EXPECT_EQ(hw->signs, c.hw_signs) << c.name;
    EXPECT_EQ(pqc->signs, c.pqc_signs) << c.name;
  }
}

TEST(SignEd25519, SoftwareOnly) {
  auto local = software_local();
  auto sig = sign_ed25519(*local, {});
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(crypto::ed25519_verify(local->public_key(), {}, *sig), true);
  // Ed25519 derives its nonce from the key and the message, so signing the same input twice gives
  // the same bytes.
  EXPECT_EQ(*sign_ed25519(*local, {}), *sig);  // deterministic

  auto hw = std::make_shared<FakeHardwareSigner>();
  // A signature of the right length is scripted, so a call to the device would have succeeded. The
  // refusal therefore comes from the kind of key, and the count of 0 confirms that the device was
  // not tried.
  hw->signature = Bytes(64, 1);
  auto hw_local = hardware_local(hw);
  auto refused = sign_ed25519(*hw_local, crypto::as_bytes("m"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "classical (Ed25519) sign: synchronous sign_ed25519 is unavailable for a hardware-custodied classical key "
            "(its HardwareSigner::sign is async); use sign_hybrid");
  EXPECT_EQ(hw->signs, 0);
  EXPECT_EQ(hw_local->public_key()[0], 3);  // the kept key, never asked of the signer
}

TEST(PqcLocal, SignAndPublicKey) {
  // Without a post-quantum signer, asking for the key succeeds with an empty optional, while
  // asking for a signature is an error. Callers can thus learn that there is no key without
  // handling a failure.
  auto none = software_local();
  EXPECT_EQ(*pqc_public_key_b64(*none), std::optional<std::string>());
  EXPECT_EQ(pqc_sign_local(*none, {}).error().message(), "PQC local not configured (set pqc_key_id + pqc_key_path)");

  auto local = software_local("lk", real_pqc());
  auto key = pqc_public_key_b64(*local);
  // There are two layers to unwrap: the outer one says whether the read worked, the inner one
  // whether there is a key at all.
  ASSERT_TRUE(key.has_value() && key->has_value());
  const Bytes pk = *crypto::base64_decode(**key);
  ASSERT_EQ(pk.size(), 1952u);
  auto sig = pqc_sign_local(*local, {});
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->size(), 3309u);
  EXPECT_EQ(crypto::ml_dsa65_verify(pk, {}, *sig), true);

  auto failing = std::make_shared<FakePqcSigner>();
  // Both failures are switched on at once, and each function still reports its own: the key lookup
  // does not sign, and signing here fails before any key error could show.
  failing->fail_key = failing->fail_sign = true;
  auto broken = software_local("lk", failing);
  EXPECT_EQ(pqc_public_key_b64(*broken).error().message(), "PQC sign: Operation failed: no key");
  EXPECT_EQ(pqc_sign_local(*broken, {}).error().message(), "PQC sign: Signing failed: pqc down");
}

TEST(LocalSignerAdapter, AnswersAsAHardwareSigner) {
  auto local = software_local("Key Manager");
  // The adapter lets code that expects a HardwareSigner use the local identity. Its alias is the
  // local key id, and its public key and signatures are those of the LocalSigner.
  auto adapter = local_signer_adapter(local);
  EXPECT_EQ(adapter->algorithm(), crypto::ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(adapter->hardware_type(), keyring::HardwareType::SoftwareOnly);
  EXPECT_EQ(adapter->key_alias(), "Key Manager");
  EXPECT_TRUE(std::holds_alternative<keyring::StorageDescriptor::InMemory>(adapter->storage_descriptor().value));
  const Bytes pk = *adapter->public_key();
  EXPECT_EQ(pk, Bytes(local->public_key().begin(), local->public_key().end()));
  const Bytes sig = *adapter->sign(crypto::as_bytes("data"));
  EXPECT_EQ(crypto::ed25519_verify(pk, crypto::as_bytes("data"), sig), true);

  // The calls below return different value types, so the lambda reduces each to text. An
  // unexpected success becomes "answered" and shows up as a plain mismatch.
  const auto refused = [](const auto& r) { return r.has_value() ? std::string("answered") : r.error().to_string(); };
  EXPECT_EQ(refused(adapter->attestation()),
            "Operation not supported: attestation (not supported by the local-signer adapter)");
  EXPECT_EQ(refused(adapter->attestation_with_nonce(crypto::as_bytes("nonce"))),
            "Operation not supported: attestation (not supported by the local-signer adapter)");
  EXPECT_EQ(refused(adapter->generate_key({"x", false})),
            "Operation not supported: generate_key (not supported by the local-signer adapter)");
  // The adapter refuses to answer even for its own alias, so a caller cannot use this call to find
  // out whether the local key is there.
  EXPECT_EQ(refused(adapter->key_exists("Key Manager")),
            "Operation not supported: key_exists (not supported by the local-signer adapter)");
  EXPECT_EQ(refused(adapter->delete_key("Key Manager")),
            "Operation not supported: delete_key (not supported by the local-signer adapter)");
}

TEST(LocalSignerAdapter, HardwareKeyFailureIsWrapped) {
  auto hw = std::make_shared<FakeHardwareSigner>();
  // The test keeps its own pointer to the fake, so it can change the scripted answer after the
  // adapter has been built around it.
  auto adapter = local_signer_adapter(hardware_local(hw));
  EXPECT_EQ(adapter->hardware_type(), keyring::HardwareType::SoftwareOnly);  // whatever holds the key
  auto sig = adapter->sign(crypto::as_bytes("x"));
  ASSERT_FALSE(sig.has_value());
  // The device reported HardwareError, but the adapter's caller sees SigningFailed. The original
  // kind survives only in the text, where each layer puts its own prefix in front of the last.
  EXPECT_EQ(sig.error().kind, KeyringErrorKind::SigningFailed);
  EXPECT_EQ(sig.error().to_string(),
            "Signing failed: local-signer adapter: classical (Ed25519) sign: Hardware security error: tpm gone");
  // The same adapter succeeds once the device answers, so an earlier failure is not remembered.
  // The bytes come back just as the device gave them.
  hw->signature = Bytes(64, 2);
  EXPECT_EQ(*adapter->sign(crypto::as_bytes("x")), Bytes(64, 2));
}

TEST(LocalDerivedKeyId, FromTheSignersAliasAndKey) {
  // The id is derived from the alias and the public key together, so renaming a signer changes its
  // id even when the key stays the same.
  auto signer = std::make_shared<FakeHardwareSigner>();
  signer->alias = "Key Manager";
  EXPECT_EQ(*local_derived_key_id(*signer), verify_core::derive_key_id("Key Manager", Bytes(32, 1)));

  // One byte too many is enough for a refusal. The message names the length found, because a
  // signer with another algorithm is noticed here by the size of its key.
  signer->key = Bytes(33, 1);
  EXPECT_EQ(local_derived_key_id(*signer).error().message(),
            "classical (Ed25519) sign: local_derived_key_id: signer public_key is 33 bytes, not a 32-byte Ed25519 "
            "key — the engine's federation signing identity must be Ed25519 (got a non-Ed25519 signer; pass an "
            "Ed25519 local_key_id/local_key_path)");
  // A failed key read gets its own text, so it cannot be mistaken for a key of the wrong length.
  signer->key = std::unexpected(KeyringError{KeyringErrorKind::HardwareError, "tpm gone"});
  EXPECT_EQ(local_derived_key_id(*signer).error().message(),
            "classical (Ed25519) sign: local_derived_key_id: hardware public_key read failed: Hardware security "
            "error: tpm gone");
}

TEST(SelectSignerForKey, OnlyKeysTheEngineHolds) {
  // The deployment key answers to three names: the handle's signing_key_id, the signer's own alias
  // and the id derived from that alias and key. Each is given a different value here, so every
  // match is tested on its own.
  auto deployment = std::make_shared<FakeHardwareSigner>();
  deployment->alias = "dep-alias";
  auto local = software_local("Local Key");
  Handle with_local;
  with_local.signing_key_id = "dep";
  with_local.signer = deployment;
  with_local.local_signer = local;
  // The copy shares the deployment signer and differs only in having no local identity, which
  // isolates the effect of that one field.
  Handle without_local = with_local;
  without_local.local_signer = nullptr;

  // The local identity answers to its plain id and to the id derived from it. Both are computed
  // here with the same function that the derived key id test uses.
  const std::string local_derived = verify_core::derive_key_id("Local Key", local->public_key());
  const std::string dep_derived = verify_core::derive_key_id("dep-alias", Bytes(32, 1));
  enum Pick { adapter, deployment_signer, refused };
  struct Case {
    const Handle* handle;
    std::string key_id;
    Pick pick;
  };
  // The rows check that a name leads only to its own signer. "Local Key" is refused once the local
  // identity is gone and does not fall back to the deployment key, and an empty id is refused like
  // any unknown one.
  const std::vector<Case> cases = {
      {&with_local, "Local Key", adapter},
      {&with_local, local_derived, adapter},
      {&with_local, "dep", deployment_signer},
      {&with_local, "dep-alias", deployment_signer},
      {&with_local, dep_derived, deployment_signer},
      {&with_local, "local key", refused},  // byte-for-byte: letter case counts
      {&with_local, "someone-else", refused},
      {&with_local, "", refused},
      {&without_local, "Local Key", refused},
      {&without_local, "dep", deployment_signer},
      {&without_local, dep_derived, deployment_signer},
  };
  for (const auto& c : cases) {
    auto picked = select_signer_for_key(*c.handle, c.key_id);
    if (c.pick == refused) {
      ASSERT_FALSE(picked.has_value()) << c.key_id;
      // The error is a plain string that quotes the id asked for, so even the empty id can be
      // recognised in it.
      EXPECT_EQ(picked.error(),
                "no signer for key id \"" + c.key_id + "\": neither the local identity nor the deployment key");
    } else {
      ASSERT_TRUE(picked.has_value()) << c.key_id;
      // The deployment signer has to come back as the very same object, so pointers are compared.
      // The local identity comes back behind an adapter the test has no pointer to, so it is
      // recognised by its alias.
      if (c.pick == deployment_signer) EXPECT_EQ(picked->get(), deployment.get()) << c.key_id;
      else EXPECT_EQ((*picked)->key_alias(), "Local Key") << c.key_id;
    }
  }
}

}  // namespace
}  // namespace rodad::engine
