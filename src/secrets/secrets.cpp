#include "secrets/secrets.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "codec/id_bound.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "errors/lost_commit.h"
#include "logging/log.h"
#include "secrets/custody.h"
#include "secrets/steps.h"
#include "secrets/store.h"

namespace rodad::secrets {
namespace {

namespace se = errors::secrets;

constexpr std::string_view kLogTarget = "rodad_ovizara::secrets";
constexpr std::string_view kProbeText = "nuvra-encryption-health-probe";
constexpr std::size_t kChunkRows = 64;
constexpr std::size_t kDirectHeader = SALT_LEN + NONCE_LEN;
// Passes over the secrets stored meanwhile before the key switch takes the rest itself.
constexpr int kCatchUpPasses = 2;
// How long one locked step of a key switch re-encrypts before it stores what it did and lets the
// other writers in (one secret at least): well inside the time they wait for the store.
constexpr auto kSwitchStepTime = std::chrono::seconds(2);
constexpr auto kBetweenSwitchSteps = std::chrono::milliseconds(150);
// The longest a step holds the store to re-encrypt more than were stored since the last (below): a
// third of SQLite's busy wait, so that a writer that waited for one step never waits its own out.
constexpr auto kLongestSwitchStep = std::chrono::seconds(10);


std::expected<SecretBytes, SecretsError> derive_and_register(std::string_view key_ref) {
  auto hw = derive_hardware_master_key();
  if (!hw) return std::unexpected(hw.error());
  in_process_key_register(std::string(key_ref), hw->bytes);
  return std::move(hw->bytes);
}

// A key that is nowhere this process can reach. Without a data directory the key only ever
// lived in a process's memory. With one, the key was sealed in another keyring folder than this
// process's: the database was opened with another NUVRA_DATA_DIR, or that folder was lost. Every
// path that needs a key says so alike, with the two ways back.
errors::SecretsError missing_key_error(std::string_view lead, std::string_view without_folder) {
  const auto folder = software_key_folder();
  if (!folder) return SecretsError(se::Crypto{fmt::format("{} — {}", lead, without_folder)});
  return SecretsError(se::Crypto{fmt::format(
      "{} — no key for it in this keyring folder ({}); set NUVRA_DATA_DIR to the data folder this database's keys "
      "were sealed in, or, if that folder is lost, so are the secrets under this key: forget them "
      "(secrets_forget_secret), then secrets_rotate_master_key and secrets_reencrypt_all with its handle",
      lead, *folder)});
}

}  // namespace

namespace steps {

std::unique_ptr<SecretsStore> store_of(const Backend& b) {
  if (b.kind == store::BackendKind::postgres) return postgres_secrets_store(*b.postgres);
  return sqlite_secrets_store(*b.sqlite);
}

// Texts bound as statement parameters: PostgreSQL text cannot carry a NUL byte, so both
// back-ends refuse one alike before any work.
std::expected<void, SecretsError> no_nul(std::string_view name, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return {};
  return std::unexpected(SecretsError(se::InvalidArgument{fmt::format("{} holds a NUL byte", name)}));
}

std::expected<void, SecretsError> id_ok(std::string_view name, std::string_view value) {
  if (auto ok = no_nul(name, value); !ok) return ok;
  if (auto refusal = codec::id_length_refusal(name, value))
    return std::unexpected(SecretsError(se::InvalidArgument{std::move(*refusal)}));
  return {};
}

std::expected<void, SecretsError> accessor_ok(std::string_view accessor) { return id_ok("accessor", accessor); }

// The access-log row of a completed operation; its failure never changes the operation's result.
void audit(SecretsStore& s, const NewAccessLogEntry& entry, bool success, std::optional<std::string> error) {
  (void)s.insert_access_log(entry, success, error);
}

std::expected<void, SecretsError> audit_handout(SecretsStore& s, const NewAccessLogEntry& entry) {
  return s.insert_access_log(entry, true, std::nullopt);
}

NewAccessLogEntry entry(std::string_view accessor, AccessLogOperation op, std::optional<crypto::Uuid> id) {
  NewAccessLogEntry e;
  e.accessor = std::string(accessor);
  e.operation = op;
  e.secret_uuid = id;
  return e;
}

// The one active key and its bytes: from the key store, else sealed under the data directory
// (software) or derived again (hardware).
std::expected<ActiveKey, SecretsError> active_master_key(SecretsStore& s) {
  auto row = s.active_master_key_row();
  if (!row) return std::unexpected(row.error());
  return active_key_of(std::move(*row));
}

std::expected<ActiveKey, SecretsError> active_key_of(ActiveKeyRow row) {
  if (auto bytes = in_process_key_lookup(row.key_ref)) return ActiveKey{std::move(row), std::move(*bytes)};
  if (row.key_kind == "hardware") {
    auto bytes = derive_and_register(row.key_ref);
    if (!bytes) return std::unexpected(bytes.error());
    return ActiveKey{std::move(row), std::move(*bytes)};
  }
  auto sealed = load_sealed_software_key(row.key_ref);
  if (!sealed) return std::unexpected(sealed.error());
  if (!*sealed) {
    return std::unexpected(
        missing_key_error(fmt::format("active master key {} has no in-memory bytes", row.key_ref),
                          "restart cleared the in-process key store"));
  }
  return ActiveKey{std::move(row), std::move(**sealed)};
}

SecretsError key_kept_retiring(std::string_view key_ref, int attempts) {
  return se::Backend{fmt::format(
      "the active master key was retired by a re-encryption before the secret sealed under it was stored, {} times "
      "(last {}); nothing was stored — store it again",
      attempts, key_ref)};
}

}  // namespace steps

SecretsError unrecorded_new_key(std::string_view key_ref) {
  return se::RotationConflict{fmt::format(
      "new master key {} has no row in the master-key table — secrets_rotate_master_key records it first", key_ref)};
}

SecretsError retired_new_key(std::string_view key_ref) {
  return se::RotationConflict{
      fmt::format("new master key {} is retired — re-encryption would leave no active key", key_ref)};
}

using namespace steps;

namespace {

// The bytes of any master key by its name: from the key store, else sealed under the data
// directory, else derived again when its row says it is hardware-backed. None when it is nowhere.
std::expected<std::optional<SecretBytes>, SecretsError> key_by_ref(SecretsStore& s, std::string_view key_ref) {
  if (auto bytes = in_process_key_lookup(key_ref)) return std::move(*bytes);
  auto sealed = load_sealed_software_key(key_ref);
  if (!sealed || *sealed) return sealed;
  if (key_ref.find('\0') != std::string_view::npos) return std::nullopt;  // no row can be named so
  auto row = s.master_key_row(key_ref);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->key_kind != "hardware") return std::nullopt;
  auto bytes = derive_and_register(key_ref);
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

// The key a stored secret names; Crypto "master key {} unavailable in-process …" when it is nowhere.
std::expected<SecretBytes, SecretsError> key_of_secret(SecretsStore& s, std::string_view key_ref) {
  auto key = key_by_ref(s, key_ref);
  if (!key) return std::unexpected(key.error());
  if (!*key)
    return std::unexpected(missing_key_error(fmt::format("master key {} unavailable in-process", key_ref),
                                             "restart cleared the in-process key store"));
  return std::move(**key);
}

std::string new_key_ref() { return crypto::uuid_to_string(crypto::uuid_v4()); }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
  return out + "]";
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool all_zero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

}  // namespace

std::expected<std::string, SecretsError> direct_encrypt(const Backend& b, std::string_view plaintext) {
  auto s = store_of(b);
  auto key = active_master_key(*s);
  if (!key) return std::unexpected(key.error());
  auto sealed = seal_value(key->bytes.view(), crypto::as_bytes(plaintext));
  if (!sealed) return std::unexpected(sealed.error());
  Bytes joined;
  joined.reserve(sealed->ciphertext.size() + kDirectHeader);
  joined.insert(joined.end(), sealed->salt.begin(), sealed->salt.end());
  joined.insert(joined.end(), sealed->nonce.begin(), sealed->nonce.end());
  joined.insert(joined.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  std::string text = direct_ciphertext_text(key->row.key_ref, crypto::base64_encode(joined));
  audit(*s, access_log_entry_with_label(access_log_entry_direct(AccessLogOperation::encrypt), "direct encrypt"), true);
  return text;
}

std::expected<std::string, SecretsError> direct_decrypt(const Backend& b, std::string_view ciphertext) {
  const DirectCiphertext parts = split_direct_ciphertext(ciphertext);
  auto decoded = crypto::base64_decode(parts.base64);
  if (!decoded)
    return std::unexpected(SecretsError(se::InvalidArgument{"base64 decode: " + base64_fault(decoded.error())}));
  if (decoded->size() < kDirectHeader)
    return std::unexpected(
        SecretsError(se::InvalidArgument{fmt::format("ciphertext too short: {} bytes", decoded->size())}));
  const ByteView all(*decoded);
  auto s = store_of(b);
  SecretBytes master;
  if (parts.key_ref) {
    auto named = key_of_secret(*s, *parts.key_ref);
    if (!named) return std::unexpected(named.error());
    master = std::move(*named);
  } else {
    auto active = active_master_key(*s);
    if (!active) return std::unexpected(active.error());
    master = std::move(active->bytes);
  }
  auto plain = open_value(master.view(), all.first(SALT_LEN), all.subspan(SALT_LEN, NONCE_LEN), all.subspan(kDirectHeader));
  if (!plain) return std::unexpected(plain.error());
  if (auto fault = utf8_fault(plain->text()))
    return std::unexpected(SecretsError(se::Internal{"ciphertext not utf8: " + *fault}));
  std::string text(plain->text());
  audit(*s, access_log_entry_with_label(access_log_entry_direct(AccessLogOperation::decrypt), "direct decrypt"), true);
  return text;
}

std::expected<bool, SecretsError> test_encryption(const Backend& b) {
  auto sealed = direct_encrypt(b, kProbeText);
  if (!sealed) return std::unexpected(sealed.error());
  auto opened = direct_decrypt(b, *sealed);
  if (!opened) return std::unexpected(opened.error());
  return *opened == kProbeText;
}

std::expected<MasterKeyRef, SecretsError> rotate_master_key(const Backend& b, const std::optional<SecretBytes>& new_master,
                                                            std::string_view accessor) {
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  SecretBytes key;
  if (new_master) {
    if (new_master->size() != MASTER_KEY_LEN)
      return std::unexpected(SecretsError(se::InvalidArgument{
          fmt::format("new_master must be {} bytes (got {})", MASTER_KEY_LEN, new_master->size())}));
    // Every secret under such a key opens for anyone who guesses the obvious.
    if (all_zero(new_master->view()))
      return std::unexpected(SecretsError(se::InvalidArgument{"new_master must not be 32 zero bytes"}));
    key = *new_master;
  } else {
    auto drawn = random_salt32();
    if (!drawn) return std::unexpected(drawn.error());
    key = SecretBytes(std::move(*drawn));
  }
  const std::string key_ref = new_key_ref();
  const Instant rotated_at = time::now();

  // The bytes are sealed at rest and held in memory before the row can become active, so that
  // no reader of the active key, in this process or another, finds a key without its bytes.
  auto sealed = seal_software_key(key_ref, key.view());
  if (!sealed) return std::unexpected(sealed.error());
  // A key held in memory alone would lose every secret stored under it at the next restart.
  if (!*sealed)
    return std::unexpected(SecretsError(se::Crypto{
        "no keyring folder to seal a new master key in, so secrets stored under it could not be read after a "
        "restart: set NUVRA_DATA_DIR to a folder of this user's own (or HOME, or an absolute XDG_DATA_HOME, whose "
        "nuvra-verify folder is used)"}));
  in_process_key_register(key_ref, key);
  const auto abandon = [&] {
    in_process_key_remove(key_ref);
    discard_sealed_software_key(key_ref);
  };

  auto s = store_of(b);
  auto staged = s->stage_software_key(key_ref, rotated_at);
  if (!staged) {
    // A lost commit may have stored the key's row: its bytes stay, or the row would name a key
    // nothing can open.
    if (!errors::names_lost_commit(staged.error().message())) abandon();
    return std::unexpected(staged.error());
  }
  std::string handle = key_ref;
  if (*staged == StagedKey::lost_race) {
    abandon();
    log::info(b.kind == store::BackendKind::postgres ? "rodad_ovizara::secrets::postgres" : "rodad_ovizara::secrets::sqlite",
              "rotate_master_key: concurrent first-use bootstrap — converging on the winning master key");
    auto winner = active_master_key(*s);
    if (!winner) return std::unexpected(winner.error());
    handle = winner->row.key_ref;
  }
  audit(*s, entry(accessor, AccessLogOperation::rotate), true);
  return MasterKeyRef{MasterKeyRef::Kind::software, std::move(handle), {}};
}

std::expected<RotationResult, SecretsError> reencrypt_all(const Backend& b, const MasterKeyRef& target,
                                                          std::string_view accessor) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& new_ref = target.key_ref;
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  if (auto ok = no_nul("key ref", new_ref); !ok) return std::unexpected(ok.error());
  auto s = store_of(b);

  auto new_key = key_by_ref(*s, new_ref);
  if (!new_key) return std::unexpected(new_key.error());
  if (!*new_key)
    return std::unexpected(SecretsError(
        se::Crypto{fmt::format("new master key {}, not loaded — call secrets_rotate_master_key first", new_ref)}));
  // Re-encrypting under a key the switch cannot activate would leave no active key at all.
  auto row = s->master_key_row(new_ref);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(unrecorded_new_key(new_ref));
  if ((*row)->retired) return std::unexpected(retired_new_key(new_ref));
  const Instant switched_at = time::now();

  auto rows = s->load_all_ciphers();
  if (!rows) return std::unexpected(rows.error());

  RotationResult result;
  // Once a chunk is stored under the new key, a failure leaves it stored: the secrets still read
  // (each row names its key), and the same call sent again finishes the move.
  const auto after_chunks = [&](SecretsError e) {
    if (result.secrets_reencrypted == 0 || e.code() == "secrets_rotation_conflict") return e;
    return SecretsError(se::Backend{errors::after_commit_text(
        "reencrypt_all: secrets stored under the new key, the key not switched (they still read; sending again "
        "completes it)",
        e.message())});
  };
  // The switch's own commit unanswered: the server may have switched the key, so this names neither.
  const auto after_switch = [&](SecretsError e) {
    const std::string message = e.message();
    if (result.secrets_reencrypted == 0 || !errors::names_lost_commit(message)) return after_chunks(std::move(e));
    return SecretsError(se::Backend{errors::after_commit_text(
        "reencrypt_all: secrets stored under the new key, the key switched or not (the switch's commit went "
        "unanswered; the secrets read either way, and sending again completes it)",
        message)});
  };
  // Keys of the rows, looked up once per call; none where a key is nowhere to be found.
  std::map<std::string, std::optional<SecretBytes>, std::less<>> old_keys;
  // Keys first met while the switch held the store and not found without a statement (another
  // process's hardware-backed key): the switch is undone, they are looked up, and it runs again.
  std::vector<std::string> unseen;
  const auto old_key = [&](std::string_view key_ref, bool store_held) {
    auto it = old_keys.find(key_ref);
    if (it != old_keys.end()) return it;
    // While the key switch holds the store (SQLite's connection, a PostgreSQL client and the key
    // rows), a key is looked for only where no statement is needed: a key derived again by its
    // row's kind was looked up before the switch, with the secrets still to move then.
    std::optional<SecretBytes> bytes;
    if (!store_held) {
      auto found = key_by_ref(*s, key_ref);
      if (found) bytes = std::move(*found);
    } else if (auto held = in_process_key_lookup(key_ref)) {
      bytes = std::move(*held);
    } else if (auto sealed = load_sealed_software_key(key_ref); sealed && *sealed) {
      bytes = std::move(**sealed);
    } else {
      unseen.emplace_back(key_ref);
    }
    return old_keys.emplace(std::string(key_ref), std::move(bytes)).first;
  };
  bool store_held = false;
  // Secrets left under other keys when the last locked step stored its part, and at the start of
  // the step under way. The writers that waited for a step each store a secret or two under the
  // old key before the next: on a machine that starves the switch, a step's time re-encrypted no
  // more than two such writers stored, and the switch ran for minutes. So a step re-encrypts at
  // least one more secret than were stored since the last, whatever its time: each leaves fewer
  // than the one before, and a writer still waits for a step of a few secrets a writer, and never
  // longer than kLongestSwitchStep.
  std::optional<std::size_t> left_after_step;
  std::size_t left_at_step = 0;
  const Reseal reseal = [&](const std::vector<StoredCipher>& chunk) -> std::expected<Resealed, SecretsError> {
    Resealed out;
    // Inside the switch's transaction every other writer of the store waits (SQLite's write lock, the
    // key rows on PostgreSQL): the step ends once its time is over, and the next takes the rest.
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + kSwitchStepTime;
    std::size_t at_least = 1;
    if (store_held) {
      left_at_step = chunk.size();
      if (left_after_step && chunk.size() > *left_after_step) at_least = chunk.size() - *left_after_step + 1;
    }
    for (const StoredCipher& c : chunk) {
      const auto now = std::chrono::steady_clock::now();
      if (store_held && !out.rows.empty() && now >= until &&
          (out.rows.size() >= at_least || now >= began + kLongestSwitchStep)) {
        out.partial = true;
        break;
      }
      auto it = old_key(c.key_ref, store_held);
      if (!it->second) {
        out.failures.push_back(c.secret_uuid);
        continue;
      }
      auto plain = open_value(it->second->view(), c.salt, c.nonce, c.encrypted_value);
      if (!plain) {
        out.failures.push_back(c.secret_uuid);
        continue;
      }
      auto sealed = seal_value((*new_key)->view(), plain->view());
      if (!sealed) return std::unexpected(sealed.error());
      out.rows.push_back(
          {c.secret_uuid, std::move(sealed->ciphertext), std::move(sealed->salt), std::move(sealed->nonce)});
    }
    return out;
  };
  const auto pass = [&](const std::vector<StoredCipher>& all) -> std::expected<void, SecretsError> {
    for (std::size_t begin = 0; begin < all.size(); begin += kChunkRows) {
      const std::vector<StoredCipher> chunk(all.begin() + begin, all.begin() + std::min(all.size(), begin + kChunkRows));
      auto resealed = reseal(chunk);
      if (!resealed) return std::unexpected(resealed.error());
      result.failures.insert(result.failures.end(), resealed->failures.begin(), resealed->failures.end());
      if (resealed->rows.empty()) continue;
      if (auto written = s->write_chunk(resealed->rows, new_ref); !written)
        return std::unexpected(after_chunks(written.error()));
      result.secrets_reencrypted += resealed->rows.size();
    }
    return {};
  };
  if (auto done = pass(*rows); !done) return std::unexpected(done.error());

  // Secrets stored while the pass ran are still under the old key. Further passes take them
  // while fewer are left each time; the switch re-encrypts the rest with the key rows held, so
  // that no secret is left under a key it retires, nor stored under one afterwards.
  std::size_t left = rows->size();
  for (int round = 0; result.failures.empty(); ++round) {
    auto stragglers = s->load_all_ciphers(new_ref);
    if (!stragglers) return std::unexpected(after_chunks(stragglers.error()));
    if (round == kCatchUpPasses || stragglers->size() <= kChunkRows / 4 || stragglers->size() >= left) {
      for (const StoredCipher& c : *stragglers) (void)old_key(c.key_ref, false);
      break;
    }
    left = stragglers->size();
    if (auto done = pass(*stragglers); !done) return std::unexpected(done.error());
  }

  for (int attempt = 1; result.failures.empty();) {
    store_held = true;
    auto switched = s->switch_key(new_ref, switched_at, reseal);
    store_held = false;
    if (!switched) return std::unexpected(after_switch(switched.error()));
    if (switched->more) {
      result.secrets_reencrypted += switched->resealed;
      left_after_step = left_at_step - switched->resealed;
      // The writers that waited take their turn first: a step begun at once would take the store
      // again before SQLite's busy wait, which looks at most every 100 ms, or a caller of this
      // process waiting for its connection, comes back to it.
      std::this_thread::sleep_for(kBetweenSwitchSteps);
      continue;
    }
    if (!switched->switched && !unseen.empty() && attempt++ < kSealAttempts) {
      left_after_step.reset();  // that step was undone: it stored nothing
      for (const std::string& key_ref : std::exchange(unseen, {})) {
        old_keys.erase(key_ref);
        (void)old_key(key_ref, false);
      }
      continue;
    }
    result.secrets_reencrypted += switched->resealed;
    result.failures = std::move(switched->failures);
    break;
  }
  result.success = result.failures.empty();
  std::optional<std::string> error;
  if (!result.success) error = fmt::format("{} failures", result.failures.size());
  audit(*s, entry(accessor, AccessLogOperation::reencrypt), result.success, std::move(error));
  result.duration_ms = elapsed_ms(started);
  return result;
}

std::expected<MasterKeyRef, SecretsError> migrate_to_hardware_key(const Backend& b, std::string_view accessor) {
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  auto hw = derive_hardware_master_key();
  if (!hw) return std::unexpected(hw.error());
  const std::string key_ref = new_key_ref();
  if (auto inserted = store_of(b)->insert_hardware_key(key_ref, hw->descriptor, time::now()); !inserted)
    return std::unexpected(inserted.error());
  in_process_key_register(key_ref, hw->bytes);
  MasterKeyRef ref{MasterKeyRef::Kind::hardware, key_ref, std::move(hw->descriptor)};
  auto result = reencrypt_all(b, ref, accessor);
  if (!result) return std::unexpected(result.error());
  if (!result->success)
    return std::unexpected(SecretsError(se::Crypto{fmt::format(
        "hardware migration re-encrypted {} secret(s) but {} failed ({}) — the secrets store is partially migrated; "
        "resolve the failed rows and retry",
        result->secrets_reencrypted, result->failures.size(), quoted_list(result->failures))}));
  return ref;
}

std::expected<void, SecretsError> store_secret(const Backend& b, std::string_view key, std::string_view value,
                                               std::string_view accessor) {
  if (auto ok = no_nul("key", key); !ok) return ok;
  if (auto ok = accessor_ok(accessor); !ok) return ok;
  const crypto::Uuid id = crypto::uuid_v4();
  auto s = store_of(b);
  const auto sealed_under = [&](ActiveKey master) -> std::expected<NewKeyedSecret, SecretsError> {
    auto sealed = seal_value(master.bytes.view(), crypto::as_bytes(value));
    if (!sealed) return std::unexpected(sealed.error());
    return NewKeyedSecret{id, std::move(sealed->ciphertext), std::move(master.row.key_ref), std::move(sealed->salt),
                          std::move(sealed->nonce), std::string(key)};
  };
  // Sealed first with no lock held (the key derivation is the cost of a store). A re-encryption
  // may retire the active key between its read and the insert; the insert then writes nothing,
  // and the secret is sealed again holding the active key against the next switch, so that a
  // switcher that never stops cannot keep it out.
  auto master = active_master_key(*s);
  if (!master) return std::unexpected(master.error());
  auto first = sealed_under(std::move(*master));
  if (!first) return std::unexpected(first.error());
  std::expected<bool, SecretsError> inserted = s->insert_keyed_secret(*first);
  if (inserted && !*inserted) {
    auto held = s->insert_keyed_secret_under_active([&](const ActiveKeyRow& row) -> std::expected<NewKeyedSecret, SecretsError> {
      auto active = active_key_of(row);
      if (!active) return std::unexpected(active.error());
      return sealed_under(std::move(*active));
    });
    if (held) inserted = true;
    else inserted = std::unexpected(held.error());
  }
  std::optional<std::string> error;
  if (!inserted) error = inserted.error().message();
  audit(*s, access_log_entry_with_label(entry(accessor, AccessLogOperation::store, id), fmt::format("manual-keyed: {}", key)),
        inserted.has_value(), std::move(error));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

std::expected<std::optional<std::string>, SecretsError> retrieve_secret(const Backend& b, std::string_view key,
                                                                        std::string_view accessor) {
  if (auto ok = no_nul("key", key); !ok) return std::unexpected(ok.error());
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  auto s = store_of(b);
  auto row = s->newest_keyed_secret(key);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    audit(*s, access_log_entry_with_label(entry(accessor, AccessLogOperation::retrieve), key), true);
    return std::nullopt;
  }
  const StoredCipher& c = **row;
  auto id = crypto::uuid_parse(c.secret_uuid);
  if (!id) return std::unexpected(SecretsError(se::Internal{"uuid parse: " + id.error()}));
  auto master = key_of_secret(*s, c.key_ref);
  if (!master) return std::unexpected(master.error());
  auto plain = open_value(master->view(), c.salt, c.nonce, c.encrypted_value);
  if (!plain) return std::unexpected(plain.error());
  if (auto fault = utf8_fault(plain->text()))
    return std::unexpected(SecretsError(se::Internal{"ciphertext was not utf8: " + *fault}));
  (void)s->count_access(*id, "retrieve bump access_count");
  if (auto logged = audit_handout(*s, access_log_entry_with_label(entry(accessor, AccessLogOperation::retrieve, *id), key));
      !logged)
    return std::unexpected(logged.error());
  return std::string(plain->text());
}

std::expected<SecretRecallResult, SecretsError> recall_secret(const Backend& b, std::string_view uuid,
                                                              std::string_view purpose, std::string_view accessor,
                                                              bool decrypt) {
  auto id = parse_secret_uuid(uuid);
  if (!id) return std::unexpected(id.error());
  if (auto ok = no_nul("purpose", purpose); !ok) return std::unexpected(ok.error());
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  auto s = store_of(b);
  auto row = s->secret_by_id(*id);
  if (!row) return std::unexpected(row.error());

  SecretRecallResult result;
  result.found = row->has_value();
  if (result.found && decrypt) {
    const StoredCipher& c = **row;
    auto master = key_of_secret(*s, c.key_ref);
    if (!master) return std::unexpected(master.error());
    auto key = derive_secret_key_pbkdf2(master->view(), c.salt);
    if (!key) return std::unexpected(key.error());
    auto plain = secrets_aes_gcm_decrypt(*key, c.nonce, c.encrypted_value);
    crypto::secure_zero(*key);
    if (!plain) {
      result.error = plain.error().message();
    } else {
      (void)s->count_access(*id, "recall bump access_count");
      if (auto fault = utf8_fault(plain->text()))
        return std::unexpected(SecretsError(se::Internal{"ciphertext not utf8: " + *fault}));
      result.value = std::string(plain->text());
    }
  }
  // A failed decryption is a failed recall in the log, with the reason.
  auto recalled = access_log_entry_with_label(entry(accessor, AccessLogOperation::recall, *id), purpose);
  if (result.value) {
    if (auto logged = audit_handout(*s, recalled); !logged) return std::unexpected(logged.error());
  } else {
    audit(*s, recalled, !result.error.has_value(), result.error);
  }
  return result;
}

std::expected<bool, SecretsError> forget_secret(const Backend& b, std::string_view uuid, std::string_view accessor) {
  auto id = parse_secret_uuid(uuid);
  if (!id) return std::unexpected(id.error());
  if (auto ok = accessor_ok(accessor); !ok) return std::unexpected(ok.error());
  auto s = store_of(b);
  auto deleted = s->delete_secret(*id);
  if (!deleted) return std::unexpected(deleted.error());
  audit(*s, entry(accessor, AccessLogOperation::forget, *id), *deleted);
  return *deleted;
}

std::expected<std::vector<SecretReference>, SecretsError> list_stored_secrets(const Backend& b,
                                                                              const SecretsListFilter& filter,
                                                                              std::uint64_t limit) {
  if (filter.pattern)
    if (auto ok = no_nul("pattern", *filter.pattern); !ok) return std::unexpected(ok.error());
  if (filter.source_message_id)
    if (auto ok = no_nul("source_message_id", *filter.source_message_id); !ok) return std::unexpected(ok.error());
  return store_of(b)->list_secrets(filter, clamp_limit(limit));
}

std::expected<std::vector<AccessLogEntry>, SecretsError> get_access_logs(const Backend& b,
                                                                         const std::optional<std::string>& secret_uuid,
                                                                         std::uint64_t limit) {
  std::optional<crypto::Uuid> id;
  if (secret_uuid) {
    auto parsed = parse_secret_uuid(*secret_uuid);
    if (!parsed) return std::unexpected(parsed.error());
    id = *parsed;
  }
  return store_of(b)->access_logs(id, clamp_limit(limit));
}

std::expected<SecretsServiceStats, SecretsError> get_service_stats(const Backend& b) {
  auto s = store_of(b);
  auto row = s->stats();
  if (!row) return std::unexpected(row.error());
  SecretsServiceStats out;
  out.total_secrets = row->total_secrets;
  out.active_filters = row->active_filters;
  out.filter_matches_today = row->filter_matches_today;
  out.last_filter_update = row->last_filter_update;
  out.last_rotation = row->last_rotation;
  out.rotation_count = row->rotation_count;
  if (auto active = active_master_key(*s)) {
    out.encryption_enabled = true;
    out.hardware_key_active = active->row.key_kind == "hardware";
  }
  return out;
}

std::expected<bool, SecretsError> is_healthy(const Backend& b) {
  auto s = store_of(b);
  if (auto answered = s->ping(); !answered) return std::unexpected(answered.error());
  return active_master_key(*s).has_value();
}

}  // namespace rodad::secrets
