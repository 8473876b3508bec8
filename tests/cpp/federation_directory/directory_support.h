// What the directory tests share: a throw-away PostgreSQL database, the back-ends a test runs on,
// and hybrid (Ed25519 + ML-DSA-65) signers that register their keys and sign envelopes.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "codec/timestamp.h"
#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/pqc/ml_dsa_65.h"
#include "federation/directory/directory.h"
#include "json/canonical.h"
#include "json/jcs.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "support/pg_database.h"

namespace rodad::federation::test {

using test_support::PgDatabase;

// One back-end under test: its directory, and a way to run raw SQL against its database.
struct Backend {
  std::string name;
  store::BackendDispatch dispatch;
  std::shared_ptr<FederationDirectory> dir;
  std::function<std::string(const std::string&)> raw_sql;  // error text, empty on success
  bool postgres = false;
};

inline Backend sqlite_backend() {
  auto b = store::open_sqlite_backend("sqlite::memory:", true);
  EXPECT_TRUE(b) << (b ? "" : b.error());
  Backend out{"sqlite", *b, directory_for(*b), nullptr, false};
  auto sqlite = b->sqlite;
  out.raw_sql = [sqlite](const std::string& sql) {
    return sqlite->with_conn([&](store::SqliteConn& conn) {
      auto r = conn.exec(sql);
      return r ? std::string() : r.error();
    });
  };
  return out;
}

inline Backend postgres_backend(const PgDatabase& db) {
  auto b = store::open_postgres_backend(db.dsn());
  EXPECT_TRUE(b) << (b ? "" : b.error());
  Backend out{"postgres", *b, directory_for(*b), nullptr, true};
  out.raw_sql = [&db](const std::string& sql) { return db.run(sql); };
  return out;
}

// Runs `body` on SQLite, and on PostgreSQL when RODAD_TEST_PG_ADMIN_DSN names a server.
inline void on_both(const std::string& tag, const std::function<void(Backend&)>& body) {
  {
    SCOPED_TRACE("sqlite");
    Backend b = sqlite_backend();
    body(b);
  }
  const char* admin = std::getenv("RODAD_TEST_PG_ADMIN_DSN");
  if (!admin) return;
  SCOPED_TRACE("postgres");
  PgDatabase db(admin, tag);
  {
    Backend b = postgres_backend(db);
    body(b);
  }
}

// A hybrid signer: Ed25519 and ML-DSA-65 keys from one seed byte.
class Signer {
 public:
  explicit Signer(std::uint8_t seed_byte) {
    seed_.fill(seed_byte);
    std::array<std::uint8_t, 32> ml_seed{};
    ml_seed.fill(static_cast<std::uint8_t>(seed_byte ^ 0x5a));
    ml_ = std::make_shared<crypto::MlDsa65SigningKey>(std::move(*crypto::mldsa65_signer_from_seed(ml_seed)));
  }
  std::string ed_public() const { return crypto::base64_encode(crypto::ed25519_public_from_seed(seed_)); }
  std::string ml_public() const { return crypto::base64_encode(ml_->public_key()); }
  // The signed form of an envelope: RFC 8785 (keys, attestations), or the engine's persist form
  // (revocations).
  enum class Form { jcs, persist };
  static std::string signed_bytes(const json::Value& envelope, Form form) {
    return form == Form::jcs ? *json::jcs_canonicalize(envelope) : json::canonical_json(envelope);
  }
  // The Ed25519 half over the signed form.
  std::string classical(const json::Value& envelope, Form form = Form::jcs) const {
    return crypto::base64_encode(crypto::ed25519_sign(seed_, crypto::as_bytes(signed_bytes(envelope, form))));
  }
  // The ML-DSA-65 half: over the signed form followed by the raw Ed25519 signature.
  std::string pqc(const json::Value& envelope, Form form = Form::jcs) const {
    const std::string canonical = signed_bytes(envelope, form);
    auto ed = crypto::ed25519_sign(seed_, crypto::as_bytes(canonical));
    crypto::Bytes message(canonical.begin(), canonical.end());
    message.insert(message.end(), ed.begin(), ed.end());
    return crypto::base64_encode(crypto::mldsa65_sign(*ml_, message));
  }
  static std::string content_hash(const json::Value& envelope) {
    return crypto::hex_encode(crypto::sha256(crypto::as_bytes(*json::jcs_canonicalize(envelope))));
  }

  // A self-signed key record; complete (both halves, ML-DSA-65 key registered) unless `pending`.
  KeyRecord key_record(const std::string& key_id, bool pending = false,
                       const std::string& identity_type = "agent") const {
    KeyRecord r;
    r.key_id = key_id;
    r.pubkey_ed25519_base64 = ed_public();
    r.algorithm = "hybrid";
    r.identity_type = identity_type;
    r.identity_ref = "ref-" + key_id;
    r.valid_from = codec::truncate_to_micros(std::chrono::system_clock::now()) - std::chrono::hours(1);
    // A complete row's envelope states its ML-DSA-65 key: nothing else binds that key to the row.
    const std::string stated_pqc = pending ? "" : R"(","pubkey_ml_dsa_65_base64":")" + ml_public();
    r.registration_envelope =
        *json::parse(R"({"key":")" + key_id + R"(","key_id":")" + key_id + stated_pqc + R"("})");
    r.original_content_hash = content_hash(r.registration_envelope);
    r.scrub_signature_classical = classical(r.registration_envelope);
    r.scrub_key_id = key_id;
    r.scrub_timestamp = r.valid_from;
    if (!pending) {
      r.pubkey_ml_dsa_65_base64 = ml_public();
      r.scrub_signature_pqc = pqc(r.registration_envelope);
      r.pqc_completed_at = r.valid_from;
    }
    return r;
  }

 private:
  std::array<std::uint8_t, 32> seed_{};
  std::shared_ptr<crypto::MlDsa65SigningKey> ml_;
};

inline codec::Instant now_micros() { return codec::truncate_to_micros(std::chrono::system_clock::now()); }

}  // namespace rodad::federation::test
