// The secrets store on SQLite. Every step runs inline on the calling thread under the engine's
// connection lock, held for that step's statements only. Writes that decide on what they read
// (rotation's count of active keys) and multi-row writes run under BEGIN IMMEDIATE, which takes
// the write lock before the first read. Times the engine binds are RFC 3339 with six fraction
// digits and "Z"; stored times are compared through julianday(), since rows written by column
// defaults carry a blank where RFC 3339 has a 'T'.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/sqlite_row.h"
#include "json/writer.h"
#include "secrets/store.h"
#include "store/sqlite_backend.h"

namespace rodad::secrets {
namespace {

using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;
namespace se = errors::secrets;

// A failed step: "{label}: {SQLite's text}".
SecretsError sqlite_step_error_secrets(std::string_view label, std::string_view text) {
  return se::Backend{fmt::format("{}: {}", label, text)};
}

// A function that returns a value has to name its type, as in fail<StagedKey>(...), because an
// expected<void> does not convert to an expected of another type. The default suits functions that
// return nothing on success.
template <class T = void>
std::expected<T, SecretsError> fail(std::string_view label, std::string_view text) {
  return std::unexpected(sqlite_step_error_secrets(label, text));
}

std::string uuid_text(const crypto::Uuid& id) { return crypto::uuid_to_string(id); }

// The stored form of an action list: compact JSON array text, "[]" when empty.
std::string actions_json(const std::vector<std::string>& actions) {
  json::Writer w(2 + actions.size() * 16);
  w.begin_array();
  for (const auto& a : actions) w.string(a);
  w.end_array();
  return w.take();
}

// Takes the extended result code. The primary code SQLITE_CONSTRAINT (19) also covers NOT NULL and
// CHECK failures, while 2067 (unique) and 1555 (primary key) mean that another row holds the
// value. stage_in_transaction relies on this to tell a lost race from a real failure.
bool unique_violation(int extended_code) {
  return extended_code == SQLITE_CONSTRAINT_UNIQUE || extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// Runs `body` inside BEGIN IMMEDIATE, commits when it succeeds, rolls back whatever is left open.
template <class F>
std::expected<void, SecretsError> in_transaction(SqliteConn& conn, std::string_view begin_label,
                                                 std::string_view commit_label, F&& body) {
  // When BEGIN fails the body does not run. Otherwise the body's result decides: success leads to
  // COMMIT, an error to ROLLBACK. A body that wants its writes undone must therefore return an
  // error, even when the outcome is an ordinary answer that the caller carries out by other means.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return fail(begin_label, begun.error());
  auto done = body();
  if (done) {
    if (auto committed = conn.exec("COMMIT"); !committed) done = fail(commit_label, committed.error());
  }
  // Covers a failed body and a COMMIT that failed with the transaction still open, for instance
  // because the database was busy. SQLite ends the transaction itself on some errors, and a
  // ROLLBACK would then fail, hence the check. The rollback's own result is dropped so that the
  // first error reaches the caller.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return done;
}

// Runs one statement to completion with the bindings `bind` makes.
template <class Bind>
std::expected<void, SecretsError> execute(SqliteConn& conn, std::string_view label, std::string_view sql, Bind&& bind) {
  auto s = SqliteStmt::prepare(conn, sql);
  if (!s) return fail(label, s.error());
  bind(*s);
  // SQLITE_DONE is the one accepted outcome, so a statement that yields a row counts as failed.
  // SQL with a RETURNING clause needs its own stepping, as in upsert_filter_config. A statement
  // that matches no row still ends in SQLITE_DONE; callers that care read conn.changes()
  // afterwards.
  if (s->step() != SQLITE_DONE) return fail(label, s->error());
  return {};
}

// The single value of a one-row, one-column count.
std::expected<std::uint64_t, SecretsError> count_of(SqliteConn& conn, std::string_view label, const char* sql) {
  auto s = SqliteStmt::prepare(conn, sql);
  if (!s) return fail<std::uint64_t>(label, s.error());
  // COUNT(*) yields one row even over an empty table, so a missing row is an error here and not a
  // zero. A count is never negative, which makes the cast to unsigned below exact.
  if (s->step() != SQLITE_ROW) return fail<std::uint64_t>(label, s->error());
  auto n = SqliteRow(s->get()).i64(0);
  if (!n) return fail<std::uint64_t>(label, n.error().message());
  return static_cast<std::uint64_t>(*n);
}

// The text of a one-row maximum; none for NULL or no row.
std::expected<std::optional<std::string>, SecretsError> max_text(SqliteConn& conn, std::string_view label,
                                                                 const char* sql) {
  auto s = SqliteStmt::prepare(conn, sql);
  if (!s) return fail<std::optional<std::string>>(label, s.error());
  const int rc = s->step();
  // MAX over an empty set still yields one row, holding NULL, so an empty table takes the opt_text
  // path below and comes out as none too. The maximum is taken over the stored text; turning it
  // into a time is left to optional_time.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return fail<std::optional<std::string>>(label, s->error());
  auto v = SqliteRow(s->get()).opt_text(0);
  if (!v) return fail<std::optional<std::string>>(label, v.error().message());
  return std::move(*v);
}

// Absent text stays absent and is no error. Text that is present but does not parse fails with the
// parser's own error, without a step label.
std::expected<std::optional<Instant>, SecretsError> optional_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = parse_sqlite_datetime_secrets(*text);
  if (!t) return std::unexpected(t.error());
  return *t;
}

// The five columns every reader of ciphertexts selects, in this order.
std::expected<StoredCipher, codec::SqliteError> cipher_from_row(const SqliteRow& row) {
  // Each row carries its own key reference, salt and nonce, so it can be opened by itself while
  // the table holds secrets under different keys during a re-encryption. The error is the codec's,
  // without a label, because the callers add their own: "reencrypt_all row" or the lookup's label.
  StoredCipher c;
  auto id = row.text(0);
  if (!id) return std::unexpected(id.error());
  c.secret_uuid = std::move(*id);
  auto value = row.blob(1);
  if (!value) return std::unexpected(value.error());
  c.encrypted_value = std::move(*value);
  auto key_ref = row.text(2);
  if (!key_ref) return std::unexpected(key_ref.error());
  c.key_ref = std::move(*key_ref);
  auto salt = row.blob(3);
  if (!salt) return std::unexpected(salt.error());
  c.salt = std::move(*salt);
  auto nonce = row.blob(4);
  if (!nonce) return std::unexpected(nonce.error());
  c.nonce = std::move(*nonce);
  return c;
}

std::expected<SecretReference, SecretsError> reference_from_row(const SqliteRow& row) {
  constexpr std::string_view kLabel = "list_stored_secrets row";
  // The eight columns are read first, then decoded: a column that cannot be read is the row
  // label's failure, a stored value that does not decode is its own.
  std::string texts[6];
  // The required text columns; 2 (context_hint) and 7 (last_accessed) may be NULL and are read
  // separately. The index into texts is thus not the column number: texts[2] is column 3, the
  // sensitivity, texts[3] is column 4, the pattern, and texts[5] is column 6, created_at. A change
  // to the SELECT lists in kClaimedColumns or list_secrets has to be matched here.
  constexpr int kTextColumns[6] = {0, 1, 3, 4, 5, 6};
  for (int i = 0; i < 6; ++i) {
    auto t = row.text(kTextColumns[i]);
    if (!t) return fail<SecretReference>(kLabel, t.error().message());
    texts[i] = std::move(*t);
  }
  auto hint = row.opt_text(2);
  if (!hint) return fail<SecretReference>(kLabel, hint.error().message());
  auto accessed = row.opt_text(7);
  if (!accessed) return fail<SecretReference>(kLabel, accessed.error().message());

  SecretReference r;
  r.uuid = std::move(texts[0]);
  r.description = std::move(texts[1]);
  r.context_hint = std::move(*hint);
  r.detected_pattern = std::move(texts[3]);
  // From here on errors pass through unchanged, without kLabel. All columns were read before this
  // point, so an unreadable column is reported ahead of a value that does not decode, whatever
  // their order in the row.
  auto sensitivity = parse_sensitivity_level(texts[2]);
  if (!sensitivity) return std::unexpected(sensitivity.error());
  r.sensitivity = *sensitivity;
  auto list = decode_auto_decapsulate_actions(texts[4]);
  if (!list) return std::unexpected(list.error());
  r.auto_decapsulate_actions = std::move(*list);
  auto created_at = parse_sqlite_datetime_secrets(texts[5]);
  if (!created_at) return std::unexpected(created_at.error());
  r.created_at = *created_at;
  auto last = optional_time(*accessed);
  if (!last) return std::unexpected(last.error());
  r.last_accessed = *last;
  return r;
}

// Reads the eleven columns by position, in the order of kColumns in access_logs. Columns 1, 4, 5,
// 7, 8 and 9 may be NULL; a NULL in one of the others is left to the required readers. The caller
// passes the label, since it differs between the full log and the log of one secret.
std::expected<AccessLogEntry, SecretsError> log_entry_from_row(const SqliteRow& row, std::string_view label) {
  AccessLogEntry e;
  auto id = row.i64(0);
  if (!id) return fail<AccessLogEntry>(label, id.error().message());
  e.log_id = *id;
  auto uuid = row.opt_text(1);
  if (!uuid) return fail<AccessLogEntry>(label, uuid.error().message());
  e.secret_uuid = std::move(*uuid);
  auto accessor = row.text(2);
  if (!accessor) return fail<AccessLogEntry>(label, accessor.error().message());
  e.accessor = std::move(*accessor);
  auto op = row.text(3);
  if (!op) return fail<AccessLogEntry>(label, op.error().message());
  std::optional<std::string>* texts[] = {&e.action_type, &e.purpose};
  for (int i = 0; i < 2; ++i) {
    // Columns 4 and 5, in the order of the array above: action_type, then purpose. The second loop
    // does the same from column 7 for error, trace_id and thought_id. Reordering either array
    // without the SELECT would swap fields silently, as they all have the same type.
    auto t = row.opt_text(4 + i);
    if (!t) return fail<AccessLogEntry>(label, t.error().message());
    *texts[i] = std::move(*t);
  }
  auto success = row.i64(6);
  if (!success) return fail<AccessLogEntry>(label, success.error().message());
  e.success = *success != 0;
  std::optional<std::string>* more[] = {&e.error, &e.trace_id, &e.thought_id};
  for (int i = 0; i < 3; ++i) {
    auto t = row.opt_text(7 + i);
    if (!t) return fail<AccessLogEntry>(label, t.error().message());
    *more[i] = std::move(*t);
  }
  auto created = row.text(10);
  if (!created) return fail<AccessLogEntry>(label, created.error().message());
  // The operation and the time are decoded after the last column has been read, so a column that
  // cannot be read is reported before a value that does not decode.
  auto operation = parse_access_log_operation(*op);
  if (!operation) return std::unexpected(operation.error());
  e.operation = *operation;
  auto at = parse_sqlite_datetime_secrets(*created);
  if (!at) return std::unexpected(at.error());
  e.created_at = *at;
  return e;
}

// The columns of a claimed row as a `SecretReference` reads them.
constexpr const char* kClaimedColumns =
    "SELECT secret_uuid, description, context_hint, sensitivity_level, detected_pattern, "
    "auto_decapsulate_for_actions, created_at, last_accessed FROM reruzuver_secrets_secrets ";

// The key a secret is written under is recorded and not retired.
#define KEY_UNRETIRED(ref)                                                                          \
  "EXISTS (SELECT 1 FROM reruzuver_secrets_master_key_meta WHERE key_ref = " ref " AND deactivated_at " \
  "IS NULL)"

// The one active key's row, read on `conn`.
std::expected<ActiveKeyRow, SecretsError> read_active_key_row(SqliteConn& conn) {
  // Active means activated and not retired; a staged key has no activated_at and is passed over.
  // LIMIT 2 is enough to tell one active key from several without reading them all. Shared by the
  // plain read and by the two inserts that seal under the active key inside their transaction.
  auto s = SqliteStmt::prepare(conn,
                               "SELECT key_ref, key_kind, descriptor FROM reruzuver_secrets_master_key_meta "
                               "WHERE activated_at IS NOT NULL AND deactivated_at IS NULL "
                               "ORDER BY activated_at DESC LIMIT 2");
  if (!s) return fail<ActiveKeyRow>("active_master_key prepare", s.error());
  int rc = s->step();
  // An empty result is a state the caller has to resolve by creating a key, so it is a Crypto
  // error naming that step and not a Backend failure.
  if (rc == SQLITE_DONE)
    return std::unexpected(SecretsError(se::Crypto{"no active master key. Initialize via secrets_rotate_master_key first."}));
  if (rc != SQLITE_ROW) return fail<ActiveKeyRow>("active_master_key next", s->error());
  const SqliteRow row(s->get());
  ActiveKeyRow key;
  auto key_ref = row.text(0);
  if (!key_ref) return fail<ActiveKeyRow>("decode key_ref", key_ref.error().message());
  key.key_ref = std::move(*key_ref);
  auto kind = row.text(1);
  if (!kind) return fail<ActiveKeyRow>("decode key_kind", kind.error().message());
  key.key_kind = std::move(*kind);
  auto descriptor = row.opt_text(2);
  if (!descriptor) return fail<ActiveKeyRow>("decode descriptor", descriptor.error().message());
  key.descriptor = std::move(*descriptor);
  // The second step looks for a second active key and should end the statement. It must come after
  // the three columns have been taken out, because stepping moves the statement off the row that
  // they were read from.
  rc = s->step();
  if (rc == SQLITE_ROW)
    return std::unexpected(SecretsError(se::Internal{"more than one active master key; expected exactly 1"}));
  if (rc != SQLITE_DONE) return fail<ActiveKeyRow>("active_master_key next2", s->error());
  return key;
}

// Inserts a keyed secret while its key is recorded and not retired (none inserted otherwise: see
// changes()). The statement's own check of the key: SQLite's write lock keeps a key switch from
// running between it and the insert.
std::expected<void, SecretsError> insert_keyed(SqliteConn& conn, const NewKeyedSecret& n) {
  const std::string uuid = uuid_text(n.secret_uuid);
  // The SELECT has no table, so it gives one row when the key check holds and none when it does
  // not. Inserting none still ends in SQLITE_DONE, hence success here does not mean that a row was
  // written. A secret_uuid already in use is an error, as there is no OR IGNORE.
  return execute(conn, "store_secret",
                 "INSERT INTO reruzuver_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, "
                 "salt, nonce, description, sensitivity_level, detected_pattern ) "
                 "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 WHERE " KEY_UNRETIRED("?3"),
                 [&](SqliteStmt& s) {
                   s.bind(1, uuid);
                   s.bind_blob(2, n.encrypted_value);
                   s.bind(3, n.key_ref);
                   s.bind_blob(4, n.salt);
                   s.bind_blob(5, n.nonce);
                   s.bind(6, n.description);
                   // Secrets stored by name get a fixed sensitivity and pattern. No content_hmac
                   // is written for them: newest_keyed_secret looks for rows where it is NULL, so
                   // setting one here would hide the secret from lookup by name.
                   s.bind(7, std::string_view("medium"));
                   s.bind(8, std::string_view("manual"));
                 });
}

// Refuses a new key that is retired or has no row; inside the caller's transaction.
std::expected<void, SecretsError> new_key_usable(SqliteConn& conn, std::string_view new_key_ref) {
  constexpr std::string_view kLabel = "master_key_row";
  // Looks at deactivated_at alone, so a staged key passes as well as the active one; a
  // re-encryption has to be able to write under a key that is not active yet. A key with no row
  // and a retired key give different errors, and insert_claimed tells them apart by the error's
  // code.
  auto s = SqliteStmt::prepare(conn, "SELECT deactivated_at IS NOT NULL FROM reruzuver_secrets_master_key_meta "
                                     "WHERE key_ref = ?1");
  if (!s) return fail(kLabel, s.error());
  s->bind(1, new_key_ref);
  const int rc = s->step();
  if (rc == SQLITE_DONE) return std::unexpected(unrecorded_new_key(new_key_ref));
  if (rc != SQLITE_ROW) return fail(kLabel, s->error());
  auto retired = SqliteRow(s->get()).i64(0);
  if (!retired) return fail(kLabel, retired.error().message());
  // A key does not come back from retirement in this store: the activating statements leave
  // deactivated_at as it is. A caller that gets this error needs another key, not another try with
  // the same one.
  if (*retired != 0) return std::unexpected(retired_new_key(new_key_ref));
  return {};
}

// Inserts a claim on `conn` (see insert_claimed_secret).
std::expected<ClaimedSecret, ClaimFailure> insert_claimed(SqliteConn& conn, const NewClaimedSecret& n,
                                                          const ClaimLabels& labels) {
  // INSERT OR IGNORE skips a conflict on either unique column; which one it was shows in the
  // lookup by content HMAC that follows, under the same hold of the lock.
  const std::string uuid = uuid_text(n.secret_uuid);
  const std::string actions = actions_json(n.actions);
  const auto failure = [](SecretsError e) { return std::unexpected(ClaimFailure{std::move(e), false}); };
  // Two things can make this insert write nothing without an error: a conflict that OR IGNORE
  // skips, or a key that is retired or has no row. Which of them applied is worked out below from
  // the lookup by content HMAC and then from new_key_usable.
  auto insert = SqliteStmt::prepare(
      conn,
      "INSERT OR IGNORE INTO reruzuver_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, "
      "nonce, description, sensitivity_level, detected_pattern, context_hint, source_message_id, "
      "auto_decapsulate_for_actions, manual_access_only, content_hmac ) "
      "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13 WHERE " KEY_UNRETIRED("?3"));
  if (!insert) return failure(sqlite_step_error_secrets(labels.insert, insert.error()));
  insert->bind(1, uuid);
  insert->bind_blob(2, n.encrypted_value);
  insert->bind(3, n.key_ref);
  insert->bind_blob(4, n.salt);
  insert->bind_blob(5, n.nonce);
  insert->bind(6, n.description);
  insert->bind(7, sensitivity_token(n.sensitivity));
  insert->bind(8, n.detected_pattern);
  insert->bind(9, n.context_hint);
  insert->bind(10, n.source_message_id);
  insert->bind(11, actions);
  insert->bind(12, int64_t{n.manual_access_only ? 1 : 0});
  insert->bind_blob(13, n.content_hmac);
  if (insert->step() != SQLITE_DONE) return failure(sqlite_step_error_secrets(labels.insert, insert->error()));
  // Must be read while the connection is still held and before another write on it, since
  // changes() reports the last finished INSERT, UPDATE or DELETE. An insert that was skipped sets
  // it to 0.
  const bool inserted = conn.changes() != 0;

  // After an insert the row is found by its new identifier, and reading it back supplies
  // created_at, which the INSERT does not set. After a skipped insert the search is by content
  // HMAC, which finds the row of an earlier claim of the same plaintext. The label tells the two
  // cases apart in errors.
  const std::string_view label = inserted ? labels.readback : labels.recovery;
  auto s = SqliteStmt::prepare(conn, fmt::format("{}WHERE {} = ?1", kClaimedColumns,
                                                 inserted ? "secret_uuid" : "content_hmac"));
  if (!s) return failure(sqlite_step_error_secrets(label, s.error()));
  if (inserted) s->bind(1, uuid);
  else s->bind_blob(1, n.content_hmac);
  const int rc = s->step();
  if (rc == SQLITE_DONE) {
    // Nothing was inserted and no row has this content HMAC. If the key turns out retired, the
    // answer is key_retired; if it has no row or cannot be read, the call fails. With a usable key
    // the conflict left to explain it is the one on secret_uuid, so the answer is uuid_taken.
    if (!inserted) {
      auto usable = new_key_usable(conn, n.key_ref);
      if (!usable && usable.error().code() == "secrets_rotation_conflict")
        return ClaimedSecret{ClaimedRow::key_retired, {}};
      if (!usable) return failure(std::move(usable.error()));
      return ClaimedSecret{ClaimedRow::uuid_taken, {}};
    }
    return failure(sqlite_step_error_secrets(label, "the inserted row is gone"));
  }
  if (rc != SQLITE_ROW) return failure(sqlite_step_error_secrets(label, s->error()));
  auto ref = reference_from_row(SqliteRow(s->get()));
  if (!ref) return failure(std::move(ref.error()));
  // An existing row wins over the state of the key: when the same plaintext is already stored, the
  // caller gets same_plaintext and that row's reference even if the key offered for the new one
  // has been retired. The reference then carries the identifier of the stored row and not
  // n.secret_uuid.
  return ClaimedSecret{inserted ? ClaimedRow::inserted : ClaimedRow::same_plaintext, std::move(*ref)};
}

std::expected<std::vector<StoredCipher>, SecretsError> load_ciphers(SqliteConn& conn,
                                                                    std::optional<std::string_view> not_under) {
  using R = std::vector<StoredCipher>;
  // With not_under set, rows already sealed under that key are left out, so a re-encryption that
  // stopped half way picks up what remains. Without it every secret is returned. Both SELECTs must
  // keep the column order that cipher_from_row reads.
  auto s = SqliteStmt::prepare(conn, not_under ? "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce "
                                                 "FROM reruzuver_secrets_secrets WHERE encryption_key_ref != ?1"
                                               : "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce "
                                                 "FROM reruzuver_secrets_secrets");
  if (!s) return fail<R>("reencrypt_all prepare load", s.error());
  if (not_under) s->bind(1, *not_under);
  R rows;
  int rc;
  while ((rc = s->step()) == SQLITE_ROW) {
    auto row = cipher_from_row(SqliteRow(s->get()));
    if (!row) return fail<R>("reencrypt_all row", row.error().message());
    rows.push_back(std::move(*row));
  }
  // The label shows how far the read got: a failure before the first row is "reencrypt_all query
  // load", one after, say, three rows is "reencrypt_all row". In both cases the rows read so far
  // are dropped, so a caller does not take a partial list for the whole.
  if (rc != SQLITE_DONE) return fail<R>(rows.empty() ? "reencrypt_all query load" : "reencrypt_all row", s->error());
  return rows;
}

std::expected<void, SecretsError> update_rows(SqliteConn& conn, std::span<const ReencryptedRow> rows,
                                              std::string_view new_key_ref) {
  // Belongs inside a transaction of the caller: it stops at the first failing row, and the rows
  // before it are undone by the caller's rollback. An empty span changes nothing and succeeds. So
  // does a row whose secret was deleted in the meantime, since an UPDATE that matches nothing
  // still ends in SQLITE_DONE.
  constexpr std::string_view kLabel = "reencrypt update";
  auto s = SqliteStmt::prepare(conn,
                               "UPDATE reruzuver_secrets_secrets SET encrypted_value = ?1, encryption_key_ref = ?2, "
                               "salt = ?3, nonce = ?4 WHERE secret_uuid = ?5");
  if (!s) return fail(kLabel, s.error());
  for (const auto& r : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round starts with a reset; on the first round it has no effect. Value, key reference, salt
    // and nonce are replaced in one UPDATE because they belong to the same sealing and do not open
    // the secret in any other combination.
    s->reset();
    s->bind_blob(1, r.encrypted_value);
    s->bind(2, new_key_ref);
    s->bind_blob(3, r.salt);
    s->bind_blob(4, r.nonce);
    s->bind(5, r.secret_uuid);
    if (s->step() != SQLITE_DONE) return fail(kLabel, s->error());
  }
  return {};
}

// The SQLite side of SecretsStore. It keeps no state but the back-end reference; each method makes
// one call of with_conn, and what it learned is out of date once that returns. Steps that must
// agree with each other therefore share one call, and writes check the key again in their own
// statement or transaction.
class SqliteSecrets final : public SecretsStore {
 public:
  explicit SqliteSecrets(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<ActiveKeyRow, SecretsError> active_master_key_row() override {
    // The key returned may be retired as soon as the connection is released. A caller that seals
    // under it relies on insert_keyed_secret to notice, or uses insert_keyed_secret_under_active,
    // which reads the key and writes in one transaction.
    return backend_.with_conn([](SqliteConn& conn) { return read_active_key_row(conn); });
  }

  std::expected<std::optional<MasterKeyRow>, SecretsError> master_key_row(std::string_view key_ref) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<MasterKeyRow>, SecretsError> {
      constexpr std::string_view kLabel = "master_key_row";
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT key_kind, deactivated_at IS NOT NULL FROM reruzuver_secrets_master_key_meta "
                                   "WHERE key_ref = ?1");
      if (!s) return fail<std::optional<MasterKeyRow>>(kLabel, s.error());
      s->bind(1, key_ref);
      const int rc = s->step();
      // No row is an answer of its own and not an error, distinct from a row marked retired: the
      // first means the key was never recorded here, the second that it was replaced.
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return fail<std::optional<MasterKeyRow>>(kLabel, s->error());
      const SqliteRow row(s->get());
      auto kind = row.text(0);
      if (!kind) return fail<std::optional<MasterKeyRow>>(kLabel, kind.error().message());
      auto retired = row.i64(1);
      if (!retired) return fail<std::optional<MasterKeyRow>>(kLabel, retired.error().message());
      return MasterKeyRow{std::move(*kind), *retired != 0};
    });
  }

  std::expected<void, SecretsError> insert_access_log(const NewAccessLogEntry& e, bool success,
                                                      const std::optional<std::string>& error) override {
    std::optional<std::string> uuid;
    // An entry without a secret keeps NULL in secret_uuid; it shows in the full log but not in the
    // log of one secret. The row's created_at is not bound below, so the column default writes it,
    // which is why stats compares log times through julianday().
    if (e.secret_uuid) uuid = uuid_text(*e.secret_uuid);
    return backend_.with_conn([&](SqliteConn& conn) {
      return execute(conn, "access_log insert",
                     "INSERT INTO reruzuver_secrets_access_log (secret_uuid, accessor, operation, action_type, purpose, "
                     "success, error, trace_id, thought_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     [&](SqliteStmt& s) {
                       s.bind(1, uuid);
                       s.bind(2, e.accessor);
                       s.bind(3, operation_token(e.operation));
                       s.bind(4, e.action_type);
                       s.bind(5, e.purpose);
                       s.bind(6, int64_t{success ? 1 : 0});
                       s.bind(7, error);
                       s.bind(8, e.trace_id);
                       s.bind(9, e.thought_id);
                     });
    });
  }

  std::expected<StagedKey, SecretsError> stage_software_key(std::string_view key_ref, Instant at) override {
    // The same text serves as created_at and, if the key becomes active at once, as activated_at,
    // so the two are equal for a first key.
    const std::string rotated_at = sqlite_time_text(at);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<StagedKey, SecretsError> {
      // IMMEDIATE rather than DEFERRED: the count below decides the activation, so the write lock
      // is taken before it is read.
      if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return fail<StagedKey>("begin rotate tx", begun.error());
      // Written out instead of going through in_transaction because stage_in_transaction commits
      // by itself: it has to look at the error code of a failed COMMIT before any further
      // statement replaces it.
      auto outcome = stage_in_transaction(conn, key_ref, rotated_at);
      // Still open means that the commit was not reached or failed. This includes lost_race, which
      // comes back as a value and not as an error, so the key row inserted a moment ago is removed
      // in that case too.
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      return outcome;
    });
  }

  std::expected<void, SecretsError> insert_hardware_key(std::string_view key_ref, std::string_view descriptor,
                                                        Instant at) override {
    const std::string created_at = sqlite_time_text(at);
    return backend_.with_conn([&](SqliteConn& conn) {
      // No activated_at is written, so the new key is not made active here even when there is no
      // other key, unlike a software key in stage_software_key. switch_key activates it once the
      // secrets are sealed under it.
      return execute(conn, "migrate_to_hardware_key insert",
                     "INSERT INTO reruzuver_secrets_master_key_meta (key_ref, key_kind, descriptor, created_at) "
                     "VALUES (?1, 'hardware', ?2, ?3)",
                     [&](SqliteStmt& s) {
                       s.bind(1, key_ref);
                       s.bind(2, descriptor);
                       s.bind(3, created_at);
                     });
    });
  }

  std::expected<std::vector<StoredCipher>, SecretsError> load_all_ciphers(
      std::optional<std::string_view> not_under) override {
    // The rows are copied out and the connection is released before the caller works on them.
    // Secrets stored after that are not in the list; switch_key loads again inside its own
    // transaction to catch them.
    return backend_.with_conn([&](SqliteConn& conn) { return load_ciphers(conn, not_under); });
  }

  std::expected<void, SecretsError> write_chunk(std::span<const ReencryptedRow> rows,
                                                std::string_view new_key_ref) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      // A chunk is written whole or not at all. The connection is free between chunks, so another
      // switch may have retired the target key since the last one; the check therefore runs again
      // in each chunk's transaction, before its first update.
      return in_transaction(conn, "reencrypt_all begin chunk tx", "commit chunk",
                            [&]() -> std::expected<void, SecretsError> {
                              if (auto usable = new_key_usable(conn, new_key_ref); !usable) return usable;
                              return update_rows(conn, rows, new_key_ref);
                            });
    });
  }

  std::expected<KeySwitch, SecretsError> switch_key(std::string_view new_key_ref, Instant at,
                                                    const Reseal& reseal) override {
    // Ends in one of four ways: an error; failures filled in and nothing changed; more set, with
    // some secrets moved and the key not yet switched; or switched. The reseal callback runs
    // inside the write transaction, so the time it takes is time in which other writers wait.
    const std::string now = sqlite_time_text(at);
    KeySwitch outcome;
    auto done = backend_.with_conn([&](SqliteConn& conn) {
      return in_transaction(
          conn, "reencrypt_all begin key-flip tx", "commit key-flip", [&]() -> std::expected<void, SecretsError> {
            // The write lock, taken by BEGIN IMMEDIATE, keeps every other writer of the keys
            // and the secrets out until the switch ends.
            if (auto usable = new_key_usable(conn, new_key_ref); !usable) return usable;
            // A staged key that secrets are sealed under is another switch's, under way or cut
            // off: its steps would take back every secret this one moves, and this one's theirs.
            // The first switch to hold the store retires it, so the other is refused at its next
            // write and this one ends.
            if (auto r = execute(conn, "retire another switch's key",
                                 "UPDATE reruzuver_secrets_master_key_meta SET rotated_to = ?2, deactivated_at = ?1 "
                                 "WHERE deactivated_at IS NULL AND activated_at IS NULL AND key_ref != ?2 AND key_ref "
                                 "IN (SELECT encryption_key_ref FROM reruzuver_secrets_secrets)",
                                 [&](SqliteStmt& s) {
                                   s.bind(1, now);
                                   s.bind(2, new_key_ref);
                                 });
                !r)
              return r;
            // Read under the write lock, so the list is complete: no secret can be added under an
            // old key between this read and the commit. In the usual case it is short, holding
            // what was stored since the chunks were written. If it is empty, reseal is not called
            // and the keys are switched directly.
            auto left = load_ciphers(conn, new_key_ref);
            if (!left) return std::unexpected(left.error());
            if (!left->empty()) {
              auto resealed = reseal(*left);
              if (!resealed) return std::unexpected(resealed.error());
              // One secret that does not open stops the whole switch, because retiring its key
              // would leave it sealed under a key no longer in use. The list is moved to outcome,
              // outside the body, since in_transaction hands back an error alone; the error
              // returned below serves to force the rollback.
              if (!resealed->failures.empty()) {
                // Rolls the switch back; the failures are the answer.
                outcome.failures = std::move(resealed->failures);
                return std::unexpected(SecretsError(se::Internal{"secrets that would not open"}));
              }
              if (auto written = update_rows(conn, resealed->rows, new_key_ref); !written) return written;
              // Example: 250 rows are left and reseal returns 100 of them with partial set. They
              // are written and committed, resealed is 100, more is true and switched stays false;
              // the next call finds the other 150. Without partial the same transaction goes on to
              // retire and activate.
              outcome.resealed = resealed->rows.size();
              if (resealed->partial) {
                outcome.more = true;
                return {};  // commits what was re-encrypted; the key is switched by a later step
              }
            }
            // Retiring first, so the one-active index never sees two active keys.
            if (auto r = execute(conn, "deactivate old key",
                                 "UPDATE reruzuver_secrets_master_key_meta SET deactivated_at = ?1, rotated_to = ?2 "
                                 "WHERE deactivated_at IS NULL AND key_ref != ?2",
                                 [&](SqliteStmt& s) {
                                   s.bind(1, now);
                                   s.bind(2, new_key_ref);
                                 });
                !r)
              return r;
            // The retiring statement has by now marked every other unretired key, staged ones
            // included, so new_key_ref is the one key left. COALESCE keeps an activation time that
            // is already there: switching to the key that is active already does not move its
            // activated_at.
            return execute(conn, "activate new key",
                           "UPDATE reruzuver_secrets_master_key_meta SET activated_at = COALESCE(activated_at, ?1) "
                           "WHERE key_ref = ?2",
                           [&](SqliteStmt& s) {
                             s.bind(1, now);
                             s.bind(2, new_key_ref);
                           });
          });
    });
    if (!outcome.failures.empty()) {
      outcome.resealed = 0;
      return outcome;
    }
    if (!done) return std::unexpected(done.error());
    // Reached after a successful commit. Either a part was moved and a later call has to finish,
    // or the old keys are retired and the new one is active.
    outcome.switched = !outcome.more;
    return outcome;
  }

  std::expected<bool, SecretsError> insert_keyed_secret(const NewKeyedSecret& n) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, SecretsError> {
      auto done = insert_keyed(conn, n);
      if (!done) return std::unexpected(done.error());
      // False means that the key was retired, or has no row, by the time of the insert, so nothing
      // was stored and the value has to be sealed again under another key. The count is read
      // within the same with_conn call, before another thread's write on the connection can
      // replace it.
      return conn.changes() != 0;
    });
  }

  std::expected<void, SecretsError> insert_keyed_secret_under_active(const SealUnder& seal) override {
    return backend_.with_conn([&](SqliteConn& conn) {
      // Key lookup, sealing and insert share one write transaction, so no switch can retire the
      // key between them and the insert's own key check holds, provided seal uses the key it is
      // handed. The price is that other writers wait while seal runs. A failing seal rolls back
      // and its error is passed on.
      return in_transaction(conn, "store_secret begin", "store_secret commit", [&]() -> std::expected<void, SecretsError> {
        auto row = read_active_key_row(conn);
        if (!row) return std::unexpected(row.error());
        auto n = seal(*row);
        if (!n) return std::unexpected(n.error());
        return insert_keyed(conn, *n);
      });
    });
  }

  std::expected<std::optional<StoredCipher>, SecretsError> newest_keyed_secret(
      std::string_view description) override {
    // Rows of the detection paths carry a content HMAC; a text seen in a message must never
    // stand in for the secret a caller stored under that name. Within one millisecond of
    // created_at the later insert wins.
    return one_cipher("retrieve_secret lookup",
                      "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce "
                      "FROM reruzuver_secrets_secrets WHERE description = ?1 AND content_hmac IS NULL "
                      "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                      description);
  }

  std::expected<std::optional<StoredCipher>, SecretsError> secret_by_id(const crypto::Uuid& id) override {
    // There is no condition on content_hmac here, so an identifier finds secrets stored by name
    // and those claimed from messages alike.
    return one_cipher("recall_secret lookup",
                      "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce "
                      "FROM reruzuver_secrets_secrets WHERE secret_uuid = ?1",
                      uuid_text(id));
  }

  std::expected<void, SecretsError> count_access(const crypto::Uuid& id, std::string_view label) override {
    const std::string now = sqlite_time_text(time::now());
    const std::string uuid = uuid_text(id);
    return backend_.with_conn([&](SqliteConn& conn) {
      // The increment is done by SQL on the stored value, so accesses counted at the same time by
      // several threads all add up. If the secret has been deleted since it was read, the update
      // matches nothing and still succeeds.
      return execute(conn, label,
                     "UPDATE reruzuver_secrets_secrets SET last_accessed = ?1, access_count = access_count + 1 "
                     "WHERE secret_uuid = ?2",
                     [&](SqliteStmt& s) {
                       s.bind(1, now);
                       s.bind(2, uuid);
                     });
    });
  }

  std::expected<bool, SecretsError> delete_secret(const crypto::Uuid& id) override {
    const std::string uuid = uuid_text(id);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, SecretsError> {
      auto done = execute(conn, "forget_secret", "DELETE FROM reruzuver_secrets_secrets WHERE secret_uuid = ?1",
                          [&](SqliteStmt& s) { s.bind(1, uuid); });
      if (!done) return std::unexpected(done.error());
      // False means there was no secret with this identifier, so forgetting the same one twice
      // gives true and then false, without an error.
      return conn.changes() != 0;
    });
  }

  std::expected<std::vector<SecretReference>, SecretsError> list_secrets(const SecretsListFilter& f,
                                                                         std::int64_t limit) override {
    // Bounds compare as instants: julianday() reads the column default's blank-separated text
    // and the bound's RFC 3339 text alike.
    std::vector<std::string> conditions;
    // Grows in step with conditions: each condition adds one "?" and one value, in the same order.
    // Only fixed text goes into the SQL; the filter's values are bound.
    std::vector<std::string> params;
    if (f.sensitivity) {
      conditions.emplace_back("sensitivity_level = ?");
      params.emplace_back(sensitivity_token(*f.sensitivity));
    }
    if (f.pattern) {
      conditions.emplace_back("detected_pattern = ?");
      params.push_back(*f.pattern);
    }
    if (f.source_message_id) {
      conditions.emplace_back("source_message_id = ?");
      params.push_back(*f.source_message_id);
    }
    // The lower bound is inclusive and the upper one exclusive, so two listings that meet at an
    // instant, one ending and one starting there, do not both return a secret created at exactly
    // that time.
    if (f.created_after) {
      conditions.emplace_back("julianday(created_at) >= julianday(?)");
      params.push_back(sqlite_time_text(*f.created_after));
    }
    if (f.created_before) {
      conditions.emplace_back("julianday(created_at) < julianday(?)");
      params.push_back(sqlite_time_text(*f.created_before));
    }
    const std::string where = conditions.empty() ? "" : "WHERE " + fmt::format("{}", fmt::join(conditions, " AND "));
    const std::string sql = fmt::format(
        "SELECT secret_uuid, description, context_hint, sensitivity_level, detected_pattern, "
        "auto_decapsulate_for_actions, created_at, last_accessed FROM reruzuver_secrets_secrets {} "
        "ORDER BY created_at DESC LIMIT ?",
        where);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<SecretReference>, SecretsError> {
      using R = std::vector<SecretReference>;
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return fail<R>("list_stored_secrets prepare", s.error());
      // Plain "?" parameters are numbered from 1 in order of appearance. With a sensitivity and an
      // upper time bound set, they take 1 and 2 and the limit gets 3; with no filter the limit is
      // 1.
      int index = 1;
      for (const auto& p : params) s->bind(index++, p);
      // SQLite takes a negative LIMIT as no limit, so the caller has to bring its unsigned limit
      // into range before it gets here. A limit of 0 gives an empty list.
      s->bind(index, int64_t{limit});
      R refs;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        auto ref = reference_from_row(SqliteRow(s->get()));
        // One row that does not decode fails the whole listing; the rows read before it are not
        // returned.
        if (!ref) return std::unexpected(ref.error());
        refs.push_back(std::move(*ref));
      }
      if (rc != SQLITE_DONE) return fail<R>("list_stored_secrets row", s->error());
      return refs;
    });
  }

  std::expected<std::vector<AccessLogEntry>, SecretsError> access_logs(const std::optional<crypto::Uuid>& secret_uuid,
                                                                       std::int64_t limit) override {
    constexpr const char* kColumns =
        "SELECT log_id, secret_uuid, accessor, operation, action_type, purpose, success, error, trace_id, thought_id, "
        "created_at FROM reruzuver_secrets_access_log ";
    // Decides the SQL, the bindings and the error labels together. With an identifier it is ?1 and
    // the limit ?2; without one the limit is ?1, which the running index below follows. Ordering
    // by log_id gives the entries last written first, without comparing times.
    const bool one = secret_uuid.has_value();
    const std::string sql = one ? fmt::format("{}WHERE secret_uuid = ?1 ORDER BY log_id DESC LIMIT ?2", kColumns)
                                : fmt::format("{}ORDER BY log_id DESC LIMIT ?1", kColumns);
    const std::string_view suffix = one ? " (uuid)" : "";
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<AccessLogEntry>, SecretsError> {
      using R = std::vector<AccessLogEntry>;
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return fail<R>(fmt::format("get_access_logs prepare{}", suffix), s.error());
      int index = 1;
      if (one) s->bind(index++, uuid_text(*secret_uuid));
      s->bind(index, int64_t{limit});
      const std::string row_label = fmt::format("get_access_logs row{}", suffix);
      R entries;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        auto e = log_entry_from_row(SqliteRow(s->get()), row_label);
        if (!e) return std::unexpected(e.error());
        entries.push_back(std::move(*e));
      }
      if (rc != SQLITE_DONE) return fail<R>(row_label, s->error());
      return entries;
    });
  }

  std::expected<StatsRow, SecretsError> stats() override {
    struct Texts {
      std::optional<std::string> last_filter_update, last_rotation;
    };
    // All six figures are read in one with_conn call, so writes through this connection cannot
    // fall between them. The two times are carried out as text and parsed after the connection is
    // released. The first figure that fails ends the read, and no partial statistics are returned.
    StatsRow out;
    Texts texts;
    auto read = backend_.with_conn([&](SqliteConn& conn) -> std::expected<void, SecretsError> {
      auto total = count_of(conn, "stats total_secrets", "SELECT COUNT(*) FROM reruzuver_secrets_secrets");
      if (!total) return std::unexpected(total.error());
      out.total_secrets = *total;
      // Configurations whose stored text is exactly "{}" do not count as active. The comparison is
      // on text, so it depends on the compact form that upsert_filter_config writes.
      auto filters = count_of(conn, "stats active_filters",
                              "SELECT COUNT(*) FROM reruzuver_secrets_filter_config WHERE config_value != '{}'");
      if (!filters) return std::unexpected(filters.error());
      out.active_filters = *filters;
      // The window is the last 24 hours up to now, not the calendar day. Failed attempts count as
      // well, since there is no condition on success.
      auto matches = count_of(conn, "stats matches",
                              "SELECT COUNT(*) FROM reruzuver_secrets_access_log WHERE julianday(created_at) >= "
                              "julianday('now', '-24 hours') AND operation IN ('store','recall')");
      if (!matches) return std::unexpected(matches.error());
      out.filter_matches_today = *matches;
      auto last_filter = max_text(conn, "stats last_filter_update",
                                  "SELECT MAX(updated_at) FROM reruzuver_secrets_filter_config");
      if (!last_filter) return std::unexpected(last_filter.error());
      texts.last_filter_update = std::move(*last_filter);
      auto last_rotation = max_text(conn, "stats last_rotation",
                                    "SELECT MAX(activated_at) FROM reruzuver_secrets_master_key_meta "
                                    "WHERE deactivated_at IS NOT NULL");
      if (!last_rotation) return std::unexpected(last_rotation.error());
      texts.last_rotation = std::move(*last_rotation);
      // Counts retired keys: 0 while the first key is in use and 1 after it has been replaced
      // once. A staged key that a switch retires adds to the count too.
      auto rotations = count_of(conn, "stats rotation_count",
                                "SELECT COUNT(*) FROM reruzuver_secrets_master_key_meta WHERE deactivated_at IS NOT NULL");
      if (!rotations) return std::unexpected(rotations.error());
      out.rotation_count = *rotations;
      return {};
    });
    if (!read) return std::unexpected(read.error());
    auto filter_update = optional_time(texts.last_filter_update);
    if (!filter_update) return std::unexpected(filter_update.error());
    out.last_filter_update = *filter_update;
    auto rotation = optional_time(texts.last_rotation);
    if (!rotation) return std::unexpected(rotation.error());
    out.last_rotation = *rotation;
    return out;
  }

  std::expected<std::optional<FilterConfig>, SecretsError> global_filter_config() override {
    struct Texts {
      std::string id, value, updated_at, updated_by;
      std::int32_t version = 0;
    };
    constexpr std::string_view kLabel = "get_filter_config";
    auto read = backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<Texts>, SecretsError> {
      using R = std::optional<Texts>;
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT config_id, config_value, version, updated_at, updated_by "
                                   "FROM reruzuver_secrets_filter_config WHERE config_id = 'global'");
      if (!s) return fail<R>(kLabel, s.error());
      const int rc = s->step();
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return fail<R>(kLabel, s->error());
      const SqliteRow row(s->get());
      Texts t;
      // The empty slot stands for column 2, the integer version, which is read after the loop.
      // Keeping the slot makes the array index equal to the column number for the other four.
      std::string* texts[] = {&t.id, &t.value, nullptr, &t.updated_at, &t.updated_by};
      for (int i = 0; i < 5; ++i) {
        if (!texts[i]) continue;
        auto v = row.text(i);
        if (!v) return fail<R>(kLabel, v.error().message());
        *texts[i] = std::move(*v);
      }
      auto version = row.i32(2);
      if (!version) return fail<R>(kLabel, version.error().message());
      t.version = *version;
      return t;
    });
    if (!read) return std::unexpected(read.error());
    // Two layers: the outer result carries a failed read, the inner one the absence of a 'global'
    // row, which is returned as none and leaves the choice of defaults to the caller.
    if (!*read) return std::nullopt;
    Texts& t = **read;
    // Parsed after the lock is released.
    auto value = json::parse(t.value);
    if (!value)
      return std::unexpected(SecretsError(
          se::Backend{fmt::format("config_value JSON decode: {} (raw={})", value.error().to_string(), t.value)}));
    auto at = parse_sqlite_datetime_secrets(t.updated_at);
    if (!at) return std::unexpected(at.error());
    return FilterConfig{std::move(t.id), std::move(*value), t.version, *at, std::move(t.updated_by)};
  }

  std::expected<FilterUpdateResult, SecretsError> upsert_filter_config(std::string_view config_id,
                                                                       const json::Value& value,
                                                                       std::string_view accessor) override {
    const std::string text = config_value_text(value);
    const std::string now = sqlite_time_text(time::now());
    constexpr std::string_view kLabel = "update_filter_config";
    auto written = backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::pair<std::int32_t, std::string>, SecretsError> {
      using R = std::pair<std::int32_t, std::string>;
      // One statement both creates and updates, so two writers cannot read the same version and
      // write it twice. A new configuration starts at version 1; one at version 3 goes to 4.
      // RETURNING reports the version and time as stored.
      auto s = SqliteStmt::prepare(
          conn,
          "INSERT INTO reruzuver_secrets_filter_config (config_id, config_value, version, updated_at, updated_by) "
          "VALUES (?1, ?2, 1, ?3, ?4) ON CONFLICT (config_id) DO UPDATE SET config_value = excluded.config_value, "
          "version = reruzuver_secrets_filter_config.version + 1, updated_at = excluded.updated_at, "
          "updated_by = excluded.updated_by RETURNING version, updated_at");
      if (!s) return fail<R>(kLabel, s.error());
      s->bind(1, config_id);
      s->bind(2, text);
      s->bind(3, now);
      s->bind(4, accessor);
      if (s->step() != SQLITE_ROW) return fail<R>(kLabel, s->error());
      const SqliteRow row(s->get());
      auto version = row.i32(0);
      if (!version) return fail<R>(kLabel, version.error().message());
      auto at = row.text(1);
      if (!at) return fail<R>(kLabel, at.error().message());
      // The values are taken out before the final step below, which leaves the row. Without that
      // step the update would not be complete, so its result is checked like any other.
      R out{*version, std::move(*at)};
      // The statement commits when it is stepped to its end.
      if (s->step() != SQLITE_DONE) return fail<R>(kLabel, s->error());
      return out;
    });
    if (!written) return std::unexpected(written.error());
    auto at = parse_sqlite_datetime_secrets(written->second);
    if (!at) return std::unexpected(at.error());
    return FilterUpdateResult{written->first, *at};
  }

  std::expected<ClaimedSecret, ClaimFailure> insert_claimed_secret(const NewClaimedSecret& n,
                                                                   const ClaimLabels& labels) override {
    // Runs without an explicit transaction: the insert commits by itself, and the lookups after it
    // rely on the connection being held throughout. The caller has sealed the secret beforehand,
    // so key_retired is a normal answer when a switch came in between.
    return backend_.with_conn([&](SqliteConn& conn) { return insert_claimed(conn, n, labels); });
  }

  std::expected<ClaimedSecret, ClaimFailure> insert_claimed_secret_under_active(const PrepareClaim& prepare,
                                                                                const ClaimLabels& labels) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<ClaimedSecret, ClaimFailure> {
      // Carries the full result out of the transaction body, which can return only a SecretsError.
      // It stays empty when the body did not reach the insert: BEGIN failed, there was no usable
      // active key, or prepare failed.
      std::optional<std::expected<ClaimedSecret, ClaimFailure>> claimed;
      auto done = in_transaction(conn, labels.insert, labels.insert, [&]() -> std::expected<void, SecretsError> {
        auto row = read_active_key_row(conn);
        if (!row) return std::unexpected(row.error());
        auto n = prepare(*row);
        if (!n) return std::unexpected(n.error());
        claimed = insert_claimed(conn, *n, labels);
        // Nothing of a claim that wrote nothing is kept.
        if (!*claimed) return std::unexpected(claimed->error().error);
        // Turned into an error just to make in_transaction roll back; the caller still receives
        // uuid_taken, taken from claimed below, and can try again with another identifier. The
        // same_plaintext answer commits, with nothing written by the claim.
        if ((*claimed)->row == ClaimedRow::uuid_taken) return std::unexpected(SecretsError(se::Internal{"uuid taken"}));
        return {};
      });
      // Comes before the check of done, which in these two cases holds only the error used to
      // force the rollback.
      if (claimed && (!*claimed || (*claimed)->row == ClaimedRow::uuid_taken)) return std::move(*claimed);
      // What remains is a failure ahead of the insert or a failed COMMIT. In the second case
      // claimed already says inserted, but the row was not kept, so the error has to win.
      if (!done) return std::unexpected(ClaimFailure{std::move(done.error()), false});
      return std::move(*claimed);
    });
  }

  std::expected<std::optional<SecretReference>, SecretsError> claimed_secret(const crypto::Bytes& content_hmac,
                                                                            std::string_view label) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<SecretReference>, SecretsError> {
      // Looks for an earlier claim of the same plaintext without writing anything. None means that
      // there was none at this moment; a claim may follow right after, and the insert with its
      // conflict handling is what settles that.
      auto s = SqliteStmt::prepare(conn, fmt::format("{}WHERE content_hmac = ?1", kClaimedColumns));
      if (!s) return std::unexpected(sqlite_step_error_secrets(label, s.error()));
      s->bind_blob(1, content_hmac);
      const int rc = s->step();
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return std::unexpected(sqlite_step_error_secrets(label, s->error()));
      auto ref = reference_from_row(SqliteRow(s->get()));
      if (!ref) return std::unexpected(std::move(ref.error()));
      return std::move(*ref);
    });
  }

  std::expected<void, SecretsError> ping() override {
    return backend_.with_conn([](SqliteConn& conn) -> std::expected<void, SecretsError> {
      // Goes through the same lock, prepare, step and read as the other queries but touches no
      // table. Success shows that the connection answers, not that the secrets tables exist.
      constexpr std::string_view kLabel = "is_healthy probe";
      auto s = SqliteStmt::prepare(conn, "SELECT 1");
      if (!s) return fail(kLabel, s.error());
      if (s->step() != SQLITE_ROW) return fail(kLabel, s->error());
      if (auto v = SqliteRow(s->get()).i64(0); !v) return fail(kLabel, v.error().message());
      return {};
    });
  }

 private:
  static std::expected<StagedKey, SecretsError> stage_in_transaction(SqliteConn& conn, std::string_view key_ref,
                                                                     const std::string& rotated_at) {
    // Needs an open write transaction. It commits by itself when all goes well; every other return
    // leaves the transaction open for stage_software_key to roll back. The key is inserted first
    // without an activation time, so it is staged unless the count below finds no other active
    // key.
    if (auto r = execute(conn, "rotate_master_key insert",
                         "INSERT INTO reruzuver_secrets_master_key_meta (key_ref, key_kind, descriptor, created_at) "
                         "VALUES (?1, 'software', NULL, ?2)",
                         [&](SqliteStmt& s) {
                           s.bind(1, key_ref);
                           s.bind(2, rotated_at);
                         });
        !r)
      return std::unexpected(r.error());
    auto count = SqliteStmt::prepare(conn,
                                     "SELECT COUNT(*) FROM reruzuver_secrets_master_key_meta WHERE activated_at IS NOT "
                                     "NULL AND deactivated_at IS NULL AND key_ref != ?1");
    if (!count) return fail<StagedKey>("rotate count", count.error());
    count->bind(1, key_ref);
    if (count->step() != SQLITE_ROW) return fail<StagedKey>("rotate count", count->error());
    auto others = SqliteRow(count->get()).i64(0);
    if (!others) return fail<StagedKey>("rotate count", others.error().message());
    bool activated = false;
    // With no other active key, as on first use, the new one becomes active at once. With one
    // active already it stays staged, and the secrets remain under the old key until switch_key
    // moves them over.
    if (*others == 0) {
      auto s = SqliteStmt::prepare(conn, "UPDATE reruzuver_secrets_master_key_meta SET activated_at = ?1 WHERE key_ref = ?2");
      if (!s) return fail<StagedKey>("rotate activate", s.error());
      s->bind(1, rotated_at);
      s->bind(2, key_ref);
      if (s->step() != SQLITE_DONE) {
        // The index that allows one active key refuses this update if another became active first.
        // The code is read straight after the failing step, since a later call on the connection
        // would replace it. That case is reported as lost_race, a value the caller can act on;
        // other codes are plain failures.
        if (unique_violation(conn.errcode())) return StagedKey::lost_race;
        return fail<StagedKey>("rotate activate", s->error());
      }
      activated = true;
    }
    if (auto c = conn.exec("COMMIT"); !c) {
      // A commit without an activation cannot have lost that race, so a unique violation counts as
      // lost_race only when the key was activated above.
      if (activated && unique_violation(conn.errcode())) return StagedKey::lost_race;
      return fail<StagedKey>("rotate commit", c.error());
    }
    return activated ? StagedKey::activated : StagedKey::staged;
  }

  template <class Key>
  std::expected<std::optional<StoredCipher>, SecretsError> one_cipher(std::string_view label, const char* sql,
                                                                      const Key& key) {
    // Expects SQL with the single parameter ?1 and the five columns of cipher_from_row. Key is a
    // string or a view; secret_by_id passes a temporary string, which lives until this call
    // returns, and the lookup is finished by then. No match is returned as none, and a second row
    // would not be read.
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<StoredCipher>, SecretsError> {
      using R = std::optional<StoredCipher>;
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return fail<R>(label, s.error());
      s->bind(1, std::string_view(key));
      const int rc = s->step();
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return fail<R>(label, s->error());
      auto row = cipher_from_row(SqliteRow(s->get()));
      if (!row) return fail<R>(label, row.error().message());
      return std::move(*row);
    });
  }

  // Not owned; the back-end has to outlive this object.
  store::SqliteBackend& backend_;
};

}  // namespace

// The store returned keeps a reference to the back-end, so it must be destroyed before the
// back-end is. Creating it runs no SQL; a database that does not answer shows at the first
// operation.
std::unique_ptr<SecretsStore> sqlite_secrets_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteSecrets>(backend);
}

}  // namespace rodad::secrets
