/*
 * Turns a row's one or two public keys into the single text that stands for its signer; the SQL
 * function only unpacks its arguments and calls the same C++ routine, so both give the same text.
 */
#include "store/signer_identity.h"

#include <sqlite3.h>

#include "crypto/encoding.h"
#include "crypto/hash.h"

namespace rodad::store {

std::string signer_identity(std::string_view pubkey_ed25519_base64,
                            std::optional<std::string_view> pubkey_ml_dsa_65_base64) {
  // Only an absent key takes this path: a present but empty one is still hashed, giving a
  // different signer.
  if (!pubkey_ml_dsa_65_base64) return std::string(pubkey_ed25519_base64);
  const std::string both = std::string(pubkey_ed25519_base64) + '+' + std::string(*pubkey_ml_dsa_65_base64);
  const auto digest = crypto::sha256(crypto::as_bytes(both));
  return "+" + crypto::base64_encode(crypto::ByteView(digest.data(), digest.size()));
}

namespace {

void sql_signer(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto text = [argv](int i) {
    const auto* p = sqlite3_value_text(argv[i]);
    // The text is fetched before its length, because fetching may convert the value and change its
    // byte count.
    return std::string_view(p ? reinterpret_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_value_bytes(argv[i])));
  };
  std::optional<std::string_view> ml_dsa;
  if (sqlite3_value_type(argv[1]) != SQLITE_NULL) ml_dsa = text(1);
  const std::string signer = signer_identity(text(0), ml_dsa);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, as `signer` is destroyed on return.
  sqlite3_result_text(ctx, signer.data(), static_cast<int>(signer.size()), SQLITE_TRANSIENT);
}

}  // namespace

// Registration lasts only as long as the connection, so each new one must register again before
// its triggers call the function.
std::expected<void, std::string> register_signer_function(sqlite3* db) {
  // Innocuous and deterministic: the triggers that record a row's signer call it.
  if (sqlite3_create_function_v2(db, "federation_keys_signer", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, sql_signer, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  return {};
}

}  // namespace rodad::store
