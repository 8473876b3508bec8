// The node's own content key material: the content-at-rest master key (32 bytes for AES-256-GCM)
// and the content KEM identity (an X25519 and an ML-KEM-768 key pair, freshly drawn, never derived
// from a signing key). Peers wrap content keys to the identity's public halves; its private halves
// are stored only sealed under the master.
//
// Each lives in a single-row table (id 0) that is filled once: every call draws a candidate,
// inserts it unless the row exists, and returns what the row holds, so racing first calls in any
// number of processes all return the one stored value. The master is stored as plain base64:
// the hosts of one deployment share the database and this key, and no hardware seal is wired.
//
// Every failure is the blob-store back-end error ("backend: {}").
//
// Thread-safety: the functions may run on any thread at once. On SQLite one insert and its
// read-back run under one hold of the connection lock; on PostgreSQL each table's two statements
// run on one pooled client, and no call holds two clients at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "crypto/bytes.h"
#include "crypto/pqc/ml_kem_768.h"
#include "crypto/x25519.h"
#include "errors/blob_error.h"
#include "store/backend.h"

namespace rodad::content_kem {

template <class T>
using BlobResult = std::expected<T, errors::BlobError>;

// The 32 master bytes, overwritten when the value goes.
class ContentMasterKey {
 public:
  explicit ContentMasterKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  ContentMasterKey(const ContentMasterKey&) = delete;
  ContentMasterKey& operator=(const ContentMasterKey&) = delete;
  ContentMasterKey(ContentMasterKey&& o) noexcept : bytes_(o.bytes_) { crypto::secure_zero(o.bytes_); }
  ~ContentMasterKey() { crypto::secure_zero(bytes_); }
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_;
};

// A fresh content KEM identity; the private halves are overwritten when it goes.
struct ContentKemKeys {
  crypto::X25519KeyPair x25519;   // the secret as drawn, unclamped
  crypto::MlKem768KeyPair ml_kem;  // the private key in its 64-byte seed form
  ~ContentKemKeys() { crypto::secure_zero(x25519.private_key); }
};

// The public halves as stored, standard padded base64.
struct ContentKemPublic {
  std::string x25519_b64;
  std::string ml_kem_768_b64;
};

// "content-kem x25519 keygen: {}", "content-kem ml-kem keygen: {}" when the random source fails.
BlobResult<ContentKemKeys> generate_content_kem_keys();

// Base64 of a fresh 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag, under the
// master without associated data. "content-kem seal nonce: {}", "content-kem seal: {}".
BlobResult<std::string> seal_content_kem_secret(const ContentMasterKey& master, crypto::ByteView plaintext);

BlobResult<ContentMasterKey> load_or_init_content_master(const store::BackendDispatch& backend);
// Makes sure the master exists first; the public texts of the stored identity.
BlobResult<ContentKemPublic> load_or_init_content_kem_identity(const store::BackendDispatch& backend);

// --- The two statements per table, one implementation per back-end ------------------------------

// What the identity insert writes besides the fixed id and key kind.
struct IdentityRow {
  std::string x25519_public_b64;
  std::string ml_kem_768_public_b64;
  std::string x25519_sealed_b64;
  std::string ml_kem_768_sealed_b64;
};

class ContentKemStore {
 public:
  virtual ~ContentKemStore() = default;
  // Inserts the candidate unless row 0 exists, then reads `master_key_b64` back (NULL as empty).
  virtual BlobResult<std::string> insert_and_read_master(const std::string& candidate_b64) = 0;
  // Inserts the identity unless row 0 exists, then reads the two public texts back.
  virtual BlobResult<ContentKemPublic> insert_and_read_identity(const IdentityRow& row) = 0;
};

std::unique_ptr<ContentKemStore> sqlite_content_kem_store(store::SqliteBackend& backend);
std::unique_ptr<ContentKemStore> postgres_content_kem_store(store::PostgresBackend& backend);

}  // namespace rodad::content_kem
