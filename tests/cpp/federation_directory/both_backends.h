// Runs one directory test body on SQLite and, when RODAD_TEST_PG_ADMIN_DSN names a server, on a
// fresh PostgreSQL database beside the admin one. The body also gets a raw statement runner, for
// rows no operation writes (revocations of another family, damaged rows): "{s}" in its text
// stands for the schema prefix, empty on SQLite and "reruzuver." on PostgreSQL.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "federation/directory/directory.h"
#include "json/jcs.h"
#include "verify/test_federation.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"
#include "store/postgres_pool.h"
#include "store/sqlite_backend.h"
#include "support/pg_database.h"

namespace rodad::federation::test {

using Exec = std::function<void(std::string)>;
using Body = std::function<void(FederationDirectory&, const Exec&)>;

inline std::string with_schema(std::string sql, std::string_view schema) {
  for (auto at = sql.find("{s}"); at != std::string::npos; at = sql.find("{s}", at + schema.size()))
    sql.replace(at, 3, schema);
  return sql;
}

inline void on_sqlite(const Body& body) {
  auto backend = store::open_sqlite_backend("sqlite::memory:", true);
  ASSERT_TRUE(backend) << backend.error();
  auto sqlite = backend->sqlite;
  const Exec exec = [sqlite](std::string sql) {
    auto r = sqlite->with_conn([&](store::SqliteConn& c) { return c.exec(with_schema(sql, "")); });
    ASSERT_TRUE(r) << r.error();
  };
  body(*directory_for(*backend), exec);
}

inline void on_postgres(const Body& body, std::string_view tag) {
  const char* admin_env = std::getenv("RODAD_TEST_PG_ADMIN_DSN");
  if (!admin_env) GTEST_SKIP() << "RODAD_TEST_PG_ADMIN_DSN not set";
  const test_support::PgDatabase db(admin_env, std::string(tag));
  {
    auto backend = store::open_postgres_backend(db.dsn());
    ASSERT_TRUE(backend) << backend.error();
    auto pg = backend->postgres;
    const Exec exec = [pg](std::string sql) {
      auto client = store::postgres_pool_get(pg->pool());
      ASSERT_TRUE(client) << client.error();
      auto r = store::pg_execute(**client, with_schema(sql, "reruzuver.").c_str());
      ASSERT_TRUE(r) << r.error().message;
    };
    body(*directory_for(*backend), exec);
  }
}

inline const codec::Instant T0{std::chrono::seconds(1'767'225'600)};  // 2026-01-01

// Registers a self-signed key for the test signer of `tag` (its Ed25519 seed is `tag` repeated),
// with its ML-DSA-65 half attached, so the signer's hybrid signatures verify against the row. With
// `identity_type` its registration states that type; without, the row says "agent" unstated.
// A non-empty `identity_key_id` is stated in the registration: the key's own word that it speaks
// for that identity, which a signed occurrence binding it needs.
inline void register_key(FederationDirectory& dir, const std::string& id, std::uint8_t tag,
                         const std::string& identity_type = {}, const std::string& identity_key_id = {}) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(tag);
  const std::string stated =
      (identity_key_id.empty() ? "" : R"("identity_key_id":")" + identity_key_id + R"(",)") +
      (identity_type.empty() ? "" : R"("identity_type":")" + identity_type + R"(",)");
  const std::string canonical = "{" + stated + R"("key_id":")" + id + R"(","n":1,"pubkey_ml_dsa_65_base64":")" +
                                verify::test::signer(tag).pq_public_b64() + R"("})";
  KeyRecord r;
  r.key_id = id;
  r.pubkey_ed25519_base64 = crypto::base64_encode(crypto::ed25519_public_from_seed(seed));
  r.algorithm = "hybrid";
  r.identity_type = identity_type.empty() ? "agent" : identity_type;
  r.identity_ref = id;
  r.valid_from = T0;
  r.registration_envelope = *json::parse(canonical);
  r.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
  r.scrub_signature_classical = crypto::base64_encode(crypto::ed25519_sign(seed, crypto::as_bytes(canonical)));
  r.scrub_key_id = id;
  r.scrub_timestamp = T0;
  // Complete at once: the envelope states its ML-DSA-65 key and the hybrid scrub signature covers it.
  const auto ed = crypto::ed25519_sign(seed, crypto::as_bytes(canonical));
  r.pubkey_ml_dsa_65_base64 = verify::test::signer(tag).pq_public_b64();
  r.scrub_signature_pqc = verify::test::signer(tag).pq_sign_b64(verify_core::bound_message(crypto::as_bytes(canonical), ed));
  r.pqc_completed_at = T0;
  auto put = dir.put_public_key(r);
  ASSERT_TRUE(put) << put.error().message();
}

// Registers the test signer of `tag` under `id` holding `identity_type` as the accord confers it:
// an envelope stating the row's id, key and identity type, scrubbed by founder A1 (test signer 1)
// and co-signed by founder B1 (test signer 2), whose rows must already stand under those ids.
inline void register_conferred(FederationDirectory& dir, const std::string& id, std::uint8_t tag,
                               const std::string& identity_type) {
  const auto& key = verify::test::signer(tag);
  json::Value envelope = json::Value::object();
  envelope.set("identity_type", json::Value::from_string(identity_type));
  envelope.set("key_id", json::Value::from_string(id));
  envelope.set("pubkey_ed25519_base64", json::Value::from_string(key.ed_public_b64()));
  envelope.set("pubkey_ml_dsa_65_base64", json::Value::from_string(key.pq_public_b64()));
  const std::string canonical = json::jcs_canonicalize(envelope).value();
  const auto a1 = verify::test::signer(1).sign("A1", canonical);
  const auto b1 = verify::test::signer(2).sign("B1", canonical);
  KeyRecord r;
  r.key_id = id;
  r.pubkey_ed25519_base64 = key.ed_public_b64();
  r.pubkey_ml_dsa_65_base64 = key.pq_public_b64();
  r.algorithm = "hybrid";
  r.identity_type = identity_type;
  r.identity_ref = id;
  r.valid_from = T0;
  r.registration_envelope = envelope;
  r.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(canonical)));
  r.scrub_key_id = "A1";
  r.scrub_signature_classical = a1.ed25519_signature_base64;
  r.scrub_signature_pqc = a1.mldsa65_signature_base64;
  r.additional_scrubs = {{"B1", b1.ed25519_signature_base64, b1.mldsa65_signature_base64}};
  r.scrub_timestamp = T0;
  r.pqc_completed_at = T0;
  auto put = dir.put_public_key(r);
  ASSERT_TRUE(put) << put.error().message();
}

}  // namespace rodad::federation::test
