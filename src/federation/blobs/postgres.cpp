// The blob store on PostgreSQL. Each operation takes one pooled client and gives it back before it
// returns; reads bump and read in one UPDATE ... RETURNING; writes that belong together share one
// transaction. A stream append takes a transaction-scoped advisory lock on its (stream, epoch)
// before it counts, so concurrent appends cannot each see room under the cap.
#include <fmt/format.h>

#include "codec/pg_column.h"
#include "codec/statement_lock.h"
#include "codec/write_errors.h"
#include "json/json.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "common/time.h"
#include "federation/blobs/store.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::blobs {
namespace {

namespace be = errors::blob;
using codec::PgRow;
using store::PgParams;
namespace pg_type = store::pg_type;

constexpr Oid kJson = 114;

constexpr const char* kInsertBlob =
    "INSERT INTO reruzuver.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sha256) DO UPDATE SET storage_kind = EXCLUDED.storage_kind, "
    "bytes_inline = EXCLUDED.bytes_inline, external_ref = NULL, size_bytes = EXCLUDED.size_bytes, "
    "media_type = EXCLUDED.media_type WHERE reruzuver.federation_blobs.storage_kind IN ('s3', 'external_url') "
    "AND EXCLUDED.storage_kind IN ('inline', 'chunk_dag')";
// Whether the withdrawal, its signer the claim's holder's, names another type than the claim's; one
// that names no type names none other (false, never unknown, so that its negation holds).
#define OTHER_TYPE(w, c)                                                                                        \
  "(" w ".signer_key = " c ".signer_key AND json_typeof(" w ".attestation_envelope->'references_attestation_type') " \
  "IS NOT DISTINCT FROM 'string' AND " w ".attestation_envelope->>'references_attestation_type' <> " c             \
  ".attestation_type)"
// Whether the claim (row `c`) is withdrawn by its holder through another id a copy of it came
// under: a "withdraws" row of its own signer naming one of the ids it reached the statement under
// as it was written (what it reaches is settled then, never by a copy filed after it), whose
// signed reference names the claim's type where it names one. Another key's reference to such an
// id reaches nothing of it, nor does the engine's eviction of another holder (`own`, whose key is
// `own_signer`), whatever claim of its own a relay copied under the id it names. One seek per id a
// withdrawal of the signer's reached it under, however many ids a relay sent it under.
#define WITHDRAWN_AS_SENT(c, own, own_signer)                                                                     \
  "EXISTS (SELECT 1 FROM reruzuver.federation_statement_withdrawn_ids i JOIN reruzuver.federation_attestations " \
  "w ON w.signer_key = i.signer_key AND w.attestation_type = 'withdraws' AND "                                    \
  "w.attestation_envelope->>'references_attestation_id' = i.attestation_id::text WHERE i.signer_key = " c          \
  ".signer_key AND i.original_content_hash = " c ".original_content_hash AND "                                    \
  "(json_typeof(w.attestation_envelope->'references_attestation_type') IS DISTINCT FROM 'string' OR "             \
  "w.attestation_envelope->>'references_attestation_type' = " c ".attestation_type) AND NOT (w.signer_key IS NOT " \
  "DISTINCT FROM " own_signer " AND w.attested_key_id <> " own "))"
// The holder row unless another row of the same statement is stored under another id, which then
// answers the claim whatever row holds the id it came under (a taken id is left to the key to
// answer only where no such row is); the relisting form passes over rows its own key has
// withdrawn. A signer is its public key: its rows under every key id holding it, one seek by the
// signer and the content hash, as on put_attestation. A claim's statement is its type as well.
// The same claim sent again under its own id and key id is that id taken, as a resend is told;
// under another key id of its signer it is a copy, answered as stored.
#define HOLDER_INSERT(other_rows)                                                                                   \
  "INSERT INTO reruzuver.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "             \
  "attestation_type, asserted_at, expires_at, attestation_envelope, original_content_hash, "                       \
  "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "             \
  "vazariv_row_hash, sent_attestation_id) SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15 " \
  "WHERE NOT EXISTS (SELECT 1 "                                                                                  \
  "FROM reruzuver.federation_attestations s WHERE s.signer_key = "                                               \
  SIGNER_OF("reruzuver.federation_keys", "$2::text") " AND s.original_content_hash = $8 AND "                     \
  "s.attestation_type = $4 AND (s.attestation_id <> $1 OR s.attesting_key_id <> $2::text)" other_rows ")"
constexpr const char* kInsertHolder = HOLDER_INSERT("");
constexpr const char* kIdLock = codec::PG_ATTESTATION_ID_LOCK;
constexpr const char* kIdHolder = codec::PG_ATTESTATION_ID_HOLDER;
constexpr const char* kRelistHolder = HOLDER_INSERT(
    " AND NOT EXISTS (SELECT 1 FROM reruzuver.federation_attestations w WHERE w.attestation_type = 'withdraws' AND "
    "w.signer_key = s.signer_key AND json_typeof(w.attestation_envelope->'references_attestation_id') = "
    "'string' AND w.attestation_envelope->>'references_attestation_id' = coalesce(s.sent_attestation_id, "
    "s.attestation_id)::text AND NOT " OTHER_TYPE("w", "s") ") AND NOT "
    WITHDRAWN_AS_SENT("s", "$2::text", "s.signer_key"));
#undef HOLDER_INSERT
// A read counts itself (the count and the time order eviction), and that one-row write must not
// hold every read up until the WAL reaches the disk: its transaction commits without waiting for
// the flush (set_config's `true` is SET LOCAL, for this statement's own transaction only). A crash
// can lose the counts of the last moments, which only nudges the eviction order; the blob rows
// themselves were written by durable commits and are never touched here.
#define BLOB_READ_COUNTED                                                                           \
  "UPDATE reruzuver.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() " \
  "FROM (SELECT set_config('synchronous_commit', 'off', true)) AS flush_not_awaited WHERE sha256 = $1 "
constexpr const char* kGetBlob = BLOB_READ_COUNTED "RETURNING storage_kind, bytes_inline, external_ref, size_bytes, media_type";
constexpr const char* kHasBlob = BLOB_READ_COUNTED "RETURNING 1::int4 AS one";
constexpr const char* kRangeBump = BLOB_READ_COUNTED "RETURNING storage_kind, size_bytes, external_ref, media_type";
#undef BLOB_READ_COUNTED
constexpr const char* kSlice =
    "SELECT substring(bytes_inline FROM $2 FOR $3) AS slice FROM reruzuver.federation_blobs WHERE sha256 = $1";
constexpr const char* kManifest = "SELECT bytes_inline FROM reruzuver.federation_blobs WHERE sha256 = $1";
constexpr const char* kEpochLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, $2))";
constexpr const char* kEpochCount =
    "SELECT COUNT(*) FROM reruzuver.federation_stream_chunks WHERE stream_id = $1 AND epoch = $2";
constexpr const char* kInsertIndex =
    "INSERT INTO reruzuver.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) VALUES ($1, $2, $3, "
    "$4, $5) ON CONFLICT (stream_id, seq) DO NOTHING";
constexpr const char* kInsertScope =
    "INSERT INTO reruzuver.federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (record_id, symbol_index) DO NOTHING";
constexpr const char* kGetScope =
    "UPDATE reruzuver.federation_scope_blobs SET last_accessed_at = NOW() WHERE record_id = $1 AND symbol_index = $2 "
    "RETURNING symbol_index, nonce, ciphertext, tag, group_dek_epoch";

constexpr const char* kPresence = "SELECT 1 FROM reruzuver.federation_blobs WHERE sha256 = $1";
// Whether an envelope states the id of its row.
#define STATES_ID(envelope) "(json_typeof(" envelope ") = 'object' AND " envelope " -> 'attestation_id' IS NOT NULL)"
// A claim (row `c`): the id it was sent under.
#define CLAIM_ID(c) "coalesce(" c ".sent_attestation_id, " c ".attestation_id)"
// A withdrawal by id reaches its signer's row that signs the id first: where the claim's holder
// withdraws it and keeps such a row under the id, a claim whose bytes do not state the id, filed
// under it by a relay, is not the one it names. The engine's eviction names the holder's claim
// whatever row of the engine's holds the id.
// Nor does the holder's withdrawal whose signed reference names another type than the claim's: it
// names the holder's statement of that type a relay filed the claim's id beside.
#define OUTRANKED(w, c)                                                                                        \
  "((" w ".signer_key = " c ".signer_key AND NOT " STATES_ID(c ".attestation_envelope") " AND "                 \
  "EXISTS (SELECT 1 FROM reruzuver.federation_attestations o WHERE o.signer_key = " c ".signer_key "            \
  "AND ((o.attestation_id = " CLAIM_ID(c) " AND o.sent_attestation_id IS NULL) OR o.sent_attestation_id = "     \
  CLAIM_ID(c) ") AND " STATES_ID("o.attestation_envelope") ")) OR " OTHER_TYPE(w, c) ")"
// Whose withdrawal names a holder's claim: the holder's own under any of its key ids (`holder_signer`
// the key its rows record), or the engine's (`own`, whose key is `own_signer`) filed about the holder
// it evicts. The engine's withdrawal filed about another key is its eviction of that key's claim,
// never its withdrawal of a claim of its own that the evicted key filed its claim beside.
#define NAMES_THE_CLAIM(w, holder_signer, holder, own, own_signer)                                              \
  "((" w ".signer_key = " holder_signer " AND NOT (" w ".signer_key IS NOT DISTINCT FROM " own_signer " AND " w \
  ".attested_key_id <> " own ")) OR " w ".attested_key_id = " holder ")"
// The keys holding a live claim of the tag on the blob ($4, its hex): a claim whose evidence names
// the blob and that no "withdraws" row of its own key or of the engine's ($3) names (the engine's
// naming the holder it evicts: another holder's claim under the same id is not the one it ends);
// the windowed form counts only claims since $6. The keys are found one seek each through the index of
// (type, key), and each key's claims are read until its first live one (a LIMIT the planner keeps
// per key, where a semi-join would read every claim), so that a holder's further claims, however
// many it files, cost nothing; the keys come in the index's order.
// One live claim of the tag under `key` whose evidence names the blob.
#define LIVE_CLAIM_UNDER(key, window)                                                                             \
  "SELECT 1 FROM reruzuver.federation_attestations c WHERE c.attestation_type = $1 "                              \
  "AND c.attesting_key_id = " key window " AND EXISTS (SELECT 1 FROM json_array_elements(CASE WHEN "            \
  "json_typeof(c.attestation_envelope->'evidence_refs') = 'array' THEN c.attestation_envelope->'evidence_refs' "   \
  "ELSE '[]' END) e WHERE json_typeof(e) = 'string' AND e #>> '{}' = $4) AND NOT EXISTS (SELECT 1 FROM "          \
  "reruzuver.federation_attestations w WHERE w.attestation_type = $2 AND w.signer_key IN "                       \
  "(c.signer_key, $5::text) AND "                                                                              \
  "w.attestation_envelope->>'references_attestation_id' = " CLAIM_ID("c") "::text AND "                         \
  NAMES_THE_CLAIM("w", "c.signer_key", "c.attesting_key_id", "$3", "$5::text") " AND NOT "                    \
  OUTRANKED("w", "c") ") AND NOT " WITHDRAWN_AS_SENT("c", "$3", "$5::text") " LIMIT 1"
#define HOLDERS_OF_TAG(window)                                                                                      \
  "WITH RECURSIVE k(key) AS ((SELECT attesting_key_id FROM reruzuver.federation_attestations WHERE "               \
  "attestation_type = $1 ORDER BY attesting_key_id LIMIT 1) UNION ALL SELECT (SELECT f.attesting_key_id FROM "    \
  "reruzuver.federation_attestations f WHERE f.attestation_type = $1 AND f.attesting_key_id > k.key ORDER BY "    \
  "f.attesting_key_id LIMIT 1) FROM k WHERE k.key IS NOT NULL) SELECT k.key AS attesting_key_id FROM k CROSS "   \
  "JOIN LATERAL (" LIVE_CLAIM_UNDER("k.key", window) ") c WHERE k.key IS NOT NULL"
constexpr const char* kClaims = HOLDERS_OF_TAG("");
constexpr const char* kWindowedClaims = HOLDERS_OF_TAG(" AND c.asserted_at > $6");
// The engine's own claim: under its key id ($3) and signed by its key ($5).
constexpr const char* kOwnClaim = LIVE_CLAIM_UNDER("$3::text", " AND c.signer_key = $5::text");
#undef LIVE_CLAIM_UNDER
#undef HOLDERS_OF_TAG
// A row kept aside under the store's own id is read as the id it was sent under.
#define VISIBLE_ID "coalesce(sent_attestation_id, attestation_id)::text AS attestation_id"
constexpr const char* kHeldBy =
    "SELECT " VISIBLE_ID ", attestation_envelope FROM reruzuver.federation_attestations WHERE (attesting_key_id "
    "= $1 OR (signer_key, original_content_hash) IN (SELECT signer_key, original_content_hash FROM "
    "reruzuver.federation_statement_key_ids WHERE key_id = $1)) AND attestation_type LIKE $2 AND asserted_at > $3 AND NOT EXISTS ( SELECT 1 FROM "
    "reruzuver.federation_attestations w WHERE w.attestation_type = $4 AND w.signer_key IN ("
    "reruzuver.federation_attestations.signer_key, $6::text) AND "
    "w.attestation_envelope->>'references_attestation_id' = " CLAIM_ID("reruzuver.federation_attestations") "::text AND "
    NAMES_THE_CLAIM("w", "reruzuver.federation_attestations.signer_key", "$1", "$5", "$6::text") " AND NOT "
    OUTRANKED("w", "reruzuver.federation_attestations") " ) AND NOT " WITHDRAWN_AS_SENT("reruzuver.federation_attestations", "$5", "$6::text");
#undef WITHDRAWN_AS_SENT
#undef VISIBLE_ID
#undef OUTRANKED
#undef OTHER_TYPE
#undef NAMES_THE_CLAIM
#undef CLAIM_ID
#undef STATES_ID
constexpr const char* kDeleteBlob = "DELETE FROM reruzuver.federation_blobs WHERE sha256 = $1";
constexpr const char* kBlobBytes = "SELECT COALESCE(SUM(size_bytes), 0)::BIGINT AS total FROM reruzuver.federation_blobs";
constexpr const char* kPinnedBytes =
    "SELECT COALESCE(SUM(size_bytes), 0)::BIGINT AS total FROM reruzuver.federation_blobs WHERE media_type = ANY($1)";
// The lowercase hex of every stream chunk, chunk-DAG manifest and chunk a manifest lists.
#define STREAM_CONTENT_HEX                                                                                        \
  "SELECT encode(chunk_sha, 'hex') FROM reruzuver.federation_stream_chunks "                                     \
  "UNION SELECT encode(sha256, 'hex') FROM reruzuver.federation_blobs WHERE storage_kind = 'chunk_dag' "         \
  "UNION SELECT c ->> 'sha' FROM reruzuver.federation_blobs m CROSS JOIN LATERAL jsonb_array_elements(CASE WHEN " \
  "jsonb_typeof(convert_from(m.bytes_inline, 'UTF8')::jsonb -> 'chunks') = 'array' THEN "                       \
  "convert_from(m.bytes_inline, 'UTF8')::jsonb -> 'chunks' ELSE '[]'::jsonb END) c "                            \
  "WHERE m.storage_kind = 'chunk_dag' AND c ->> 'sha' IS NOT NULL"
// The decay exponent is held within what exp() takes: a blob idle for years would otherwise make
// the whole query fail with an underflow, and one touched in the future would overflow it.
constexpr const char* kSweepCandidates =
    "SELECT sha256, size_bytes, access_count, last_accessed_at, media_type FROM reruzuver.federation_blobs "
    "WHERE encode(sha256, 'hex') NOT IN (" STREAM_CONTENT_HEX ") ORDER BY (access_count + 1)::float8 * "
    "exp(GREATEST(-700.0::float8, LEAST(0.0::float8, -ln(2.0) * EXTRACT(EPOCH FROM (NOW() - last_accessed_at))::float8 "
    "/ $1::float8))) ASC, last_accessed_at ASC LIMIT $2";
constexpr const char* kStreamContent =
    "SELECT h FROM unnest($1::text[]) AS h WHERE h IN (" STREAM_CONTENT_HEX ")";
#undef STREAM_CONTENT_HEX

PgParams& bytes(PgParams& p, crypto::ByteView b) { return p.text("\\x" + crypto::hex_encode(b), pg_type::bytea); }

PgParams& time_param(PgParams& p, codec::Instant t) {
  return p.text(time::format_rfc3339(t, time::Suffix::z, time::Fraction::trimmed), pg_type::timestamptz);
}

// This engine's signer, NULL where it has none (no row's signer is then the engine's).
PgParams& own_signer(PgParams& p, const OwnHolder& own) {
  return own.signer_key ? p.text(*own.signer_key, pg_type::text) : p.null(pg_type::text);
}

// The parameters of the live-claim reads: the blob's tag, the withdrawal type, this engine's key
// id, the blob's hex and this engine's signer.
PgParams claim_params(const Hash32& address, const OwnHolder& own) {
  PgParams p;
  p.text(holds_bytes_tag(address), pg_type::text).text("withdraws", pg_type::text).text(own.key_id, pg_type::text);
  p.text(hex(address), pg_type::text);
  own_signer(p, own);
  return p;
}

PgParams blob_row_params(const BlobRow& r) {
  PgParams p;
  bytes(p, r.sha256).text(r.storage_kind);
  if (r.bytes_inline) bytes(p, *r.bytes_inline);
  else p.null(pg_type::bytea);
  if (r.external_ref) p.text(*r.external_ref);
  else p.null(pg_type::text);
  p.integer(r.size_bytes, pg_type::int8);
  if (r.media_type) p.text(*r.media_type);
  else p.null(pg_type::text);
  return p;
}

be::Backend backend(std::string_view label, const store::DbError& e) {
  return be::Backend{fmt::format("{}: {}", label, e.text())};
}

// Whether the blob is stored here.
BlobResult<bool> blob_present(store::PgConn& client, const Hash32& address, std::string_view label) {
  PgParams key;
  bytes(key, address);
  auto probe = store::pg_execute(client, kPresence, key);
  if (!probe) return std::unexpected(backend(label, probe.error()));
  return PQntuples(probe->get()) > 0;
}

// The failure of a COMMIT, or of a write that commits by itself.
be::Backend commit_failure(std::string_view label, const store::DbError& e, store::PgConn& conn) {
  return be::Backend{store::pg_commit_statement_text(label, e, conn.get())};
}

template <class T>
BlobResult<T> column(const store::PgResult& r, codec::PgColumn c) {
  return codec::pg_column_blobs<T>(PgRow{r.get(), 0}, c);
}

std::string_view as_text(const crypto::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

class PostgresBlobStorage final : public BlobStorage {
 public:
  explicit PostgresBlobStorage(store::PostgresBackend& backend) : backend_(backend) {}

  Dialect dialect() const override { return Dialect::postgres; }

  BlobResult<void> insert_with_holder(const BlobRow& blob, const HolderRow& holder) override {
    const codec::Attestation& a = holder.record;
    // The claim under `id`; `sent`, when it is kept aside, the id it was sent under.
    const auto claim_params = [&](std::string_view id, const std::string* sent) {
      PgParams h;
      h.text(id, pg_type::uuid).text(a.attesting_key_id).text(a.attested_key_id).text(a.attestation_type);
      time_param(h, a.asserted_at).null(pg_type::timestamptz).text(holder.envelope_text, kJson);
      bytes(h, holder.original_content_hash).text(a.scrub_signature_classical);
      if (a.scrub_signature_pqc) h.text(*a.scrub_signature_pqc);
      else h.null(pg_type::text);
      h.text(a.scrub_key_id);
      time_param(h, a.scrub_timestamp);
      if (a.pqc_completed_at) time_param(h, *a.pqc_completed_at);
      else h.null(pg_type::timestamptz);
      h.text(a.vazariv_row_hash);
      if (sent) h.text(*sent, pg_type::uuid);
      else h.null(pg_type::uuid);
      return h;
    };

    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams statement;
    bytes(statement, holder.original_content_hash);
    if (auto begun = (*client)->exec("START TRANSACTION"); !begun) return std::unexpected(backend("begin tx", begun.error()));
    // The same lock as every other writer of this statement, before its stored rows are looked at.
    if (auto locked = store::pg_execute(**client, codec::PG_ATTESTATION_STATEMENT_LOCK, statement); !locked)
      return std::unexpected(backend("holds_bytes statement lock", locked.error()));
    if (auto ins = store::pg_execute(**client, kInsertBlob, blob_row_params(blob)); !ins)
      return std::unexpected(backend("insert federation_blobs", ins.error()));
    // Another key's row under the claim's id refuses nothing: the claim is kept aside under an id
    // of the store's own, as on put_attestation, under the same lock of the id.
    if (auto locked = store::pg_execute(**client, kIdLock, PgParams().text(a.attestation_id)); !locked)
      return std::unexpected(backend("holds_bytes id lock", locked.error()));
    auto held =
        store::pg_execute(**client, kIdHolder, PgParams().text(a.attestation_id, pg_type::uuid).text(a.attesting_key_id));
    if (!held) return std::unexpected(backend("holds_bytes id holder", held.error()));
    bool aside = false;
    if (PQntuples(held->get()) > 0) {
      auto by = codec::pg_value<std::string>(PgRow{held->get(), 0}, 0);
      auto own_aside = codec::pg_value<bool>(PgRow{held->get(), 0}, 1);
      if (!by || !own_aside) return std::unexpected(be::Backend{"holds_bytes id holder: unreadable row"});
      aside = *by != a.attesting_key_id && !*own_aside;
    }
    const PgParams h = aside ? claim_params(crypto::uuid_to_string(crypto::uuid_v4()), &a.attestation_id)
                             : claim_params(a.attestation_id, nullptr);
    if (auto ins = store::pg_execute(**client, holder.signed_here ? kRelistHolder : kInsertHolder, h); !ins) {
      const std::string& state = ins.error().sqlstate;
      if (state == "23503")
        return std::unexpected(be::AttestationEmissionFailed{"FK violation on holds_bytes attestation: " + ins.error().text()});
      if (state == "23505") return std::unexpected(claim_id_taken(a.attestation_id));
      return std::unexpected(backend("insert holds_bytes attestation", ins.error()));
    }
    // A claim whose statement is stored under another id (a relay's, or another key id of its
    // holder) inserts nothing: that statement again, answered as the stored row, the bytes kept,
    // and the id it came under kept beside that row, as on put_attestation.
    PgParams named;
    named.text(a.attesting_key_id);
    bytes(named, holder.original_content_hash).text(a.attestation_id, pg_type::uuid);
    if (auto kept = store::pg_execute(**client, codec::PG_COPY_ATTESTATION_ID, named); !kept)
      return std::unexpected(backend("holds_bytes claim id", kept.error()));
    if (auto done = (*client)->exec("COMMIT"); !done)
      return std::unexpected(commit_failure("commit blob+attestation", done.error(), **client));
    return {};
  }

  BlobResult<void> insert_local(const BlobRow& row) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    if (auto ins = store::pg_execute(**client, kInsertBlob, blob_row_params(row)); !ins)
      return std::unexpected(commit_failure("store_blob_local insert", ins.error(), **client));
    return {};
  }

  BlobResult<void> insert_chunk_dag(const std::vector<BlobRow>& rows) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    if (auto begun = (*client)->exec("START TRANSACTION"); !begun) return std::unexpected(backend("begin tx", begun.error()));
    for (const BlobRow& r : rows)
      if (auto ins = store::pg_execute(**client, kInsertBlob, blob_row_params(r)); !ins)
        return std::unexpected(backend("put_blob_chunks insert", ins.error()));
    if (auto done = (*client)->exec("COMMIT"); !done)
      return std::unexpected(commit_failure("put_blob_chunks commit", done.error(), **client));
    return {};
  }

  BlobResult<void> append_stream_chunk(std::string_view stream_id, std::int64_t seq, std::int64_t epoch,
                                       const BlobRow& row, std::uint64_t max_per_epoch) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    if (auto begun = (*client)->exec("START TRANSACTION"); !begun) return std::unexpected(backend("begin tx", begun.error()));
    if (auto ins = store::pg_execute(**client, kInsertBlob, blob_row_params(row)); !ins)
      return std::unexpected(backend("put_blob_chunk blob insert", ins.error()));
    PgParams key;
    key.text(stream_id, pg_type::text).integer(epoch, pg_type::int8);
    if (auto locked = store::pg_execute(**client, kEpochLock, key); !locked)
      return std::unexpected(backend("put_blob_chunk epoch lock", locked.error()));
    auto count = store::pg_execute(**client, kEpochCount, key);
    if (!count) return std::unexpected(backend("put_blob_chunk epoch count", count.error()));
    auto n = column<std::int64_t>(*count, 0);
    if (!n) return std::unexpected(std::move(n.error()));
    if (static_cast<std::uint64_t>(*n) >= max_per_epoch)
      return std::unexpected(be::InvalidArgument{fmt::format(
          "put_blob_chunk: (stream_id={}, epoch={}) is at MAX_CHUNKS_PER_EPOCH ({}) — roll the epoch "
          "(STREAM-nonce counter exhaustion, ZDT §10.5.3)", stream_id, epoch, max_per_epoch)});
    PgParams index;
    index.text(stream_id, pg_type::text).integer(seq, pg_type::int8);
    bytes(index, row.sha256).integer(epoch, pg_type::int8).integer(row.size_bytes, pg_type::int8);
    auto ins = store::pg_execute(**client, kInsertIndex, index);
    if (!ins) return std::unexpected(backend("put_blob_chunk index insert", ins.error()));
    if (store::pg_affected_rows(ins->get()) == 0)
      return std::unexpected(be::InvalidArgument{fmt::format("stream {} seq {} already exists", stream_id, seq)});
    if (auto done = (*client)->exec("COMMIT"); !done)
      return std::unexpected(commit_failure("put_blob_chunk commit", done.error(), **client));
    return {};
  }

  BlobResult<std::optional<BlobBody>> get_blob(const Hash32& address) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams p;
    bytes(p, address);
    auto r = store::pg_execute_prepared(**client, kGetBlob, p);
    if (!r) return std::unexpected(backend("get_blob update+select", r.error()));
    if (PQntuples(r->get()) == 0) return std::optional<BlobBody>();
    auto kind = column<std::string>(*r, "storage_kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == "inline" || *kind == "chunk_dag") {
      auto b = column<crypto::Bytes>(*r, "bytes_inline");
      if (!b) return std::unexpected(std::move(b.error()));
      if (*kind == "inline") return std::optional<BlobBody>(std::move(*b));
      auto manifest = parse_chunk_dag_manifest(as_text(*b));
      if (!manifest) return std::unexpected(std::move(manifest.error()));
      return std::optional<BlobBody>(std::move(*manifest));
    }
    if (*kind != "s3" && *kind != "external_url") return std::unexpected(be::Backend{"unknown storage_kind: " + *kind});
    auto uri = column<std::string>(*r, "external_ref");
    if (!uri) return std::unexpected(std::move(uri.error()));
    auto size = column<std::int64_t>(*r, "size_bytes");
    if (!size) return std::unexpected(std::move(size.error()));
    auto media = column<std::optional<std::string>>(*r, "media_type");
    if (!media) return std::unexpected(std::move(media.error()));
    if (*size < 0) return std::unexpected(be::Backend{"size_bytes column went negative — schema CHECK violated"});
    return std::optional<BlobBody>(ExternalRef{std::move(*uri), static_cast<std::uint64_t>(*size), std::move(*media)});
  }

  BlobResult<bool> has_blob(const Hash32& address) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams p;
    bytes(p, address);
    auto r = store::pg_execute_prepared(**client, kHasBlob, p);
    if (!r) return std::unexpected(backend("has_blob query", r.error()));
    return PQntuples(r->get()) > 0;
  }

  BlobResult<std::optional<RangeHead>> range_head(const Hash32& address, std::uint64_t start,
                                                  std::uint64_t end_inclusive) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams key;
    bytes(key, address);
    auto r = store::pg_execute_prepared(**client, kRangeBump, key);
    if (!r) return std::unexpected(backend("get_blob_range update+select", r.error()));
    if (PQntuples(r->get()) == 0) return std::optional<RangeHead>();
    auto kind = column<std::string>(*r, "storage_kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto size = column<std::int64_t>(*r, "size_bytes");
    if (!size) return std::unexpected(std::move(size.error()));
    if (*size < 0) return std::unexpected(be::Backend{"size_bytes column went negative — schema CHECK violated"});
    const bool holds_bytes = *kind == "inline" || *kind == "chunk_dag";
    auto last = clamp_range(start, end_inclusive, static_cast<std::uint64_t>(*size), holds_bytes);
    if (!last) return std::unexpected(std::move(last.error()));
    if (*kind == "s3" || *kind == "external_url") {
      auto uri = column<std::string>(*r, "external_ref");
      if (!uri) return std::unexpected(std::move(uri.error()));
      auto media = column<std::optional<std::string>>(*r, "media_type");
      if (!media) return std::unexpected(std::move(media.error()));
      return std::optional<RangeHead>(
          ExternalRange{std::move(*uri), std::move(*media), static_cast<std::uint64_t>(*size), start, *last});
    }
    if (*kind == "inline") {
      // substring() counts from 1 and takes 32-bit arguments.
      if (start + 1 > 2147483647) return std::unexpected(be::Backend{"range_start exceeds i32"});
      if (*last - start + 1 > 2147483647) return std::unexpected(be::Backend{"range length exceeds i32"});
      PgParams p;
      bytes(p, address).integer(static_cast<std::int64_t>(start + 1), pg_type::int4);
      p.integer(static_cast<std::int64_t>(*last - start + 1), pg_type::int4);
      auto slice = store::pg_execute(**client, kSlice, p);
      if (!slice) return std::unexpected(backend("get_blob_range substr", slice.error()));
      if (PQntuples(slice->get()) != 1)
        return std::unexpected(be::Backend{"get_blob_range substr: query returned an unexpected number of rows"});
      auto b = column<crypto::Bytes>(*slice, "slice");
      if (!b) return std::unexpected(std::move(b.error()));
      return std::optional<RangeHead>(std::move(*b));
    }
    if (*kind != "chunk_dag") return std::unexpected(be::Backend{"unknown storage_kind: " + *kind});
    auto fetched = store::pg_execute(**client, kManifest, key);
    if (!fetched) return std::unexpected(backend("get_blob_range chunk_dag manifest fetch", fetched.error()));
    if (PQntuples(fetched->get()) != 1)
      return std::unexpected(
          be::Backend{"get_blob_range chunk_dag manifest fetch: query returned an unexpected number of rows"});
    auto b = column<crypto::Bytes>(*fetched, "bytes_inline");
    if (!b) return std::unexpected(std::move(b.error()));
    auto manifest = parse_chunk_dag_manifest(as_text(*b));
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    // The client goes back when this returns, before the chunk walk takes its own.
    return std::optional<RangeHead>(ManifestRange{std::move(*manifest), start, *last});
  }

  BlobResult<void> put_scope_blob(const ScopeBlobWrite& w) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    auto epoch = fits_i64(w.group_dek_epoch, "group_dek_epoch", "federation_scope_blobs.group_dek_epoch", dialect());
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    PgParams p;
    bytes(p, w.record_id).integer(w.symbol_index, pg_type::int4);
    bytes(p, w.nonce);
    bytes(p, w.ciphertext);
    bytes(p, w.tag).integer(*epoch, pg_type::int8);
    if (auto ins = store::pg_execute(**client, kInsertScope, p); !ins)
      return std::unexpected(commit_failure("put_scope_blob insert", ins.error(), **client));
    return {};
  }

  BlobResult<std::optional<ScopeBlobRecord>> get_scope_blob(const Hash32& record_id, std::uint16_t symbol_index) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams p;
    bytes(p, record_id).integer(symbol_index, pg_type::int4);
    auto r = store::pg_execute(**client, kGetScope, p);
    if (!r) return std::unexpected(backend("get_scope_blob update+select", r.error()));
    if (PQntuples(r->get()) == 0) return std::optional<ScopeBlobRecord>();
    auto index = column<std::int32_t>(*r, "symbol_index");
    if (!index) return std::unexpected(std::move(index.error()));
    auto nonce = column<crypto::Bytes>(*r, "nonce");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    auto ciphertext = column<crypto::Bytes>(*r, "ciphertext");
    if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
    auto tag = column<crypto::Bytes>(*r, "tag");
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto epoch = column<std::int64_t>(*r, "group_dek_epoch");
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    auto checked = checked_scope_row(*index, *nonce, std::move(*ciphertext), *tag, *epoch);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::optional<ScopeBlobRecord>(std::move(*checked));
  }

  BlobResult<std::vector<std::string>> list_holders(const Hash32& address, codec::Instant now,
                                                    const OwnHolder& own) override {
    return holders_of(address, now, own, "list_holders local-truth probe", "list_holders query");
  }

  BlobResult<std::vector<std::string>> list_local_holders(const Hash32& address, const OwnHolder& own) override {
    return holders_of(address, std::nullopt, own, "list_local_holders blob lookup", "list_local_holders query");
  }

  BlobResult<bool> held_by_own_claim(const Hash32& address, const OwnHolder& own) override {
    if (!own.signer_key) return false;
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    auto present = blob_present(**client, address, "held_by_own_claim blob lookup");
    if (!present || !*present) return present;
    PgParams p = claim_params(address, own);
    auto r = store::pg_execute(**client, kOwnClaim, p);
    if (!r) return std::unexpected(backend("held_by_own_claim query", r.error()));
    return PQntuples(r->get()) > 0;
  }

  BlobResult<std::vector<Hash32>> list_held_by(std::string_view attesting_key_id, codec::Instant now,
                                               const OwnHolder& own) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams p;
    p.text(attesting_key_id, pg_type::text).text(std::string(HOLDS_BYTES_PREFIX) + "%", pg_type::text);
    time_param(p, now - HOLDER_WINDOW).text("withdraws", pg_type::text).text(own.key_id, pg_type::text);
    own_signer(p, own);
    auto r = store::pg_execute(**client, kHeldBy, p);
    if (!r) return std::unexpected(backend("list_held_by query", r.error()));
    FirstSeen<Hash32> hashes;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      auto envelope = codec::pg_column_blobs<json::Value>(PgRow{r->get(), i}, "attestation_envelope");
      if (!envelope) return std::unexpected(std::move(envelope.error()));
      if (auto address = first_evidence_ref(*envelope)) hashes.add(*address);
    }
    return std::move(hashes.items);
  }

  BlobResult<bool> delete_blob(const Hash32& address) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{"pool get: " + client.error()});
    PgParams p;
    bytes(p, address);
    auto r = store::pg_execute(**client, kDeleteBlob, p);
    if (!r) return std::unexpected(commit_failure("delete_blob", r.error(), **client));
    return store::pg_affected_rows(r->get()) != 0;
  }

  BlobResult<std::uint64_t> federation_blob_bytes() override {
    return total_of(kBlobBytes, {}, "federation_blob_bytes");
  }

  BlobResult<std::vector<EvictionCandidate>> sweep_candidates(double half_life_seconds, std::int64_t limit) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{"pool get: " + client.error()});
    PgParams p;
    p.real(half_life_seconds).integer(limit, pg_type::int8);
    auto r = store::pg_execute(**client, kSweepCandidates, p);
    if (!r) return std::unexpected(backend("sweep_candidates query", r.error()));
    std::vector<EvictionCandidate> out;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      const PgRow row{r->get(), i};
      auto sha = codec::pg_column_blobs<crypto::Bytes>(row, "sha256");
      if (!sha) return std::unexpected(std::move(sha.error()));
      auto size = codec::pg_column_blobs<std::int64_t>(row, "size_bytes");
      if (!size) return std::unexpected(std::move(size.error()));
      auto count = codec::pg_column_blobs<std::int64_t>(row, "access_count");
      if (!count) return std::unexpected(std::move(count.error()));
      auto accessed = codec::pg_column_blobs<codec::Instant>(row, "last_accessed_at");
      if (!accessed) return std::unexpected(std::move(accessed.error()));
      auto media = codec::pg_column_blobs<std::optional<std::string>>(row, "media_type");
      if (!media) return std::unexpected(std::move(media.error()));
      if (sha->size() != 32) continue;
      EvictionCandidate c;
      std::copy(sha->begin(), sha->end(), c.sha256.begin());
      c.size_bytes = *size < 0 ? 0 : static_cast<std::uint64_t>(*size);
      c.access_count = *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
      c.last_accessed_at = *accessed;
      c.media_type = std::move(*media);
      out.push_back(std::move(c));
    }
    return out;
  }

  BlobResult<std::uint64_t> pinned_blob_bytes(const std::vector<std::string>& media_types) override {
    return total_of(kPinnedBytes, media_types, "pinned_blob_bytes query");
  }

  BlobResult<std::set<Hash32>> stream_content(const std::vector<Hash32>& addresses) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{"pool get: " + client.error()});
    std::vector<std::string> hexes;
    for (const auto& a : addresses) hexes.push_back(hex(a));
    PgParams p;
    p.text_array(hexes);
    auto r = store::pg_execute(**client, kStreamContent, p);
    if (!r) return std::unexpected(backend("stream_content", r.error()));
    std::set<Hash32> out;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      auto text = codec::pg_column_blobs<std::string>(PgRow{r->get(), i}, "h");
      if (!text) return std::unexpected(std::move(text.error()));
      if (auto address = decode_sha256_hex(*text)) out.insert(*address);
    }
    return out;
  }

 private:
  BlobResult<std::vector<std::string>> holders_of(const Hash32& address, std::optional<codec::Instant> now,
                                                  const OwnHolder& own, std::string_view probe_label,
                                                  std::string_view query_label) {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    auto stored = blob_present(**client, address, probe_label);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const bool present = *stored;
    FirstSeen<std::string> keys;
    if (!now && !present) return std::move(keys.items);
    PgParams p = claim_params(address, own);
    if (!present) time_param(p, *now - HOLDER_WINDOW);
    auto r = store::pg_execute(**client, present ? kClaims : kWindowedClaims, p);
    if (!r) return std::unexpected(backend(query_label, r.error()));
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      const PgRow row{r->get(), i};
      auto key_id = codec::pg_column_blobs<std::string>(row, "attesting_key_id");
      if (!key_id) return std::unexpected(std::move(key_id.error()));
      keys.add(*key_id);
    }
    return std::move(keys.items);
  }

  // One BIGINT `total`, negative counted as 0; `media_types` non-empty binds them as $1.
  BlobResult<std::uint64_t> total_of(const char* sql, const std::vector<std::string>& media_types,
                                     std::string_view label) {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{"pool get: " + client.error()});
    PgParams p;
    if (!media_types.empty()) p.text_array(media_types);
    auto r = store::pg_execute(**client, sql, p);
    if (!r) return std::unexpected(backend(label, r.error()));
    if (PQntuples(r->get()) != 1)
      return std::unexpected(be::Backend{fmt::format("{}: query returned an unexpected number of rows", label)});
    auto total = column<std::int64_t>(*r, "total");
    if (!total) return std::unexpected(std::move(total.error()));
    return *total < 0 ? 0 : static_cast<std::uint64_t>(*total);
  }

  store::PostgresBackend& backend_;
};

}  // namespace

std::unique_ptr<BlobStorage> postgres_blob_storage(store::PostgresBackend& backend) {
  return std::make_unique<PostgresBlobStorage>(backend);
}

}  // namespace rodad::blobs
