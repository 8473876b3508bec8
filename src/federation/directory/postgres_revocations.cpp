// The revocation family's statements on PostgreSQL: the guarded insert (probe and insert, or the
// write-back of the stored rows a copy weakens, in one transaction under an advisory lock on the
// revoked key), the listing of one key, and the PQC completion and pending listing.
#include "crypto/uuid.h"
#include "federation/directory/postgres_store.h"

namespace rodad::federation::postgres_store {
namespace {

// Two revocations of one key queue on this transaction lock, whether or not the key is
// registered, and nothing else that touches the key's row waits for them.
constexpr const char* kLockKey =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_revocations:' || $1, 0))";
// One signed statement queues on this lock too, whichever key id it is sent against.
constexpr const char* kLockStatement =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_revocations:statement:' || encode($1::bytea, 'hex'), "
    "0))";
const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver.federation_revocations ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14, $15)",
    REVOCATION_COLUMNS);
// The whole-row columns with both ids as text.
std::string read_columns() {
  std::string cols(REVOCATION_READ_COLUMNS);
  cols.replace(0, std::string_view("revocation_id").size(), "revocation_id::text AS revocation_id");
  cols.replace(cols.rfind("sent_revocation_id"), std::string_view("sent_revocation_id").size(),
               "sent_revocation_id::text AS sent_revocation_id");
  return cols;
}
const std::string kSelect = fmt::format("SELECT {} FROM reruzuver.federation_revocations", read_columns());
const std::string kFor = kSelect + " WHERE revoked_key_id = $1 ORDER BY effective_at DESC";
// The same signed statement stored as another key id's revocation of itself: an envelope that
// names no revoked key revokes its signer, and a signer is its public key, so a copy of it sent
// against another key id of that key is the one statement again.
const std::string kSameStatement =
    kSelect +
    " WHERE original_content_hash = $1 AND revoked_key_id <> $2 AND revoked_key_id IN (SELECT key_id FROM "
    "reruzuver.federation_keys WHERE pubkey_ed25519_base64 = (SELECT pubkey_ed25519_base64 FROM "
    "reruzuver.federation_keys WHERE key_id = $3))";
// A key's own revocations and those of every other row holding its Ed25519 key, with whether the
// key's holder signed that row or its revocation (the scrubbing or revoking row holds the key).
// It starts from the revocations that name the key's Ed25519 key (each keeps the key of the row
// it revokes, which a key id never changes), never from the rows holding it, so it reads the same
// whatever the number of rows a stranger adds for the key. Nothing in it filters those rows by the
// key itself: a prepared statement's generic plan would otherwise start from them once one key is
// held by many rows. The revocations of a key an erasure took are its holder's word as they were
// when its row was judged erasable, and end every row holding the key (their table's columns follow
// the revocations' one for one).
const std::string kOfHolder = [] {
  const std::string cols = read_columns();
  return fmt::format(
      "SELECT {}, holder_signed, row_scrub_key_id FROM (SELECT r.*, true AS holder_signed, ''::text AS "
      "row_scrub_key_id FROM reruzuver.federation_revocations r WHERE r.revoked_key_id = $1::text UNION ALL SELECT "
      "r.*, COALESCE(s.pubkey_ed25519_base64 = $2::text OR v.pubkey_ed25519_base64 = $2::text, false), k.scrub_key_id "
      "FROM reruzuver.federation_revocations r JOIN reruzuver.federation_keys k ON k.key_id = r.revoked_key_id LEFT "
      "JOIN reruzuver.federation_keys s ON s.key_id = k.scrub_key_id LEFT JOIN reruzuver.federation_keys v ON "
      "v.key_id = r.scrub_key_id WHERE $2::text <> '' AND r.revoked_pubkey_ed25519_base64 = $2::text AND "
      "r.revoked_key_id <> $1::text UNION ALL SELECT e.*, true, ''::text FROM "
      "reruzuver.federation_erased_key_revocations e WHERE $2::text <> '' AND e.revoked_pubkey_ed25519_base64 = "
      "$2::text) holders",
      cols);
}();
// A signer is its public key: every key id that holds the one given.
constexpr const char* kSignerKeyIds =
    "SELECT key_id FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = (SELECT pubkey_ed25519_base64 FROM "
    "reruzuver.federation_keys WHERE key_id = $1) UNION SELECT $1::text";
// A row is its id, its revoker and its signed bytes: the one under that id, or one kept aside
// under it (the revoker's row that signs the id may stand beside one a relay filed under it).
constexpr const char* kWeaken =
    "UPDATE reruzuver.federation_revocations SET effective_at = $2, vazariv_row_hash = $3 WHERE revoking_key_id = $4 "
    "AND ((revocation_id = $1::uuid AND sent_revocation_id IS NULL) OR sent_revocation_id = $1::uuid) AND "
    "original_content_hash = $5";
const std::string kById = kSelect + " WHERE revocation_id = $1";
// Who holds the id: its first row's revoker, whether the revoker given keeps a row aside under it,
// and whether a row of that revoker's under it signs the id.
constexpr const char* kIdHolder =
    "SELECT revoking_key_id, EXISTS (SELECT 1 FROM reruzuver.federation_revocations WHERE sent_revocation_id = "
    "$1::uuid AND revoking_key_id = $2) AS own_aside, EXISTS (SELECT 1 FROM reruzuver.federation_revocations WHERE "
    "revoking_key_id = $2 AND ((revocation_id = $1::uuid AND sent_revocation_id IS NULL) OR sent_revocation_id = "
    "$1::uuid) AND json_typeof(revocation_envelope) = 'object' AND revocation_envelope -> 'revocation_id' IS NOT "
    "NULL) AS own_signed FROM reruzuver.federation_revocations WHERE revocation_id = $1::uuid";
// Writes under one id queue on this lock, so the second sees who holds the id.
constexpr const char* kIdLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_revocations:id:' || $1::text, 0))";
const std::string kInsertAside = fmt::format(
    "INSERT INTO reruzuver.federation_revocations ({}, sent_revocation_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
    "$9, $10, $11, $12, $13, $14, $15, $16)",
    REVOCATION_COLUMNS);
constexpr const char* kAttach =
    "UPDATE reruzuver.federation_revocations SET scrub_signature_pqc = $1, pqc_completed_at = $2, vazariv_row_hash = "
    "$3 WHERE revocation_id = $4 AND pqc_completed_at IS NULL";
constexpr const char* kPending =
    "SELECT revocation_id::text AS revocation_id, revocation_envelope::text AS revocation_envelope, "
    "scrub_signature_classical, scrub_key_id FROM reruzuver.federation_revocations WHERE pqc_completed_at IS NULL "
    "AND ($2::text IS NULL OR scrub_key_id = $2::text) ORDER BY "
    "revoked_at ASC LIMIT $1";

constexpr std::string_view kForeignKeyViolation = "23503";
constexpr std::string_view kUniqueViolation = "23505";

}  // namespace

FedResult<std::optional<Instant>> PostgresDirectory::insert_revocation_guarded(const codec::Revocation& r,
                                                                              const std::string& envelope,
                                                                              const crypto::Bytes& content_hash,
                                                                              const RevocationGuard& guard) {
  constexpr std::string_view probe_prefix = "anti-rollback lookup";
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  auto body = [&]() -> FedResult<std::optional<Instant>> {
    const PgParams key = PgParams().text(r.revoked_key_id);
    if (auto locked = store::pg_execute(conn, kLockKey, key); !locked)
      return std::unexpected(backend(probe_prefix, locked.error().text()));
    auto probe = store::pg_execute(conn, kFor.c_str(), key);
    if (!probe) return std::unexpected(backend(probe_prefix, probe.error().text()));
    std::vector<codec::Revocation> stored;
    for (int i = 0, n = PQntuples(probe->get()); i < n; ++i) {
      auto row = revocation_from_pg(PgRow{probe->get(), i});
      if (!row) return std::unexpected(backend(probe_prefix, row.error()));
      stored.push_back(std::move(*row));
    }
    PgParams statement;
    bytes_param(statement, content_hash);
    if (auto locked = store::pg_execute(conn, kLockStatement, statement); !locked)
      return std::unexpected(backend(probe_prefix, locked.error().text()));
    PgParams same_params;
    bytes_param(same_params, content_hash).text(r.revoked_key_id).text(r.scrub_key_id);
    auto same = store::pg_execute(conn, kSameStatement.c_str(), same_params);
    if (!same) return std::unexpected(backend(probe_prefix, same.error().text()));
    for (int i = 0, n = PQntuples(same->get()); i < n; ++i) {
      auto row = revocation_from_pg(PgRow{same->get(), i});
      if (!row) return std::unexpected(backend(probe_prefix, row.error()));
      stored.push_back(std::move(*row));
    }
    auto signers = store::pg_execute(conn, kSignerKeyIds, PgParams().text(r.scrub_key_id));
    if (!signers) return std::unexpected(backend(probe_prefix, signers.error().text()));
    KeyIdSet signer_key_ids;
    for (int i = 0, n = PQntuples(signers->get()); i < n; ++i) {
      auto id = codec::pg_value<std::string>(PgRow{signers->get(), i}, 0);
      if (!id) return std::unexpected(backend(probe_prefix, id.error()));
      signer_key_ids.insert(std::move(*id));
    }
    auto judged = guard(stored, signer_key_ids);
    if (!judged) return std::unexpected(std::move(judged.error()));
    if (judged->held) return judged->held;
    for (const auto& w : judged->weakened) {
      PgParams u;
      u.text(w.revocation_id);
      time_param(u, w.effective_at).text(w.vazariv_row_hash).text(w.revoking_key_id);
      bytes_param(u, content_hash);
      if (auto done = store::pg_execute(conn, kWeaken, u); !done)
        return std::unexpected(backend("weaken revocation", done.error().text()));
    }
    if (!judged->weakened.empty()) return std::optional<Instant>();
    // Another key's row under the id refuses nothing: the revocation is kept aside under an id of
    // the store's own. Only the revoker's own second revocation under it is a conflict.
    if (auto locked = store::pg_execute(conn, kIdLock, PgParams().text(r.revocation_id)); !locked)
      return std::unexpected(backend(probe_prefix, locked.error().text()));
    auto holder = store::pg_execute(conn, kIdHolder, PgParams().text(r.revocation_id).text(r.revoking_key_id));
    if (!holder) return std::unexpected(backend(probe_prefix, holder.error().text()));
    bool aside = false;
    if (PQntuples(holder->get()) > 0) {
      auto held = id_holder_from_pg(PgRow{holder->get(), 0}, "revoking_key_id");
      if (!held) return std::unexpected(backend(probe_prefix, held.error()));
      aside = stored_aside(*held, r.revoking_key_id, r.revocation_envelope, "revocation_id");
    }
    PgParams p;
    p.text(aside ? crypto::uuid_to_string(crypto::uuid_v4()) : r.revocation_id).text(r.revoked_key_id).text(r.revoking_key_id);
    opt_text(p, r.reason);
    time_param(p, r.revoked_at);
    time_param(p, r.effective_at).text(envelope, kJson);
    bytes_param(p, content_hash).text(r.scrub_signature_classical);
    opt_text(p, r.scrub_signature_pqc).text(r.scrub_key_id);
    time_param(p, r.scrub_timestamp);
    opt_time(p, r.pqc_completed_at).text(r.observed_region).text(r.vazariv_row_hash);
    if (aside) p.text(r.revocation_id, pg_type::uuid);
    auto ins = store::pg_execute(conn, aside ? kInsertAside.c_str() : kInsert.c_str(), p);
    if (!ins) {
      if (ins.error().sqlstate == kForeignKeyViolation)
        return std::unexpected(
            fe::InvalidArgument{fmt::format("FK constraint violated on revocation insert: {}", ins.error().text())});
      // A taken id is the sender's conflict, not a failure of the store worth retrying.
      if (ins.error().sqlstate == kUniqueViolation)
        return std::unexpected(fe::Conflict{fmt::format("revocation_id {} is already stored", r.revocation_id)});
      return std::unexpected(backend("insert revocation", ins.error().text()));
    }
    return std::optional<Instant>();
  };
  // A refusal (a stored time answered) wrote nothing; only an insert is committed.
  return pg_transaction(conn, "insert revocation", body, 
                        [](const FedResult<std::optional<Instant>>& r) { return !*r; });
}

FedResult<std::vector<codec::Revocation>> PostgresDirectory::revocations_for(std::string_view revoked_key_id) {
  return all<codec::Revocation>(kFor.c_str(), PgParams().text(revoked_key_id), "revocations_for", revocation_from_pg);
}

FedResult<std::vector<HolderRevocation>> PostgresDirectory::revocations_of_holder(
    std::string_view key_id, std::string_view pubkey_ed25519_base64) {
  return all<HolderRevocation>(kOfHolder.c_str(), PgParams().text(key_id).text(pubkey_ed25519_base64),
                               "revocations of the key's holder", holder_revocation_from_pg);
}

FedResult<std::optional<codec::Revocation>> PostgresDirectory::attach_lookup_revocation(std::string_view revocation_id) {
  auto uuid = crypto::uuid_parse(revocation_id);
  if (!uuid) return std::unexpected(fe::InvalidArgument{fmt::format("revocation_id uuid: {}", uuid.error())});
  return one<codec::Revocation>(kById.c_str(), PgParams().text(crypto::uuid_to_string(*uuid)), "attach lookup",
                                revocation_from_pg);
}

FedResult<std::int64_t> PostgresDirectory::update_revocation_pqc(std::string_view revocation_id, std::string_view sig,
                                                                 Instant at, const std::string& row_hash) {
  auto uuid = crypto::uuid_parse(revocation_id);
  if (!uuid) return std::unexpected(fe::InvalidArgument{fmt::format("revocation_id uuid: {}", uuid.error())});
  PgParams p;
  p.text(sig);
  time_param(p, at).text(row_hash).text(crypto::uuid_to_string(*uuid));
  auto r = write(kAttach, p, "attach_revocation_pqc_signature");
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::int64_t>(store::pg_affected_rows(r->get()));
}

FedResult<std::vector<FederationDirectory::PendingText>> PostgresDirectory::select_pending_revocations(
    std::int64_t limit, std::optional<std::string_view> scrubbed_by) {
  PgParams p;
  limit_param(p, limit);
  opt_text(p, scrubbed_by);
  return all<PendingText>(kPending, p, "list_hybrid_pending_revocations", pending_text_from_pg);
}

}  // namespace rodad::federation::postgres_store
