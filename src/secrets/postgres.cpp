// The secrets store on PostgreSQL. Each step takes one client from the pool with a single
// checkout (a failure is "pool: {}" at once, never retried) and gives it back before it returns,
// so an operation never holds two clients, not even while its access-log row is written. The
// database's NOW() is the clock of every time written here.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/pg_column.h"
#include "crypto/encoding.h"
#include "secrets/store.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::secrets {
namespace {

using codec::PgRow;
using store::DbError;
using store::PgConn;
using store::PgParams;
namespace pg_type = store::pg_type;
namespace se = errors::secrets;

// Joins the step's label and the cause into one text, so label "rotate count" with cause "timeout"
// reads "rotate count: timeout". Errors from the connection, the server and the decoding of
// columns all pass through here, which keeps their form the same.
SecretsError backend(std::string_view label, std::string_view text) {
  return se::Backend{fmt::format("{}: {}", label, text)};
}

// T is the value type of the caller's own result, so a method can return this directly. It says
// nothing on whether a write took effect; a write whose commit may have gone unanswered goes
// through commit_fail instead.
template <class T = void>
std::expected<T, SecretsError> fail(std::string_view label, const DbError& e) {
  return std::unexpected(backend(label, e.text()));
}

// The failure of a write that commits by itself.
template <class T = void>
std::expected<T, SecretsError> commit_fail(std::string_view label, const DbError& e, PgConn& conn) {
  // A connection lost during a commit leaves the outcome unknown: the server may have stored the
  // row. That case gets its own text, so that nobody reads it as "nothing was written". The
  // connection is passed because the test looks at its state as well as at the error.
  if (store::pg_commit_unanswered(e, conn.get()))
    return std::unexpected(SecretsError(se::Backend{store::lost_commit_text(label, e.text())}));
  return fail<T>(label, e);
}

// Names the column as well as the step, for example "active_master_key: decode column key_ref:
// ...", since the query itself succeeded and only the value could not be read.
template <class T = void>
std::expected<T, SecretsError> decode_fail(std::string_view label, std::string_view column, std::string_view why) {
  return std::unexpected(backend(label, fmt::format("decode column {}: {}", column, why)));
}

// PostgreSQL's hex input form for bytea: the bytes 01 20 become \x0120. Empty input gives a bare
// \x, which PostgreSQL reads as an empty value, not as NULL.
std::string hex_bytea(crypto::ByteView b) { return "\\x" + crypto::hex_encode(b); }

// Each of these helpers appends the next parameter and hands back the list for chaining.
// Parameters are numbered by the order of the calls, so moving a call changes which $n a value
// becomes.
PgParams& bytea(PgParams& p, crypto::ByteView b) { return p.text(hex_bytea(b), pg_type::bytea); }
PgParams& uuid(PgParams& p, const crypto::Uuid& id) { return p.text(crypto::uuid_to_string(id), pg_type::uuid); }
// An absent optional becomes SQL NULL, while a present but empty string stays an empty string; the
// two remain distinct in the table.
PgParams& opt_text(PgParams& p, const std::optional<std::string>& s) {
  if (s) return p.text(*s);
  return p.null();
}

// An array parameter in PostgreSQL's text form, every element quoted.
std::string array_literal(const std::vector<std::string>& elements) {
  // The elements "a" and b"c come out as {"a","b\"c"}. No elements gives {}, PostgreSQL's empty
  // array.
  std::string out = "{";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ',';
    // Quoting every element keeps commas, braces, blanks, an empty string and the word NULL as
    // plain data; unquoted, the server would read them as array syntax.
    out += '"';
    for (char c : elements[i]) {
      // Inside quotes only the quote and the backslash are special. This matters for bytea
      // elements too: \x0120 is sent as "\\x0120", and the array reader takes one backslash off
      // before the bytea reader sees the value.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Reads one column by position; the name serves only the error text and is not checked against the
// result. Columns that may be NULL are read with T as a std::optional.
template <class T>
std::expected<T, SecretsError> column(const PgRow& row, int index, std::string_view label, std::string_view name) {
  auto v = codec::pg_value<T>(row, index);
  if (!v) return decode_fail<T>(label, name, v.error());
  return std::move(*v);
}

// Positions 0 to 4 are fixed here, so the SELECTs in load_ciphers, newest_keyed_secret and
// secret_by_id must list their columns in this same order. The label is the caller's, so a decode
// error names the operation that was running.
std::expected<StoredCipher, SecretsError> cipher_from_row(const PgRow& row, std::string_view label) {
  StoredCipher c;
  auto id = column<std::string>(row, 0, label, "secret_uuid");
  if (!id) return std::unexpected(id.error());
  c.secret_uuid = std::move(*id);
  auto value = column<crypto::Bytes>(row, 1, label, "encrypted_value");
  if (!value) return std::unexpected(value.error());
  c.encrypted_value = std::move(*value);
  auto key_ref = column<std::string>(row, 2, label, "encryption_key_ref");
  if (!key_ref) return std::unexpected(key_ref.error());
  c.key_ref = std::move(*key_ref);
  auto salt = column<crypto::Bytes>(row, 3, label, "salt");
  if (!salt) return std::unexpected(salt.error());
  c.salt = std::move(*salt);
  auto nonce = column<crypto::Bytes>(row, 4, label, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  c.nonce = std::move(*nonce);
  return c;
}

// Expects the eight columns in the order of kClaimedColumns, which list_secrets repeats in its own
// SELECT; a column added or moved in one place has to change in all three. The first column that
// fails to decode ends the read, and no half-filled reference is returned.
std::expected<SecretReference, SecretsError> reference_from_row(const PgRow& row) {
  constexpr std::string_view kLabel = "list_stored_secrets";
  SecretReference r;
  auto uuid_text = column<std::string>(row, 0, kLabel, "secret_uuid");
  if (!uuid_text) return std::unexpected(uuid_text.error());
  r.uuid = std::move(*uuid_text);
  auto description = column<std::string>(row, 1, kLabel, "description");
  if (!description) return std::unexpected(description.error());
  r.description = std::move(*description);
  auto hint = column<std::optional<std::string>>(row, 2, kLabel, "context_hint");
  if (!hint) return std::unexpected(hint.error());
  r.context_hint = std::move(*hint);
  auto level = column<std::string>(row, 3, kLabel, "sensitivity_level");
  if (!level) return std::unexpected(level.error());
  auto pattern = column<std::string>(row, 4, kLabel, "detected_pattern");
  if (!pattern) return std::unexpected(pattern.error());
  r.detected_pattern = std::move(*pattern);
  auto actions = column<std::vector<std::string>>(row, 5, kLabel, "auto_decapsulate_for_actions");
  if (!actions) return std::unexpected(actions.error());
  r.auto_decapsulate_actions = std::move(*actions);
  auto created = column<Instant>(row, 6, kLabel, "created_at");
  if (!created) return std::unexpected(created.error());
  r.created_at = *created;
  auto accessed = column<std::optional<Instant>>(row, 7, kLabel, "last_accessed");
  if (!accessed) return std::unexpected(accessed.error());
  r.last_accessed = *accessed;
  // The level is stored as text. A token that parse_sensitivity_level refuses fails this row, and
  // with it the whole list when list_secrets is the caller.
  auto sensitivity = parse_sensitivity_level(*level);
  if (!sensitivity) return std::unexpected(sensitivity.error());
  r.sensitivity = *sensitivity;
  return r;
}

// Reads the eleven columns in the order access_logs selects them. The secret's identifier is
// optional because insert_access_log writes NULL when the entry names no secret.
std::expected<AccessLogEntry, SecretsError> log_entry_from_row(const PgRow& row) {
  constexpr std::string_view kLabel = "get_access_logs";
  AccessLogEntry e;
  auto id = column<std::int64_t>(row, 0, kLabel, "log_id");
  if (!id) return std::unexpected(id.error());
  e.log_id = *id;
  auto uuid_text = column<std::optional<std::string>>(row, 1, kLabel, "secret_uuid");
  if (!uuid_text) return std::unexpected(uuid_text.error());
  e.secret_uuid = std::move(*uuid_text);
  auto accessor = column<std::string>(row, 2, kLabel, "accessor");
  if (!accessor) return std::unexpected(accessor.error());
  e.accessor = std::move(*accessor);
  auto op = column<std::string>(row, 3, kLabel, "operation");
  if (!op) return std::unexpected(op.error());
  // Ties a column position and its name to the AccessLogEntry member it fills, so the optional
  // text columns share one loop.
  struct Opt {
    int index;
    const char* name;
    std::optional<std::string> AccessLogEntry::*member;
  };
  // The positions jump from 5 to 7 because column 6 is the boolean success, which is read by
  // itself after the loop.
  for (const Opt& o : {Opt{4, "action_type", &AccessLogEntry::action_type}, Opt{5, "purpose", &AccessLogEntry::purpose},
                       Opt{7, "error", &AccessLogEntry::error}, Opt{8, "trace_id", &AccessLogEntry::trace_id},
                       Opt{9, "thought_id", &AccessLogEntry::thought_id}}) {
    auto t = column<std::optional<std::string>>(row, o.index, kLabel, o.name);
    if (!t) return std::unexpected(t.error());
    e.*(o.member) = std::move(*t);
  }
  auto success = column<bool>(row, 6, kLabel, "success");
  if (!success) return std::unexpected(success.error());
  e.success = *success;
  auto created = column<Instant>(row, 10, kLabel, "created_at");
  if (!created) return std::unexpected(created.error());
  e.created_at = *created;
  // The token is turned back into an operation last, once every column has been decoded; a token
  // the parser refuses fails the entry.
  auto operation = parse_access_log_operation(*op);
  if (!operation) return std::unexpected(operation.error());
  e.operation = *operation;
  return e;
}

// The columns of a claimed row as a `SecretReference` reads them.
constexpr std::string_view kClaimedColumns =
    "secret_uuid::text, description, context_hint, sensitivity_level, detected_pattern, "
    "auto_decapsulate_for_actions, created_at, last_accessed";

// The source of an insert that writes its row only while the key named by $3 is recorded and not
// retired. The key's row is held until the insert ends, so a key switch, which holds every key
// row, runs wholly before it (and the insert writes nothing) or after it (and finds the secret).
constexpr std::string_view kKeyUnretired =
    "FROM (SELECT deactivated_at FROM reruzuver_secrets.master_key_meta WHERE key_ref = $3 FOR SHARE) AS k "
    "WHERE k.deactivated_at IS NULL";

// The one active key's row, read on `conn`; `lock` is appended to the read.
std::expected<ActiveKeyRow, SecretsError> read_active_key_row(PgConn& conn, std::string_view lock) {
  // A key's state lies in two timestamps: neither set means staged, only activated_at set means
  // active, and deactivated_at set means retired. The lock text is pasted straight after NULL, so
  // it has to bring its own leading space, as " FOR SHARE" does.
  const std::string sql = fmt::format(
      "SELECT key_ref, key_kind, descriptor FROM reruzuver_secrets.master_key_meta "
      "WHERE activated_at IS NOT NULL AND deactivated_at IS NULL{}",
      lock);
  auto result = store::pg_execute(conn, sql.c_str());
  if (!result) return fail<ActiveKeyRow>("active_master_key", result.error());
  const int rows = PQntuples(result->get());
  // Finding no active key is a Crypto error, and held_active_key_row recognises it by the code
  // "secrets_crypto" in order to read again. A different error kind here would end that retry.
  if (rows == 0)
    return std::unexpected(SecretsError(se::Crypto{"no active master key. Initialize via secrets_rotate_master_key first."}));
  // More than one active key is reported, not settled by picking one, since sealing under an
  // arbitrary key would hide the broken state.
  if (rows > 1)
    return std::unexpected(SecretsError(se::Internal{fmt::format("{} active master keys; expected exactly 1", rows)}));
  const PgRow row{result->get(), 0};
  constexpr std::string_view kLabel = "active_master_key";
  auto key_ref = column<std::string>(row, 0, kLabel, "key_ref");
  if (!key_ref) return std::unexpected(key_ref.error());
  auto kind = column<std::string>(row, 1, kLabel, "key_kind");
  if (!kind) return std::unexpected(kind.error());
  auto descriptor = column<std::optional<std::string>>(row, 2, kLabel, "descriptor");
  if (!descriptor) return std::unexpected(descriptor.error());
  return ActiveKeyRow{std::move(*key_ref), std::move(*kind), std::move(*descriptor)};
}

// The active key's row, held to the end of the caller's transaction: a switch, which holds every
// key row, waits for the caller's insert. A switch that held them as the read began leaves the row it
// read retired, and the read finds none: read again, once the switch is done, the key it activated is
// there (each read that finds none waited for one switch).
std::expected<ActiveKeyRow, SecretsError> held_active_key_row(PgConn& conn) {
  // A starting value that is never returned: the loop body runs at least once and overwrites it.
  std::expected<ActiveKeyRow, SecretsError> row = std::unexpected(SecretsError(se::Internal{"unread"}));
  // The bound ends the loop when there is no active key to find. If no key was ever activated, all
  // 64 reads come back empty at once and the last "no active master key" error is returned.
  for (int read = 0; read < 64; ++read) {
    row = read_active_key_row(conn, " FOR SHARE");
    // Only "no active key" is worth another read. A row is the answer, and any other error, such
    // as a failed statement, would not be cured by repeating it. The repeat helps because under
    // READ COMMITTED, PostgreSQL's default, each statement sees what was committed before it
    // began.
    if (row || row.error().code() != "secrets_crypto") break;
  }
  return row;
}

// Inserts a keyed secret while its key is recorded and not retired; whether a row was written.
std::expected<bool, SecretsError> insert_keyed(PgConn& conn, const NewKeyedSecret& n) {
  // The key reference has to stay the third parameter, because kKeyUnretired looks the key up by
  // $3. The order here is identifier, value, key, salt, nonce, description, then the fixed level
  // "medium" and pattern "manual".
  PgParams params;
  uuid(params, n.secret_uuid);
  bytea(params, n.encrypted_value).text(n.key_ref);
  bytea(params, n.salt);
  bytea(params, n.nonce).text(n.description).text("medium").text("manual");
  // Both parts are constants, so the text is built once and shared by later calls. The column list
  // leaves out content_hmac; newest_keyed_secret finds these secrets by that column being NULL.
  static const std::string sql = fmt::format(
      "INSERT INTO reruzuver_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
      "description, sensitivity_level, detected_pattern ) "
      "SELECT $1, $2, $3, $4, $5, $6, $7, $8 {}",
      kKeyUnretired);
  auto r = store::pg_execute(conn, sql.c_str(), params);
  if (!r) return commit_fail<bool>("store_secret", r.error(), conn);
  // Zero rows is not a database error: the SELECT that feeds the insert found no unretired row for
  // the key. The caller gets false and can tell that from a failed write.
  return store::pg_affected_rows(r->get()) != 0;
}

// Refuses a new key that is retired or has no row; `lock` is appended to the read.
std::expected<void, SecretsError> new_key_usable(PgConn& conn, std::string_view new_key_ref, std::string_view lock) {
  // Passes for a key that is staged or already active, as both have deactivated_at NULL. With "
  // FOR SHARE" the answer holds until the transaction ends; without it, it is only true at the
  // moment of the read unless the caller already holds the row.
  constexpr std::string_view kLabel = "master_key_row";
  const std::string sql = fmt::format(
      "SELECT deactivated_at IS NOT NULL FROM reruzuver_secrets.master_key_meta WHERE key_ref = $1{}", lock);
  auto result = store::pg_execute(conn, sql.c_str(), PgParams().text(new_key_ref));
  if (!result) return fail(kLabel, result.error());
  // A key with no row is told apart from a retired one, and each gets its own error.
  if (PQntuples(result->get()) == 0) return std::unexpected(unrecorded_new_key(new_key_ref));
  auto retired = column<bool>({result->get(), 0}, 0, kLabel, "retired");
  if (!retired) return std::unexpected(retired.error());
  if (*retired) return std::unexpected(retired_new_key(new_key_ref));
  return {};
}

// With not_under set, it returns only the secrets sealed under some other key, which is the work
// still left for a move to that key. Without it, it returns every secret. It runs on the caller's
// connection, so switch_key can read inside its own transaction.
std::expected<std::vector<StoredCipher>, SecretsError> load_ciphers(PgConn& conn,
                                                                    std::optional<std::string_view> not_under) {
  constexpr std::string_view kLabel = "reencrypt_all load";
  auto result = not_under ? store::pg_execute(conn,
                                              "SELECT secret_uuid::text, encrypted_value, encryption_key_ref, salt, "
                                              "nonce FROM reruzuver_secrets.secrets WHERE encryption_key_ref != $1",
                                              PgParams().text(*not_under))
                          : store::pg_execute(conn,
                                              "SELECT secret_uuid::text, encrypted_value, encryption_key_ref, salt, "
                                              "nonce FROM reruzuver_secrets.secrets");
  if (!result) return fail<std::vector<StoredCipher>>(kLabel, result.error());
  std::vector<StoredCipher> rows;
  rows.reserve(PQntuples(result->get()));
  for (int i = 0; i < PQntuples(result->get()); ++i) {
    auto row = cipher_from_row({result->get(), i}, kLabel);
    // One row that cannot be decoded fails the whole load. A shortened list would look complete,
    // and switch_key would go on to retire the key that the left-out secret still needs.
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// The rows' updates in one statement over parallel arrays, inside the caller's transaction.
std::expected<void, SecretsError> update_rows(PgConn& conn, std::span<const ReencryptedRow> rows,
                                              std::string_view new_key_ref) {
  // Element i of each array belongs to the same secret, so each row must add exactly one element
  // to all four. unnest pairs them by position and would fill a shorter array with NULLs.
  std::vector<std::string> ids, values, salts, nonces;
  for (const auto& r : rows) {
    ids.push_back(r.secret_uuid);
    values.push_back(hex_bytea(r.encrypted_value));
    salts.push_back(hex_bytea(r.salt));
    nonces.push_back(hex_bytea(r.nonce));
  }
  // $2 is one value for the whole batch, since every row moves to the same key; the others are
  // arrays in the order the casts in the statement expect.
  PgParams params;
  params.text(array_literal(ids)).text(new_key_ref).text(array_literal(values)).text(array_literal(salts));
  params.text(array_literal(nonces));
  // Two rows make arrays of two elements and update two secrets in one round trip. No rows gives
  // four empty arrays and updates nothing. The number of updated rows is not compared with the
  // input: a secret deleted since it was loaded matches no row and stays deleted.
  auto updated = store::pg_execute(
      conn,
      "UPDATE reruzuver_secrets.secrets AS s SET encrypted_value = u.value, encryption_key_ref = $2, "
      "salt = u.salt, nonce = u.nonce FROM unnest($1::uuid[], $3::bytea[], $4::bytea[], $5::bytea[]) "
      "AS u(id, value, salt, nonce) WHERE s.secret_uuid = u.id",
      params);
  if (!updated) return fail("reencrypt update", updated.error());
  return {};
}

// Keeps no state but a reference to the pool, so everything that must outlast a call lives in the
// database. Public methods take a client; insert_claimed and row_holding work on the connection
// they are given, so that they can join a transaction. one_cipher takes its own client and must
// not be called by a method that already holds one.
class PostgresSecrets final : public SecretsStore {
 public:
  explicit PostgresSecrets(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  // Reads without a lock, so a switch may retire the key right after the answer. A caller that
  // seals under it relies on insert_keyed_secret or insert_claimed_secret to check the key again
  // as the row is written.
  std::expected<ActiveKeyRow, SecretsError> active_master_key_row() override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    return read_active_key_row(**client, "");
  }

  // A reference that was never recorded gives an empty optional, not an error. The retired flag is
  // worked out in SQL and is false for a staged key as well as for the active one.
  std::expected<std::optional<MasterKeyRow>, SecretsError> master_key_row(std::string_view key_ref) override {
    constexpr std::string_view kLabel = "master_key_row";
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    auto result = store::pg_execute(**client,
                                    "SELECT key_kind, deactivated_at IS NOT NULL FROM reruzuver_secrets.master_key_meta "
                                    "WHERE key_ref = $1",
                                    PgParams().text(key_ref));
    if (!result) return fail<std::optional<MasterKeyRow>>(kLabel, result.error());
    if (PQntuples(result->get()) == 0) return std::nullopt;
    const PgRow row{result->get(), 0};
    auto kind = column<std::string>(row, 0, kLabel, "key_kind");
    if (!kind) return std::unexpected(kind.error());
    auto retired = column<bool>(row, 1, kLabel, "retired");
    if (!retired) return std::unexpected(retired.error());
    return MasterKeyRow{std::move(*kind), *retired};
  }

  std::expected<void, SecretsError> insert_access_log(const NewAccessLogEntry& e, bool success,
                                                      const std::optional<std::string>& error) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    PgParams params;
    // The identifier must fill $1 even when there is none, or all later values would move up by
    // one column. The NULL is typed as uuid to match that column.
    if (e.secret_uuid) uuid(params, *e.secret_uuid);
    else params.null(pg_type::uuid);
    params.text(e.accessor).text(operation_token(e.operation));
    opt_text(params, e.action_type);
    opt_text(params, e.purpose);
    params.text(success ? "true" : "false", pg_type::boolean);
    opt_text(params, error);
    opt_text(params, e.trace_id);
    opt_text(params, e.thought_id);
    auto result = store::pg_execute(**client,
                                    "INSERT INTO reruzuver_secrets.access_log (secret_uuid, accessor, operation, "
                                    "action_type, purpose, success, error, trace_id, thought_id) "
                                    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                                    params);
    // With no BEGIN, the INSERT is its own transaction, so a lost answer leaves open whether the
    // entry was written; commit_fail reports that case as such.
    if (!result) return commit_fail("access_log insert", result.error(), **client);
    return {};
  }

  // Records a key and, if no other is active, activates it in the same transaction. The first key
  // ever therefore ends as activated, while a key added beside an active one ends as staged and
  // waits for switch_key. The time argument goes unnamed because NOW() is used.
  std::expected<StagedKey, SecretsError> stage_software_key(std::string_view key_ref, Instant) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    PgConn& conn = **client;
    if (auto begun = conn.exec("BEGIN"); !begun) return fail<StagedKey>("begin rotate tx", begun.error());
    // NOW() is the transaction's start, so a first key's created_at and activated_at are equal.
    if (auto r = store::pg_execute(conn,
                                   "INSERT INTO reruzuver_secrets.master_key_meta (key_ref, key_kind, descriptor, "
                                   "created_at) VALUES ($1, 'software', NULL, NOW())",
                                   PgParams().text(key_ref));
        !r)
      return fail<StagedKey>("rotate_master_key insert", r.error());
    // Two callers adding a first key at once can both count 0 here, since neither sees the other's
    // uncommitted row. The count is thus only a first test; the one-active index decides who wins,
    // and the loser is reported as lost_race below.
    auto count = store::pg_execute(conn,
                                   "SELECT COUNT(*)::bigint FROM reruzuver_secrets.master_key_meta WHERE activated_at "
                                   "IS NOT NULL AND deactivated_at IS NULL AND key_ref != $1",
                                   PgParams().text(key_ref));
    if (!count) return fail<StagedKey>("rotate count", count.error());
    auto others = column<std::int64_t>({count->get(), 0}, 0, "rotate count", "count");
    if (!others) return std::unexpected(others.error());
    bool activated = false;
    if (*others == 0) {
      auto r = store::pg_execute(conn,
                                 "UPDATE reruzuver_secrets.master_key_meta SET activated_at = NOW() WHERE key_ref = $1",
                                 PgParams().text(key_ref));
      if (!r) {
        (void)conn.exec("ROLLBACK");
        // 23505 is PostgreSQL's SQLSTATE for a unique violation. Here it means another key became
        // active first, which is an outcome for the caller and not a backend failure.
        if (r.error().sqlstate == "23505") return StagedKey::lost_race;
        return fail<StagedKey>("rotate activate", r.error());
      }
      activated = true;
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
      // The same violation is accepted from COMMIT, where PostgreSQL reports constraints whose
      // check is deferred. It counts as a lost race only if this call activated its key.
      if (activated && committed.error().sqlstate == "23505") return StagedKey::lost_race;
      return commit_fail<StagedKey>("rotate commit", committed.error(), conn);
    }
    return activated ? StagedKey::activated : StagedKey::staged;
  }

  // Writes the key as staged only, with its descriptor; it becomes active through switch_key. A
  // single INSERT needs no transaction of its own.
  std::expected<void, SecretsError> insert_hardware_key(std::string_view key_ref, std::string_view descriptor,
                                                        Instant) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    auto r = store::pg_execute(**client,
                               "INSERT INTO reruzuver_secrets.master_key_meta (key_ref, key_kind, descriptor, "
                               "created_at) VALUES ($1, 'hardware', $2, NOW())",
                               PgParams().text(key_ref).text(descriptor));
    if (!r) return commit_fail("migrate_to_hardware_key insert", r.error(), **client);
    return {};
  }

  // Takes no lock, so the list is a snapshot. Secrets stored under another key after it are missed
  // here and picked up by the load in switch_key, which runs with every key row held.
  std::expected<std::vector<StoredCipher>, SecretsError> load_all_ciphers(
      std::optional<std::string_view> not_under) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    return load_ciphers(**client, not_under);
  }

  // Moves one batch of already re-encrypted secrets to the new key, all or none. The early returns
  // leave the transaction open on purpose: handing the client back to the pool rolls it back.
  std::expected<void, SecretsError> write_chunk(std::span<const ReencryptedRow> rows,
                                                std::string_view new_key_ref) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    PgConn& conn = **client;
    if (auto begun = conn.exec("BEGIN"); !begun) return fail("begin chunk tx", begun.error());
    // The new key's row held until the commit: a switch to another key waits for this chunk.
    if (auto usable = new_key_usable(conn, new_key_ref, " FOR SHARE"); !usable) return usable;
    // Comes after the key check because the rows would otherwise point to a key that may be
    // retired before the commit.
    if (auto updated = update_rows(conn, rows, new_key_ref); !updated) return updated;
    if (auto committed = conn.exec("COMMIT"); !committed) return commit_fail("commit chunk", committed.error(), conn);
    return {};
  }

  // Moves the secrets still under other keys to the new key and, once none is left, makes it the
  // active one. A call may stop part way and set `more`, and is then to be repeated. If 250
  // secrets are left and reseal takes 100 at a time, two calls each store 100 and set `more`; the
  // third stores 50 and switches.
  std::expected<KeySwitch, SecretsError> switch_key(std::string_view new_key_ref, Instant,
                                                    const Reseal& reseal) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    PgConn& conn = **client;
    if (auto begun = conn.exec("BEGIN"); !begun) return fail<KeySwitch>("begin key-flip tx", begun.error());
    // Every key row, held to the end: another switch waits here, and a store or a chunk that
    // holds its key's row is waited for, so that the secrets read below include its own.
    if (auto locked = store::pg_execute(conn,
                                        "SELECT key_ref FROM reruzuver_secrets.master_key_meta ORDER BY key_ref "
                                        "FOR UPDATE");
        !locked)
      return fail<KeySwitch>("lock master keys", locked.error());
    // No lock text is needed, as the statement above already holds every key row for update. The
    // check has to follow that lock: before it, another switch could still retire the new key.
    if (auto usable = new_key_usable(conn, new_key_ref, ""); !usable) return std::unexpected(usable.error());
    // A staged key that secrets are sealed under is another switch's, under way or cut off: its
    // steps would take back every secret this one moves, and this one's theirs. The first switch
    // to hold the keys retires it, so the other is refused at its next write and this one ends.
    if (auto r = store::pg_execute(conn,
                                   "UPDATE reruzuver_secrets.master_key_meta SET rotated_to = $1, deactivated_at = NOW() "
                                   "WHERE deactivated_at IS NULL AND activated_at IS NULL AND key_ref != $1 AND key_ref "
                                   "IN (SELECT encryption_key_ref FROM reruzuver_secrets.secrets)",
                                   PgParams().text(new_key_ref));
        !r)
      return fail<KeySwitch>("retire another switch's key", r.error());
    // Because stores hold their key's row until they commit, no insert under an old key can still
    // be pending when this runs. An empty result thus means that no secret needs the old keys.
    auto left = load_ciphers(conn, new_key_ref);
    if (!left) return std::unexpected(left.error());
    KeySwitch outcome;
    if (!left->empty()) {
      // The callback runs with all key rows locked, so new secrets and other chunks wait for as
      // long as it takes. Its `partial` result lets it stop early and give the locks back.
      auto resealed = reseal(*left);
      if (!resealed) return std::unexpected(resealed.error());
      // One secret that could not be re-encrypted stops the switch, since retiring its key would
      // leave it behind. Nothing of this call stays, not even the retiring of another switch's key
      // above.
      if (!resealed->failures.empty()) {
        outcome.failures = std::move(resealed->failures);
        return outcome;  // the pool rolls the open transaction back
      }
      if (auto updated = update_rows(conn, resealed->rows, new_key_ref); !updated)
        return std::unexpected(updated.error());
      // Counts this call's secrets only; a caller that repeats the call adds up the numbers
      // itself.
      outcome.resealed = resealed->rows.size();
      // Checked before any key is retired or activated. The secrets not yet moved are still sealed
      // under the old key, so it has to stay active after this commit.
      if (resealed->partial) {
        // What was re-encrypted is stored; the key is switched by a later step.
        if (auto committed = conn.exec("COMMIT"); !committed)
          return commit_fail<KeySwitch>("commit key-flip step", committed.error(), conn);
        outcome.more = true;
        return outcome;
      }
    }
    // Retiring first, so the one-active index never sees two active keys.
    if (auto r = store::pg_execute(conn,
                                   "UPDATE reruzuver_secrets.master_key_meta SET deactivated_at = NOW(), rotated_to = $1 "
                                   "WHERE deactivated_at IS NULL AND key_ref != $1",
                                   PgParams().text(new_key_ref));
        !r)
      return fail<KeySwitch>("deactivate old key", r.error());
    // COALESCE keeps the first activation time when the new key is already active, so repeating a
    // finished switch changes no timestamp. By this point every other unretired key has been
    // retired, including staged keys that hold no secrets.
    if (auto r = store::pg_execute(conn,
                                   "UPDATE reruzuver_secrets.master_key_meta SET activated_at = "
                                   "COALESCE(activated_at, NOW()) WHERE key_ref = $1",
                                   PgParams().text(new_key_ref));
        !r)
      return fail<KeySwitch>("activate new key", r.error());
    if (auto committed = conn.exec("COMMIT"); !committed)
      return commit_fail<KeySwitch>("commit key-flip", committed.error(), conn);
    // Set only after the COMMIT has been answered, so `switched` never reports a change that could
    // still be rolled back.
    outcome.switched = true;
    return outcome;
  }

  // For a caller that chose the key beforehand. False means the key was retired or unrecorded by
  // the time of the insert and nothing was stored, so the secret has to be sealed again under the
  // current key.
  std::expected<bool, SecretsError> insert_keyed_secret(const NewKeyedSecret& n) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    return insert_keyed(**client, n);
  }

  // Reads the active key, seals and inserts in one transaction. The shared lock taken by the read
  // lasts until the commit, so the key handed to `seal` cannot be retired before the secret is
  // stored under it.
  std::expected<void, SecretsError> insert_keyed_secret_under_active(const SealUnder& seal) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    PgConn& conn = **client;
    if (auto begun = conn.exec("BEGIN"); !begun) return fail("store_secret begin", begun.error());
    auto row = held_active_key_row(conn);
    if (!row) return std::unexpected(row.error());  // the pool rolls the open transaction back
    // Runs while the client and the key's lock are held, so a key switch waits for it. If it
    // fails, nothing has been written yet.
    auto n = seal(*row);
    if (!n) return std::unexpected(n.error());
    auto inserted = insert_keyed(conn, *n);
    if (!inserted) return std::unexpected(inserted.error());
    if (auto committed = conn.exec("COMMIT"); !committed) return commit_fail("store_secret commit", committed.error(), conn);
    return {};
  }

  std::expected<std::optional<StoredCipher>, SecretsError> newest_keyed_secret(
      std::string_view description) override {
    // Rows of the detection paths carry a content HMAC; a text seen in a message must never
    // stand in for the secret a caller stored under that name.
    return one_cipher("retrieve_secret lookup",
                      "SELECT secret_uuid::text, encrypted_value, encryption_key_ref, salt, nonce "
                      "FROM reruzuver_secrets.secrets WHERE description = $1 AND content_hmac IS NULL "
                      "ORDER BY created_at DESC LIMIT 1",
                      PgParams().text(description));
  }

  // Finds the row whichever way it was stored, with or without a content HMAC, unlike the lookup
  // by description.
  std::expected<std::optional<StoredCipher>, SecretsError> secret_by_id(const crypto::Uuid& id) override {
    PgParams params;
    uuid(params, id);
    return one_cipher("recall_secret lookup",
                      "SELECT secret_uuid::text, encrypted_value, encryption_key_ref, salt, nonce "
                      "FROM reruzuver_secrets.secrets WHERE secret_uuid = $1",
                      params);
  }

  // Adds to the counter inside the UPDATE itself, so two readers at once both count. An identifier
  // with no row updates nothing and still returns success.
  std::expected<void, SecretsError> count_access(const crypto::Uuid& id, std::string_view label) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    PgParams params;
    uuid(params, id);
    auto r = store::pg_execute(**client,
                               "UPDATE reruzuver_secrets.secrets SET last_accessed = NOW(), "
                               "access_count = access_count + 1 WHERE secret_uuid = $1",
                               params);
    if (!r) return fail(label, r.error());
    return {};
  }

  std::expected<bool, SecretsError> delete_secret(const crypto::Uuid& id) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    PgParams params;
    uuid(params, id);
    auto r = store::pg_execute(**client, "DELETE FROM reruzuver_secrets.secrets WHERE secret_uuid = $1", params);
    if (!r) return commit_fail<bool>("forget_secret", r.error(), **client);
    // False means there was no such secret, so a repeated delete is not an error.
    return store::pg_affected_rows(r->get()) != 0;
  }

  std::expected<std::vector<SecretReference>, SecretsError> list_secrets(const SecretsListFilter& f,
                                                                         std::int64_t limit) override {
    using R = std::vector<SecretReference>;
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    // The conditions and the parameters grow together. Filter values travel only as parameters;
    // the SQL text is put together from fixed strings and parameter numbers.
    std::vector<std::string> conditions;
    PgParams params;
    // The value is appended first, so params.size() is already its own number. With only a
    // sensitivity and a start time set, the conditions become "sensitivity_level = $1" and
    // "created_at >= $2", and the limit becomes $3.
    const auto add = [&](std::string_view condition, std::string_view value, Oid type) {
      params.text(value, type);
      conditions.push_back(fmt::format("{}${}", condition, params.size()));
    };
    // Type 0 leaves it to the server to infer the parameter's type from the column it is compared
    // with.
    if (f.sensitivity) add("sensitivity_level = ", sensitivity_token(*f.sensitivity), 0);
    if (f.pattern) add("detected_pattern = ", *f.pattern, 0);
    if (f.source_message_id) add("source_message_id = ", *f.source_message_id, 0);
    // The start is inclusive and the end below is exclusive, so two ranges that share a boundary
    // never return the same secret twice.
    if (f.created_after) add("created_at >= ", time::format_rfc3339(*f.created_after), pg_type::timestamptz);
    if (f.created_before) add("created_at < ", time::format_rfc3339(*f.created_before), pg_type::timestamptz);
    // Must be the last parameter, because the LIMIT clause takes its number from params.size(). A
    // limit of 0 gives an empty list; PostgreSQL refuses a negative one, which comes back as an
    // error.
    params.integer(limit, pg_type::int8);
    // With no filter set the clause is left out entirely, since a bare WHERE would be a syntax
    // error.
    const std::string where = conditions.empty() ? "" : "WHERE " + fmt::format("{}", fmt::join(conditions, " AND "));
    const std::string sql = fmt::format(
        "SELECT secret_uuid::text, description, context_hint, sensitivity_level, detected_pattern, "
        "auto_decapsulate_for_actions, created_at, last_accessed FROM reruzuver_secrets.secrets {} "
        "ORDER BY created_at DESC LIMIT ${}",
        where, params.size());
    auto result = store::pg_execute(**client, sql.c_str(), params);
    if (!result) return fail<R>("list_stored_secrets", result.error());
    R refs;
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      auto ref = reference_from_row({result->get(), i});
      if (!ref) return std::unexpected(ref.error());
      refs.push_back(std::move(*ref));
    }
    return refs;
  }

  std::expected<std::vector<AccessLogEntry>, SecretsError> access_logs(const std::optional<crypto::Uuid>& secret_uuid,
                                                                       std::int64_t limit) override {
    using R = std::vector<AccessLogEntry>;
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    constexpr const char* kColumns =
        "SELECT log_id, secret_uuid::text, accessor, operation, action_type, purpose, success, error, trace_id, "
        "thought_id, created_at FROM reruzuver_secrets.access_log ";
    PgParams params;
    std::string sql;
    // The limit's number depends on the branch: it is $2 after the identifier and $1 when the log
    // of all secrets is read. It is appended after both branches, so it lands in the right place
    // either way.
    if (secret_uuid) {
      uuid(params, *secret_uuid);
      sql = fmt::format("{}WHERE secret_uuid = $1 ORDER BY log_id DESC LIMIT $2", kColumns);
    } else {
      sql = fmt::format("{}ORDER BY log_id DESC LIMIT $1", kColumns);
    }
    params.integer(limit, pg_type::int8);
    auto result = store::pg_execute(**client, sql.c_str(), params);
    if (!result) return fail<R>("get_access_logs", result.error());
    R entries;
    for (int i = 0; i < PQntuples(result->get()); ++i) {
      // One entry that cannot be decoded fails the whole call, so a returned log has no silent
      // gaps.
      auto e = log_entry_from_row({result->get(), i});
      if (!e) return std::unexpected(e.error());
      entries.push_back(std::move(*e));
    }
    return entries;
  }

  std::expected<StatsRow, SecretsError> stats() override {
    constexpr std::string_view kLabel = "get_service_stats";
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    // All figures come from one statement and so from one snapshot; separate queries could
    // disagree while secrets are being written. filter_matches_today covers a rolling 24 hours,
    // not a calendar day, and counts the log's store and recall rows. The rotation figures look at
    // retired keys only.
    auto result = store::pg_execute(
        **client,
        "SELECT (SELECT COUNT(*) FROM reruzuver_secrets.secrets)::bigint AS total_secrets, "
        "(SELECT COUNT(*) FROM reruzuver_secrets.filter_config WHERE config_value::text != '{}')::bigint "
        "AS active_filters, "
        "(SELECT COUNT(*) FROM reruzuver_secrets.access_log WHERE created_at >= NOW() - INTERVAL '24 hours' "
        "AND operation IN ('store','recall'))::bigint AS filter_matches_today, "
        "(SELECT MAX(updated_at) FROM reruzuver_secrets.filter_config) AS last_filter_update, "
        "(SELECT MAX(activated_at) FROM reruzuver_secrets.master_key_meta WHERE deactivated_at IS NOT NULL) "
        "AS last_rotation, "
        "(SELECT COUNT(*) FROM reruzuver_secrets.master_key_meta WHERE deactivated_at IS NOT NULL)::bigint "
        "AS rotation_count");
    if (!result) return fail<StatsRow>(kLabel, result.error());
    if (PQntuples(result->get()) != 1)
      return std::unexpected(backend(kLabel, "query returned other than one row"));
    const PgRow row{result->get(), 0};
    StatsRow out;
    // The order must match the first three columns of the SELECT, as the loop pairs them by
    // position. COUNT is never negative, so the cast to unsigned keeps the value.
    std::uint64_t* counts[] = {&out.total_secrets, &out.active_filters, &out.filter_matches_today};
    for (int i = 0; i < 3; ++i) {
      auto n = column<std::int64_t>(row, i, kLabel, "count");
      if (!n) return std::unexpected(n.error());
      *counts[i] = static_cast<std::uint64_t>(*n);
    }
    // MAX over no rows is NULL, so the two times are optional: with no filter configuration, or
    // before the first key is retired, they stay empty.
    auto last_filter = column<std::optional<Instant>>(row, 3, kLabel, "last_filter_update");
    if (!last_filter) return std::unexpected(last_filter.error());
    out.last_filter_update = *last_filter;
    auto last_rotation = column<std::optional<Instant>>(row, 4, kLabel, "last_rotation");
    if (!last_rotation) return std::unexpected(last_rotation.error());
    out.last_rotation = *last_rotation;
    auto rotations = column<std::int64_t>(row, 5, kLabel, "rotation_count");
    if (!rotations) return std::unexpected(rotations.error());
    out.rotation_count = static_cast<std::uint64_t>(*rotations);
    return out;
  }

  // A configuration that was never stored gives an empty optional, so the caller can tell it apart
  // from a stored but empty one.
  std::expected<std::optional<FilterConfig>, SecretsError> global_filter_config() override {
    constexpr std::string_view kLabel = "get_filter_config";
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    auto result = store::pg_execute(**client,
                                    "SELECT config_id, config_value, version, updated_at, updated_by "
                                    "FROM reruzuver_secrets.filter_config WHERE config_id = 'global'");
    if (!result) return fail<std::optional<FilterConfig>>(kLabel, result.error());
    if (PQntuples(result->get()) == 0) return std::nullopt;
    const PgRow row{result->get(), 0};
    FilterConfig c;
    auto id = column<std::string>(row, 0, kLabel, "config_id");
    if (!id) return std::unexpected(id.error());
    c.config_id = std::move(*id);
    auto value = column<json::Value>(row, 1, kLabel, "config_value");
    if (!value) return std::unexpected(value.error());
    c.config_value = std::move(*value);
    auto version = column<std::int32_t>(row, 2, kLabel, "version");
    if (!version) return std::unexpected(version.error());
    c.version = *version;
    auto at = column<Instant>(row, 3, kLabel, "updated_at");
    if (!at) return std::unexpected(at.error());
    c.updated_at = *at;
    auto by = column<std::string>(row, 4, kLabel, "updated_by");
    if (!by) return std::unexpected(by.error());
    c.updated_by = std::move(*by);
    return c;
  }

  // Insert and update are one statement, so concurrent writers of the same config_id queue on its
  // row and each raises the version by one. The first write returns version 1, the next 2. There
  // is no check against an expected version: the last writer's value stays.
  std::expected<FilterUpdateResult, SecretsError> upsert_filter_config(std::string_view config_id,
                                                                       const json::Value& value,
                                                                       std::string_view accessor) override {
    constexpr std::string_view kLabel = "update_filter_config";
    // Turned into text before the client is taken, so the connection is not held during that work.
    const std::string text = config_value_text(value);
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    auto result = store::pg_execute(
        **client,
        "INSERT INTO reruzuver_secrets.filter_config (config_id, config_value, version, updated_at, updated_by) "
        "VALUES ($1, $2, 1, NOW(), $3) ON CONFLICT (config_id) DO UPDATE SET config_value = EXCLUDED.config_value, "
        "version = reruzuver_secrets.filter_config.version + 1, updated_at = NOW(), updated_by = EXCLUDED.updated_by "
        "RETURNING version, updated_at",
        PgParams().text(config_id).text(text, pg_type::jsonb).text(accessor));
    if (!result) return commit_fail<FilterUpdateResult>(kLabel, result.error(), **client);
    // Both the insert and the update branch return their row, so any other count is reported as an
    // error.
    if (PQntuples(result->get()) != 1) return std::unexpected(backend(kLabel, "the upsert returned no row"));
    const PgRow row{result->get(), 0};
    auto version = column<std::int32_t>(row, 0, kLabel, "version");
    if (!version) return std::unexpected(version.error());
    auto at = column<Instant>(row, 1, kLabel, "updated_at");
    if (!at) return std::unexpected(at.error());
    return FilterUpdateResult{*version, *at};
  }

  // The flag in ClaimFailure is false here because no insert was attempted. On success the INSERT
  // has committed by itself.
  std::expected<ClaimedSecret, ClaimFailure> insert_claimed_secret(const NewClaimedSecret& n,
                                                                   const ClaimLabels& labels) override {
    auto client = checkout();
    if (!client) return std::unexpected(ClaimFailure{std::move(client.error()), false});
    return insert_claimed(**client, n, labels);
  }

  // Like insert_keyed_secret_under_active, but for a claim: the active key is held from the read
  // to the commit, and `prepare` builds the row for exactly that key.
  std::expected<ClaimedSecret, ClaimFailure> insert_claimed_secret_under_active(const PrepareClaim& prepare,
                                                                                const ClaimLabels& labels) override {
    // Serves the failures that come before the insert, which carry a false flag.
    const auto failure = [](SecretsError e) { return std::unexpected(ClaimFailure{std::move(e), false}); };
    auto client = checkout();
    if (!client) return failure(client.error());
    PgConn& conn = **client;
    // `fail` is called only for the error it builds, which is then wrapped in a ClaimFailure.
    if (auto begun = conn.exec("BEGIN"); !begun) return failure(fail(labels.insert, begun.error()).error());
    auto row = held_active_key_row(conn);
    if (!row) return failure(row.error());  // the pool rolls the open transaction back
    auto n = prepare(*row);
    if (!n) return failure(n.error());
    auto claimed = insert_claimed(conn, *n, labels);
    // A taken identifier is a constraint violation that has aborted the transaction, so there is
    // nothing to commit, and the pool rolls it back. The other outcomes go on to the COMMIT even
    // if no row was written, which releases the key's lock.
    if (!claimed || claimed->row == ClaimedRow::uuid_taken) return claimed;
    if (auto committed = conn.exec("COMMIT"); !committed)
      return std::unexpected(ClaimFailure{SecretsError(se::Backend{store::pg_commit_statement_text(
                                              labels.insert, committed.error(), conn.get())}),
                                          true});
    return claimed;
  }


  // Finds the secret already stored for a plaintext by its content HMAC, using the same lookup
  // that insert_claimed falls back on after a conflict.
  std::expected<std::optional<SecretReference>, SecretsError> claimed_secret(const crypto::Bytes& content_hmac,
                                                                            std::string_view label) override {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    return row_holding(**client, content_hmac, label);
  }

  std::expected<void, SecretsError> ping() override {
    // Obtaining a client is the whole test; it goes back at once.
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    return {};
  }

 private:
  // Inserts a claim on `conn` (see insert_claimed_secret).
  std::expected<ClaimedSecret, ClaimFailure> insert_claimed(PgConn& conn, const NewClaimedSecret& n,
                                                          const ClaimLabels& labels) {
    // The second argument becomes the ClaimFailure's flag. It is true only where the insert itself
    // failed, and stays false for errors met after the statement was answered.
    const auto failure = [](SecretsError e, bool audit = false) {
      return std::unexpected(ClaimFailure{std::move(e), audit});
    };
    PgParams params;
    uuid(params, n.secret_uuid);
    bytea(params, n.encrypted_value).text(n.key_ref);
    bytea(params, n.salt);
    bytea(params, n.nonce).text(n.description).text(sensitivity_token(n.sensitivity)).text(n.detected_pattern);
    opt_text(params, n.context_hint);
    opt_text(params, n.source_message_id);
    // The actions go into a single array parameter, so $11 is one value however many actions there
    // are; with none it is an empty array, not NULL.
    params.text(array_literal(n.actions), pg_type::text_array);
    params.text(n.manual_access_only ? "true" : "false", pg_type::boolean);
    // $13, the value the conflict clause tests: a second row with the same content HMAC is not
    // written.
    bytea(params, n.content_hmac);
    // Only the content HMAC's conflict is skipped: an identifier taken by another plaintext is
    // the primary key's violation, told apart by SQLSTATE and constraint name.
    const std::string insert_sql = fmt::format(
        "INSERT INTO reruzuver_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
        "description, sensitivity_level, detected_pattern, context_hint, source_message_id, "
        "auto_decapsulate_for_actions, manual_access_only, content_hmac ) "
        "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13 {} ON CONFLICT (content_hmac) DO NOTHING "
        "RETURNING {}",
        kKeyUnretired, kClaimedColumns);
    auto inserted = store::pg_execute(conn, insert_sql.c_str(), params);
    if (!inserted) {
      // The constraint name is needed as well as the SQLSTATE, because any other unique constraint
      // gives 23505 too. Only the primary key's violation means that the identifier is in use;
      // anything else is a failure.
      if (inserted.error().sqlstate == "23505" && inserted.error().constraint == "secrets_pkey")
        return ClaimedSecret{ClaimedRow::uuid_taken, {}};
      // The insert commits by itself: without the server's answer, it may have.
      return failure(se::Backend{store::pg_commit_statement_text(labels.insert, inserted.error(), conn.get())},
                     true);
    }
    // RETURNING yields a row only if one was written, so a single row proves the insert and saves
    // a second read.
    if (PQntuples(inserted->get()) == 1) {
      auto ref = reference_from_row({inserted->get(), 0});
      if (!ref) return failure(std::move(ref.error()));
      return ClaimedSecret{ClaimedRow::inserted, std::move(*ref)};
    }
    // No row has two possible reasons: the same plaintext is already stored, or the key is no
    // longer usable. The stored row is looked for first. As a new statement under READ COMMITTED,
    // the lookup also sees a claim that another caller committed while the insert waited for it.
    auto ref = row_holding(conn, n.content_hmac, labels.recovery);
    if (!ref) return failure(std::move(ref.error()));
    if (!*ref) {
      // With no matching row the key is the likely cause, and this reads its state. The error code
      // "secrets_rotation_conflict" becomes the outcome key_retired; any other refusal or database
      // error stays a failure.
      auto usable = new_key_usable(conn, n.key_ref, "");
      if (!usable && usable.error().code() == "secrets_rotation_conflict") return ClaimedSecret{ClaimedRow::key_retired, {}};
      if (!usable) return failure(std::move(usable.error()));
      // Reached when the key is usable and yet no row holds the HMAC, for example when the
      // conflicting secret was deleted between the insert and the lookup.
      return failure(backend(labels.recovery, "expected one row holding the content HMAC, found 0"));
    }
    return ClaimedSecret{ClaimedRow::same_plaintext, std::move(**ref)};
  }

  // Runs on the caller's connection, so inside a transaction it also sees that transaction's own
  // rows. No row is an empty optional, which the caller interprets.
  std::expected<std::optional<SecretReference>, SecretsError> row_holding(store::PgConn& client,
                                                                        const crypto::Bytes& content_hmac,
                                                                        std::string_view label) {
    PgParams key;
    bytea(key, content_hmac);
    const std::string sql =
        fmt::format("SELECT {} FROM reruzuver_secrets.secrets WHERE content_hmac = $1", kClaimedColumns);
    auto found = store::pg_execute(client, sql.c_str(), key);
    if (!found) return std::unexpected(backend(label, found.error().text()));
    const int rows = PQntuples(found->get());
    if (rows == 0) return std::nullopt;
    // Two rows for one HMAC would break the uniqueness the insert relies on, so they are reported
    // and neither is picked.
    if (rows != 1) return std::unexpected(backend(label, fmt::format("expected one row holding the content HMAC, found {}", rows)));
    auto ref = reference_from_row({found->get(), 0});
    if (!ref) return std::unexpected(std::move(ref.error()));
    return std::move(*ref);
  }

  // The returned object owns the client and gives it back when it goes out of scope at the end of
  // the calling method. Callers write **client: the first star opens the expected, the second
  // reaches the connection.
  std::expected<store::PooledClient, SecretsError> checkout() {
    auto client = pool_.get();
    if (!client) return std::unexpected(backend("pool", client.error()));
    return std::move(*client);
  }

  // The SQL has to select the five columns cipher_from_row reads, in its order. Only the first row
  // is used, so the query must itself ensure that this is the right one, by LIMIT 1 or by the
  // identifier.
  std::expected<std::optional<StoredCipher>, SecretsError> one_cipher(std::string_view label, const char* sql,
                                                                      const PgParams& params) {
    auto client = checkout();
    if (!client) return std::unexpected(client.error());
    auto result = store::pg_execute(**client, sql, params);
    if (!result) return fail<std::optional<StoredCipher>>(label, result.error());
    if (PQntuples(result->get()) == 0) return std::nullopt;
    auto row = cipher_from_row({result->get(), 0}, label);
    if (!row) return std::unexpected(row.error());
    return std::move(*row);
  }

  // A reference, not a copy: the backend that owns the pool must outlive this object.
  store::PostgresPool& pool_;
};

}  // namespace

// The store keeps a reference into `backend`, so the caller must keep the backend alive for as
// long as the returned store is in use.
std::unique_ptr<SecretsStore> postgres_secrets_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresSecrets>(backend);
}

}  // namespace rodad::secrets
