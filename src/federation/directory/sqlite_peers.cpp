// Peer records on SQLite: adding, removing, changing and reading a peer, each in one BEGIN
// IMMEDIATE transaction, with the row's decoder.
#include "federation/directory/sqlite_store.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

using codec::SqliteError;

// The placeholder carries no scrub signature: it may be its holder's word, by the operator's
// (`admission::holder_signed_candidate`).
const std::string kInsertKey = fmt::format(
    "INSERT INTO federation_keys ({}, holder_signed_candidate) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, 1) ON CONFLICT(key_id) DO NOTHING",
    KEY_COLUMNS);
// Read after kInsertKey, which does nothing when the key_id exists. The result is therefore the
// key in force, whether new or older.
constexpr const char* kStoredKey = "SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1";
// insert_peer reads these columns by position, 0 for transport_identity and 1 for removed_at, so
// their order matters.
constexpr const char* kExisting = "SELECT transport_identity, removed_at FROM federation_peer_metadata WHERE key_id = ?1";
// A new peer starts as untrusted, with no alias, notes or policy. ?3 fills both times, so they are
// equal until the first change.
constexpr const char* kInsertMeta =
    "INSERT INTO federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, "
    "inserted_at, updated_at, vazariv_row_hash) VALUES (?1, NULL, 'untrusted', NULL, NULL, ?2, NULL, ?3, ?3, ?4)";
// Adding a removed peer again resets it to the state of a new one; the earlier alias, trust, notes
// and policy are not brought back. The parameters are numbered as in kInsertMeta, so one set of
// binds serves both.
constexpr const char* kReAdd =
    "UPDATE federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, policy_blob = NULL, "
    "transport_identity = ?2, removed_at = NULL, inserted_at = ?3, updated_at = ?3, vazariv_row_hash = ?4 WHERE key_id "
    "= ?1";
// The OR counts a row once even if the key appears in several of its columns.
constexpr const char* kAttestationCount =
    "SELECT COUNT(*) FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 OR scrub_key_id "
    "= ?1";
// The key row that adding a peer created, and nothing has replaced since.
constexpr const char* kIsPlaceholder =
    "SELECT 1 FROM federation_keys WHERE key_id = ?1 AND scrub_signature_classical = '' AND scrub_key_id = key_id AND "
    "json_extract(registration_envelope, '$.peer_added_by_operator') = 1";
constexpr const char* kDeleteKey = "DELETE FROM federation_keys WHERE key_id = ?1";
// Leaves the row in federation_keys, for a key that is more than a peer placeholder.
constexpr const char* kDeleteMeta = "DELETE FROM federation_peer_metadata WHERE key_id = ?1";
// removed_at is column 6, counting from 0. live_row and peer_metadata_for test it by that
// position, so a column added before it would break both.
constexpr const char* kRow =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, "
    "vazariv_row_hash FROM federation_peer_metadata WHERE key_id = ?1";
constexpr const char* kSoftRemove =
    "UPDATE federation_peer_metadata SET removed_at = ?2, updated_at = ?2, vazariv_row_hash = ?3 WHERE key_id = ?1";

// A column name cannot be bound, so each field has its own fixed statement. All four number their
// parameters alike: key, new value, time, hash. That lets update_peer_field use one set of binds.
const char* update_sql(PeerChange::Field f) {
  switch (f) {
    case PeerChange::Field::alias:
      return "UPDATE federation_peer_metadata SET alias = ?2, updated_at = ?3, vazariv_row_hash = ?4 WHERE key_id = ?1";
    case PeerChange::Field::trust:
      return "UPDATE federation_peer_metadata SET trust = ?2, updated_at = ?3, vazariv_row_hash = ?4 WHERE key_id = ?1";
    case PeerChange::Field::notes:
      return "UPDATE federation_peer_metadata SET notes = ?2, updated_at = ?3, vazariv_row_hash = ?4 WHERE key_id = ?1";
    case PeerChange::Field::policy:
      return "UPDATE federation_peer_metadata SET policy_blob = ?2, updated_at = ?3, vazariv_row_hash = ?4 WHERE "
             "key_id = ?1";
  }
  // Reached only by a value outside the four cases above.
  return "";
}

template <class T>
using Text = RowText<T>;

// The row with the caller's removed_at and updated_at; its hash is left to the caller.
Text<codec::PeerMetadataRow> sqlite_row_to_peer_metadata(const SqliteRow& row, std::optional<Instant> removed_at,
                                                         Instant updated_at) {
  codec::PeerMetadataRow r;
  DIRECTORY_ROW_TRY(key_id, sqlite_text(row.text("key_id")));
  r.key_id = std::move(key_id);
  DIRECTORY_ROW_TRY(alias, sqlite_text(row.opt_text("alias")));
  r.alias = std::move(alias);
  DIRECTORY_ROW_TRY(trust_text, sqlite_text(row.text("trust")));
  // The text must be one that peer_trust_from_text accepts. An unknown word fails the whole row
  // and does not fall back to a default trust.
  DIRECTORY_ROW_TRY(trust, peer_trust_from_text(trust_text));
  r.trust = trust;
  DIRECTORY_ROW_TRY(notes, sqlite_text(row.opt_text("notes")));
  r.notes = std::move(notes);
  DIRECTORY_ROW_TRY(policy, sqlite_text(row.opt_text("policy_blob")));
  // A NULL column leaves policy_blob empty. A stored JSON null is different: it is parsed and kept
  // as a value.
  if (policy) {
    auto v = json::parse(*policy);
    if (!v) return std::unexpected(fmt::format("policy_blob JSON decode: {}", v.error().to_string()));
    r.policy_blob = std::move(*v);
  }
  DIRECTORY_ROW_TRY(transport, sqlite_text(row.opt_text("transport_identity")));
  r.transport_identity = std::move(transport);
  DIRECTORY_ROW_TRY(inserted_text, sqlite_text(row.text("inserted_at")));
  auto inserted = codec::parse_sqlite_datetime_store(inserted_text);
  if (!inserted) return std::unexpected(fmt::format("inserted_at parse: {}", inserted.error()));
  r.inserted_at = *inserted;
  // Both times come from the caller, because a writer wants the time of its change here while
  // peer_metadata_for wants the stored one.
  r.removed_at = removed_at;
  r.updated_at = updated_at;
  return r;
}

// The live peer's row as it stands, or PeerNotFound. A row that does not decode fails with the
// decoder's text, under `prefix` when `wrap_decode`.
FedResult<codec::PeerMetadataRow> live_row(SqliteConn& conn, std::string_view key_id, std::string_view prefix,
                                           Instant now, bool wrap_decode) {
  // The SqliteRow below reads from this statement, so the statement must stay alive and must not
  // step again until the row is decoded.
  auto s = SqliteStmt::prepare(conn, kRow);
  if (!s) return std::unexpected(backend(prefix, s.error()));
  s->bind(1, key_id);
  const int rc = s->step();
  if (rc == SQLITE_DONE) return std::unexpected(fe::PeerNotFound{std::string(key_id)});
  if (rc != SQLITE_ROW) return std::unexpected(backend(prefix, conn.errmsg()));
  SqliteRow row(s->get());
  // A soft removal keeps the row and sets removed_at. Such a peer gets the same answer as one that
  // was never added.
  if (sqlite3_column_type(s->get(), 6) != SQLITE_NULL) return std::unexpected(fe::PeerNotFound{std::string(key_id)});
  // removed_at was just seen to be NULL, so nullopt is its true value. updated_at is already set
  // to now, ahead of the change the caller will make.
  auto r = sqlite_row_to_peer_metadata(row, std::nullopt, now);
  if (!r) return std::unexpected(wrap_decode ? backend(prefix, r.error()) : fe::Backend{r.error()});
  return std::move(*r);
}

}  // namespace

// Works in two stages under one write lock: make sure the key row exists with this public key,
// then insert, revive or accept the peer's metadata. A conflict can be found after the key insert
// has run, so the two stages belong in one transaction.
FedResult<void> SqliteDirectory::insert_peer(const KeyRecord& k, const std::string& envelope,
                                             const codec::PeerMetadataRow& row) {
  constexpr std::string_view prefix = "add_peer_record sqlite";
  // One text for every time column in both rows. It comes from the row's inserted_at and not from
  // the clock, so the stored times match the record that was passed in.
  const std::string now = store_time_text(row.inserted_at);
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<void> {
      auto inserted = execute(conn, kInsertKey, prefix, [&](SqliteStmt& s) {
        // The twenty binds follow the order of KEY_COLUMNS. The SQL itself supplies the last
        // value, the 1 for holder_signed_candidate.
        s.bind(1, k.key_id);
        s.bind(2, k.pubkey_ed25519_base64);
        s.bind_null(3);
        s.bind(4, k.algorithm);
        s.bind(5, k.identity_type);
        s.bind(6, k.identity_ref);
        s.bind(7, now);
        s.bind_null(8);
        s.bind(9, envelope);
        s.bind_blob(10, crypto::Bytes(32, 0));
        s.bind(11, k.scrub_signature_classical);
        s.bind_null(12);
        s.bind(13, k.scrub_key_id);
        s.bind(14, now);
        s.bind_null(15);
        s.bind(16, k.vazariv_row_hash);
        s.bind_null(17);
        s.bind_null(18);
        s.bind(19, std::string_view("unregistered"));
        s.bind(20, std::string_view("[]"));
      });
      if (!inserted) return std::unexpected(std::move(inserted.error()));
      auto stored = query_one<std::optional<std::string>>(
          conn, kStoredKey, prefix, [&](SqliteStmt& s) { s.bind(1, k.key_id); }, decode_text0);
      if (!stored) return std::unexpected(std::move(stored.error()));
      // An existing key with the same public key is fine, and the peer's metadata is then attached
      // to it. The same key_id with another public key is refused, so adding a peer cannot replace
      // a key.
      if (*stored && **stored != k.pubkey_ed25519_base64)
        return std::unexpected(fe::Conflict{fmt::format("key_id {} already exists with different pubkey", k.key_id)});

      auto s = SqliteStmt::prepare(conn, kExisting);
      if (!s) return std::unexpected(backend(prefix, s.error()));
      s->bind(1, k.key_id);
      const int rc = s->step();
      // Both outcomes are normal here: a row means the peer is or was known, and SQLITE_DONE means
      // it is new and kInsertMeta stays selected.
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(backend(prefix, conn.errmsg()));
      const char* sql = kInsertMeta;
      if (rc == SQLITE_ROW) {
        SqliteRow existing(s->get());
        auto transport = existing.opt_text(0);
        if (!transport) return std::unexpected(backend(prefix, transport.error().message()));
        // A removed peer is revived whatever transport_identity it had before. Only a live peer
        // has to match the stored one.
        if (sqlite3_column_type(s->get(), 1) != SQLITE_NULL) {
          sql = kReAdd;
        } else if (*transport == row.transport_identity) {
          // Adding a live peer again with the same transport_identity succeeds and writes no
          // metadata, so the alias, trust and notes set since then survive.
          return {};
        } else {
          return std::unexpected(fe::Conflict{fmt::format(
              "peer_metadata row for key_id {} already exists with different transport_identity", k.key_id)});
        }
      }
      auto written = execute(conn, sql, prefix, [&](SqliteStmt& w) {
        w.bind(1, k.key_id);
        w.bind(2, row.transport_identity);
        w.bind(3, now);
        w.bind(4, row.vazariv_row_hash);
      });
      if (!written) return std::unexpected(std::move(written.error()));
      return {};
    });
  });
}

FedResult<void> SqliteDirectory::remove_peer_record(std::string_view key_id, bool hard) {
  constexpr std::string_view prefix = "remove_peer_record sqlite";
  // Taken once, so the row given to mark_peer_removed and the stored columns carry the same
  // instant.
  const Instant now = codec::truncate_to_micros(time::now());
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<void> {
      // Both modes need a live row. A peer that was already removed softly answers PeerNotFound,
      // even when hard is set.
      auto row = live_row(conn, key_id, prefix, now, true);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!hard) {
        // Must come before the update, which binds the row's hash: live_row leaves that hash
        // unset.
        mark_peer_removed(*row, now);
        auto n = execute(conn, kSoftRemove, prefix, [&](SqliteStmt& s) {
          s.bind(1, key_id);
          s.bind(2, store_time_text(now));
          s.bind(3, row->vazariv_row_hash);
        });
        if (!n) return std::unexpected(std::move(n.error()));
        return {};
      }
      // The count and the delete share one write lock, so no attestation can be added between
      // them. A soft removal skips this check, as it deletes nothing.
      auto count = query_one<std::int64_t>(
          conn, kAttestationCount, prefix, [&](SqliteStmt& s) { s.bind(1, key_id); },
          [](const SqliteRow& r) { return sqlite_text(r.i64(0)); });
      if (!count) return std::unexpected(std::move(count.error()));
      // A count above zero proves that the optional holds a value, so the double dereference in
      // the error is valid.
      if (count->value_or(0) > 0)
        return std::unexpected(
            fe::HardRemoveWithActiveAttestations{std::string(key_id), static_cast<std::uint64_t>(**count)});
      // SELECT 1 gives a row only when all the conditions hold, so what matters below is whether a
      // value is present, not what it is.
      auto placeholder = query_one<std::int64_t>(
          conn, kIsPlaceholder, prefix, [&](SqliteStmt& s) { s.bind(1, key_id); },
          [](const SqliteRow& r) { return sqlite_text(r.i64(0)); });
      if (!placeholder) return std::unexpected(std::move(placeholder.error()));
      // The key row goes only if adding a peer created it and it is still unchanged in that
      // respect. A key registered in another way stays, and just the peer metadata is deleted.
      auto n = execute(conn, *placeholder ? kDeleteKey : kDeleteMeta, prefix, [&](SqliteStmt& s) { s.bind(1, key_id); });
      if (!n) return std::unexpected(std::move(n.error()));
      return {};
    });
  });
}

FedResult<void> SqliteDirectory::update_peer_field(std::string_view key_id, const PeerChange& change) {
  constexpr std::string_view prefix = "update_peer_* sqlite";
  const Instant now = codec::truncate_to_micros(time::now());
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<void> {
      // The last argument is false, so a row that does not decode reports the decoder's text
      // without this method's prefix. remove_peer_record passes true.
      auto row = live_row(conn, key_id, prefix, now, false);
      if (!row) return std::unexpected(std::move(row.error()));
      // Applied to the row in memory first, because the statement stores the row's hash along with
      // the new value. Only the changed column, updated_at and the hash are written.
      apply_peer_change(*row, change, now);
      auto n = execute(conn, update_sql(change.field), prefix, [&](SqliteStmt& s) {
        s.bind(1, key_id);
        // The same bind serves each field; change.field decides through update_sql which column
        // receives it.
        s.bind(2, change.text);
        s.bind(3, store_time_text(now));
        s.bind(4, row->vazariv_row_hash);
      });
      if (!n) return std::unexpected(std::move(n.error()));
      return {};
    });
  });
}

// Read under BEGIN IMMEDIATE like the writes: another process's write between the row and its
// hash cannot slip in, and a reader never upgrades a deferred transaction.
FedResult<std::optional<codec::PeerMetadataRow>> SqliteDirectory::peer_metadata_for(std::string_view key_id) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<std::optional<codec::PeerMetadataRow>> {
    return immediate(conn, "peer_metadata_for query", [&]() -> FedResult<std::optional<codec::PeerMetadataRow>> {
      auto s = SqliteStmt::prepare(conn, kRow);
      if (!s) return std::unexpected(backend("peer_metadata_for query", s.error()));
      s->bind(1, key_id);
      const int rc = s->step();
      // A missing peer and a removed one both answer nullopt. For this read neither is an error,
      // unlike in live_row.
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return std::unexpected(backend("peer_metadata_for query", conn.errmsg()));
      if (sqlite3_column_type(s->get(), 6) != SQLITE_NULL) return std::nullopt;
      SqliteRow row(s->get());
      // The shared decoder does not read updated_at, so the stored value is parsed here and passed
      // in.
      auto updated_text = row.text("updated_at");
      if (!updated_text) return std::unexpected(backend("peer_metadata_for query", updated_text.error().message()));
      auto updated = codec::parse_sqlite_datetime_store(*updated_text);
      if (!updated) return std::unexpected(fe::Backend{fmt::format("updated_at parse: {}", updated.error())});
      auto r = sqlite_row_to_peer_metadata(row, std::nullopt, *updated);
      if (!r) return std::unexpected(fe::Backend{r.error()});
      auto hash = row.text("vazariv_row_hash");
      if (!hash) return std::unexpected(backend("peer_metadata_for query", hash.error().message()));
      // The decoder leaves the hash unset, so the stored one is copied in. It is not computed
      // again here, which lets a caller compare it with the row's content.
      r->vazariv_row_hash = std::move(*hash);
      return std::optional<codec::PeerMetadataRow>(std::move(*r));
    });
  });
}

}  // namespace sqlite_store
}  // namespace rodad::federation
