// The revocation family's statements on SQLite: the guarded insert (or the write-back of the
// stored rows a copy weakens), the listing of one key, and the PQC completion and pending listing.
#include "crypto/uuid.h"
#include "federation/directory/sqlite_store.h"

namespace rodad::federation::sqlite_store {
namespace {

const std::string kInsert = fmt::format(
    "INSERT INTO federation_revocations ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
    REVOCATION_COLUMNS);
const std::string kFor = fmt::format(
    "SELECT {} FROM federation_revocations WHERE revoked_key_id = ?1 ORDER BY julianday(effective_at) DESC, "
    "effective_at DESC",
    REVOCATION_READ_COLUMNS);
const std::string kInsertAside = fmt::format(
    "INSERT INTO federation_revocations ({}, sent_revocation_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16)",
    REVOCATION_COLUMNS);
// Who holds the id: its first row's revoker, whether the revoker given keeps a row aside under it,
// and whether a row of that revoker's under it signs the id.
constexpr const char* kIdHolder =
    "SELECT revoking_key_id, EXISTS (SELECT 1 FROM federation_revocations WHERE sent_revocation_id = ?1 AND "
    "revoking_key_id = ?2), EXISTS (SELECT 1 FROM federation_revocations WHERE revoking_key_id = ?2 AND "
    "((revocation_id = ?1 AND sent_revocation_id IS NULL) OR sent_revocation_id = ?1) AND "
    "json_valid(revocation_envelope) AND json_type(revocation_envelope, '$.revocation_id') IS NOT NULL) FROM "
    "federation_revocations WHERE revocation_id = ?1";
// A key's own revocations and those of every other row holding its Ed25519 key, with whether the
// key's holder signed that row or its revocation (the scrubbing or revoking row holds the key).
// It starts from the revocations that name the key's Ed25519 key (each keeps the key of the row
// it revokes, which a key id never changes), never from the rows holding it, so it reads the same whatever the number of rows a
// stranger adds for the key; CROSS JOIN holds SQLite to that order. The revocations of a key an
// erasure took are its holder's word as they were when its row was judged erasable, and end every
// row holding the key (their table's columns follow the revocations' one for one).
const std::string kOfHolder = fmt::format(
    "SELECT {}, holder_signed, row_scrub_key_id FROM (SELECT r.*, 1 AS holder_signed, '' AS row_scrub_key_id FROM "
    "federation_revocations r WHERE r.revoked_key_id = ?1 UNION ALL SELECT r.*, COALESCE(s.pubkey_ed25519_base64 = "
    "?2 OR v.pubkey_ed25519_base64 = ?2, 0) AS holder_signed, k.scrub_key_id AS row_scrub_key_id FROM "
    "federation_revocations r CROSS JOIN federation_keys k ON k.key_id = r.revoked_key_id LEFT JOIN federation_keys "
    "s ON s.key_id = k.scrub_key_id LEFT JOIN federation_keys v ON v.key_id = r.scrub_key_id WHERE ?2 <> '' AND "
    "r.revoked_pubkey_ed25519_base64 = ?2 AND r.revoked_key_id <> ?1 UNION ALL SELECT e.*, 1, '' FROM "
    "federation_erased_key_revocations e WHERE ?2 <> '' AND e.revoked_pubkey_ed25519_base64 = ?2)",
    REVOCATION_READ_COLUMNS);
// A signer is its public key: every key id that holds the one given.
constexpr const char* kSignerKeyIds =
    "SELECT key_id FROM federation_keys WHERE pubkey_ed25519_base64 = (SELECT pubkey_ed25519_base64 FROM "
    "federation_keys WHERE key_id = ?1) UNION SELECT ?1";
// The same signed statement stored as another key id's revocation of itself: an envelope that
// names no revoked key revokes its signer, and a signer is its public key, so a copy of it sent
// against another key id of that key is the one statement again.
const std::string kSameStatement = fmt::format(
    "SELECT {} FROM federation_revocations WHERE original_content_hash = ?1 AND revoked_key_id <> ?2 AND "
    "revoked_key_id IN (SELECT key_id FROM federation_keys WHERE pubkey_ed25519_base64 = (SELECT "
    "pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?3))",
    REVOCATION_READ_COLUMNS);
// A row is its id, its revoker and its signed bytes: the one under that id, or one kept aside
// under it (the revoker's row that signs the id may stand beside one a relay filed under it).
constexpr const char* kWeaken =
    "UPDATE federation_revocations SET effective_at = ?2, vazariv_row_hash = ?3 WHERE revoking_key_id = ?4 AND "
    "((revocation_id = ?1 AND sent_revocation_id IS NULL) OR sent_revocation_id = ?1) AND original_content_hash = ?5";
const std::string kById =
    fmt::format("SELECT {} FROM federation_revocations WHERE revocation_id = ?1", REVOCATION_READ_COLUMNS);
constexpr const char* kAttach =
    "UPDATE federation_revocations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, vazariv_row_hash = ?3 WHERE "
    "revocation_id = ?4 AND pqc_completed_at IS NULL";
constexpr const char* kPending =
    "SELECT revocation_id, revocation_envelope, scrub_signature_classical, scrub_key_id FROM federation_revocations "
    "WHERE "
    "pqc_completed_at IS NULL AND (?2 IS NULL OR scrub_key_id = ?2) ORDER BY julianday(revoked_at) ASC, revoked_at ASC LIMIT ?1";

}  // namespace

FedResult<std::optional<Instant>> SqliteDirectory::insert_revocation_guarded(const codec::Revocation& r,
                                                                            const std::string& envelope,
                                                                            const crypto::Bytes& content_hash,
                                                                            const RevocationGuard& guard) {
  constexpr std::string_view probe_prefix = "anti-rollback lookup";
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, probe_prefix, [&]() -> FedResult<std::optional<Instant>> {
      auto stored = query_all<codec::Revocation>(
          conn, kFor, probe_prefix, [&](SqliteStmt& s) { s.bind(1, r.revoked_key_id); }, revocation_from_sqlite);
      if (!stored) return std::unexpected(std::move(stored.error()));
      auto same = query_all<codec::Revocation>(
          conn, kSameStatement, probe_prefix,
          [&](SqliteStmt& s) {
            s.bind_blob(1, content_hash);
            s.bind(2, r.revoked_key_id);
            s.bind(3, r.scrub_key_id);
          },
          revocation_from_sqlite);
      if (!same) return std::unexpected(std::move(same.error()));
      stored->insert(stored->end(), std::make_move_iterator(same->begin()), std::make_move_iterator(same->end()));
      auto signers = query_all<std::string>(
          conn, kSignerKeyIds, probe_prefix, [&](SqliteStmt& s) { s.bind(1, r.scrub_key_id); },
          [](const SqliteRow& row) { return sqlite_text(row.text(0)); });
      if (!signers) return std::unexpected(std::move(signers.error()));
      auto judged = guard(*stored, KeyIdSet(signers->begin(), signers->end()));
      if (!judged) return std::unexpected(std::move(judged.error()));
      if (judged->held) return judged->held;
      for (const auto& w : judged->weakened) {
        auto done = execute(conn, kWeaken, "weaken revocation", [&](SqliteStmt& u) {
          u.bind(1, w.revocation_id);
          u.bind(2, store_time_text(w.effective_at));
          u.bind(3, w.vazariv_row_hash);
          u.bind(4, w.revoking_key_id);
          u.bind_blob(5, content_hash);
        });
        if (!done) return std::unexpected(std::move(done.error()));
      }
      if (!judged->weakened.empty()) return std::optional<Instant>();
      // Another key's row under the id refuses nothing: the revocation is kept aside under an id
      // of the store's own. Only the revoker's own second revocation under it is a conflict.
      auto holder = query_one<IdHolder>(
          conn, kIdHolder, probe_prefix,
          [&](SqliteStmt& q) {
            q.bind(1, r.revocation_id);
            q.bind(2, r.revoking_key_id);
          },
          id_holder_from_sqlite);
      if (!holder) return std::unexpected(std::move(holder.error()));
      const bool aside = *holder && stored_aside(**holder, r.revoking_key_id, r.revocation_envelope, "revocation_id");
      auto s = SqliteStmt::prepare(conn, aside ? kInsertAside : kInsert);
      if (!s) return std::unexpected(backend("insert revocation", s.error()));
      s->bind(1, aside ? crypto::uuid_to_string(crypto::uuid_v4()) : r.revocation_id);
      if (aside) s->bind(16, r.revocation_id);
      s->bind(2, r.revoked_key_id);
      s->bind(3, r.revoking_key_id);
      s->bind(4, r.reason);
      s->bind(5, store_time_text(r.revoked_at));
      s->bind(6, store_time_text(r.effective_at));
      s->bind(7, envelope);
      s->bind_blob(8, content_hash);
      s->bind(9, r.scrub_signature_classical);
      s->bind(10, r.scrub_signature_pqc);
      s->bind(11, r.scrub_key_id);
      s->bind(12, store_time_text(r.scrub_timestamp));
      s->bind(13, opt_time_text(r.pqc_completed_at));
      s->bind(14, r.observed_region);
      s->bind(15, r.vazariv_row_hash);
      if (s->step() != SQLITE_DONE) {
        if (conn.errcode() == SQLITE_CONSTRAINT_FOREIGNKEY)
          return std::unexpected(
              fe::InvalidArgument{fmt::format("FK constraint violated on revocation insert: {}", conn.errmsg())});
        // A taken id is the sender's conflict, not a failure of the store worth retrying.
        if (conn.errcode() == SQLITE_CONSTRAINT_PRIMARYKEY || conn.errcode() == SQLITE_CONSTRAINT_UNIQUE)
          return std::unexpected(fe::Conflict{fmt::format("revocation_id {} is already stored", r.revocation_id)});
        return std::unexpected(backend("insert revocation", conn.errmsg()));
      }
      return std::optional<Instant>();
    });
  });
}

FedResult<std::vector<codec::Revocation>> SqliteDirectory::revocations_for(std::string_view revoked_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Revocation>(
        conn, kFor, "revocations_for", [&](SqliteStmt& s) { s.bind(1, revoked_key_id); }, revocation_from_sqlite);
  });
}

FedResult<std::vector<HolderRevocation>> SqliteDirectory::revocations_of_holder(std::string_view key_id,
                                                                               std::string_view pubkey_ed25519_base64) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<HolderRevocation>(
        conn, kOfHolder, "revocations of the key's holder",
        [&](SqliteStmt& s) {
          // An empty text is bound as text: a view without storage would bind NULL, which no
          // comparison matches.
          const auto text = [](std::string_view v) { return v.empty() ? std::string_view("") : v; };
          s.bind(1, text(key_id));
          s.bind(2, text(pubkey_ed25519_base64));
        },
        holder_revocation_from_sqlite);
  });
}

FedResult<std::optional<codec::Revocation>> SqliteDirectory::attach_lookup_revocation(std::string_view revocation_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<codec::Revocation>(
        conn, kById, "attach lookup", [&](SqliteStmt& s) { s.bind(1, revocation_id); }, revocation_from_sqlite);
  });
}

FedResult<std::int64_t> SqliteDirectory::update_revocation_pqc(std::string_view revocation_id, std::string_view sig,
                                                               Instant at, const std::string& row_hash) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, kAttach, "attach_revocation_pqc_signature", [&](SqliteStmt& s) {
      s.bind(1, sig);
      s.bind(2, store_time_text(at));
      s.bind(3, row_hash);
      s.bind(4, revocation_id);
    });
  });
}

FedResult<std::vector<FederationDirectory::PendingText>> SqliteDirectory::select_pending_revocations(
    std::int64_t limit, std::optional<std::string_view> scrubbed_by) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<PendingText>(
        conn, kPending, "list_hybrid_pending_revocations",
        [&](SqliteStmt& s) {
          s.bind(1, limit);
          s.bind(2, scrubbed_by);
        },
        pending_text_from_sqlite);
  });
}

}  // namespace rodad::federation::sqlite_store
