// Identity occurrences on SQLite: the two upserts, the listings and the live lookup, with the
// rows' decoders.
#include "codec/write_errors.h"
#include "federation/directory/sqlite_store.h"
#include "federation/records/occurrence_json.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

using codec::SqliteError;
using codec::StorageClass;

// The five SELECT statements below share this list. Its names carry no table alias, which works in
// the aliased queries too because their outer FROM has one table only.
constexpr std::string_view kColumns =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "vazariv_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, transport_binding";
// Where `transport_binding` stands in the table, which its conversion error names.
constexpr int kBindingIndex = 12;

const std::string kList = fmt::format(
    "SELECT {} FROM federation_identity_occurrences WHERE identity_key_id = ?1 ORDER BY occurrence_key_id ASC",
    kColumns);
// The three NOT NULL tests are more than a filter: the signed decoder reads these columns as
// required text, so a row written locally, which has them NULL, would not decode.
const std::string kListSigned = fmt::format(
    "SELECT {}, attesting_key_id, signed_envelope, signature FROM federation_identity_occurrences WHERE "
    "identity_key_id = ?1 AND attesting_key_id IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL "
    "ORDER BY occurrence_key_id ASC",
    kColumns);
// Stored times have several text shapes, so they are compared through julianday(); a time that
// does not parse counts against the binding (expired, revocation in effect). ?3, where the key's own
// registration names its identity, leaves out every binding to another one.
const std::string kLookup = fmt::format(
    "SELECT {} FROM federation_identity_occurrences o WHERE o.occurrence_key_id = ?1 AND (?3 IS NULL OR "
    "o.identity_key_id = ?3) AND (o.valid_until IS NULL OR "
    "IFNULL(julianday(o.valid_until) > julianday(?2), 0)) AND NOT EXISTS (SELECT 1 FROM "
    "federation_identity_occurrence_revocations r WHERE r.identity_key_id = o.identity_key_id AND "
    "r.occurrence_key_id = o.occurrence_key_id AND IFNULL(julianday(r.effective_at) <= julianday(?2), 1)) ORDER BY "
    "(o.attesting_key_id IS NOT NULL AND o.signed_envelope IS NOT NULL AND o.signature IS NOT NULL) DESC, "
    "julianday(o.asserted_at) DESC, o.identity_key_id ASC LIMIT 1",
    kColumns);
// Revocations are judged as in the live lookup, but expiry is not: a binding whose valid_until has
// passed is still listed. A revocation that takes effect later does not hide its binding yet,
// while one whose time cannot be parsed does.
const std::string kSignedToOthers = fmt::format(
    "SELECT {}, attesting_key_id, signed_envelope, signature FROM federation_identity_occurrences o WHERE "
    "o.occurrence_key_id = ?1 AND o.identity_key_id <> ?2 AND o.attesting_key_id IS NOT NULL AND o.signed_envelope IS "
    "NOT NULL AND o.signature IS NOT NULL AND NOT EXISTS (SELECT 1 FROM federation_identity_occurrence_revocations r "
    "WHERE r.identity_key_id = o.identity_key_id AND r.occurrence_key_id = o.occurrence_key_id AND "
    "IFNULL(julianday(r.effective_at) <= julianday(?3), 1)) ORDER BY o.identity_key_id ASC",
    kColumns);
// Every binding of one occurrence key, the rows its signed put's check judges.
const std::string kOfOccurrence = fmt::format(
    "SELECT {} FROM federation_identity_occurrences WHERE occurrence_key_id = ?1 ORDER BY identity_key_id ASC",
    kColumns);
// A later binding replaces an earlier one; the stored binding again with a sooner end (the
// weakening the shared write made of a copy) ends it sooner.
constexpr const char* kUpsertSigned =
    "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
    "hardware_attestation, asserted_at, valid_until, vazariv_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "attesting_key_id, signed_envelope, signature, transport_binding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13) ON CONFLICT(identity_key_id, occurrence_key_id) DO UPDATE SET device_class = "
    "excluded.device_class, hardware_attestation = excluded.hardware_attestation, asserted_at = excluded.asserted_at, "
    "valid_until = excluded.valid_until, vazariv_row_hash = excluded.vazariv_row_hash, pubkey_x25519_base64 = "
    "excluded.pubkey_x25519_base64, pubkey_ml_kem_768_base64 = excluded.pubkey_ml_kem_768_base64, attesting_key_id = "
    "excluded.attesting_key_id, signed_envelope = excluded.signed_envelope, signature = excluded.signature, "
    "transport_binding = excluded.transport_binding WHERE excluded.asserted_at > "
    "federation_identity_occurrences.asserted_at OR (excluded.asserted_at = federation_identity_occurrences.asserted_at "
    "AND excluded.signature = federation_identity_occurrences.signature AND excluded.valid_until IS NOT NULL AND "
    "(federation_identity_occurrences.valid_until IS NULL OR IFNULL(julianday(excluded.valid_until) < "
    "julianday(federation_identity_occurrences.valid_until), 0)))";
// The signed columns go with the content they were signed over.
constexpr const char* kUpsertLocal =
    "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
    "hardware_attestation, asserted_at, valid_until, vazariv_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "transport_binding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(identity_key_id, "
    "occurrence_key_id) DO UPDATE SET device_class = excluded.device_class, hardware_attestation = "
    "excluded.hardware_attestation, asserted_at = excluded.asserted_at, valid_until = excluded.valid_until, "
    "vazariv_row_hash = excluded.vazariv_row_hash, pubkey_x25519_base64 = excluded.pubkey_x25519_base64, "
    "pubkey_ml_kem_768_base64 = excluded.pubkey_ml_kem_768_base64, transport_binding = excluded.transport_binding, "
    "attesting_key_id = NULL, signed_envelope = NULL, signature = NULL";

template <class T>
using Text = RowText<T>;

// A JSON column read into a record; its failure is the conversion error at `index`.
template <class R>
Text<R> json_column(const std::string& text, int index) {
  // Only the message of the conversion error is passed on, because row decoders report failures as
  // plain text; `index` therefore shows up in the wording alone.
  auto v = decode_json<R>(text);
  if (!v) return std::unexpected(SqliteError::conversion(index, StorageClass::Text, v.error().to_string()).message());
  return std::move(*v);
}

Text<codec::IdentityOccurrence> sqlite_row_to_identity_occurrence(const SqliteRow& row) {
  codec::IdentityOccurrence o;
  DIRECTORY_ROW_TRY(identity, sqlite_text(row.text("identity_key_id")));
  o.identity_key_id = std::move(identity);
  DIRECTORY_ROW_TRY(occurrence, sqlite_text(row.text("occurrence_key_id")));
  o.occurrence_key_id = std::move(occurrence);
  DIRECTORY_ROW_TRY(device, sqlite_text(row.text("device_class")));
  o.device_class = std::move(device);
  DIRECTORY_ROW_TRY(hardware, sqlite_text(row.opt_text("hardware_attestation")));
  o.hardware_attestation = std::move(hardware);
  DIRECTORY_ROW_TRY(asserted, sqlite_text(row.time("asserted_at")));
  o.asserted_at = asserted;
  DIRECTORY_ROW_TRY(until, sqlite_text(row.opt_time("valid_until")));
  o.valid_until = until;
  DIRECTORY_ROW_TRY(hash, sqlite_text(row.text("vazariv_row_hash")));
  o.vazariv_row_hash = std::move(hash);
  DIRECTORY_ROW_TRY(x, sqlite_text(row.opt_text("pubkey_x25519_base64")));
  DIRECTORY_ROW_TRY(ml, sqlite_text(row.opt_text("pubkey_ml_kem_768_base64")));
  // The two public keys make sense only as a pair, so a row holding just one of them decodes with
  // no encryption keys instead of a half-filled set.
  if (x && ml) o.encryption_pubkeys = codec::EncryptionPubkeys{std::move(*x), std::move(*ml)};
  DIRECTORY_ROW_TRY(binding, sqlite_text(row.opt_text("transport_binding")));
  if (binding) {
    // The SELECT returns this column at index 9, counting from 0, but the error names the table
    // position 12, so the constant must not be adjusted when kColumns changes.
    DIRECTORY_ROW_TRY(b, json_column<codec::OccurrenceTransportBinding>(*binding, kBindingIndex));
    o.transport_binding = std::move(b);
  }
  return o;
}

// Expects a row from kListSigned or kSignedToOthers, which add the three signature columns to
// kColumns. The shared part goes through the plain decoder, so both record forms read the common
// columns in the same way.
Text<codec::SignedIdentityOccurrence> sqlite_row_to_signed_identity_occurrence(const SqliteRow& row) {
  codec::SignedIdentityOccurrence s;
  DIRECTORY_ROW_TRY(o, sqlite_row_to_identity_occurrence(row));
  s.identity_occurrence = std::move(o);
  DIRECTORY_ROW_TRY(signer, sqlite_text(row.text("attesting_key_id")));
  s.attesting_key_id = std::move(signer);
  DIRECTORY_ROW_TRY(env_text, sqlite_text(row.text("signed_envelope")));
  // The envelope is parsed back into a value, while the signature below becomes a typed record. If
  // either fails, the row gives an error instead of a binding with its signed parts missing.
  auto env = parse_record_text(env_text);
  if (!env) return std::unexpected(SqliteError::conversion(0, StorageClass::Text, env.error().to_string()).message());
  s.signed_envelope = std::move(*env);
  DIRECTORY_ROW_TRY(sig_text, sqlite_text(row.text("signature")));
  DIRECTORY_ROW_TRY(sig, json_column<codec::TransportBindingSignature>(sig_text, 0));
  s.signature = std::move(sig);
  return s;
}

// Takes an open connection so that it can run inside upsert_signed_occurrence's transaction as
// well as on its own. The result includes expired and revoked bindings, because the statement
// filters on the key alone.
FedResult<std::vector<codec::IdentityOccurrence>> bindings_of(SqliteConn& conn, std::string_view occurrence_key_id,
                                                               std::string_view prefix) {
  return query_all<codec::IdentityOccurrence>(
      conn, kOfOccurrence, prefix, [&](SqliteStmt& s) { s.bind(1, occurrence_key_id); },
      sqlite_row_to_identity_occurrence);
}

// Fills parameters 1 to 9, which both upserts number alike. From 10 on they differ: the signed
// statement has the signer, envelope and signature at 10 to 12 and the transport binding at 13,
// while the local one has the transport binding at 10. The callers bind those themselves.
void bind_occurrence(SqliteStmt& s, const codec::IdentityOccurrence& o) {
  s.bind(1, o.identity_key_id);
  s.bind(2, o.occurrence_key_id);
  s.bind(3, o.device_class);
  s.bind(4, o.hardware_attestation);
  s.bind(5, store_time_text(o.asserted_at));
  s.bind(6, opt_time_text(o.valid_until));
  s.bind(7, o.vazariv_row_hash);
  if (o.encryption_pubkeys) {
    s.bind(8, o.encryption_pubkeys->x25519_base64);
    s.bind(9, o.encryption_pubkeys->ml_kem_768_base64);
  } else {
    // With no key pair both columns become NULL together, which is the state the decoder reads
    // back as no encryption keys.
    s.bind_null(8);
    s.bind_null(9);
  }
}

}  // namespace

FedResult<std::vector<codec::IdentityOccurrence>> SqliteDirectory::list_identity_occurrences_for(
    std::string_view identity_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::IdentityOccurrence>(
        conn, kList, "list_identity_occurrences_for", [&](SqliteStmt& s) { s.bind(1, identity_key_id); },
        sqlite_row_to_identity_occurrence);
  });
}

FedResult<std::vector<codec::SignedIdentityOccurrence>> SqliteDirectory::list_signed_identity_occurrences_for(
    std::string_view identity_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::SignedIdentityOccurrence>(
        conn, kListSigned, "list_signed_identity_occurrences_for", [&](SqliteStmt& s) { s.bind(1, identity_key_id); },
        sqlite_row_to_signed_identity_occurrence);
  });
}

FedResult<std::optional<codec::IdentityOccurrence>> SqliteDirectory::live_binding_of(
    std::string_view occurrence_key_id, const std::optional<std::string>& named) {
  // One `now` serves both time tests, so expiry and revocation are judged at the same instant. The
  // limits differ: a binding whose valid_until equals `now` has already ended, and a revocation
  // whose effective_at equals `now` is already in effect.
  const std::string now = store_time_text(time::now());
  return backend_->with_conn([&](SqliteConn& conn) {
    // Several identities may claim one occurrence key, and the statement's order settles which one
    // wins. A signed binding from Monday beats an unsigned one from Tuesday; among equally signed
    // ones the later assertion wins, and a tie falls to the lowest identity key. An empty `named`
    // binds NULL, which switches off the identity filter.
    return query_one<codec::IdentityOccurrence>(
        conn, kLookup, "lookup_identity_for_occurrence",
        [&](SqliteStmt& s) {
          s.bind(1, occurrence_key_id);
          s.bind(2, now);
          s.bind(3, named);
        },
        sqlite_row_to_identity_occurrence);
  });
}

FedResult<std::vector<codec::SignedIdentityOccurrence>> SqliteDirectory::signed_bindings_to_others(
    std::string_view occurrence_key_id, std::string_view identity_key_id) {
  // Taken before the query so that the revocation test compares with a time in the store's own
  // text form, as in live_binding_of.
  const std::string now = store_time_text(time::now());
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::SignedIdentityOccurrence>(
        conn, kSignedToOthers, "signed_bindings_to_others",
        [&](SqliteStmt& s) {
          s.bind(1, occurrence_key_id);
          s.bind(2, identity_key_id);
          s.bind(3, now);
        },
        sqlite_row_to_signed_identity_occurrence);
  });
}

FedResult<std::vector<codec::IdentityOccurrence>> SqliteDirectory::bindings_of_occurrence(
    std::string_view occurrence_key_id) {
  return backend_->with_conn(
      [&](SqliteConn& conn) { return bindings_of(conn, occurrence_key_id, "bindings_of_occurrence"); });
}

FedResult<void> SqliteDirectory::upsert_signed_occurrence(const OccurrenceRow& row, const OccurrenceGate& gate) {
  constexpr std::string_view prefix = "insert identity_occurrence";
  return backend_->with_conn([&](SqliteConn& conn) {
    // The immediate transaction holds the database's write lock, which every signed binding of the
    // key takes first, in this process or another.
    return immediate(conn, prefix, [&]() -> FedResult<void> {
      // The bindings are read under the same lock as the write below. Read before the transaction,
      // they could be out of date by the time of the upsert, and two signed bindings of one key
      // could both pass the check.
      auto bindings = bindings_of(conn, gate.key_id, prefix);
      if (!bindings) return std::unexpected(std::move(bindings.error()));
      // The gate sees the rows as they stand before this one is added. Its refusal is returned
      // unchanged, and nothing has been written at that point.
      if (auto ok = gate.check(*bindings); !ok) return ok;
      auto s = SqliteStmt::prepare(conn, kUpsertSigned);
      if (!s) return std::unexpected(backend(prefix, s.error()));
      bind_occurrence(*s, row.occurrence);
      s->bind(10, row.attesting_key_id);
      s->bind(11, row.signed_envelope_json);
      s->bind(12, row.signature_json);
      s->bind(13, row.transport_binding_json);
      // Success does not prove that the row changed. When the statement's WHERE rejects the new
      // binding, for instance because it was asserted earlier than the stored one, SQLite still
      // reports SQLITE_DONE and the stored binding stays. The same signature with the same
      // assertion time is applied only if it brings a sooner end.
      if (s->step() != SQLITE_DONE)
        return std::unexpected(
            codec::identity_occurrence_insert_error(SqliteError::failure(conn.errcode(), conn.errmsg())));
      return {};
    });
  });
}

FedResult<void> SqliteDirectory::upsert_local_occurrence(const OccurrenceRow& row) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<void> {
    // Unlike the signed upsert, this one has no gate and no time comparison: it replaces whatever
    // is stored for the same identity and occurrence, even a later or signed binding. The
    // signature columns are cleared with it, so the row leaves the signed listings and ranks
    // behind signed bindings in the live lookup. One statement needs no explicit transaction.
    auto n = execute(conn, kUpsertLocal, "put_identity_occurrence_local", [&](SqliteStmt& s) {
      bind_occurrence(s, row.occurrence);
      s.bind(10, row.transport_binding_json);
    });
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
}

}  // namespace sqlite_store
}  // namespace rodad::federation
