// The steps that every operation of the secrets store shares, whichever file it lives in: the
// store of the engine's back-end, the refusal of texts PostgreSQL cannot carry, the access-log
// row of a completed operation, and the one active master key with its bytes.
//
// Thread-safety: as secrets.h; each call makes or uses a store on the calling thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/crypto.h"
#include "secrets/records.h"
#include "secrets/secrets.h"
#include "secrets/store.h"

namespace rodad::secrets::steps {

std::unique_ptr<SecretsStore> store_of(const Backend& b);

// InvalidArgument "{name} holds a NUL byte".
std::expected<void, SecretsError> no_nul(std::string_view name, std::string_view value);

// InvalidArgument for an accessor holding a NUL byte or longer than the id bound: the access log
// indexes it, so a longer one would be kept on SQLite and lost on PostgreSQL.
std::expected<void, SecretsError> accessor_ok(std::string_view accessor);
// An id the store keys a row by: no NUL and within the one id bound, the field named.
std::expected<void, SecretsError> id_ok(std::string_view name, std::string_view value);

// Writes the row and drops a failure to do so: it never changes the operation's result.
void audit(SecretsStore& s, const NewAccessLogEntry& entry, bool success, std::optional<std::string> error = {});

// Writes the row of a read that hands out plaintext; its failure is the read's failure, so no
// secret leaves the store without its access record.
std::expected<void, SecretsError> audit_handout(SecretsStore& s, const NewAccessLogEntry& entry);

NewAccessLogEntry entry(std::string_view accessor, AccessLogOperation op, std::optional<crypto::Uuid> id = {});

// Backend (a failure that may pass): every attempt to store a secret found its key retired before the insert.
SecretsError key_kept_retiring(std::string_view key_ref, int attempts);
// Times a claim or store seals a secret again when the key it used was retired before its insert.
inline constexpr int kSealAttempts = 4;

struct ActiveKey {
  ActiveKeyRow row;
  SecretBytes bytes;
};
// Crypto "no active master key. Initialize via secrets_rotate_master_key first." when none is active.
std::expected<ActiveKey, SecretsError> active_master_key(SecretsStore& s);
// The bytes of the active key `row` names, found without a statement.
std::expected<ActiveKey, SecretsError> active_key_of(ActiveKeyRow row);

}  // namespace rodad::secrets::steps
