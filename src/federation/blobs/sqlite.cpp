// The blob store on SQLite. Every operation runs under one hold of the engine's connection lock.
// A read that decides a write (the per-epoch count of a stream append, the range read's lookup
// and bump) runs under BEGIN IMMEDIATE, so no writer of another process falls in between; the
// single-blob reads bump and read in one UPDATE ... RETURNING. Times are written as RFC 3339 with
// "+00:00", taken before the lock.
#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "codec/statement_lock.h"
#include "codec/write_errors.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "json/json.h"
#include "common/time.h"
#include "federation/blobs/store.h"
#include "store/sqlite_backend.h"

namespace rodad::blobs {
namespace {

namespace be = errors::blob;
using store::SqliteConn;
using store::SqliteStmt;

constexpr const char* kInsertBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
    "last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) ON CONFLICT (sha256) DO UPDATE SET "
    "storage_kind = excluded.storage_kind, bytes_inline = excluded.bytes_inline, external_ref = NULL, "
    "size_bytes = excluded.size_bytes, media_type = excluded.media_type "
    "WHERE federation_blobs.storage_kind IN ('s3', 'external_url') AND excluded.storage_kind IN ('inline', 'chunk_dag')";
// The id a withdrawal names, as federation_attestations_kind_of_attester indexes it (word for word,
// so the lookup is one index probe however many rows the key filed); an envelope that is no JSON,
// or whose member is no string, names nothing.
#define REFERENCED_ID(w)                                                                              \
  "CASE WHEN json_valid(" w ".attestation_envelope) THEN CASE WHEN json_type(" w ".attestation_envelope, " \
  "'$.references_attestation_id') = 'text' THEN json_extract(" w ".attestation_envelope, "             \
  "'$.references_attestation_id') END END"
// Whether an envelope states the id of its row.
#define STATES_ID(envelope) \
  "(json_valid(" envelope ") AND json_type(" envelope ", '$.attestation_id') IS NOT NULL)"
// A withdrawal by id reaches its signer's row that signs the id first: where the claim's holder
// (`signer`, the key recorded on its rows) withdraws it and keeps such a row under the id, under any
// of its key ids, a claim whose bytes do not state the id (`states`), filed under it by a relay, is
// not the one it names. The engine's eviction names the holder's claim whatever row of the
// engine's holds the id.
// Whether the withdrawal, its signer the holder's, names another type than `type`.
#define OTHER_TYPE(w, signer, type)                                                                       \
  "(" w ".signer_key = " signer " AND CASE WHEN json_valid(" w ".attestation_envelope) AND json_type(" w     \
  ".attestation_envelope, '$.references_attestation_type') = 'text' THEN json_extract(" w                  \
  ".attestation_envelope, '$.references_attestation_type') <> " type " ELSE 0 END)"
// Nor does the holder's withdrawal whose signed reference names another type than the claim's
// (`type`): it names the holder's statement of that type a relay filed the claim's id beside.
#define OUTRANKED(w, signer, id, states, type)                                                            \
  "((" w ".signer_key = " signer " AND NOT " states " AND EXISTS (SELECT 1 FROM federation_attestations o " \
  "WHERE o.signer_key = " signer " AND ((o.attestation_id = " id " AND o.sent_attestation_id IS NULL) OR " \
  "o.sent_attestation_id = " id ") AND " STATES_ID("o.attestation_envelope") ")) OR " OTHER_TYPE(w, signer, type) ")"
// Whose withdrawal names a holder's claim: the holder's own under any of its key ids (`holder_signer`
// the key its rows record), or the engine's (`own`, whose key is `own_signer`) filed about the holder
// it evicts. The engine's withdrawal filed about another key is its eviction of that key's claim,
// never its withdrawal of a claim of its own that the evicted key filed its claim beside.
#define NAMES_THE_CLAIM(w, holder_signer, holder, own, own_signer)                                        \
  "((" w ".signer_key = " holder_signer " AND NOT (" w ".signer_key IS " own_signer " AND " w ".attested_key_id " \
  "<> " own ")) OR " w ".attested_key_id = " holder ")"
// Whether the claim (row `c`) is withdrawn by its holder through another id a copy of it came
// under: a "withdraws" row of its own signer naming one of the ids it reached the statement under
// as it was written (what it reaches is settled then, never by a copy filed after it), whose
// signed reference names the claim's type where it names one. Another key's reference to such an
// id reaches nothing of it, nor does the engine's eviction of another holder (`own`, whose key is
// `own_signer`), whatever claim of its own a relay copied under the id it names. One seek per id a
// withdrawal of the signer's reached it under, however many ids a relay sent it under.
#define WITHDRAWN_AS_SENT(c, own, own_signer)                                                                \
  "EXISTS (SELECT 1 FROM federation_statement_withdrawn_ids i JOIN federation_attestations w ON "              \
  "w.signer_key = i.signer_key AND w.attestation_type = 'withdraws' AND " REFERENCED_ID("w") " = "            \
  "i.attestation_id WHERE i.signer_key = " c ".signer_key AND i.original_content_hash = " c                   \
  ".original_content_hash AND CASE WHEN json_valid(w.attestation_envelope) THEN CASE WHEN "                   \
  "json_type(w.attestation_envelope, '$.references_attestation_type') = 'text' THEN "                         \
  "json_extract(w.attestation_envelope, '$.references_attestation_type') = " c ".attestation_type ELSE 1 END " \
  "END AND NOT (w.signer_key IS " own_signer                                                                  \
  " AND w.attested_key_id <> " own "))"
// The holder row unless another row of the same statement is stored under another id, which then
// answers the claim whatever row holds the id it came under (a taken id is left to the key to
// answer only where no such row is); the relisting form passes over rows its own key has
// withdrawn. An envelope that is no JSON names nothing. A signer is its public key: its rows under
// every key id holding it, one seek by the signer and the content hash. A claim's statement is its
// type as well, as on put_attestation.
// The same claim sent again under its own id and key id is that id taken, as a resend is told;
// under another key id of its signer it is a copy, answered as stored.
#define SIGNER SIGNER_OF("federation_keys", "?2")
#define HOLDER_INSERT(other_rows)                                                                                   \
  "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "     \
  "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "      \
  "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, vazariv_row_hash, sent_attestation_id) "  \
  "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16 WHERE NOT EXISTS (SELECT 1 FROM "   \
  "federation_attestations s "                                                                                    \
  "WHERE s.signer_key = " SIGNER " AND s.original_content_hash = ?9 AND s.attestation_type = ?4"               \
  " AND (s.attestation_id <> ?1 OR s.attesting_key_id <> ?2)"                                                     \
  other_rows ")"
constexpr const char* kInsertHolder = HOLDER_INSERT("");
// Who holds the id: its first row's signer (the key id given where that row's key is the given
// one's), and whether the signer given holds a row under it.
constexpr const char* kIdHolder =
    "SELECT CASE WHEN signer_key = " SIGNER " THEN ?2 ELSE attesting_key_id END, EXISTS (SELECT 1 FROM "
    "federation_attestations WHERE sent_attestation_id = ?1 AND signer_key = " SIGNER ") FROM "
    "federation_attestations WHERE attestation_id = ?1";
constexpr const char* kRelistHolder = HOLDER_INSERT(
    " AND NOT EXISTS (SELECT 1 FROM federation_attestations w WHERE w.attestation_type = 'withdraws' AND "
    "w.signer_key = s.signer_key AND " REFERENCED_ID("w") " = coalesce(s.sent_attestation_id, "
    "s.attestation_id) AND NOT " OTHER_TYPE("w", "s.signer_key", "s.attestation_type") ") AND NOT "
    WITHDRAWN_AS_SENT("s", "?2", "s.signer_key"));
#undef HOLDER_INSERT
#undef SIGNER
constexpr const char* kGetBlob =
    "UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1 "
    "RETURNING storage_kind, bytes_inline, external_ref, size_bytes, media_type";
constexpr const char* kHasBlob =
    "UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1 RETURNING 1";
constexpr const char* kRangeLookup =
    "SELECT storage_kind, size_bytes, external_ref, media_type FROM federation_blobs WHERE sha256 = ?1";
constexpr const char* kBump =
    "UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1";
constexpr const char* kSlice = "SELECT substr(bytes_inline, ?2, ?3) FROM federation_blobs WHERE sha256 = ?1";
constexpr const char* kManifest = "SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1";
constexpr const char* kEpochCount = "SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = ?1 AND epoch = ?2";
constexpr const char* kInsertIndex =
    "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, created_at) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6) ON CONFLICT (stream_id, seq) DO NOTHING";
constexpr const char* kInsertScope =
    "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch, admitted_at, "
    "last_accessed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT (record_id, symbol_index) DO NOTHING";
constexpr const char* kTouchScope =
    "UPDATE federation_scope_blobs SET last_accessed_at = ?3 WHERE record_id = ?1 AND symbol_index = ?2";
constexpr const char* kGetScope =
    "SELECT symbol_index, nonce, ciphertext, tag, group_dek_epoch FROM federation_scope_blobs WHERE record_id = ?1 AND "
    "symbol_index = ?2";

constexpr const char* kPresence = "SELECT 1 FROM federation_blobs WHERE sha256 = ?1";
// A blob's live claims key by key (the index's order), so that once a key is listed the read seeks
// past its other claims: a key that files claims over and over lengthens no one's read, each call
// holding the connection for its holders rather than for every claim a holder filed. The second
// form starts after the key last listed. A claim is live until its own key or the engine's (?3)
// withdraws it; the engine's withdrawal names the holder it evicts, so another holder's claim kept
// under the same id is not the one it ends.
#define LIVE_CLAIMS_OF_TAG(after)                                                                         \
  "SELECT coalesce(c.sent_attestation_id, c.attestation_id) AS attestation_id, attesting_key_id, "               \
  "attestation_envelope, asserted_at FROM federation_attestations c "                                          \
  "WHERE c.attestation_type = ?1" after " AND NOT EXISTS (SELECT 1 FROM federation_attestations w WHERE "     \
  "w.attestation_type = 'withdraws' AND w.signer_key IN (c.signer_key, ?4) AND " REFERENCED_ID("w")            \
  " = coalesce(c.sent_attestation_id, c.attestation_id) AND "                                                  \
  NAMES_THE_CLAIM("w", "c.signer_key", "c.attesting_key_id", "?3", "?4") " AND NOT "                     \
  OUTRANKED("w", "c.signer_key", "coalesce(c.sent_attestation_id, c.attestation_id)", STATES_ID("c.attestation_envelope"), "c.attestation_type")     \
  ") AND NOT " WITHDRAWN_AS_SENT("c", "?3", "?4") " ORDER BY c.attesting_key_id"
constexpr const char* kClaimsOfTag = LIVE_CLAIMS_OF_TAG("");
constexpr const char* kClaimsOfTagAfter = LIVE_CLAIMS_OF_TAG(" AND c.attesting_key_id > ?2");
constexpr const char* kOwnClaimsOfTag = LIVE_CLAIMS_OF_TAG(" AND c.attesting_key_id = ?3 AND c.signer_key = ?4");
#undef LIVE_CLAIMS_OF_TAG
#define HOLDER_SIGNER SIGNER_OF("federation_keys", "?1")
constexpr const char* kWithdrawsOf =
    "SELECT 1 FROM federation_attestations w WHERE w.attestation_type = 'withdraws' AND w.signer_key IN ("
    HOLDER_SIGNER ", ?5) AND " REFERENCED_ID("w") " = ?2 AND "
    NAMES_THE_CLAIM("w", HOLDER_SIGNER, "?1", "?3", "?5") " AND NOT " OUTRANKED("w", HOLDER_SIGNER, "?2", "?4", "?6")
    " LIMIT 1";
#undef HOLDER_SIGNER
// Its claims filed under the id, and those filed under another whose copy was sent under it too,
// but those its holder withdrew by another id a copy came under (?3, ?4 the engine's key id and
// signer).
constexpr const char* kClaimsOfActor =
    "SELECT coalesce(sent_attestation_id, attestation_id) AS attestation_id, attestation_envelope, asserted_at, "
    "attestation_type FROM federation_attestations c WHERE (attesting_key_id = ?1 OR (signer_key, original_content_hash) IN (SELECT "
    "signer_key, original_content_hash FROM federation_statement_key_ids WHERE key_id = ?1)) AND attestation_type "
    "LIKE ?2 AND NOT " WITHDRAWN_AS_SENT("c", "?3", "?4");
#undef WITHDRAWN_AS_SENT
#undef OUTRANKED
#undef OTHER_TYPE
#undef NAMES_THE_CLAIM
#undef STATES_ID
#undef REFERENCED_ID
constexpr const char* kDeleteBlob = "DELETE FROM federation_blobs WHERE sha256 = ?1";
constexpr const char* kBlobBytes = "SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs";
// The lowercase hex of every stream chunk, chunk-DAG manifest and chunk a manifest lists. A
// manifest that is not JSON lists nothing; the CASE keeps json_extract off non-object elements.
#define STREAM_CONTENT_HEX                                                                                      \
  "SELECT lower(hex(chunk_sha)) FROM federation_stream_chunks "                                                 \
  "UNION SELECT lower(hex(sha256)) FROM federation_blobs WHERE storage_kind = 'chunk_dag' "                     \
  "UNION SELECT sha FROM (SELECT CASE WHEN c.type = 'object' THEN json_extract(c.value, '$.sha') END AS sha "  \
  "FROM federation_blobs m, json_each(CASE WHEN json_valid(CAST(m.bytes_inline AS TEXT)) "                      \
  "THEN CAST(m.bytes_inline AS TEXT) ELSE '{}' END, '$.chunks') c WHERE m.storage_kind = 'chunk_dag') "         \
  "WHERE sha IS NOT NULL"
constexpr const char* kSweepCandidates =
    "SELECT sha256, size_bytes, access_count, last_accessed_at, media_type FROM federation_blobs "
    "WHERE lower(hex(sha256)) NOT IN (" STREAM_CONTENT_HEX ") ORDER BY last_accessed_at ASC, access_count ASC LIMIT ?1";
constexpr const char* kStreamContent = "SELECT value FROM json_each(?1) WHERE value IN (" STREAM_CONTENT_HEX ")";
#undef STREAM_CONTENT_HEX

// A failed statement: SQLite's extended code (which kind of constraint) and its message.
struct Failure {
  int code = 0;
  std::string text;
};
template <class T>
using Step = std::expected<T, Failure>;

Failure failure_of(SqliteConn& conn) { return {conn.errcode(), conn.errmsg()}; }
Failure failure_of(const codec::SqliteError& e) { return {e.extended_code(), e.message()}; }

// The failure of the first column read that failed, in argument order.
template <class... Read>
std::optional<Failure> first_failure(const Read&... reads) {
  std::optional<Failure> out;
  ((out || reads ? void() : void(out = failure_of(reads.error()))), ...);
  return out;
}

Step<SqliteStmt> prepare(SqliteConn& conn, const char* sql) {
  auto st = SqliteStmt::prepare(conn, sql);
  if (!st) return std::unexpected(Failure{conn.errcode(), st.error()});
  return std::move(*st);
}

// Runs a statement that returns no rows.
Step<void> done(SqliteConn& conn, SqliteStmt& st) {
  if (st.step() != SQLITE_DONE) return std::unexpected(failure_of(conn));
  return {};
}

void bind_blob_row(SqliteStmt& s, const BlobRow& r, std::string_view now) {
  s.bind_blob(1, r.sha256);
  s.bind(2, std::string_view(r.storage_kind));
  if (r.bytes_inline) s.bind_blob(3, *r.bytes_inline);
  else s.bind_null(3);
  if (r.external_ref) s.bind(4, std::string_view(*r.external_ref));
  else s.bind_null(4);
  s.bind(5, static_cast<std::int64_t>(r.size_bytes));
  if (r.media_type) s.bind(6, std::string_view(*r.media_type));
  else s.bind_null(6);
  s.bind(7, now);
}

Step<void> insert_blob_rows(SqliteConn& conn, const std::vector<const BlobRow*>& rows, std::string_view now) {
  auto st = prepare(conn, kInsertBlob);
  if (!st) return std::unexpected(std::move(st.error()));
  for (const BlobRow* r : rows) {
    st->reset();
    bind_blob_row(*st, *r, now);
    if (auto ok = done(conn, *st); !ok) return ok;
  }
  return {};
}

// The body, then COMMIT, inside the store's one transaction helper; whatever is left open is
// rolled back.
template <class Body>
Step<void> write_transaction(SqliteConn& conn, Body body) {
  return store::immediate_transaction(
      conn, [&](const std::string& e) { return Failure{conn.errcode(), e}; },
      [&]() -> Step<void> {
        if (auto ok = body(); !ok) return ok;
        if (auto committed = conn.exec("COMMIT"); !committed) return std::unexpected(Failure{conn.errcode(), committed.error()});
        return {};
      });
}

be::Backend backend(std::string_view label, const Failure& f) { return be::Backend{fmt::format("{}: {}", label, f.text)}; }

// A stored time in any form this table has held (SQLite's own text where a backfill copied a
// column default, RFC 3339 of any year the engine wrote); text that does not parse fails the read.
Step<codec::Instant> stored_time(std::string_view column, std::string_view text) {
  auto t = codec::parse_sqlite_datetime_store(text);
  if (!t) return std::unexpected(Failure{SQLITE_MISMATCH, fmt::format("{} parse: {}", column, t.error())});
  return *t;
}

Step<bool> blob_present(SqliteConn& conn, const Hash32& address) {
  auto st = prepare(conn, kPresence);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_blob(1, address);
  const int rc = st->step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure_of(conn));
}

// Binds this engine's signer, NULL where it has none (no row's signer is then the engine's).
void bind_own_signer(SqliteStmt& st, int index, const OwnHolder& own) {
  if (own.signer_key) st.bind(index, std::string_view(*own.signer_key));
  else st.bind_null(index);
}

// Whether a "withdraws" row of `key_id` or of this engine names the claim, whose envelope and type
// are given; envelopes that are not JSON are passed by.
Step<bool> withdrawn(SqliteConn& conn, std::string_view key_id, std::string_view attestation_id,
                     const json::Value& envelope, std::string_view type, const OwnHolder& own) {
  auto st = prepare(conn, kWithdrawsOf);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, key_id);
  st->bind(2, attestation_id);
  st->bind(3, std::string_view(own.key_id));
  st->bind(4, static_cast<std::int64_t>(envelope.is_object() && envelope.find("attestation_id") != nullptr));
  bind_own_signer(*st, 5, own);
  st->bind(6, type);
  const int rc = st->step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure_of(conn));
}

// Every row of a statement, each column read as text by name.
Step<std::vector<std::vector<std::string>>> text_rows(SqliteConn& conn, SqliteStmt& st,
                                                      std::initializer_list<std::string_view> columns) {
  std::vector<std::vector<std::string>> rows;
  for (int rc = st.step(); rc != SQLITE_DONE; rc = st.step()) {
    if (rc != SQLITE_ROW) return std::unexpected(failure_of(conn));
    codec::SqliteRow r(st.get());
    std::vector<std::string> row;
    for (auto column : columns) {
      auto value = r.text(column);
      if (!value) return std::unexpected(failure_of(value.error()));
      row.push_back(std::move(*value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The holder list of one blob; `now` is absent for the local query, which has no window.
Step<std::vector<std::string>> holders_of(SqliteConn& conn, const Hash32& address, std::optional<codec::Instant> now,
                                          const OwnHolder& own) {
  auto present = blob_present(conn, address);
  if (!present) return std::unexpected(std::move(present.error()));
  FirstSeen<std::string> keys;
  if (!now && !*present) return keys.items;
  const std::string address_hex = hex(address);
  const std::string tag = holds_bytes_tag(address);
  auto first = prepare(conn, kClaimsOfTag);
  if (!first) return std::unexpected(std::move(first.error()));
  auto after = prepare(conn, kClaimsOfTagAfter);
  if (!after) return std::unexpected(std::move(after.error()));
  first->bind(1, std::string_view(tag));
  first->bind(3, std::string_view(own.key_id));
  bind_own_signer(*first, 4, own);
  SqliteStmt* st = &*first;
  for (int rc = st->step(); rc != SQLITE_DONE; rc = st->step()) {
    if (rc != SQLITE_ROW) return std::unexpected(failure_of(conn));
    codec::SqliteRow r(st->get());
    auto key = r.text("attesting_key_id");
    auto envelope_text = r.text("attestation_envelope");
    if (auto f = first_failure(key, envelope_text)) return std::unexpected(std::move(*f));
    auto envelope = json::parse(*envelope_text);
    if (!envelope || !evidence_refs_hold(*envelope, address_hex)) continue;
    if (now) {
      auto asserted_text = r.text("asserted_at");
      if (!asserted_text) return std::unexpected(failure_of(asserted_text.error()));
      auto asserted = stored_time("asserted_at", *asserted_text);
      if (!asserted) return std::unexpected(std::move(asserted.error()));
      if (!*present && !inside_holder_window(*asserted, *now)) continue;
    }
    keys.add(*key);
    after->reset();
    after->bind(1, std::string_view(tag));
    after->bind(2, std::string_view(keys.items.back()));
    after->bind(3, std::string_view(own.key_id));
    bind_own_signer(*after, 4, own);
    st = &*after;
  }
  return keys.items;
}

class SqliteBlobStorage final : public BlobStorage {
 public:
  explicit SqliteBlobStorage(store::SqliteBackend& backend) : backend_(backend) {}

  Dialect dialect() const override { return Dialect::sqlite; }

  BlobResult<void> insert_with_holder(const BlobRow& blob, const HolderRow& holder) override {
    const codec::Attestation& a = holder.record;
    const std::string now = sqlite_now_text();
    const std::string asserted = time::format_rfc3339(a.asserted_at, time::Suffix::plus_zero, time::Fraction::grouped);
    const std::string scrubbed = time::format_rfc3339(a.scrub_timestamp, time::Suffix::plus_zero, time::Fraction::grouped);
    std::optional<std::string> completed;
    if (a.pqc_completed_at)
      completed = time::format_rfc3339(*a.pqc_completed_at, time::Suffix::plus_zero, time::Fraction::grouped);
    auto done_tx = backend_.with_conn([&](SqliteConn& conn) {
      return write_transaction(conn, [&]() -> Step<void> {
        if (auto ok = insert_blob_rows(conn, {&blob}, now); !ok) return ok;
        // Another key's row under the claim's id refuses nothing: the claim is kept aside under an
        // id of the store's own, as on put_attestation.
        auto held = prepare(conn, kIdHolder);
        if (!held) return std::unexpected(std::move(held.error()));
        held->bind(1, std::string_view(a.attestation_id));
        held->bind(2, std::string_view(a.attesting_key_id));
        bool aside = false;
        if (held->step() == SQLITE_ROW)
          aside = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(held->get(), 0))) !=
                      a.attesting_key_id &&
                  sqlite3_column_int64(held->get(), 1) == 0;
        const std::string fresh = aside ? crypto::uuid_to_string(crypto::uuid_v4()) : std::string();
        auto st = prepare(conn, holder.signed_here ? kRelistHolder : kInsertHolder);
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, std::string_view(aside ? fresh : a.attestation_id));
        if (aside) st->bind(16, std::string_view(a.attestation_id));
        else st->bind_null(16);
        st->bind(2, std::string_view(a.attesting_key_id));
        st->bind(3, std::string_view(a.attested_key_id));
        st->bind(4, std::string_view(a.attestation_type));
        st->bind_null(5);
        st->bind(6, std::string_view(asserted));
        st->bind_null(7);
        st->bind(8, std::string_view(holder.envelope_text));
        st->bind_blob(9, holder.original_content_hash);
        st->bind(10, std::string_view(a.scrub_signature_classical));
        if (a.scrub_signature_pqc) st->bind(11, std::string_view(*a.scrub_signature_pqc));
        else st->bind_null(11);
        st->bind(12, std::string_view(a.scrub_key_id));
        st->bind(13, std::string_view(scrubbed));
        if (completed) st->bind(14, std::string_view(*completed));
        else st->bind_null(14);
        st->bind(15, std::string_view(a.vazariv_row_hash));
        // A claim whose statement is stored under another id (a relay's, or another key id of its
        // holder) is that statement again: answered as the stored row, the bytes kept, and the id
        // it came under kept beside that row, as on put_attestation.
        if (auto ok = done(conn, *st); !ok) return ok;
        auto named = prepare(conn, codec::SQLITE_COPY_ATTESTATION_ID);
        if (!named) return std::unexpected(std::move(named.error()));
        named->bind(1, std::string_view(a.attesting_key_id));
        named->bind_blob(2, holder.original_content_hash);
        named->bind(3, std::string_view(a.attestation_id));
        return done(conn, *named);
      });
    });
    if (done_tx) return {};
    const Failure& f = done_tx.error();
    if (f.code == SQLITE_CONSTRAINT_FOREIGNKEY)
      return std::unexpected(be::AttestationEmissionFailed{"FK violation on holds_bytes attestation: " + f.text});
    if (f.code == SQLITE_CONSTRAINT_PRIMARYKEY || f.code == SQLITE_CONSTRAINT_UNIQUE)
      return std::unexpected(claim_id_taken(a.attestation_id));
    return std::unexpected(backend("put_blob tx", f));
  }

  BlobResult<void> insert_local(const BlobRow& row) override {
    const std::string now = sqlite_now_text();
    auto ok = backend_.with_conn([&](SqliteConn& conn) { return insert_blob_rows(conn, {&row}, now); });
    if (!ok) return std::unexpected(backend("store_blob_local", ok.error()));
    return {};
  }

  BlobResult<void> insert_chunk_dag(const std::vector<BlobRow>& rows) override {
    const std::string now = sqlite_now_text();
    std::vector<const BlobRow*> all;
    for (const auto& r : rows) all.push_back(&r);
    auto ok = backend_.with_conn(
        [&](SqliteConn& conn) { return write_transaction(conn, [&] { return insert_blob_rows(conn, all, now); }); });
    if (!ok) return std::unexpected(backend("put_blob_chunks tx", ok.error()));
    return {};
  }

  BlobResult<void> append_stream_chunk(std::string_view stream_id, std::int64_t seq, std::int64_t epoch,
                                       const BlobRow& row, std::uint64_t max_per_epoch) override {
    const std::string now = sqlite_now_text();
    bool taken = false;
    auto ok = backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(
          conn, [&](const std::string& e) { return Failure{conn.errcode(), e}; },
          [&]() -> Step<void> {
            if (auto ins = insert_blob_rows(conn, {&row}, now); !ins) return ins;
            auto count = prepare(conn, kEpochCount);
            if (!count) return std::unexpected(std::move(count.error()));
            count->bind(1, stream_id);
            count->bind(2, epoch);
            if (count->step() != SQLITE_ROW) return std::unexpected(failure_of(conn));
            if (static_cast<std::uint64_t>(count->int64(0)) >= max_per_epoch)
              return std::unexpected(Failure{SQLITE_CONSTRAINT, fmt::format(
                  "put_blob_chunk: (stream_id={}, epoch={}) is at MAX_CHUNKS_PER_EPOCH ({}) — roll the epoch "
                  "(STREAM-nonce counter exhaustion, ZDT §10.5.3)", stream_id, epoch, max_per_epoch)});
            auto index = prepare(conn, kInsertIndex);
            if (!index) return std::unexpected(std::move(index.error()));
            index->bind(1, stream_id);
            index->bind(2, seq);
            index->bind_blob(3, row.sha256);
            index->bind(4, epoch);
            index->bind(5, static_cast<std::int64_t>(row.size_bytes));
            index->bind(6, std::string_view(now));
            if (auto ins = done(conn, *index); !ins) return ins;
            if (conn.changes() == 0) {
              taken = true;
              return {};  // left open, so rolled back
            }
            if (auto committed = conn.exec("COMMIT"); !committed)
              return std::unexpected(Failure{conn.errcode(), committed.error()});
            return {};
          });
    });
    if (!ok) return std::unexpected(backend("put_blob_chunk tx", ok.error()));
    if (taken) return std::unexpected(be::InvalidArgument{fmt::format("stream {} seq {} already exists", stream_id, seq)});
    return {};
  }

  BlobResult<std::optional<BlobBody>> get_blob(const Hash32& address) override {
    const std::string now = sqlite_now_text();
    struct Found {
      std::string kind;
      std::optional<crypto::Bytes> bytes;
      std::optional<std::string> external_ref;
      std::int64_t size = 0;
      std::optional<std::string> media_type;
    };
    auto row = backend_.with_conn([&](SqliteConn& conn) -> Step<std::optional<Found>> {
      auto st = prepare(conn, kGetBlob);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind_blob(1, address);
      st->bind(2, std::string_view(now));
      const int rc = st->step();
      if (rc == SQLITE_DONE) return std::optional<Found>();
      if (rc != SQLITE_ROW) return std::unexpected(failure_of(conn));
      codec::SqliteRow r(st->get());
      auto kind = r.text(0);
      auto bytes = r.opt_blob(1);
      auto ext = r.opt_text(2);
      auto size = r.i64(3);
      auto media = r.opt_text(4);
      if (auto f = first_failure(kind, bytes, ext, size, media)) return std::unexpected(std::move(*f));
      Found f{std::move(*kind), std::move(*bytes), std::move(*ext), *size, std::move(*media)};
      if (st->step() != SQLITE_DONE) return std::unexpected(failure_of(conn));
      return std::optional<Found>(std::move(f));
    });
    if (!row) return std::unexpected(backend("get_blob", row.error()));
    if (!*row) return std::optional<BlobBody>();
    Found& f = **row;
    if (f.kind == "inline") return std::optional<BlobBody>(f.bytes.value_or(crypto::Bytes{}));
    if (f.kind == "chunk_dag") {
      const crypto::Bytes bytes = f.bytes.value_or(crypto::Bytes{});
      auto manifest = parse_chunk_dag_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!manifest) return std::unexpected(std::move(manifest.error()));
      return std::optional<BlobBody>(std::move(*manifest));
    }
    return std::optional<BlobBody>(ExternalRef{f.external_ref.value_or(std::string()),
                                               f.size < 0 ? 0 : static_cast<std::uint64_t>(f.size), f.media_type});
  }

  BlobResult<bool> has_blob(const Hash32& address) override {
    const std::string now = sqlite_now_text();
    auto found = backend_.with_conn([&](SqliteConn& conn) -> Step<bool> {
      auto st = prepare(conn, kHasBlob);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind_blob(1, address);
      st->bind(2, std::string_view(now));
      const int rc = st->step();
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW || st->step() != SQLITE_DONE) return std::unexpected(failure_of(conn));
      return true;
    });
    if (!found) return std::unexpected(backend("has_blob", found.error()));
    return *found;
  }

  BlobResult<std::optional<RangeHead>> range_head(const Hash32& address, std::uint64_t start,
                                                  std::uint64_t end_inclusive) override {
    const std::string now = sqlite_now_text();
    // A refusal of the range itself keeps the access it counted; it travels beside the SQL result.
    std::optional<errors::BlobError> refused;
    auto head = backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(
          conn, [&](const std::string& e) { return Failure{conn.errcode(), e}; },
          [&]() -> Step<std::optional<RangeHead>> {
            auto look = prepare(conn, kRangeLookup);
            if (!look) return std::unexpected(std::move(look.error()));
            look->bind_blob(1, address);
            const int rc = look->step();
            if (rc == SQLITE_DONE) return std::optional<RangeHead>();
            if (rc != SQLITE_ROW) return std::unexpected(failure_of(conn));
            codec::SqliteRow r(look->get());
            auto kind = r.text("storage_kind");
            auto size = r.i64("size_bytes");
            auto ext = r.opt_text("external_ref");
            auto media = r.opt_text("media_type");
            if (auto f = first_failure(kind, size, ext, media)) return std::unexpected(std::move(*f));
            auto bump = prepare(conn, kBump);
            if (!bump) return std::unexpected(std::move(bump.error()));
            bump->bind_blob(1, address);
            bump->bind(2, std::string_view(now));
            if (auto ok = done(conn, *bump); !ok) return std::unexpected(std::move(ok.error()));
            const std::uint64_t total = *size < 0 ? 0 : static_cast<std::uint64_t>(*size);
            const bool holds_bytes = *kind == "inline" || *kind == "chunk_dag";
            auto last = clamp_range(start, end_inclusive, total, holds_bytes);
            std::optional<RangeHead> out;
            if (!last) {
              refused = std::move(last.error());
            } else if (*kind == "inline" || *kind == "chunk_dag") {
              auto st = prepare(conn, *kind == "inline" ? kSlice : kManifest);
              if (!st) return std::unexpected(std::move(st.error()));
              st->bind_blob(1, address);
              if (*kind == "inline") {
                st->bind(2, static_cast<std::int64_t>(start + 1));
                st->bind(3, static_cast<std::int64_t>(*last - start + 1));
              }
              if (st->step() != SQLITE_ROW) return std::unexpected(failure_of(conn));
              auto bytes = codec::SqliteRow(st->get()).opt_blob(0);
              if (!bytes) return std::unexpected(failure_of(bytes.error()));
              crypto::Bytes got = bytes->value_or(crypto::Bytes{});
              if (*kind == "inline") {
                out = RangeHead(std::move(got));
              } else {
                auto manifest =
                    parse_chunk_dag_manifest(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()));
                if (!manifest) refused = std::move(manifest.error());
                else out = RangeHead(ManifestRange{std::move(*manifest), start, *last});
              }
            } else {
              out = RangeHead(ExternalRange{ext->value_or(std::string()), std::move(*media), total, start, *last});
            }
            if (auto committed = conn.exec("COMMIT"); !committed)
              return std::unexpected(Failure{conn.errcode(), committed.error()});
            return out;
          });
    });
    if (!head) return std::unexpected(backend("get_blob_range", head.error()));
    if (refused) return std::unexpected(std::move(*refused));
    return std::move(*head);
  }

  BlobResult<void> put_scope_blob(const ScopeBlobWrite& w) override {
    auto epoch = fits_i64(w.group_dek_epoch, "group_dek_epoch", "federation_scope_blobs.group_dek_epoch", dialect());
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    const std::string now = sqlite_now_text();
    auto ok = backend_.with_conn([&](SqliteConn& conn) -> Step<void> {
      auto st = prepare(conn, kInsertScope);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind_blob(1, w.record_id);
      st->bind(2, static_cast<std::int64_t>(w.symbol_index));
      st->bind_blob(3, w.nonce);
      st->bind_blob(4, w.ciphertext);
      st->bind_blob(5, w.tag);
      st->bind(6, *epoch);
      st->bind(7, std::string_view(now));
      return done(conn, *st);
    });
    if (!ok) return std::unexpected(backend("put_scope_blob", ok.error()));
    return {};
  }

  BlobResult<std::optional<ScopeBlobRecord>> get_scope_blob(const Hash32& record_id, std::uint16_t symbol_index) override {
    const std::string now = sqlite_now_text();
    struct Raw {
      std::int64_t index = 0;
      crypto::Bytes nonce, ciphertext, tag;
      std::int64_t epoch = 0;
    };
    auto raw = backend_.with_conn([&](SqliteConn& conn) -> Step<std::optional<Raw>> {
      auto touch = prepare(conn, kTouchScope);
      if (!touch) return std::unexpected(std::move(touch.error()));
      touch->bind_blob(1, record_id);
      touch->bind(2, static_cast<std::int64_t>(symbol_index));
      touch->bind(3, std::string_view(now));
      if (auto ok = done(conn, *touch); !ok) return std::unexpected(std::move(ok.error()));
      auto st = prepare(conn, kGetScope);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind_blob(1, record_id);
      st->bind(2, static_cast<std::int64_t>(symbol_index));
      const int rc = st->step();
      if (rc == SQLITE_DONE) return std::optional<Raw>();
      if (rc != SQLITE_ROW) return std::unexpected(failure_of(conn));
      codec::SqliteRow r(st->get());
      auto index = r.i64(0);
      auto nonce = r.blob(1);
      auto ciphertext = r.blob(2);
      auto tag = r.blob(3);
      auto epoch = r.i64(4);
      if (auto f = first_failure(index, nonce, ciphertext, tag, epoch)) return std::unexpected(std::move(*f));
      return std::optional<Raw>(Raw{*index, std::move(*nonce), std::move(*ciphertext), std::move(*tag), *epoch});
    });
    if (!raw) return std::unexpected(backend("get_scope_blob", raw.error()));
    if (!*raw) return std::optional<ScopeBlobRecord>();
    auto checked = checked_scope_row((*raw)->index, (*raw)->nonce, std::move((*raw)->ciphertext), (*raw)->tag, (*raw)->epoch);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::optional<ScopeBlobRecord>(std::move(*checked));
  }

  BlobResult<std::vector<std::string>> list_holders(const Hash32& address, codec::Instant now,
                                                    const OwnHolder& own) override {
    auto keys = backend_.with_conn([&](SqliteConn& conn) { return holders_of(conn, address, now, own); });
    if (!keys) return std::unexpected(backend("list_holders", keys.error()));
    return std::move(*keys);
  }

  BlobResult<std::vector<std::string>> list_local_holders(const Hash32& address, const OwnHolder& own) override {
    auto keys = backend_.with_conn([&](SqliteConn& conn) { return holders_of(conn, address, std::nullopt, own); });
    if (!keys) return std::unexpected(backend("list_local_holders", keys.error()));
    return std::move(*keys);
  }

  BlobResult<bool> held_by_own_claim(const Hash32& address, const OwnHolder& own) override {
    if (!own.signer_key) return false;
    auto held = backend_.with_conn([&](SqliteConn& conn) -> Step<bool> {
      auto present = blob_present(conn, address);
      if (!present || !*present) return present;
      auto st = prepare(conn, kOwnClaimsOfTag);
      if (!st) return std::unexpected(std::move(st.error()));
      const std::string tag = holds_bytes_tag(address);
      st->bind(1, std::string_view(tag));
      st->bind(3, std::string_view(own.key_id));
      bind_own_signer(*st, 4, own);
      auto rows = text_rows(conn, *st, {"attestation_envelope"});
      if (!rows) return std::unexpected(std::move(rows.error()));
      const std::string address_hex = hex(address);
      return std::ranges::any_of(*rows, [&](const auto& row) {
        auto envelope = json::parse(row[0]);
        return envelope && evidence_refs_hold(*envelope, address_hex);
      });
    });
    if (!held) return std::unexpected(backend("held_by_own_claim", held.error()));
    return *held;
  }

  BlobResult<std::vector<Hash32>> list_held_by(std::string_view attesting_key_id, codec::Instant now,
                                               const OwnHolder& own) override {
    auto held = backend_.with_conn([&](SqliteConn& conn) -> Step<std::vector<Hash32>> {
      auto st = prepare(conn, kClaimsOfActor);
      if (!st) return std::unexpected(std::move(st.error()));
      const std::string pattern = std::string(HOLDS_BYTES_PREFIX) + "%";
      st->bind(1, attesting_key_id);
      st->bind(2, std::string_view(pattern));
      st->bind(3, std::string_view(own.key_id));
      bind_own_signer(*st, 4, own);
      auto rows = text_rows(conn, *st, {"attestation_id", "attestation_envelope", "asserted_at", "attestation_type"});
      if (!rows) return std::unexpected(std::move(rows.error()));
      FirstSeen<Hash32> hashes;
      for (const auto& row : *rows) {
        auto envelope = json::parse(row[1]);
        if (!envelope) continue;
        auto address = first_evidence_ref(*envelope);
        if (!address) continue;
        auto asserted = stored_time("asserted_at", row[2]);
        if (!asserted) return std::unexpected(std::move(asserted.error()));
        if (!inside_holder_window(*asserted, now)) continue;
        auto gone = withdrawn(conn, attesting_key_id, row[0], *envelope, row[3], own);
        if (!gone) return std::unexpected(std::move(gone.error()));
        if (!*gone) hashes.add(*address);
      }
      return hashes.items;
    });
    if (!held) return std::unexpected(backend("list_held_by", held.error()));
    return std::move(*held);
  }

  BlobResult<bool> delete_blob(const Hash32& address) override {
    auto deleted = backend_.with_conn([&](SqliteConn& conn) -> Step<bool> {
      auto st = prepare(conn, kDeleteBlob);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind_blob(1, address);
      if (auto ok = done(conn, *st); !ok) return std::unexpected(std::move(ok.error()));
      return conn.changes() != 0;
    });
    if (!deleted) return std::unexpected(backend("delete_blob", deleted.error()));
    return *deleted;
  }

  BlobResult<std::uint64_t> federation_blob_bytes() override {
    auto total = backend_.with_conn([&](SqliteConn& conn) { return sum_of(conn, kBlobBytes, {}); });
    if (!total) return std::unexpected(backend("federation_blob_bytes", total.error()));
    return *total;
  }

  BlobResult<std::vector<EvictionCandidate>> sweep_candidates(double, std::int64_t limit) override {
    auto rows = backend_.with_conn([&](SqliteConn& conn) -> Step<std::vector<EvictionCandidate>> {
      auto st = prepare(conn, kSweepCandidates);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, limit);
      std::vector<EvictionCandidate> out;
      for (int rc = st->step(); rc != SQLITE_DONE; rc = st->step()) {
        if (rc != SQLITE_ROW) return std::unexpected(failure_of(conn));
        codec::SqliteRow r(st->get());
        auto sha = r.blob(0);
        auto size = r.i64(1);
        auto count = r.i64(2);
        auto accessed = r.text(3);
        auto media = r.opt_text(4);
        if (auto f = first_failure(sha, size, count, accessed, media)) return std::unexpected(std::move(*f));
        if (sha->size() != 32) continue;
        EvictionCandidate c;
        std::copy(sha->begin(), sha->end(), c.sha256.begin());
        c.size_bytes = *size < 0 ? 0 : static_cast<std::uint64_t>(*size);
        c.access_count = *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
        auto at = stored_time("last_accessed_at", *accessed);
        if (!at) return std::unexpected(std::move(at.error()));
        c.last_accessed_at = *at;
        c.media_type = std::move(*media);
        out.push_back(std::move(c));
      }
      return out;
    });
    if (!rows) return std::unexpected(backend("sweep_candidates", rows.error()));
    return std::move(*rows);
  }

  BlobResult<std::uint64_t> pinned_blob_bytes(const std::vector<std::string>& media_types) override {
    std::string sql = "SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs WHERE media_type IN (";
    for (size_t i = 0; i < media_types.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto total = backend_.with_conn([&](SqliteConn& conn) { return sum_of(conn, sql.c_str(), media_types); });
    if (!total) return std::unexpected(backend("pinned_blob_bytes", total.error()));
    return *total;
  }

  BlobResult<std::set<Hash32>> stream_content(const std::vector<Hash32>& addresses) override {
    std::vector<std::string> hexes;
    for (const auto& a : addresses) hexes.push_back(hex(a));
    const std::string list = json_string_array(hexes);
    auto found = backend_.with_conn([&](SqliteConn& conn) -> Step<std::set<Hash32>> {
      auto st = prepare(conn, kStreamContent);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, std::string_view(list));
      auto rows = text_rows(conn, *st, {"value"});
      if (!rows) return std::unexpected(std::move(rows.error()));
      std::set<Hash32> out;
      for (const auto& row : *rows)
        if (auto address = decode_sha256_hex(row[0])) out.insert(*address);
      return out;
    });
    if (!found) return std::unexpected(backend("stream_content", found.error()));
    return std::move(*found);
  }

 private:
  // The first column of a one-row sum, with each of `texts` bound in turn; negative counts as 0.
  static Step<std::uint64_t> sum_of(SqliteConn& conn, const char* sql, const std::vector<std::string>& texts) {
    auto st = prepare(conn, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    for (size_t i = 0; i < texts.size(); ++i) st->bind(static_cast<int>(i + 1), std::string_view(texts[i]));
    if (st->step() != SQLITE_ROW) return std::unexpected(failure_of(conn));
    auto total = codec::SqliteRow(st->get()).i64(0);
    if (!total) return std::unexpected(failure_of(total.error()));
    return *total < 0 ? 0 : static_cast<std::uint64_t>(*total);
  }

  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<BlobStorage> sqlite_blob_storage(store::SqliteBackend& backend) {
  return std::make_unique<SqliteBlobStorage>(backend);
}

}  // namespace rodad::blobs
