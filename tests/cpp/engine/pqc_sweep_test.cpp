// The PQC sweep over the revocation and attestation tables on both back-ends: the engine puts its
// ML-DSA-65 half only on rows it scrubbed itself, whose Ed25519 half verifies under its key and
// that are not local-tier; every other pending row stays pending and is not counted as signed.
// The engine's identity is a software Ed25519 key with an ML-DSA-65 software signer; the test's
// hybrid signer of the same seeds writes the rows the engine is to complete.
#include "engine/pqc_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "codec/row_hash.h"
#include "crypto/uuid.h"
#include "federation/directory/rows.h"
#include "federation_directory/directory_support.h"
#include "json/writer.h"
#include "keyring/mldsa65_signer.h"
#include "verify/hybrid.h"
#include "verify/test_genesis.h"

namespace rodad::engine {
namespace {

using namespace std::chrono_literals;
using federation::FederationDirectory;
using federation::test::Backend;
using federation::test::Signer;

constexpr std::uint8_t kEngineSeed = 1;
constexpr auto kPersist = Signer::Form::persist;
constexpr auto kJcs = Signer::Form::jcs;
// The engine's keys: Signer derives its ML-DSA-65 seed from the Ed25519 seed byte the same way.
const Signer kEngine(kEngineSeed), kSubject(32), kPeer(2);

// The engine's ML-DSA-65 signer, counting what it signs: a row the sweep refuses is never signed.
class CountingPqcSigner final : public keyring::PqcSigner {
 public:
  explicit CountingPqcSigner(std::shared_ptr<keyring::PqcSigner> inner) : inner_(std::move(inner)) {}
  keyring::PqcAlgorithm algorithm() const override { return inner_->algorithm(); }
  keyring::HardwareType hardware_type() const override { return inner_->hardware_type(); }
  std::expected<crypto::Bytes, keyring::KeyringError> public_key() const override { return inner_->public_key(); }
  std::expected<crypto::Bytes, keyring::KeyringError> sign(crypto::ByteView data) const override {
    ++signs;
    return inner_->sign(data);
  }
  std::expected<keyring::PlatformAttestation, keyring::KeyringError> attestation() const override {
    return inner_->attestation();
  }
  const std::string& key_alias() const override { return inner_->key_alias(); }
  keyring::StorageDescriptor storage_descriptor() const override { return inner_->storage_descriptor(); }
  mutable std::atomic<int> signs{0};

 private:
  std::shared_ptr<keyring::PqcSigner> inner_;
};

struct Engine {
  std::shared_ptr<CountingPqcSigner> pqc;
  CompletionIdentity me;
};

Engine engine_identity() {
  std::array<std::uint8_t, 32> seed{}, ml_seed{};
  seed.fill(kEngineSeed);
  ml_seed.fill(kEngineSeed ^ 0x5a);
  auto soft = keyring::MlDsa65SoftwareSigner::from_seed_bytes("pk", ml_seed);
  EXPECT_TRUE(soft);
  auto pqc = std::make_shared<CountingPqcSigner>(*soft);
  auto local = std::make_shared<const LocalSigner>("lk", SoftwareEd25519Key(seed), "pk", pqc);
  auto me = completion_identity(local_signer_adapter(local), local);
  EXPECT_TRUE(me);
  return {pqc, me.value_or(CompletionIdentity{})};
}

// The engine and the peer are founders of this binary's accord (test signers 1 and 2), seated under
// the engine's own key id and "peer", which gives both authority over the subject's key.
const bool kFounders =
    (verify::test::install_founders_genesis("engine_pqc_sweep_test", {engine_identity().me.key_id, "peer", "C1"}), true);

PqcTableCounts counts(std::int64_t scanned, std::int64_t signed_rows, std::int64_t failed) {
  return {scanned, signed_rows, failed};
}
void expect_counts(const PqcTableCounts& got, const PqcTableCounts& want, const char* table) {
  SCOPED_TRACE(table);
  EXPECT_EQ(got.scanned, want.scanned);
  EXPECT_EQ(got.signed_rows, want.signed_rows);
  EXPECT_EQ(got.failed, want.failed);
}

std::set<std::string> pending_ids(const federation::FedResult<std::vector<federation::HybridPendingRow>>& rows) {
  EXPECT_TRUE(rows) << rows.error().message();
  std::set<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.insert(r.id);
  return out;
}

// Both halves verify, strictly, under the keys the directory holds for the scrub signer.
void expect_hybrid(FederationDirectory& dir, const std::string& key_id, const std::string& signed_bytes,
                   const std::string& classical, const std::optional<std::string>& pqc) {
  ASSERT_TRUE(pqc);
  auto key = dir.lookup_public_key(key_id);
  ASSERT_TRUE(key && *key);
  ASSERT_TRUE((*key)->pubkey_ml_dsa_65_base64);
  auto outcome = verify::verify_hybrid_encoded(crypto::as_bytes(signed_bytes), classical, *pqc,
                                               (*key)->pubkey_ed25519_base64, *(*key)->pubkey_ml_dsa_65_base64,
                                               verify::StrictPolicy{}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->kind, verify::HybridVerifyOutcome::Kind::HybridVerified);
}

struct RevocationCase {
  std::string what;
  std::string revoking, scrub;  // key ids; "me" is the engine's
  const Signer* by;
  bool envelope_of_another = false;  // the Ed25519 half covers another envelope
  Signer::Form form = kJcs;          // the form the Ed25519 half covers
  bool completed = false, failed = false;
};

// Writes the row behind the store's back, as a row stored before revocations were verified on
// entry: admission would refuse its Ed25519 half.
void insert_unadmitted(Backend& b, const codec::Revocation& r) {
  auto q = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  auto t = [&](codec::Instant at) { return q(federation::store_time_text(at)); };
  json::Writer envelope;
  envelope.value(r.revocation_envelope);
  const std::string hash = b.postgres ? "decode(" + q(r.original_content_hash) + ", 'hex')"
                                      : "X" + q(r.original_content_hash);
  const std::string sql = fmt::format(
      "INSERT INTO {}federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, "
      "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, vazariv_row_hash) VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {})",
      b.postgres ? "reruzuver." : "", q(r.revocation_id), q(r.revoked_key_id), q(r.revoking_key_id), q(*r.reason),
      t(r.revoked_at), t(r.effective_at), q(envelope.take()), hash, q(r.scrub_signature_classical), q(r.scrub_key_id),
      t(r.scrub_timestamp), q(codec::revocation_row_hash(r)));
  ASSERT_EQ(b.raw_sql(sql), "");
}

TEST(PqcSweep, RevocationsScrubbedByTheEngineAreCompleted) {
  federation::test::on_both("pqc_sweep_revocations", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    Engine engine = engine_identity();
    const CompletionIdentity& me = engine.me;
    // The engine's own key row is pending too: the key pass runs first and registers its
    // ML-DSA-65 key, which its revocations' halves are then verified with.
    ASSERT_TRUE(dir.put_public_key(kEngine.key_record(me.key_id, /*pending=*/true)));
    ASSERT_TRUE(dir.put_public_key(kSubject.key_record("subject")));
    ASSERT_TRUE(dir.put_public_key(kPeer.key_record("peer")));
    // Both are founders and may revoke the subject's key.

    const std::vector<RevocationCase> cases = {
        {"revoked and scrubbed by the engine", "me", "me", &kEngine, false, kJcs, true, false},
        {"a peer's revocation the engine scrubbed", "peer", "me", &kEngine, false, kJcs, true, false},
        {"scrubbed by another registered key", "peer", "peer", &kPeer, false, kJcs, false, false},
        {"by the engine, scrubbed by another key", "me", "peer", &kPeer, false, kJcs, false, false},
        {"Ed25519 half over another envelope", "me", "me", &kEngine, true, kJcs, false, true},
        {"Ed25519 half over the persist form", "me", "me", &kEngine, false, kPersist, false, true},
        {"Ed25519 half by another key", "me", "me", &kPeer, false, kJcs, false, true},
    };
    const codec::Instant t0 = federation::test::now_micros() - 1h;
    std::vector<codec::Revocation> rows;
    std::set<std::string> stay_pending;
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      auto id_of = [&](const std::string& k) { return k == "me" ? me.key_id : k; };
      codec::Revocation r;
      r.revocation_id = crypto::uuid_to_string(crypto::uuid_v4());
      r.revoked_key_id = "subject";
      r.revoking_key_id = id_of(c.revoking);
      r.reason = "compromised";
      // Anti-rollback: each revocation of the key is signed after the last.
      r.revoked_at = r.effective_at = r.scrub_timestamp = t0 + std::chrono::seconds(i);
      r.scrub_key_id = id_of(c.scrub);
      // "é" is escaped in the persist form and kept raw in RFC 8785, so the two forms differ. The
      // envelope names the revoker, which may be another key than the one that scrubbed it.
      r.revocation_envelope = *json::parse(R"({"revoked_key_id":"subject","revoking_key_id":")" + r.revoking_key_id +
                                           R"(","id":")" + r.revocation_id + R"(","note":"clé"})");
      r.original_content_hash = Signer::content_hash(r.revocation_envelope);
      r.scrub_signature_classical =
          c.by->classical(c.envelope_of_another ? *json::parse(R"({"other":1})") : r.revocation_envelope, c.form);
      // A pending row is admitted from the key that completes it (here each scrub key stands for
      // its own engine); a row whose Ed25519 half does not verify is not admitted at all.
      if (c.failed) insert_unadmitted(b, r);
      else ASSERT_TRUE(dir.put_revocation(r, r.scrub_key_id)) << c.what;
      rows.push_back(r);
      if (!c.completed) stay_pending.insert(r.revocation_id);
    }
    auto listed = dir.list_hybrid_pending_revocations(-1);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), cases.size());

    const PqcSweepReport report = pqc_sweep_once(dir, me, 100);
    expect_counts(report.keys, counts(1, 1, 0), "keys");
    expect_counts(report.attestations, counts(0, 0, 0), "attestations");
    expect_counts(report.revocations, counts(5, 2, 3), "revocations");
    expect_counts(report.totals(), counts(6, 3, 3), "totals");
    // Signed: the key row and the two revocations, nothing else.
    EXPECT_EQ(engine.pqc->signs, 3);
    EXPECT_EQ(pending_ids(dir.list_hybrid_pending_revocations(-1)), stay_pending);

    auto stored = dir.revocations_for("subject");
    ASSERT_TRUE(stored) << stored.error().message();
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      auto it = std::find_if(stored->begin(), stored->end(),
                             [&](const auto& s) { return s.revocation_id == rows[i].revocation_id; });
      ASSERT_NE(it, stored->end());
      EXPECT_EQ(it->vazariv_row_hash, codec::revocation_row_hash(*it));
      if (!cases[i].completed) {
        EXPECT_FALSE(it->scrub_signature_pqc);
        EXPECT_FALSE(it->pqc_completed_at);
        continue;
      }
      // The ML-DSA-65 half covers the RFC 8785 form followed by the Ed25519 half, with the engine's key.
      EXPECT_EQ(it->scrub_signature_pqc, std::optional(kEngine.pqc(rows[i].revocation_envelope, kJcs)));
      EXPECT_TRUE(it->pqc_completed_at);
      expect_hybrid(dir, me.key_id, *json::jcs_canonicalize(it->revocation_envelope), it->scrub_signature_classical,
                    it->scrub_signature_pqc);
    }
    EXPECT_EQ((*dir.lookup_public_key(me.key_id))->pubkey_ml_dsa_65_base64, std::optional(kEngine.ml_public()));

    // The next pass finds only what it must leave, and signs nothing more.
    const PqcSweepReport again = pqc_sweep_once(dir, me, 100);
    expect_counts(again.keys, counts(0, 0, 0), "keys again");
    expect_counts(again.revocations, counts(3, 0, 3), "revocations again");
    EXPECT_EQ(engine.pqc->signs, 3);

    // The per-row step the cold path shares: a row completed in the meantime is not counted twice.
    const auto first = std::find_if(listed->begin(), listed->end(),
                                    [&](const auto& p) { return p.id == rows[0].revocation_id; });
    ASSERT_NE(first, listed->end());
    auto late = complete_pending_row(dir, me, PendingTable::revocations, *first);
    EXPECT_EQ(late.outcome, RowOutcome::completed_elsewhere) << late.error;
  });
}

federation::LocalAttestationInput local(const std::string& by, const std::string& envelope) {
  federation::LocalAttestationInput in;
  in.attesting_key_id = by;
  in.attestation_type = "scores";
  in.attestation_envelope = *json::parse(envelope);
  return in;
}

TEST(PqcSweep, LocalTierAttestationsStayPending) {
  federation::test::on_both("pqc_sweep_attestations", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    Engine engine = engine_identity();
    const CompletionIdentity& me = engine.me;
    ASSERT_TRUE(dir.put_public_key(kEngine.key_record(me.key_id)));
    ASSERT_TRUE(dir.put_public_key(kPeer.key_record("peer")));

    // A local-tier row the engine wrote: private to it until promoted, never co-signed.
    auto local_row = dir.attestation_insert_local(local(me.key_id, R"({"dimension":"quality:v1"})"));
    ASSERT_TRUE(local_row) << local_row.error().message();
    // Federation-tier pending rows, by promotion with the Ed25519 half only.
    const codec::Instant ts = federation::test::now_micros();
    auto promoted = [&](const std::string& by, const std::string& dimension, const Signer& signer,
                        const std::string& scrub_key, const json::Value* signed_envelope = nullptr) {
      auto in = local(by, R"({"dimension":")" + dimension + R"("})");
      auto id = dir.attestation_insert_local(in);
      EXPECT_TRUE(id) << id.error().message();
      const json::Value& env = in.attestation_envelope;
      auto p = dir.promote_attestation(*id, signer.classical(signed_envelope ? *signed_envelope : env), std::nullopt,
                                       Signer::content_hash(env), scrub_key, ts);
      EXPECT_TRUE(p && *p);
      return std::pair{*id, env};
    };
    const auto [own, own_env] = promoted(me.key_id, "quality:v2", kEngine, me.key_id);
    const auto [peer, peer_env] = promoted("peer", "quality:v3", kPeer, "peer");
    const json::Value other = *json::parse(R"({"dimension":"quality:v9"})");
    const auto [bad, bad_env] = promoted(me.key_id, "quality:v4", kEngine, me.key_id, &other);
    ASSERT_EQ(pending_ids(dir.list_hybrid_pending_attestations(-1)),
              (std::set<std::string>{*local_row, own, peer, bad}));

    const PqcSweepReport report = pqc_sweep_once(dir, me, 100);
    expect_counts(report.keys, counts(0, 0, 0), "keys");
    expect_counts(report.attestations, counts(2, 1, 1), "attestations");
    expect_counts(report.revocations, counts(0, 0, 0), "revocations");
    EXPECT_EQ(engine.pqc->signs, 1);
    EXPECT_EQ(pending_ids(dir.list_hybrid_pending_attestations(-1)), (std::set<std::string>{*local_row, peer, bad}));

    auto kept = **dir.get_attestation(*local_row);
    EXPECT_EQ(kept.tier, "local");
    EXPECT_FALSE(kept.scrub_signature_pqc);
    EXPECT_FALSE(kept.pqc_completed_at);
    auto done = **dir.get_attestation(own);
    EXPECT_EQ(done.tier, "federation");
    EXPECT_TRUE(done.pqc_completed_at);
    EXPECT_EQ(done.scrub_signature_pqc, std::optional(kEngine.pqc(own_env, kJcs)));
    EXPECT_EQ(done.vazariv_row_hash, codec::attestation_row_hash(done));
    expect_hybrid(dir, me.key_id, *json::jcs_canonicalize(done.attestation_envelope), done.scrub_signature_classical,
                  done.scrub_signature_pqc);
    for (const auto& id : {peer, bad}) EXPECT_FALSE((*dir.get_attestation(id))->pqc_completed_at) << id;

    // The per-row step says why each remaining row was left.
    auto rows = dir.list_hybrid_pending_attestations(-1);
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) {
      auto outcome = complete_pending_row(dir, me, PendingTable::attestations, row).outcome;
      EXPECT_EQ(outcome, row.id == bad ? RowOutcome::sign_failed : RowOutcome::not_ours) << row.id;
    }
    EXPECT_EQ(engine.pqc->signs, 1);
  });
}

// Pending rows the engine may not complete, more of them than a batch and older than its own: the
// batch still reaches its own row in each table, and counts only the rows it may complete.
TEST(PqcSweep, ForeignPendingRowsNeverFillTheBatch) {
  federation::test::on_both("pqc_sweep_foreign_backlog", [](Backend& b) {
    FederationDirectory& dir = *b.dir;
    Engine engine = engine_identity();
    const CompletionIdentity& me = engine.me;
    constexpr int kBacklog = 1000;
    const codec::Instant old = federation::test::now_micros() - 2h;

    // Keys: peers' own rows, pending, older than the engine's.
    for (int i = 0; i < kBacklog; ++i) {
      auto r = kPeer.key_record(fmt::format("peer-{:04d}", i), /*pending=*/true);
      r.valid_from = r.scrub_timestamp = old + std::chrono::seconds(i);
      ASSERT_TRUE(dir.put_public_key(r)) << i;
    }
    ASSERT_TRUE(dir.put_public_key(kEngine.key_record(me.key_id, /*pending=*/true)));
    ASSERT_TRUE(dir.put_public_key(kSubject.key_record("subject")));
    ASSERT_TRUE(dir.put_public_key(kPeer.key_record("peer")));

    // Revocations scrubbed by a peer, then one the engine scrubbed, revoked last.
    auto revocation = [&](const std::string& scrub, const Signer& by, codec::Instant at) {
      codec::Revocation r;
      r.revocation_id = crypto::uuid_to_string(crypto::uuid_v4());
      r.revoked_key_id = "subject";
      r.revoking_key_id = scrub;
      r.reason = "compromised";
      r.revoked_at = r.effective_at = r.scrub_timestamp = at;
      r.scrub_key_id = scrub;
      r.revocation_envelope = *json::parse(R"({"revoked_key_id":"subject","id":")" + r.revocation_id + R"("})");
      r.original_content_hash = Signer::content_hash(r.revocation_envelope);
      r.scrub_signature_classical = by.classical(r.revocation_envelope);
      return r;
    };
    for (int i = 0; i < kBacklog; ++i) insert_unadmitted(b, revocation("peer", kPeer, old + std::chrono::seconds(i)));
    const codec::Revocation own_revocation = revocation(me.key_id, kEngine, federation::test::now_micros());
    ASSERT_TRUE(dir.put_revocation(own_revocation, me.key_id));

    // Attestations: the engine's local-tier rows and peers' promoted rows, then the engine's own.
    const codec::Instant ts = federation::test::now_micros();
    auto promoted = [&](const std::string& by, const Signer& signer, int n) {
      auto in = local(by, fmt::format(R"({{"dimension":"quality:v{}"}})", n));
      auto id = dir.attestation_insert_local(in);
      EXPECT_TRUE(id) << id.error().message();
      auto p = dir.promote_attestation(*id, signer.classical(in.attestation_envelope), std::nullopt,
                                       Signer::content_hash(in.attestation_envelope), by, ts);
      EXPECT_TRUE(p && *p);
      return *id;
    };
    for (int i = 0; i < kBacklog; ++i) {
      if (i % 2) ASSERT_TRUE(dir.attestation_insert_local(local(me.key_id, fmt::format(R"({{"dimension":"local:v{}"}})", i))));
      else promoted("peer", kPeer, i);
    }
    const std::string own_attestation = promoted(me.key_id, kEngine, kBacklog);

    const PqcSweepReport report = pqc_sweep_once(dir, me, kBacklog);
    expect_counts(report.keys, counts(1, 1, 0), "keys");
    expect_counts(report.revocations, counts(1, 1, 0), "revocations");
    expect_counts(report.attestations, counts(1, 1, 0), "attestations");
    EXPECT_TRUE((*dir.lookup_public_key(me.key_id))->pqc_completed_at);
    EXPECT_TRUE((*dir.get_attestation(own_attestation))->pqc_completed_at);
    auto revocations = dir.revocations_for("subject");
    ASSERT_TRUE(revocations) << revocations.error().message();
    ASSERT_FALSE(revocations->empty());
    EXPECT_EQ(revocations->front().revocation_id, own_revocation.revocation_id);
    EXPECT_TRUE(revocations->front().pqc_completed_at);
    // The rows of others are all still there, pending.
    for (auto left : {dir.list_hybrid_pending_keys(2 * kBacklog), dir.list_hybrid_pending_revocations(2 * kBacklog),
                      dir.list_hybrid_pending_attestations(2 * kBacklog)}) {
      ASSERT_TRUE(left) << left.error().message();
      EXPECT_EQ(left->size(), static_cast<size_t>(kBacklog));
    }
  });
}

}  // namespace
}  // namespace rodad::engine
