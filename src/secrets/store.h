// The one interface behind which each back-end keeps the SQL of the secrets store: sqlite.cpp
// implements it over the engine's single SQLite connection, postgres.cpp over the PostgreSQL
// pool. Key material never crosses it: the store moves ciphertexts, salts, nonces and names,
// and the operations of secrets.h do every derivation and cipher call outside it.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. Each
// method is one step: on SQLite it holds the connection lock for its own statements only (its
// transaction, where it has one), on PostgreSQL it takes one pool client with a single checkout
// and gives it back before it returns, so an operation never holds two clients at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "json/json.h"
#include "secrets/detection_records.h"
#include "secrets/records.h"
#include "store/backend.h"

namespace rodad::secrets {

// The one active master key's row.
struct ActiveKeyRow {
  std::string key_ref;
  std::string key_kind;
  std::optional<std::string> descriptor;
};

// Any master key's row, as far as re-encryption and key lookups need it.
struct MasterKeyRow {
  std::string key_kind;
  bool retired = false;
};

// What opening a stored secret needs.
struct StoredCipher {
  std::string secret_uuid;  // as stored (SQLite) or the canonical text (PostgreSQL)
  crypto::Bytes encrypted_value;
  std::string key_ref;
  crypto::Bytes salt;
  crypto::Bytes nonce;
};

// A secret re-encrypted under the new key, waiting for its chunk to be written.
struct ReencryptedRow {
  std::string secret_uuid;
  crypto::Bytes encrypted_value;
  crypto::Bytes salt;
  crypto::Bytes nonce;
};

// A keyed secret to insert (sensitivity "medium", pattern "manual").
struct NewKeyedSecret {
  crypto::Uuid secret_uuid{};
  crypto::Bytes encrypted_value;
  std::string key_ref;
  crypto::Bytes salt;
  crypto::Bytes nonce;
  std::string description;
};

// The six stored values of the statistics.
struct StatsRow {
  std::uint64_t total_secrets = 0;
  std::uint64_t active_filters = 0;
  std::uint64_t filter_matches_today = 0;
  std::optional<Instant> last_filter_update;
  std::optional<Instant> last_rotation;
  std::uint64_t rotation_count = 0;
};

// A secret stored at most once per plaintext (detection's claim, the agent-side store): the
// unique content HMAC lets the database decide which writer owns the plaintext.
struct NewClaimedSecret {
  crypto::Uuid secret_uuid{};
  crypto::Bytes encrypted_value;
  std::string key_ref;
  crypto::Bytes salt;
  crypto::Bytes nonce;
  std::string description;
  SensitivityLevel sensitivity = SensitivityLevel::high;
  std::string detected_pattern;
  std::optional<std::string> context_hint;
  std::optional<std::string> source_message_id;
  std::vector<std::string> actions;
  bool manual_access_only = false;
  crypto::Bytes content_hmac;
};

enum class ClaimedRow : std::uint8_t {
  inserted,        // the row is the new one
  same_plaintext,  // another row held the content HMAC; it is returned
  uuid_taken,      // the identifier belongs to a row of another plaintext; nothing written
  key_retired,     // the key it was sealed under was retired meanwhile (as insert_keyed_secret); nothing written
};
struct ClaimedSecret {
  ClaimedRow row = ClaimedRow::inserted;
  SecretReference ref;  // empty for uuid_taken and key_retired
};
// The labels of the failing steps, named after the operation that claims.
struct ClaimLabels {
  std::string_view insert;
  std::string_view readback;  // SQLite's read of the row it just inserted
  std::string_view recovery;  // the lookup of the row holding the content HMAC
};
struct ClaimFailure {
  SecretsError error;
  // The INSERT itself failed where the back-end keeps a failure row for it (PostgreSQL).
  bool audit_failure = false;
};

// Secrets re-encrypted under the new key, and the identifiers of those that would not open.
struct Resealed {
  std::vector<ReencryptedRow> rows;
  std::vector<std::string> failures;
  // Rows of the chunk were left for a later step: the time a key switch may hold the store for
  // was over (`rows` are the ones done).
  bool partial = false;
};
using Reseal = std::function<std::expected<Resealed, SecretsError>(const std::vector<StoredCipher>&)>;

// The secret sealed under the active key `row` names, whose bytes are `key`.
using SealUnder = std::function<std::expected<NewKeyedSecret, SecretsError>(const ActiveKeyRow& row)>;

// The claim sealed under the active key `row` names.
using PrepareClaim = std::function<std::expected<NewClaimedSecret, SecretsError>(const ActiveKeyRow& row)>;

// What a key switch did: switched (with the number of secrets it re-encrypted on the way), or
// not, for the secrets that would not open, or (`more`) not yet: it stored the secrets it
// re-encrypted within its time and left the rest, and the key, for the next step.
struct KeySwitch {
  bool switched = false;
  bool more = false;
  std::uint64_t resealed = 0;
  std::vector<std::string> failures;
};

// The refusals of a new key that cannot become the active one.
SecretsError unrecorded_new_key(std::string_view key_ref);
SecretsError retired_new_key(std::string_view key_ref);

enum class StagedKey : std::uint8_t {
  activated,  // no key was active: this one is now
  staged,     // another key stays active
  lost_race,  // another first use activated its key first; nothing of this one was written
};

class SecretsStore {
 public:
  virtual ~SecretsStore() = default;

  // Crypto "no active master key. Initialize via secrets_rotate_master_key first." or Internal for more
  // than one active row.
  virtual std::expected<ActiveKeyRow, SecretsError> active_master_key_row() = 0;
  virtual std::expected<std::optional<MasterKeyRow>, SecretsError> master_key_row(std::string_view key_ref) = 0;
  virtual std::expected<void, SecretsError> insert_access_log(const NewAccessLogEntry& entry, bool success,
                                                              const std::optional<std::string>& error) = 0;

  // One transaction: inserts the software key's staged row and activates it when no other key
  // is active. `at` is the rotation time where the back-end does not take the database's own.
  virtual std::expected<StagedKey, SecretsError> stage_software_key(std::string_view key_ref, Instant at) = 0;
  virtual std::expected<void, SecretsError> insert_hardware_key(std::string_view key_ref, std::string_view descriptor,
                                                                Instant at) = 0;

  // Every secret, in the database's order; with a key ref, only those sealed under another key.
  virtual std::expected<std::vector<StoredCipher>, SecretsError> load_all_ciphers(
      std::optional<std::string_view> not_under = std::nullopt) = 0;
  // One transaction for the chunk's updates. It holds the new key's row while it writes, and
  // refuses (rotation conflict) once that key is retired or gone: a chunk written after another
  // re-encryption retired its key would seal secrets under a key nobody keeps.
  virtual std::expected<void, SecretsError> write_chunk(std::span<const ReencryptedRow> rows,
                                                        std::string_view new_key_ref) = 0;
  // One transaction, holding every key row: refuses (rotation conflict) when the new key is
  // retired or gone; re-encrypts, through `reseal`, every secret still under another key (those
  // stored meanwhile); then retires every unretired key but the new one and activates it. When
  // some secret would not open, nothing is written and the failures are returned. When `reseal`
  // leaves rows for later (its time is over), the ones it did are stored under the new key, the
  // key is not switched, and the answer says `more`.
  virtual std::expected<KeySwitch, SecretsError> switch_key(std::string_view new_key_ref, Instant at,
                                                            const Reseal& reseal) = 0;

  // False, with nothing written, when the key the secret is sealed under was retired (or its row
  // is gone) before the insert: the caller seals it again under the key now active. The insert
  // holds the key's row, so a key switch waits for it and then finds the secret.
  virtual std::expected<bool, SecretsError> insert_keyed_secret(const NewKeyedSecret& secret) = 0;
  // One transaction that holds the active key against a switch (SQLite's write lock; on PostgreSQL
  // the active key's row, which a switch waits for): `seal` seals the secret under that key, with no
  // statement of its own, and the row it answers is inserted. A switch under way is waited for,
  // within the store's wait, and the secret goes under the key it activated.
  virtual std::expected<void, SecretsError> insert_keyed_secret_under_active(const SealUnder& seal) = 0;
  // The newest secret stored under the name by the keyed store (rows without a content HMAC).
  virtual std::expected<std::optional<StoredCipher>, SecretsError> newest_keyed_secret(
      std::string_view description) = 0;
  virtual std::expected<std::optional<StoredCipher>, SecretsError> secret_by_id(const crypto::Uuid& id) = 0;
  // Sets last_accessed and adds one to access_count; callers drop its failure.
  virtual std::expected<void, SecretsError> count_access(const crypto::Uuid& id, std::string_view label) = 0;
  // Whether a row was deleted.
  virtual std::expected<bool, SecretsError> delete_secret(const crypto::Uuid& id) = 0;

  virtual std::expected<std::vector<SecretReference>, SecretsError> list_secrets(const SecretsListFilter& filter,
                                                                                 std::int64_t limit) = 0;
  // The caller parsed the identifier; the PostgreSQL body checks out its client first.
  virtual std::expected<std::vector<AccessLogEntry>, SecretsError> access_logs(
      const std::optional<crypto::Uuid>& secret_uuid, std::int64_t limit) = 0;
  virtual std::expected<StatsRow, SecretsError> stats() = 0;
  // The row of the "global" configuration; none when it was never written.
  virtual std::expected<std::optional<FilterConfig>, SecretsError> global_filter_config() = 0;
  // One upsert of the id's row: version 1 when new, else one more.
  virtual std::expected<FilterUpdateResult, SecretsError> upsert_filter_config(std::string_view config_id,
                                                                               const json::Value& value,
                                                                               std::string_view accessor) = 0;
  virtual std::expected<ClaimedSecret, ClaimFailure> insert_claimed_secret(const NewClaimedSecret& secret,
                                                                           const ClaimLabels& labels) = 0;
  // As insert_claimed_secret, in one transaction that holds the active key against a switch (as
  // insert_keyed_secret_under_active does): `prepare` seals the claim under that key, with no
  // statement of its own.
  virtual std::expected<ClaimedSecret, ClaimFailure> insert_claimed_secret_under_active(const PrepareClaim& prepare,
                                                                                        const ClaimLabels& labels) = 0;
  // The row that holds the content HMAC, if any: a claim of a stored plaintext seals nothing.
  virtual std::expected<std::optional<SecretReference>, SecretsError> claimed_secret(
      const crypto::Bytes& content_hmac, std::string_view label) = 0;

  // Whether the back-end answers: a pool checkout, or "SELECT 1".
  virtual std::expected<void, SecretsError> ping() = 0;
};

std::unique_ptr<SecretsStore> sqlite_secrets_store(store::SqliteBackend& backend);
std::unique_ptr<SecretsStore> postgres_secrets_store(store::PostgresBackend& backend);

}  // namespace rodad::secrets
