// Peer records on PostgreSQL: adding, removing and changing a peer, each in one transaction on one
// client, and the live peer's row, with the row's decoder.
#include "federation/directory/postgres_store.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

// The placeholder carries no scrub signature: it may be its holder's word, by the operator's
// (`admission::holder_signed_candidate`).
const std::string kInsertKey = fmt::format(
    "INSERT INTO reruzuver.federation_keys ({}, holder_signed_candidate) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, true) ON CONFLICT (key_id) DO NOTHING",
    KEY_COLUMNS);
// Read after the key insert, because ON CONFLICT DO NOTHING succeeds whether or not it wrote a
// row. This is how the caller learns which public key the key id really holds.
constexpr const char* kStoredKey = "SELECT pubkey_ed25519_base64 FROM reruzuver.federation_keys WHERE key_id = $1";
// FOR UPDATE holds a found row until the transaction ends, so a concurrent change or removal
// cannot slip in between this check and the write that depends on it.
constexpr const char* kExisting =
    "SELECT transport_identity, removed_at IS NOT NULL AS removed FROM reruzuver.federation_peer_metadata WHERE key_id "
    "= $1 FOR UPDATE";
// `$3` fills both inserted_at and updated_at. The four parameters must stay in step with kReAdd,
// since insert_peer binds one list and then picks either statement.
constexpr const char* kInsertMeta =
    "INSERT INTO reruzuver.federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, "
    "removed_at, inserted_at, updated_at, vazariv_row_hash) VALUES ($1, NULL, 'untrusted', NULL, NULL, $2, NULL, $3, "
    "$3, $4)";
// Resets alias, trust, notes and policy as well as the transport, so nothing set on the peer
// before its removal survives a re-add.
constexpr const char* kReAdd =
    "UPDATE reruzuver.federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, policy_blob = "
    "NULL, transport_identity = $2, removed_at = NULL, inserted_at = $3, updated_at = $3, vazariv_row_hash = $4 WHERE "
    "key_id = $1";
// Counts a key in any of three roles. An attestation that names the key in two of them is still
// one row, so it counts once.
constexpr const char* kAttestationCount =
    "SELECT COUNT(*)::BIGINT FROM reruzuver.federation_attestations WHERE attesting_key_id = $1 OR attested_key_id = "
    "$1 OR scrub_key_id = $1";
// The key row that adding a peer created, and nothing has replaced since.
constexpr const char* kIsPlaceholder =
    "SELECT 1 FROM reruzuver.federation_keys WHERE key_id = $1 AND scrub_signature_classical = '' AND scrub_key_id = "
    "key_id AND registration_envelope->>'peer_added_by_operator' = 'true'";
constexpr const char* kDeleteKey = "DELETE FROM reruzuver.federation_keys WHERE key_id = $1";
constexpr const char* kDeleteMeta = "DELETE FROM reruzuver.federation_peer_metadata WHERE key_id = $1";
constexpr const char* kRow =
    "SELECT key_id, alias, trust, notes, policy_blob::text AS policy_blob, transport_identity, removed_at, "
    "inserted_at, updated_at, vazariv_row_hash FROM reruzuver.federation_peer_metadata WHERE key_id = $1";
// live_row reads with this lock because its callers derive a new row hash from what they read.
// Without it, two concurrent changes could each hash a row that lacks the other's change.
const std::string kRowLocked = std::string(kRow) + " FOR UPDATE";
constexpr const char* kSoftRemove =
    "UPDATE reruzuver.federation_peer_metadata SET removed_at = $2, updated_at = $2, vazariv_row_hash = $3 WHERE "
    "key_id = $1";

// A column name cannot be a bound parameter, so each field has its own fixed statement. All four
// share one parameter order (key id, value, time, hash), which update_peer_field relies on.
const char* update_sql(PeerChange::Field f) {
  switch (f) {
    case PeerChange::Field::alias:
      return "UPDATE reruzuver.federation_peer_metadata SET alias = $2, updated_at = $3, vazariv_row_hash = $4 WHERE "
             "key_id = $1";
    case PeerChange::Field::trust:
      return "UPDATE reruzuver.federation_peer_metadata SET trust = $2, updated_at = $3, vazariv_row_hash = $4 WHERE "
             "key_id = $1";
    case PeerChange::Field::notes:
      return "UPDATE reruzuver.federation_peer_metadata SET notes = $2, updated_at = $3, vazariv_row_hash = $4 WHERE "
             "key_id = $1";
    case PeerChange::Field::policy:
      return "UPDATE reruzuver.federation_peer_metadata SET policy_blob = $2, updated_at = $3, vazariv_row_hash = $4 "
             "WHERE key_id = $1";
  }
  return "";
}

template <class T>
using Text = RowText<T>;

// The row with the caller's updated_at; the policy comes as its JSON text, so a stored JSON null
// reads back as a null policy. The hash is left to the caller.
Text<codec::PeerMetadataRow> pg_row_to_peer_metadata(const PgRow& row, Instant updated_at) {
  codec::PeerMetadataRow r;
  DIRECTORY_ROW_TRY(key_id, pg_text<std::string>(row, "key_id"));
  r.key_id = std::move(key_id);
  DIRECTORY_ROW_TRY(alias, pg_text<std::optional<std::string>>(row, "alias"));
  r.alias = std::move(alias);
  DIRECTORY_ROW_TRY(trust_text, pg_text<std::string>(row, "trust"));
  DIRECTORY_ROW_TRY(trust, peer_trust_from_text(trust_text));
  r.trust = trust;
  DIRECTORY_ROW_TRY(notes, pg_text<std::optional<std::string>>(row, "notes"));
  r.notes = std::move(notes);
  DIRECTORY_ROW_TRY(policy, pg_text<std::optional<std::string>>(row, "policy_blob"));
  // SQL NULL skips the parse and leaves the field as constructed. Text that does not parse fails
  // the whole row instead of being dropped.
  if (policy) {
    auto v = json::parse(*policy);
    if (!v) return std::unexpected(fmt::format("policy_blob JSON decode: {}", v.error().to_string()));
    r.policy_blob = std::move(*v);
  }
  DIRECTORY_ROW_TRY(transport, pg_text<std::optional<std::string>>(row, "transport_identity"));
  r.transport_identity = std::move(transport);
  DIRECTORY_ROW_TRY(inserted, pg_text<Instant>(row, "inserted_at"));
  r.inserted_at = inserted;
  // live_row passes the time of the change in progress, while peer_metadata_for passes the stored
  // time.
  r.updated_at = updated_at;
  return r;
}

// `body` between BEGIN and COMMIT on one client, rolled back when it fails.
template <class Body>
FedResult<void> in_transaction(store::PostgresBackend& db, std::string_view label, Body body) {
  // A transaction belongs to its connection, so the client is held here until the function returns
  // and `body` must run its statements on the `conn` it is given.
  auto client = store::postgres_pool_get(db.pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(backend(label, begun.error().text()));
  // The returned value alone decides the outcome: an error rolls back, and any success commits,
  // even when the body wrote nothing.
  auto result = body(conn);
  if (!result) {
    (void)conn.exec("ROLLBACK");
    // The result of ROLLBACK is discarded so that the caller sees the error that caused it.
    return result;
  }
  // A body that succeeded still yields an error if COMMIT fails, so callers see success only once
  // the writes are committed.
  if (auto done = conn.exec("COMMIT"); !done) return std::unexpected(commit_backend("commit tx", done.error(), conn));
  return result;
}

// One statement on the transaction's client; failures carry `label`.
std::expected<store::PgResult, FederationError> exec(store::PgConn& conn, const char* sql, const PgParams& p,
                                                     std::string_view label) {
  auto r = store::pg_execute(conn, sql, p);
  if (!r) return std::unexpected(backend(label, r.error().text()));
  return std::move(*r);
}

// The live peer's row, locked for the rest of the transaction, or PeerNotFound.
FedResult<codec::PeerMetadataRow> live_row(store::PgConn& conn, std::string_view key_id, std::string_view label,
                                           Instant now) {
  auto r = exec(conn, kRowLocked.c_str(), PgParams().text(key_id), label);
  if (!r) return std::unexpected(std::move(r.error()));
  if (PQntuples(r->get()) == 0) return std::unexpected(fe::PeerNotFound{std::string(key_id)});
  // `row` reads from the result that `r` owns, so `r` has to outlive every decode below.
  const PgRow row{r->get(), 0};
  auto removed = codec::pg_value<std::optional<Instant>>(row, "removed_at");
  // A set removed_at is answered just like an unknown key. A peer that was soft-removed therefore
  // cannot be changed, or removed again in either mode, until it is added again.
  if (!removed || *removed) return std::unexpected(fe::PeerNotFound{std::string(key_id)});
  // The decoder leaves the hash out, so a caller must run mark_peer_removed or apply_peer_change
  // on the row before binding its hash.
  auto decoded = pg_row_to_peer_metadata(row, now);
  if (!decoded) return std::unexpected(fe::Backend{decoded.error()});
  return std::move(*decoded);
}

}  // namespace

// Ensures the key row first, then the metadata row. The caller supplies both records with their
// hashes already set; a conflict found at either step rolls back everything, including a key row
// just inserted.
FedResult<void> PostgresDirectory::insert_peer(const KeyRecord& k, const std::string& envelope,
                                               const codec::PeerMetadataRow& row) {
  return in_transaction(*backend_, "add_peer_record begin", [&](store::PgConn& conn) -> FedResult<void> {
    // Values are positional: these calls must add exactly 20, in the order of KEY_COLUMNS. The
    // 21st column, holder_signed_candidate, is the literal `true` in the statement.
    PgParams p;
    p.text(k.key_id).text(k.pubkey_ed25519_base64).null().text(k.algorithm).text(k.identity_type).text(k.identity_ref);
    time_param(p, k.valid_from);
    p.null(pg_type::timestamptz).text(envelope, kJson);
    bytes_param(p, crypto::Bytes(32, 0)).text(k.scrub_signature_classical).null().text(k.scrub_key_id);
    time_param(p, k.scrub_timestamp);
    p.null(pg_type::timestamptz).text(k.vazariv_row_hash).null(pg_type::text_array).null(kJson);
    p.text("unregistered").text("[]");
    if (auto r = exec(conn, kInsertKey.c_str(), p, "add_peer_record federation_keys"); !r)
      return std::unexpected(std::move(r.error()));
    auto stored = exec(conn, kStoredKey, PgParams().text(k.key_id), "add_peer_record federation_keys conflict check");
    if (!stored) return std::unexpected(std::move(stored.error()));
    // If the insert took effect, this reads back the row just written and the comparison passes.
    // If the key id was already there, it reads the older row, which is kept as it stands.
    if (PQntuples(stored->get()) == 1) {
      auto key = codec::pg_value<std::string>(PgRow{stored->get(), 0}, 0);
      if (!key) return std::unexpected(backend("add_peer_record federation_keys conflict check", key.error()));
      // The base64 text is compared exactly. With K stored under key P, adding K with P goes on to
      // the metadata, while adding K with Q ends in Conflict.
      if (*key != k.pubkey_ed25519_base64)
        return std::unexpected(fe::Conflict{fmt::format("key_id {} already exists with different pubkey", k.key_id)});
    }
    auto existing = exec(conn, kExisting, PgParams().text(k.key_id), "add_peer_record peer_metadata existence");
    if (!existing) return std::unexpected(std::move(existing.error()));
    // These defaults stand when no metadata row exists. A found row either switches them to the
    // re-add, ends the call as a repeat, or is a conflict.
    const char* sql = kInsertMeta;
    std::string_view label = "add_peer_record peer_metadata insert";
    if (PQntuples(existing->get()) == 1) {
      const PgRow found{existing->get(), 0};
      auto transport = codec::pg_value<std::optional<std::string>>(found, "transport_identity");
      auto removed = codec::pg_value<bool>(found, "removed");
      if (!transport || !removed)
        return std::unexpected(backend("add_peer_record peer_metadata existence", "row does not decode"));
      // Tested before the transport, because a removed peer may come back with a different one:
      // kReAdd overwrites it.
      if (*removed) {
        sql = kReAdd;
        label = "add_peer_record peer_metadata re-add";
      } else if (*transport == row.transport_identity) {
        // A repeated add of a live peer succeeds without touching its row, so alias, trust, notes
        // and policy stay as they are. Two absent transports also compare equal.
        return {};
      } else {
        return std::unexpected(fe::Conflict{fmt::format(
            "peer_metadata row for key_id {} already exists with different transport_identity", k.key_id)});
      }
    }
    PgParams m;
    m.text(k.key_id);
    opt_text(m, row.transport_identity);
    time_param(m, row.inserted_at).text(row.vazariv_row_hash);
    if (auto r = exec(conn, sql, m, label); !r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

FedResult<void> PostgresDirectory::remove_peer_record(std::string_view key_id, bool hard) {
  // timestamptz keeps microseconds, so .123456789 s is cut to .123456 s here. Otherwise the time
  // given to the in-memory row would differ from the one read back from the column.
  const Instant now = codec::truncate_to_micros(time::now());
  return in_transaction(*backend_, "remove_peer_record begin", [&](store::PgConn& conn) -> FedResult<void> {
    auto row = live_row(conn, key_id, "remove_peer_record existence", now);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!hard) {
      // Must come before the parameters are bound, since the hash sent below is taken from the row
      // after this call.
      mark_peer_removed(*row, now);
      PgParams p;
      p.text(key_id);
      time_param(p, now).text(row->vazariv_row_hash);
      if (auto r = exec(conn, kSoftRemove, p, "remove_peer_record peer_metadata update"); !r)
        return std::unexpected(std::move(r.error()));
      return {};
    }
    // Hard removal is refused while any attestation names the key; a soft removal never reaches
    // this check.
    auto count = exec(conn, kAttestationCount, PgParams().text(key_id), "remove_peer_record attestation count");
    if (!count) return std::unexpected(std::move(count.error()));
    // COUNT without GROUP BY returns exactly one row, even for zero matches, so row 0 can be read
    // without checking the row count.
    auto n = codec::pg_value<std::int64_t>(PgRow{count->get(), 0}, 0);
    if (!n) return std::unexpected(backend("remove_peer_record attestation count", n.error()));
    if (*n > 0)
      return std::unexpected(fe::HardRemoveWithActiveAttestations{std::string(key_id), static_cast<std::uint64_t>(*n)});
    auto placeholder = exec(conn, kIsPlaceholder, PgParams().text(key_id), "remove_peer_record federation_keys delete");
    if (!placeholder) return std::unexpected(std::move(placeholder.error()));
    // False once the key row no longer matches the placeholder test, for example after it gains a
    // classical scrub signature. Then only the peer metadata is deleted and the key row stays.
    const bool ours = PQntuples(placeholder->get()) == 1;
    if (auto r = exec(conn, ours ? kDeleteKey : kDeleteMeta, PgParams().text(key_id),
                      ours ? "remove_peer_record federation_keys delete" : "remove_peer_record peer_metadata delete");
        !r)
      return std::unexpected(std::move(r.error()));
    return {};
  });
}

FedResult<void> PostgresDirectory::update_peer_field(std::string_view key_id, const PeerChange& change) {
  const Instant now = codec::truncate_to_micros(time::now());
  return in_transaction(*backend_, "update_peer_* begin", [&](store::PgConn& conn) -> FedResult<void> {
    // The whole row is fetched although one column changes, because the new row hash is taken from
    // the full row after the change is applied.
    auto row = live_row(conn, key_id, "update_peer_* fetch", now);
    if (!row) return std::unexpected(std::move(row.error()));
    apply_peer_change(*row, change, now);
    PgParams p;
    p.text(key_id);
    // A policy change must carry text, as it is dereferenced here and bound as JSON; clearing a
    // policy means sending JSON `null`. For other fields an absent text is bound through opt_text.
    if (change.field == PeerChange::Field::policy)
      p.text(*change.text, kJson);
    else
      opt_text(p, change.text);
    time_param(p, now).text(row->vazariv_row_hash);
    if (auto r = exec(conn, update_sql(change.field), p, "update_peer_* update"); !r)
      return std::unexpected(std::move(r.error()));
    return {};
  });
}

// A plain read with no row lock. An unknown key and a removed peer both give nullopt, while a row
// that does not decode is an error.
FedResult<std::optional<codec::PeerMetadataRow>> PostgresDirectory::peer_metadata_for(std::string_view key_id) {
  auto r = run(kRow, PgParams().text(key_id), "peer_metadata_for");
  if (!r) return std::unexpected(std::move(r.error()));
  if (PQntuples(r->get()) == 0) return std::nullopt;
  const PgRow row{r->get(), 0};
  auto removed = codec::pg_value<std::optional<Instant>>(row, "removed_at");
  if (!removed) return std::unexpected(backend("peer_metadata_for", removed.error()));
  if (*removed) return std::nullopt;
  auto updated = pg_text<Instant>(row, "updated_at");
  if (!updated) return std::unexpected(fe::Backend{updated.error()});
  auto decoded = pg_row_to_peer_metadata(row, *updated);
  if (!decoded) return std::unexpected(fe::Backend{decoded.error()});
  // The stored hash is returned as it is, not recomputed, so a caller can compare it with the
  // row's contents.
  auto hash = pg_text<std::string>(row, "vazariv_row_hash");
  if (!hash) return std::unexpected(fe::Backend{hash.error()});
  decoded->vazariv_row_hash = std::move(*hash);
  return std::optional<codec::PeerMetadataRow>(std::move(*decoded));
}

}  // namespace postgres_store
}  // namespace rodad::federation
