// The dialect-free half of the content key material: drawing the candidates, sealing the private
// halves and judging what the store gives back. The statements live in sqlite.cpp and postgres.cpp.
#include "content_kem/content_kem.h"

#include <exception>

#include <fmt/format.h>

#include "crypto/aead.h"
#include "crypto/encoding.h"
#include "crypto/random.h"

namespace rodad::content_kem {
namespace {

errors::BlobError backend_error(std::string text) { return errors::blob::Backend{std::move(text)}; }

std::unique_ptr<ContentKemStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_content_kem_store(*backend.postgres);
  return sqlite_content_kem_store(*backend.sqlite);
}

}  // namespace

BlobResult<ContentKemKeys> generate_content_kem_keys() {
  // The generators treat the random source as infallible and throw when it is not; here that is
  // an ordinary failure of this call, not a fault of the engine.
  std::optional<crypto::X25519KeyPair> x25519;
  try {
    x25519 = crypto::x25519_generate_keypair();
  } catch (const std::exception& e) {
    return std::unexpected(backend_error(fmt::format("content-kem x25519 keygen: {}", e.what())));
  }
  try {
    ContentKemKeys keys{*x25519, crypto::mlkem768_generate()};
    crypto::secure_zero(x25519->private_key);
    return keys;
  } catch (const std::exception& e) {
    crypto::secure_zero(x25519->private_key);
    return std::unexpected(backend_error(fmt::format("content-kem ml-kem keygen: {}", e.what())));
  }
}

BlobResult<std::string> seal_content_kem_secret(const ContentMasterKey& master, crypto::ByteView plaintext) {
  std::array<std::uint8_t, crypto::AES256GCM_NONCE_LEN> nonce{};
  if (auto drawn = crypto::fill_random_checked(nonce); !drawn)
    return std::unexpected(backend_error(fmt::format("content-kem seal nonce: {}", drawn.error().to_string())));
  auto sealed = crypto::aes256gcm_seal(master.bytes(), nonce, plaintext);
  if (!sealed) return std::unexpected(backend_error(fmt::format("content-kem seal: {}", sealed.error().to_string())));
  crypto::Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return crypto::base64_encode(out);
}

BlobResult<ContentMasterKey> load_or_init_content_master(const store::BackendDispatch& backend) {
  std::array<std::uint8_t, 32> candidate{};
  if (auto drawn = crypto::fill_random_checked(candidate); !drawn)
    return std::unexpected(backend_error(fmt::format("content-master rng: {}", drawn.error().to_string())));
  std::string candidate_b64 = crypto::base64_encode(candidate);
  crypto::secure_zero(candidate);
  auto stored = store_of(backend)->insert_and_read_master(candidate_b64);
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(candidate_b64.data()), candidate_b64.size()));
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto decoded = crypto::base64_decode(*stored);
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(stored->data()), stored->size()));
  if (!decoded) return std::unexpected(backend_error(fmt::format("content-master b64: {}", decoded.error().to_string())));
  if (decoded->size() != 32) {
    const auto size = decoded->size();
    crypto::secure_zero(*decoded);
    return std::unexpected(backend_error(fmt::format("content-master is {} bytes, expected 32", size)));
  }
  std::array<std::uint8_t, 32> bytes{};
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  crypto::secure_zero(*decoded);
  ContentMasterKey master(bytes);
  crypto::secure_zero(bytes);
  return master;
}

BlobResult<ContentKemPublic> load_or_init_content_kem_identity(const store::BackendDispatch& backend) {
  // The private halves are sealed under the master that was stored, not under this call's
  // candidate, so every stored seal opens with the stored master.
  auto master = load_or_init_content_master(backend);
  if (!master) return std::unexpected(std::move(master.error()));
  auto keys = generate_content_kem_keys();
  if (!keys) return std::unexpected(std::move(keys.error()));
  IdentityRow row;
  row.x25519_public_b64 = crypto::base64_encode(keys->x25519.public_key);
  row.ml_kem_768_public_b64 = crypto::base64_encode(keys->ml_kem.public_key);
  auto x25519_sealed = seal_content_kem_secret(*master, keys->x25519.private_key);
  if (!x25519_sealed) return std::unexpected(std::move(x25519_sealed.error()));
  auto ml_kem_sealed = seal_content_kem_secret(*master, keys->ml_kem.private_key);
  if (!ml_kem_sealed) return std::unexpected(std::move(ml_kem_sealed.error()));
  row.x25519_sealed_b64 = std::move(*x25519_sealed);
  row.ml_kem_768_sealed_b64 = std::move(*ml_kem_sealed);
  return store_of(backend)->insert_and_read_identity(row);
}

}  // namespace rodad::content_kem
