// The audit chain on SQLite: the chain's write transaction (connection lock and BEGIN IMMEDIATE)
// and its reads. Times are stored as RFC 3339 UTC text with exactly six fraction digits and "Z",
// so text order is time order.
#include <fmt/format.h>

#include "audit/reads.h"
#include "codec/sqlite_row.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "codec/writers.h"
#include "errors/transparency_error.h"
#include "records/signature_json.h"
#include "records/tree_head_json.h"
#include "store/record_names.h"
#include "store/sqlite_backend.h"
#include "store/sqlite_stmt_cache.h"

namespace rodad::audit {
namespace {

namespace a = errors::audit;
using namespace store::sqlite_names;

// row_to_entry looks these columns up by name, so their order here is free, but a name it asks for
// must stay in the list. The statements that fill an AuditEntry all splice in this one text:
// entries_between, scan_page, grant_entries and list. insert_entry also writes signing_key_id,
// signature_verified and vazariv_row_hash, which are not read back here.
constexpr std::string_view kColumns =
    "entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, prev_hash, "
    "entry_hash, recorded_at, signature";

// The entries of one grantee, purpose and scope (?6, ?7, ?8), sought by what each stored entry says
// of itself, written as the index over the log has them so that the read is served by it. A grant's
// entries are those the append filed and those the log's own entries name: a filing row deleted
// does not hide an entry, nor does an entry's payload rewritten to another grant.
constexpr std::string_view kGrantEntriesOf =
    "subject_kind = 'trust_grant' AND json_valid(payload) AND json_extract(payload, '$.grantee_key') = ?6 AND "
    "json_extract(payload, '$.purpose') = ?7 AND json_extract(payload, '$.scope') = ?8";
// The grant entries whose text SQL may read otherwise than the engine: any but those that name each
// of the grant's fields (grantee, purpose, rationale, scope) once, unescaped and followed at once by
// its colon, and by the very text SQL writes of the value it reads, with no escape outside those
// values (so that no other name is an escaped repeat of theirs), as the engine writes every grant.
// Each is read by every grant read of its signer, whatever SQL reads of it, and the engine decides
// what it grants. As its index states it, one term (the kind within it), so that the index of every
// grant entry of a signer is not taken.
constexpr std::string_view kGrantEntriesReadApart =
    "NOT (subject_kind IS NOT 'trust_grant' OR typeof(payload) = 'text' AND json_valid(payload) AND length(payload) "
    "- length(replace(payload, '\"grantee_key\"', '')) = 13 AND length(payload) - length(replace(payload, "
    "'\"grantee_key\":', '')) = 14 AND length(payload) - length(replace(payload, '\"purpose\"', '')) = 9 AND "
    "length(payload) - length(replace(payload, '\"purpose\":', '')) = 10 AND length(payload) - "
    "length(replace(payload, '\"rationale\"', '')) = 11 AND length(payload) - length(replace(payload, "
    "'\"rationale\":', '')) = 12 AND length(payload) - length(replace(payload, '\"scope\"', '')) = 7 AND "
    "length(payload) - length(replace(payload, '\"scope\":', '')) = 8 AND instr(payload, '\"grantee_key\":' || "
    "json_quote(json_extract(payload, '$.grantee_key'))) > 0 AND instr(payload, '\"purpose\":' || "
    "json_quote(json_extract(payload, '$.purpose'))) > 0 AND instr(payload, '\"rationale\":' || "
    "json_quote(json_extract(payload, '$.rationale'))) > 0 AND instr(payload, '\"scope\":' || "
    "json_quote(json_extract(payload, '$.scope'))) > 0 AND length(payload) - length(replace(payload, '\\', '')) = "
    "length(json_quote(json_extract(payload, '$.grantee_key'))) - length(replace(json_quote(json_extract(payload, "
    "'$.grantee_key')), '\\', '')) + length(json_quote(json_extract(payload, '$.purpose'))) - "
    "length(replace(json_quote(json_extract(payload, '$.purpose')), '\\', '')) + "
    "length(json_quote(json_extract(payload, '$.rationale'))) - length(replace(json_quote(json_extract(payload, "
    "'$.rationale')), '\\', '')) + length(json_quote(json_extract(payload, '$.scope'))) - "
    "length(replace(json_quote(json_extract(payload, '$.scope')), '\\', '')))";

// The entries whose recorded_at is not the engine's own text of an instant, stated whole as the
// partial index audit_log_recorded_as_no_instant states it, so that the planner seeks it: text of
// the engine's length and form whose fields are in range (the julian day of its date and time,
// written again, gives the same text).
constexpr std::string_view kRecordedAsNoInstant =
    "NOT (typeof(recorded_at) = 'text' AND length(CAST(recorded_at AS BLOB)) = 27 AND recorded_at GLOB "
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' "
    "AND strftime('%Y-%m-%dT%H:%M:%S', julianday(substr(recorded_at, 1, 19))) IS substr(recorded_at, 1, 19))";

// The fixed width is what lets SQL compare times as text. A date (10), T, a time (8), a point, six
// digits and Z make 27 characters, the length kRecordedAsNoInstant tests for. With a variable
// fraction, "05Z" would sort after "05.5Z", because Z is a higher byte than the point. Values
// bound for comparison go through here as well as values stored.
std::string time_text(Instant t) { return time::format_rfc3339(t, time::Suffix::z, time::Fraction::micros); }

// The code and text are read from the connection itself, where SQLite keeps those of its most
// recent call. Call this straight after the failing prepare or step, before anything else runs on
// the same connection, or it will describe another call.
AuditError conn_error(std::string_view label, SqliteConn& conn) {
  return audit_sqlite_error(label, conn.errcode(), conn.errmsg());
}

// Lifts a column's decode error into the back-end's error as "label: text", for example "decode
// seq: ..." for sequence_number. The value is taken by value and moved out, so a large payload
// text is not copied on its way through.
template <class T>
std::expected<T, AuditError> col(std::expected<T, codec::SqliteError> v, std::string_view label) {
  if (!v) return std::unexpected(a::Backend{fmt::format("{}: {}", label, v.error().message())});
  return std::move(*v);
}

// An entry row decoded. `proving`: for the reads that prove entries, where a payload the engine did
// not write (held as another storage class, text that is not JSON, or JSON in another text) marks
// the entry as not proving instead of failing the read, so that it is answered as the break it is;
// elsewhere only another text of a readable payload is marked.
std::expected<AuditEntry, AuditError> row_to_entry(const SqliteRow& row, bool proving = true) {
  // Columns are decoded in a fixed order, payload first, and the first one that fails outright
  // gives the read its error. A row with both an unreadable payload and a bad entry_id therefore
  // reports the payload in a listing, but the entry_id in a proving read, which only marks the
  // payload.
  AuditEntry e;
  const auto payload_at = row.index_of("payload");
  // The storage class is tested before the text is asked for, so that a payload held as NULL, a
  // blob or a number becomes a mark on the entry instead of a failed read. If the row has no
  // payload column, this test is skipped and the text read below handles it.
  if (proving && payload_at && row.storage_class(*payload_at) != codec::StorageClass::Text) {
    e.payload = json::Value();
    e.stored_fault = fmt::format("its payload is stored as {}, not as JSON text", codec::name(row.storage_class(*payload_at)));
  } else {
    auto payload_text = col(row.text("payload"), "decode payload");
    if (!payload_text) return std::unexpected(payload_text.error());
    // Reading takes two stages: the text is parsed, then the parsed value is converted to the form
    // an entry holds. A parse failure is moved into `held`, so one check below covers both stages.
    auto parsed = federation::parse_record_text(*payload_text);
    auto held = parsed ? federation::read_held_value(*parsed, json::Origin::text) : std::move(parsed);
    if (!held && !proving)
      return std::unexpected(a::Backend{fmt::format("payload JSON decode: {}", held.error().to_string())});
    // Reached only by the proving reads, as the others have returned just above. The payload
    // becomes a default value so that the entry can still be handed on; stored_fault is what tells
    // the caller that this value does not come from the row.
    if (!held) {
      e.payload = json::Value();
      e.stored_fault = fmt::format("its payload is not JSON text ({})", held.error().to_string());
    } else {
      // payload_fault compares the stored text with the value read from it, so it has to run
      // before the next line moves that value away. Unlike the branches above, the real payload is
      // kept here even when a fault is noted.
      if (auto why = payload_fault(*payload_text, *held)) e.stored_fault = std::move(*why);
      e.payload = std::move(*held);
    }
  }
  // From here to the hashes there is no marking: a column that does not decode fails the read in
  // both modes. In scan_page that failure stays with its own row, whereas in step_entries it ends
  // the whole read.
  auto id = col(row.text("entry_id"), "decode entry_id");
  if (!id) return std::unexpected(id.error());
  e.entry_id = std::move(*id);
  // The sequence number, and the tenant id in the loop below, must be filled before recorded_at is
  // examined, because the listing's refusal names the entry by both.
  auto seq = col(row.i64("sequence_number"), "decode seq");
  if (!seq) return std::unexpected(seq.error());
  e.sequence_number = *seq;
  // Each pair names a column and the AuditEntry member it fills, so adding a text column to
  // ENTRY_TEXT_COLUMNS makes this loop read it too. kColumns must then select it as well, since
  // the lookup is by name.
  for (const auto& [name, member] : ENTRY_TEXT_COLUMNS) {
    auto v = col(row.text(name), fmt::format("decode {}", name));
    if (!v) return std::unexpected(v.error());
    e.*member = std::move(*v);
  }
  auto prev = col(row.blob("prev_hash"), "decode prev_hash");
  if (!prev) return std::unexpected(prev.error());
  e.prev_hash = std::move(*prev);
  auto hash = col(row.blob("entry_hash"), "decode entry_hash");
  if (!hash) return std::unexpected(hash.error());
  e.entry_hash = std::move(*hash);
  // As with the payload, a recorded_at the engine did not write (held as another storage class, or
  // text that spells no instant as the engine reads one) marks the entry for the reads that prove.
  const auto recorded_at = row.index_of("recorded_at");
  if (proving && recorded_at && row.storage_class(*recorded_at) != codec::StorageClass::Text) {
    // The first fault found is the one reported: a fault already noted for the payload is kept,
    // here and in the two checks below. In this branch recorded_at stays at its default, so its
    // value means nothing without looking at stored_fault.
    if (e.stored_fault.empty())
      e.stored_fault =
          fmt::format("its recorded_at is stored as {}, not as text", codec::name(row.storage_class(*recorded_at)));
  } else {
    auto recorded = col(row.text("recorded_at"), "decode recorded_at");
    if (!recorded) return std::unexpected(recorded.error());
    auto at = codec::parse_sqlite_datetime_store(*recorded);
    // Text the partial index of other spellings passes over (a NUL after the engine's spelling, which
    // SQL's GLOB does not read past) is still no instant: the listing refuses it as that index's rows.
    if (!at && !proving) return std::unexpected(recorded_as_no_instant(e.sequence_number, e.tenant_id, *recorded));
    // Only proving reads get this far without an instant, as the line above returned for the
    // listing. The entry goes on with a default recorded_at and the stored text quoted in its
    // fault.
    if (!at && e.stored_fault.empty())
      e.stored_fault = fmt::format("its recorded_at is stored as \"{}\", not as the engine writes an instant", *recorded);
    // The instant is kept even when its spelling is about to be marked, since a proving read needs
    // the time the text stands for in order to check the entry's hash.
    if (at) e.recorded_at = *at;
    // The engine writes one spelling of an instant, and the listing orders and filters by that
    // text: another spelling of the same instant still hashes as the entry, yet sorts as another time.
    if (at && e.stored_fault.empty() && time_text(*at) != *recorded)
      e.stored_fault = fmt::format(
          "its recorded_at is stored as \"{}\", not as the engine writes that instant (\"{}\")", *recorded,
          time_text(*at));
  }
  // The signature is plain required text like the columns above: one that cannot be read as text
  // fails the decode, with no mark set, even where entries are being proved.
  auto sig = col(row.text("signature"), "decode signature");
  if (!sig) return std::unexpected(sig.error());
  e.signature = std::move(*sig);
  return e;
}

// Every row the statement gives, decoded; the first failure ends the read.
std::expected<std::vector<AuditEntry>, AuditError> step_entries(SqliteStmt& s, SqliteConn& conn,
                                                                std::string_view step_label, bool proving = true) {
  std::vector<AuditEntry> out;
  int rc;
  // rc outlives the loop because the loop ends in two ways, on SQLITE_DONE or on an error. Without
  // the check after it, a read broken off half-way would pass for a complete, shorter list.
  while ((rc = s.step()) == SQLITE_ROW) {
    auto e = row_to_entry(SqliteRow(s.get()), proving);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  if (rc != SQLITE_DONE) return std::unexpected(conn_error(step_label, conn));
  return out;
}

// The tenant's newest entry; inside BEGIN IMMEDIATE it cannot change until the transaction ends.
std::expected<std::optional<TailRow>, AuditError> read_tail(SqliteConn& conn, const std::string& tenant,
                                                            std::string_view label) {
  // Shared by the write transaction's tail and the reader's tail_row, which differ in the label
  // their errors carry and in whether a transaction surrounds the read. Descending order with
  // LIMIT 1 takes the highest sequence number together with the hash of that same row.
  auto s = store::cached_statement(conn,
                               "SELECT sequence_number, entry_hash FROM reruzuver_audit_log WHERE tenant_id = ?1 "
                               "ORDER BY sequence_number DESC LIMIT 1");
  if (!s) return std::unexpected(conn_error(label, conn));
  (*s)->bind(1, tenant);
  const int rc = (*s)->step();
  // No row means that the tenant has no entries yet. That is an answer, not an error, and comes
  // back as an empty optional.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(conn_error(label, conn));
  SqliteRow row((*s)->get());
  auto seq = row.i64(0);
  // Code 0 is SQLITE_OK: the step succeeded and it was the column's value that did not decode, so
  // there is no SQLite failure code to pass on. The same form is used for column failures
  // throughout these reads.
  if (!seq) return std::unexpected(audit_sqlite_error(label, 0, seq.error().message()));
  auto hash = row.blob(1);
  if (!hash) return std::unexpected(audit_sqlite_error(label, 0, hash.error().message()));
  return TailRow{*seq, std::move(*hash)};
}

// Works on a connection the caller already holds, so that one query serves both SqliteChainTx,
// which is inside its transaction, and SqliteReads, which takes the connection around the call. No
// row for the key gives an empty optional.
std::expected<std::optional<DirectoryKeys>, AuditError> sqlite_directory_keys(SqliteConn& conn,
                                                                            const std::string& key_id) {
  constexpr std::string_view kLabel = "tree head key lookup";
  auto s = store::cached_statement(conn,
                                   "SELECT pubkey_ed25519_base64, registration_envelope, scrub_signature_classical, "
                                   "scrub_key_id, pubkey_ml_dsa_65_base64 FROM federation_keys WHERE key_id = ?1");
  if (!s) return std::unexpected(conn_error(kLabel, conn));
  (*s)->bind(1, key_id);
  const int rc = (*s)->step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(conn_error(kLabel, conn));
  SqliteRow row((*s)->get());
  DirectoryKeys keys;
  // The counter ties the member list below to the first four selected columns by position.
  // Reordering either one alone would compile and would put, say, the envelope text into the scrub
  // signature, so change both together.
  int i = 0;
  for (std::string DirectoryKeys::* member :
       {&DirectoryKeys::ed25519, &DirectoryKeys::envelope, &DirectoryKeys::scrub_signature, &DirectoryKeys::scrub_key_id}) {
    auto v = row.text(i++);
    if (!v) return std::unexpected(audit_sqlite_error(kLabel, 0, v.error().message()));
    keys.*member = std::move(*v);
  }
  // The fifth column may be NULL, so it is read as an optional outside the loop of required texts.
  // A key row without an ML-DSA-65 key is thus still a valid result, with ml_dsa_65 left empty.
  auto pqc = row.opt_text(4);
  if (!pqc) return std::unexpected(audit_sqlite_error(kLabel, 0, pqc.error().message()));
  keys.ml_dsa_65 = std::move(*pqc);
  return keys;
}

// The statements of one chain write, all run on the single connection that sqlite_chain_tx holds.
// It takes no lock and begins no transaction itself, so it must be made inside one. Besides the
// connection and tenant it keeps one piece of state, the entry id that tail stores for
// entry_holder.
class SqliteChainTx final : public ChainTx {
 public:
  // Both arguments are kept as references. The connection and the tenant string have to outlive
  // the object, which holds in sqlite_chain_tx, where it lives on the stack for the length of the
  // body's call.
  SqliteChainTx(SqliteConn& conn, const std::string& tenant) : conn_(conn), tenant_(tenant) {}
  bool postgres() const override { return false; }

  // Besides reading the tail, this remembers the id of the entry about to be written, if one is
  // given. entry_holder takes no argument and looks up that id, so tail has to be called with it
  // first.
  std::expected<std::optional<TailRow>, AuditError> tail(const std::string* entry_id) override {
    if (entry_id) entry_id_ = *entry_id;
    return read_tail(conn_, tenant_, "audit record tail read");
  }

  // Searches by entry id alone and not by tenant, so an id already used under another tenant is
  // found too; the result says which tenant holds it and at which sequence number. An empty
  // optional means that the id is free.
  std::expected<std::optional<std::pair<std::string, std::int64_t>>, AuditError> entry_holder() override {
    using Holder = std::optional<std::pair<std::string, std::int64_t>>;
    constexpr std::string_view kLabel = "audit record entry id read";
    auto s = store::cached_statement(
        conn_, "SELECT tenant_id, sequence_number FROM reruzuver_audit_log WHERE entry_id = ?1");
    if (!s) return std::unexpected(conn_error(kLabel, conn_));
    (*s)->bind(1, entry_id_);
    const int rc = (*s)->step();
    if (rc == SQLITE_DONE) return Holder{};
    if (rc != SQLITE_ROW) return std::unexpected(conn_error(kLabel, conn_));
    SqliteRow row((*s)->get());
    auto tenant = row.text(0);
    if (!tenant) return std::unexpected(audit_sqlite_error(kLabel, 0, tenant.error().message()));
    auto seq = row.i64(1);
    if (!seq) return std::unexpected(audit_sqlite_error(kLabel, 0, seq.error().message()));
    return Holder{std::pair{std::move(*tenant), *seq}};
  }

  // Writes one row from an entry whose sequence number, hashes and signature are already set;
  // nothing is computed here but the payload's text and the time's. actor_id also fills
  // signing_key_id, and signature also fills vazariv_row_hash. signature_verified is the constant
  // 1 in the statement, not a value from the entry.
  std::expected<void, AuditError> insert_entry(const AuditEntry& e) override {
    constexpr std::string_view kLabel = "audit record insert";
    std::string payload;
    // Sorted keys and compact form give equal payloads one and the same text. row_to_entry later
    // hands the stored text and the value to payload_fault, so writing the payload any other way
    // here could leave fresh entries marked as faulty.
    codec::write_compact_sorted(payload, e.payload);
    auto s = store::cached_statement(
        conn_,
        "INSERT INTO reruzuver_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
        "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, "
        "vazariv_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14)");
    if (!s) return std::unexpected(conn_error(kLabel, conn_));
    (*s)->bind(1, e.entry_id);
    (*s)->bind(2, e.sequence_number);
    (*s)->bind(3, e.tenant_id);
    (*s)->bind(4, e.actor_id);
    (*s)->bind(5, e.action_type);
    (*s)->bind(6, e.subject_kind);
    (*s)->bind(7, e.subject_id);
    (*s)->bind(8, payload);
    (*s)->bind_blob(9, e.prev_hash);
    (*s)->bind_blob(10, e.entry_hash);
    (*s)->bind(11, time_text(e.recorded_at));
    (*s)->bind(12, e.signature);
    (*s)->bind(13, e.actor_id);
    (*s)->bind(14, e.signature);
    // An INSERT gives no rows, so SQLITE_DONE is its one success. On a refused row the
    // connection's result code goes along with the text, unlike in insert_grant_entry, so that
    // audit_sqlite_error has the code to go by.
    if ((*s)->step() != SQLITE_DONE) return std::unexpected(conn_error(kLabel, conn_));
    return {};
  }

  // Gives the hash and signature stored at one of the tenant's sequence numbers, so that a caller
  // can compare them with an entry in hand. An empty optional means that no entry stands at that
  // number.
  std::expected<std::optional<std::pair<crypto::Bytes, std::string>>, AuditError> stored_at(
      std::int64_t sequence_number) override {
    using Stored = std::optional<std::pair<crypto::Bytes, std::string>>;
    constexpr std::string_view kLabel = "audit record stored entry read";
    auto s = store::cached_statement(conn_,
                                     "SELECT entry_hash, signature FROM reruzuver_audit_log WHERE tenant_id = ?1 AND "
                                     "sequence_number = ?2");
    if (!s) return std::unexpected(conn_error(kLabel, conn_));
    (*s)->bind(1, tenant_);
    (*s)->bind(2, sequence_number);
    const int rc = (*s)->step();
    if (rc == SQLITE_DONE) return Stored{};
    if (rc != SQLITE_ROW) return std::unexpected(conn_error(kLabel, conn_));
    SqliteRow row((*s)->get());
    auto hash = row.blob(0);
    if (!hash) return std::unexpected(audit_sqlite_error(kLabel, 0, hash.error().message()));
    auto sig = row.text(1);
    if (!sig) return std::unexpected(audit_sqlite_error(kLabel, 0, sig.error().message()));
    return Stored{std::pair{std::move(*hash), std::move(*sig)}};
  }

  // The tenant's leaf with the highest index, or an empty optional when its log has no leaves. The
  // column order of the SELECT is the one leaf_of reads by position, as it is in leaves_from.
  std::expected<std::optional<LastLeaf>, AuditError> last_leaf() override {
    auto s = store::cached_statement(conn_,
                                 "SELECT leaf_index, chain_event_id, leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 "
                                 "ORDER BY leaf_index DESC LIMIT 1");
    if (!s) return std::unexpected(leaf_store_error(false, "last leaf", conn_.errmsg()));
    (*s)->bind(1, tenant_);
    const int rc = (*s)->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(leaf_store_error(false, "last leaf", conn_.errmsg()));
    return leaf_of(SqliteRow((*s)->get()), "last leaf");
  }

  // A leaf row (leaf_index, chain_event_id, leaf_hash).
  static std::expected<LastLeaf, AuditError> leaf_of(const SqliteRow& row, std::string_view label) {
    // All three columns are decoded before any is tested, and the nested choice then reports the
    // first that failed. The length text is reached only when all three decoded, and h->size() is
    // evaluated only once h is known to hold a value.
    auto idx = row.i64(0);
    auto ev = row.i64(1);
    auto h = row.blob(2);
    if (!idx || !ev || !h || h->size() != 32)
      return std::unexpected(leaf_store_error(false, label, !idx  ? idx.error().message()
                                                            : !ev ? ev.error().message()
                                                            : !h  ? h.error().message()
                                                                  : "leaf_hash is not 32 bytes"));
    LastLeaf l{*idx, *ev, {}};
    // leaf_hash is a fixed array of 32 bytes and the copy takes its length from the blob, so the
    // size test above is what keeps a longer blob from writing past the array.
    std::copy(h->begin(), h->end(), l.leaf_hash.begin());
    return l;
  }

  // `from` is included, and there is no limit: every leaf from that index to the end comes back in
  // index order. A `from` beyond the last leaf gives an empty list, not an error. One leaf that
  // does not decode fails the whole call.
  std::expected<std::vector<LastLeaf>, AuditError> leaves_from(std::int64_t from) override {
    auto s = store::cached_statement(conn_,
                                     "SELECT leaf_index, chain_event_id, leaf_hash FROM merkle_leaves WHERE tenant_id "
                                     "= ?1 AND leaf_index >= ?2 ORDER BY leaf_index ASC");
    if (!s) return std::unexpected(leaf_store_error(false, "leaves", conn_.errmsg()));
    (*s)->bind(1, tenant_);
    (*s)->bind(2, from);
    std::vector<LastLeaf> out;
    int rc;
    while ((rc = (*s)->step()) == SQLITE_ROW) {
      auto l = leaf_of(SqliteRow((*s)->get()), "leaves");
      if (!l) return std::unexpected(std::move(l.error()));
      out.push_back(*l);
    }
    if (rc != SQLITE_DONE) return std::unexpected(leaf_store_error(false, "leaves", conn_.errmsg()));
    return out;
  }

  // The stored head with the largest tree size, or an empty optional where the tenant has none. It
  // selects just the three columns head_of_row needs; head_before selects the same three first and
  // adds its own after them.
  std::expected<std::optional<NewestHead>, AuditError> newest_head() override {
    auto s = store::cached_statement(
        conn_,
        "SELECT tree_size, root_hash, signed_at FROM merkle_sth_log WHERE tenant_id = ?1 ORDER BY tree_size DESC "
        "LIMIT 1");
    if (!s) return std::unexpected(leaf_store_error(false, "newest head", conn_.errmsg()));
    (*s)->bind(1, tenant_);
    const int rc = (*s)->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(leaf_store_error(false, "newest head", conn_.errmsg()));
    auto h = head_of_row(SqliteRow((*s)->get()), "newest head");
    if (!h) return std::unexpected(std::move(h.error()));
    return std::move(*h);
  }

  // A head's size, root and signing time from the first three columns of `row`.
  static std::expected<NewestHead, AuditError> head_of_row(const SqliteRow& row, std::string_view label) {
    auto size = row.i64(0);
    auto root = row.blob(1);
    auto signed_at = row.text(2);
    // As in leaf_of, the order of the tests matters: root->size() is asked only of a root that
    // decoded, and the closing text about 32 bytes applies when every column decoded but the root
    // has another length.
    if (!size || !root || root->size() != 32 || !signed_at)
      return std::unexpected(leaf_store_error(false, label, !size        ? size.error().message()
                                                            : !root      ? root.error().message()
                                                            : !signed_at ? signed_at.error().message()
                                                                         : "root_hash is not 32 bytes"));
    // The signing time was written by time_text and is parsed back to an instant. Text that does
    // not parse fails the head with the parser's own message, since a head without its time cannot
    // be returned.
    auto at = codec::parse_sqlite_datetime_store(*signed_at);
    if (!at) return std::unexpected(leaf_store_error(false, label, at.error()));
    NewestHead h{*size, {}, *at};
    std::copy(root->begin(), root->end(), h.root.begin());
    return h;
  }

  // Finds the nearest head strictly smaller than `tree_size`, which need not be the size just
  // below: with heads at 3 and 7, asking for 7 or 5 gives 3. The size is clamped to the largest
  // signed 64-bit value before binding, because SQLite integers are signed: 2^63 cast directly
  // would turn negative, and no head would lie below it.
  std::expected<std::optional<HeadBefore>, AuditError> head_before(std::uint64_t tree_size) override {
    constexpr std::string_view kLabel = "head before";
    auto s = store::cached_statement(conn_,
                                     "SELECT tree_size, root_hash, signed_at, frontier, signature_blob FROM "
                                     "merkle_sth_log WHERE tenant_id = ?1 AND tree_size < ?2 ORDER BY tree_size DESC "
                                     "LIMIT 1");
    if (!s) return std::unexpected(leaf_store_error(false, kLabel, conn_.errmsg()));
    (*s)->bind(1, tenant_);
    (*s)->bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(
                      tree_size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    const int rc = (*s)->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(leaf_store_error(false, kLabel, conn_.errmsg()));
    SqliteRow row((*s)->get());
    auto head = head_of_row(row, kLabel);
    if (!head) return std::unexpected(std::move(head.error()));
    // Columns 3 and 4 may be NULL, so both are read as optionals. A missing frontier is passed on
    // as missing, while a missing signature becomes an empty string in the result below.
    auto frontier = row.opt_blob(3);
    auto sig = row.opt_blob(4);
    if (!frontier || !sig)
      return std::unexpected(leaf_store_error(false, kLabel, (!frontier ? frontier.error() : sig.error()).message()));
    return HeadBefore{*head, std::move(*frontier), crypto::to_string(*sig ? **sig : crypto::Bytes{})};
  }

  // Keeps two kinds of absence apart: an empty optional means that there is no head of this size,
  // while an empty string means that the head exists but its signature column is NULL. The three
  // stars unwrap the expected, the found row and the nullable column, in that order.
  std::expected<std::optional<std::string>, AuditError> head_signature(std::uint64_t tree_size) override {
    auto sig = head_column("SELECT signature_blob FROM merkle_sth_log WHERE tenant_id = ?1 AND tree_size = ?2",
                           tree_size, "head signature");
    if (!sig) return std::unexpected(std::move(sig.error()));
    if (!*sig) return std::nullopt;
    return crypto::to_string(**sig ? ***sig : crypto::Bytes{});
  }

  // Tries two sources for the same frontier. For tree_size 5 that is what head 5 keeps in
  // frontier_before_last, or else the frontier of head 4, since all leaves but the last of five
  // are the four leaves of that head.
  std::expected<std::optional<crypto::Bytes>, AuditError> frontier_before_last(std::uint64_t tree_size) override {
    auto f = head_column("SELECT frontier_before_last FROM merkle_sth_log WHERE tenant_id = ?1 AND tree_size = ?2",
                         tree_size, "head frontier");
    if (!f) return std::unexpected(std::move(f.error()));
    if (*f && **f) return std::move(**f);
    // A tree of one leaf has no earlier head to fall back on, and for size 0 the unsigned
    // tree_size - 1 below would wrap to the largest 64-bit value.
    if (tree_size < 2) return std::nullopt;
    auto before = head_column("SELECT frontier FROM merkle_sth_log WHERE tenant_id = ?1 AND tree_size = ?2",
                              tree_size - 1, "head frontier");
    if (!before) return std::unexpected(std::move(before.error()));
    if (!*before) return std::nullopt;
    // Two stars leave the inner optional, so a head whose frontier column is NULL gives none here,
    // just like a missing head on the line above.
    return std::move(**before);
  }

  // One column of the tenant's head of `tree_size`: none without that head, the column's value
  // (none where it is NULL) otherwise.
  std::expected<std::optional<std::optional<crypto::Bytes>>, AuditError> head_column(const char* sql,
                                                                                     std::uint64_t tree_size,
                                                                                     std::string_view label) {
    // `sql` must take the tenant as ?1 and the size as ?2 and select a single column, since both
    // bindings and the column index are fixed here.
    auto s = store::cached_statement(conn_, sql);
    if (!s) return std::unexpected(leaf_store_error(false, label, conn_.errmsg()));
    (*s)->bind(1, tenant_);
    (*s)->bind(2, static_cast<std::int64_t>(tree_size));
    const int rc = (*s)->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(leaf_store_error(false, label, conn_.errmsg()));
    auto v = SqliteRow((*s)->get()).opt_blob(0);
    if (!v) return std::unexpected(leaf_store_error(false, label, v.error().message()));
    // A row was found, so the outer optional is filled even where the column is NULL and the inner
    // one is empty. head_signature depends on this to tell a head without a signature from no head
    // at all.
    return std::optional(std::move(*v));
  }

  // `after` is left out and `upto` included, so 10 and 12 give entries 11 and 12. The rows are
  // decoded as for proving: an entry whose payload or time was stored in another form comes back
  // with its stored_fault set, and the caller has to look at that before relying on it.
  std::expected<std::vector<AuditEntry>, AuditError> entries_between(std::int64_t after, std::int64_t upto) override {
    constexpr std::string_view kLabel = "audit repair scan";
    auto s = SqliteStmt::prepare(conn_, fmt::format("SELECT {} FROM reruzuver_audit_log WHERE tenant_id = ?1 AND "
                                                    "sequence_number > ?2 AND sequence_number <= ?3 ORDER BY "
                                                    "sequence_number ASC",
                                                    kColumns));
    if (!s) return std::unexpected(conn_error(kLabel, conn_));
    s->bind(1, tenant_);
    s->bind(2, after);
    s->bind(3, upto);
    return step_entries(*s, conn_, kLabel);
  }

  // Adds one leaf at the index the caller has chosen. There is no conflict clause, so a leaf that
  // breaks one of the table's constraints is an error, in contrast to insert_sth. Both texts are
  // bound as blobs because leaf_page and leaf_at read these columns back as blobs.
  std::expected<void, AuditError> insert_leaf(std::int64_t index, std::int64_t chain_event_id, const Hash32& leaf_hash,
                                              const std::string& canonical, const std::string& serialized) override {
    auto s = store::cached_statement(conn_,
                                 "INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, "
                                 "canonical_bytes, leaf_serialized) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!s) return std::unexpected(leaf_store_error(false, "insert leaf", conn_.errmsg()));
    (*s)->bind(1, tenant_);
    (*s)->bind(2, index);
    (*s)->bind(3, chain_event_id);
    (*s)->bind_blob(4, leaf_hash);
    (*s)->bind_blob(5, crypto::as_bytes(canonical));
    (*s)->bind_blob(6, crypto::as_bytes(serialized));
    if ((*s)->step() != SQLITE_DONE) return std::unexpected(leaf_store_error(false, "insert leaf", conn_.errmsg()));
    return {};
  }

  // A head already stored for this tenant and size is left as it is, signature and frontiers
  // included, and the call still succeeds; the result does not tell which happened. For a tree of
  // five leaves, `frontier` covers all five and `before_last` the first four, the pair
  // frontier_before_last looks for. The witness list starts as "[]" so that newest_heads finds
  // JSON to read.
  std::expected<void, AuditError> insert_sth(std::uint64_t tree_size, const Hash32& root, Instant timestamp,
                                             const codec::HybridSignature& signature, const crypto::Bytes& frontier,
                                             const crypto::Bytes& before_last) override {
    const std::string sig = records::hybrid_signature_to_json(signature);
    auto s = store::cached_statement(conn_,
                                 "INSERT INTO merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, "
                                 "signer_key_id, signature_blob, witness_signatures, frontier, frontier_before_last) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (tenant_id, tree_size) DO "
                                 "NOTHING");
    if (!s) return std::unexpected(sth_error(conn_.errmsg()));
    (*s)->bind(1, tenant_);
    (*s)->bind(2, static_cast<std::int64_t>(tree_size));
    (*s)->bind_blob(3, root);
    (*s)->bind(4, time_text(timestamp));
    (*s)->bind(5, crypto::hex_encode(signature.classical.public_key));
    (*s)->bind_blob(6, crypto::as_bytes(sig));
    (*s)->bind(7, std::string_view("[]"));
    (*s)->bind_blob(8, frontier);
    (*s)->bind_blob(9, before_last);
    if ((*s)->step() != SQLITE_DONE) return std::unexpected(sth_error(conn_.errmsg()));
    return {};
  }

  // Goes straight to the connection the transaction holds. The reader's method of the same name
  // takes the connection from the back-end first, which this object's caller has already done.
  std::expected<std::optional<DirectoryKeys>, AuditError> directory_keys(const std::string& key_id) override {
    return sqlite_directory_keys(conn_, key_id);
  }

  // Several ids may share one public key, so the choice has to be definite. `key_id = ?2` is 1 for
  // the preferred id and 0 otherwise, so sorting it downwards puts that id first, and the rest
  // follow by id. With ids a, b and c, a excluded and c preferred, the answer is c; with no
  // preferred id among them it is b.
  std::expected<std::optional<std::string>, AuditError> key_id_of(const std::string& pubkey_b64,
                                                                  const std::string& preferred,
                                                                  const std::string& not_key_id) override {
    constexpr std::string_view kLabel = "trust grant key lookup";
    auto s = SqliteStmt::prepare(conn_,
                                 "SELECT key_id FROM federation_keys WHERE pubkey_ed25519_base64 = ?1 AND key_id <> ?3 "
                                 "ORDER BY key_id = ?2 DESC, key_id ASC LIMIT 1");
    if (!s) return std::unexpected(conn_error(kLabel, conn_));
    s->bind(1, pubkey_b64);
    s->bind(2, preferred);
    s->bind(3, not_key_id);
    const int rc = s->step();
    if (rc == SQLITE_DONE) return std::optional<std::string>{};
    if (rc != SQLITE_ROW) return std::unexpected(conn_error(kLabel, conn_));
    auto id = SqliteRow(s->get()).text(0);
    if (!id) return std::unexpected(a::Backend{fmt::format("{}: {}", kLabel, id.error().message())});
    return std::optional<std::string>{std::move(*id)};
  }

  // Keeps one row per tenant, grantee, granter, purpose and scope, overwritten by the latest
  // projection. The error is plain text, which leaves its kind to the caller. This method does not
  // compare the new grant's age with the stored one, so the order of the calls decides what
  // stands.
  std::expected<void, std::string> upsert_trust_grant(const GrantProjection& g) override {
    auto s = SqliteStmt::prepare(
        conn_,
        "INSERT INTO federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, granted_at, "
        "expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (tenant_id, grantee_key, granter_key, purpose, scope) DO "
        "UPDATE SET granted_at = excluded.granted_at, expires_at = excluded.expires_at, chain_event_id = "
        "excluded.chain_event_id, chain_event_hash = excluded.chain_event_hash, revoked_at = excluded.revoked_at, "
        "revoked_by = excluded.revoked_by");
    if (!s) return std::unexpected(fmt::format("UPSERT federation_trust_grants: {}", conn_.errmsg()));
    // A new id is made on each call but takes effect only when a row is inserted: the update
    // leaves grant_id out, so an existing grant keeps the id it was first given.
    s->bind(1, crypto::uuid_to_string(crypto::uuid_v4()));
    s->bind(2, g.grantee_key);
    s->bind(3, g.granter_key);
    s->bind(4, g.purpose);
    s->bind(5, g.scope);
    s->bind(6, time_text(g.granted_at));
    s->bind(7, g.expires_at ? std::optional(time_text(*g.expires_at)) : std::nullopt);
    // revoked_at and revoked_by are set or cleared together. As the update copies both, projecting
    // a grant without a revocation over a revoked row clears the revocation. The one recorded as
    // revoking is the granter itself.
    if (g.revoked_at) {
      s->bind(8, time_text(*g.revoked_at));
      s->bind(9, g.granter_key);
    } else {
      s->bind_null(8);
      s->bind_null(9);
    }
    s->bind(10, g.chain_event_id);
    s->bind_blob(11, g.chain_event_hash);
    s->bind(12, g.tenant_id);
    if (s->step() != SQLITE_DONE) return std::unexpected(fmt::format("UPSERT federation_trust_grants: {}", conn_.errmsg()));
    return {};
  }

  // Files an entry under the grant it concerns, so that SqliteReads::grant_entries still finds it
  // by grantee, purpose and scope after the entry's payload has been changed. `projected` is
  // stored as 1 or 0.
  std::expected<void, AuditError> insert_grant_entry(const AuditEntry& e, const std::string& grantee_key,
                                                     std::string_view purpose, const std::string& scope,
                                                     bool projected) override {
    constexpr std::string_view kLabel = "record_entry grant entry";
    auto s = SqliteStmt::prepare(conn_,
                                 "INSERT OR IGNORE INTO audit_grant_entries (tenant_id, actor_id, grantee_key, purpose, "
                                 "scope, sequence_number, projected) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!s) return std::unexpected(conn_error(kLabel, conn_));
    s->bind(1, e.tenant_id);
    s->bind(2, e.actor_id);
    s->bind(3, grantee_key);
    s->bind(4, std::string(purpose));
    s->bind(5, scope);
    s->bind(6, e.sequence_number);
    s->bind(7, static_cast<std::int64_t>(projected ? 1 : 0));
    // The engine's own filing conflicts with nothing (a row already filed is left as it is): a
    // refusal is the store's (a trigger or rule written beside the engine), nothing is stored, and
    // it is answered as on PostgreSQL, never as a conflict the caller could resolve.
    if (s->step() != SQLITE_DONE) return std::unexpected(a::Backend{fmt::format("{}: {}", kLabel, conn_.errmsg())});
    return {};
  }

  // Makes everything written through this object lasting at once. Once it has succeeded the write
  // lock is gone, so a tail read earlier may no longer be the newest entry, and no further chain
  // write should build on it.
  std::expected<void, AuditError> commit() override {
    if (auto ok = conn_.exec("COMMIT"); !ok) return std::unexpected(conn_error("audit record commit", conn_));
    return {};
  }

 private:
  // Gives a failure to store a head the Merkle log's kind, with the "store_sth: " prefix in front
  // of the transparency store's own text.
  static AuditError sth_error(std::string_view text) {
    return a::Merkle{fmt::format("store_sth: {}", merkle_store_text(false, "insert sth", text))};
  }
  SqliteConn& conn_;
  // A reference, not a copy: a temporary string passed to the constructor would be gone by the
  // time the first method binds it.
  const std::string& tenant_;
  // Empty until tail is called with an id; entry_holder binds whatever stands here.
  std::string entry_id_;
};

// The reads of the chain; each statement holds the connection lock for its own work.
class SqliteReads final : public AuditReads {
 public:
  // The back-end is borrowed and must outlive the reader. No statement or connection is kept
  // between calls, so two calls in a row may see different states of the store if a write comes
  // between them.
  explicit SqliteReads(store::SqliteBackend& backend) : backend_(backend) {}

  // MAX over no rows is NULL, which COALESCE turns into 0 for a tenant without entries. An
  // aggregate without GROUP BY gives exactly one row, so any step result other than SQLITE_ROW
  // below is a failure, SQLITE_DONE included.
  std::expected<std::int64_t, AuditError> tail_seq(const std::string& tenant) override {
    constexpr std::string_view kLabel = "verify_chain tail probe";
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::int64_t, AuditError> {
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT COALESCE(MAX(sequence_number), 0) FROM reruzuver_audit_log WHERE tenant_id = ?1");
      if (!s) return std::unexpected(conn_error(kLabel, conn));
      s->bind(1, tenant);
      if (s->step() != SQLITE_ROW) return std::unexpected(conn_error(kLabel, conn));
      auto v = SqliteRow(s->get()).i64(0);
      if (!v) return std::unexpected(audit_sqlite_error(kLabel, 0, v.error().message()));
      return *v;
    });
  }

  // Both ends of the range are included, so the next page has to start one above the last sequence
  // number read. The prepare and the row steps carry different labels, so that an error tells
  // which of them failed.
  std::expected<std::vector<DecodedEntry>, AuditError> scan_page(const std::string& tenant, std::int64_t from,
                                                                 std::int64_t to, std::int64_t limit) override {
    return page<DecodedEntry>(
        fmt::format("SELECT {} FROM reruzuver_audit_log WHERE tenant_id = ?1 AND sequence_number BETWEEN ?2 AND ?3 "
                    "ORDER BY sequence_number ASC LIMIT ?4",
                    kColumns),
        "verify_chain prepare", "verify_chain row", {tenant}, {from, to, limit},
        [](const SqliteRow& row) {
          // std::in_place puts the row's result, good or failed, inside a successful outer result.
          // The page therefore goes on past an entry that does not decode, and the walk gets that
          // failure in its place among the rows instead of losing the page.
          return std::expected<DecodedEntry, AuditError>(std::in_place, row_to_entry(row));
        });
  }

  // The two statements differ only in the fourth column, so a walk that needs just the hashes does
  // not load the leaves' bytes. The decoder must follow the same flag, because column 3 exists
  // only in the first statement.
  std::expected<std::vector<LeafRow>, AuditError> leaf_page(const std::string& tenant, std::int64_t from,
                                                            std::int64_t limit, bool bytes) override {
    return page<LeafRow>(
        bytes ? "SELECT leaf_index, chain_event_id, leaf_hash, canonical_bytes FROM merkle_leaves WHERE tenant_id = ?1 "
                "AND leaf_index >= ?2 ORDER BY leaf_index ASC LIMIT ?3"
              : "SELECT leaf_index, chain_event_id, leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 AND "
                "leaf_index >= ?2 ORDER BY leaf_index ASC LIMIT ?3",
        "verify_chain leaves", "verify_chain leaves", {tenant}, {from, limit},
        [bytes](const SqliteRow& row) -> std::expected<LeafRow, AuditError> {
          auto idx = row.i64(0);
          auto ev = row.i64(1);
          auto h = row.blob(2);
          if (!idx || !ev || !h || h->size() != 32)
            return std::unexpected(audit_sqlite_error("verify_chain leaves", 0,
                                                      !idx  ? idx.error().message()
                                                      : !ev ? ev.error().message()
                                                      : !h  ? h.error().message()
                                                            : "leaf_hash is not 32 bytes"));
          LeafRow l{*idx, *ev, {}, {}};
          std::copy(h->begin(), h->end(), l.leaf_hash.begin());
          // Without the flag `canonical` stays empty, which says nothing about what the leaf has
          // stored.
          if (bytes) {
            auto c = row.blob(3);
            if (!c) return std::unexpected(audit_sqlite_error("verify_chain leaves", 0, c.error().message()));
            l.canonical = std::move(*c);
          }
          return l;
        });
  }

  // `after` is left out, so the size of the last head read can be passed back as it is to get the
  // next page, starting from a value below the smallest size. A head that does not decode fails
  // the page. The root is handed on with the length it has in the store, as HeadRow holds plain
  // bytes.
  std::expected<std::vector<HeadRow>, AuditError> head_page(const std::string& tenant, std::int64_t after,
                                                            std::int64_t limit) override {
    return page<HeadRow>(
        "SELECT tree_size, root_hash, signed_at, signature_blob FROM merkle_sth_log WHERE tenant_id = ?1 AND "
        "tree_size > ?2 ORDER BY tree_size ASC LIMIT ?3",
        "verify_chain heads", "verify_chain heads", {tenant}, {after, limit},
        [](const SqliteRow& row) -> std::expected<HeadRow, AuditError> {
          const auto failed = [](const codec::SqliteError& e) {
            return std::unexpected(audit_sqlite_error("verify_chain heads", 0, e.message()));
          };
          auto size = row.i64(0);
          if (!size) return failed(size.error());
          auto root = row.blob(1);
          if (!root) return failed(root.error());
          auto signed_at = row.text(2);
          if (!signed_at) return failed(signed_at.error());
          auto sig = row.blob(3);
          if (!sig) return failed(sig.error());
          auto at = codec::parse_sqlite_datetime_store(*signed_at);
          if (!at) return std::unexpected(audit_sqlite_error("verify_chain heads", 0, at.error()));
          return HeadRow{*size, std::move(*root), *at, crypto::to_string(*sig)};
        });
  }

  // The same two sources as in SqliteChainTx::frontier_before_last, here in a single statement:
  // COALESCE takes the second subquery when the first finds no head or a NULL. The outer SELECT
  // has no table, so it gives one row even without a head, holding NULL when neither source has a
  // frontier.
  std::expected<std::optional<crypto::Bytes>, AuditError> frontier_before_last(const std::string& tenant,
                                                                               std::int64_t tree_size) override {
    return head_blob("SELECT COALESCE((SELECT frontier_before_last FROM merkle_sth_log WHERE tenant_id = ?1 AND "
                     "tree_size = ?2), (SELECT frontier FROM merkle_sth_log WHERE tenant_id = ?1 AND tree_size = ?2 - "
                     "1)) LIMIT ?3",
                     "latest_sth frontier", tenant, tree_size);
  }

  // Reads the frontier column alone with no fallback, so the result covers exactly `tree_size`
  // leaves or is empty.
  std::expected<std::optional<crypto::Bytes>, AuditError> head_frontier(const std::string& tenant,
                                                                        std::int64_t tree_size) override {
    return head_blob("SELECT frontier FROM merkle_sth_log WHERE tenant_id = ?1 AND tree_size = ?2 LIMIT ?3",
                     "head frontier", tenant, tree_size);
  }

  // The one blob (none where NULL or without a row) `sql` reads for the tenant's head of `tree_size`.
  std::expected<std::optional<crypto::Bytes>, AuditError> head_blob(const char* sql, const char* label,
                                                                    const std::string& tenant, std::int64_t tree_size) {
    // Goes through page with a limit of 1, so that these reads run where the walks run. page binds
    // the texts first, then the numbers, so `sql` must take the tenant as ?1, the size as ?2 and
    // the limit as ?3.
    auto rows = page<std::optional<crypto::Bytes>>(
        sql, label, label, {tenant}, {tree_size, 1},
        [label](const SqliteRow& row) -> std::expected<std::optional<crypto::Bytes>, AuditError> {
          auto f = row.opt_blob(0);
          if (!f) return std::unexpected(audit_sqlite_error(label, 0, f.error().message()));
          return std::move(*f);
        });
    if (!rows) return std::unexpected(std::move(rows.error()));
    // No row at all becomes an empty optional here; a row holding NULL is already an empty
    // optional and passes through the next line unchanged.
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  }

  std::expected<std::optional<DirectoryKeys>, AuditError> directory_keys(const std::string& key_id) override {
    return backend_.with_conn([&](SqliteConn& conn) { return sqlite_directory_keys(conn, key_id); });
  }

  // Gathers sequence numbers from three sources: the filing table, the entries whose payload names
  // the grant, and the entries whose payload needs the engine's own reading. Each source is cut to
  // its newest `limit`, which is enough, since a number below that cut cannot be among the newest
  // overall. UNION drops repeats: with limit 2, sources giving 9 and 7, 9 and 4, and 8 yield 9 and
  // 8.
  std::expected<std::vector<AuditEntry>, AuditError> grant_entries(const std::string& tenant,
                                                                   const std::string& signer,
                                                                   const std::string& grantee_key,
                                                                   std::string_view purpose, const std::string& scope,
                                                                   std::int64_t from_sequence, std::int64_t below,
                                                                   std::int64_t limit) override {
    constexpr std::string_view kLabel = "trust grant entries";
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<AuditEntry>, AuditError> {
      // The tenant is tested again outside because sequence numbers repeat from tenant to tenant,
      // and the order is stated again because IN passes none on. Entries from the third source may
      // concern another grant, so the caller has to check what each entry says.
      auto s = SqliteStmt::prepare(
          conn, fmt::format("SELECT {0} FROM reruzuver_audit_log WHERE tenant_id = ?2 AND sequence_number IN (SELECT "
                            "sequence_number FROM (SELECT sequence_number FROM audit_grant_entries WHERE tenant_id = "
                            "?2 AND actor_id = ?1 AND grantee_key = ?6 AND purpose = ?7 AND scope = ?8 AND "
                            "sequence_number >= ?3 AND sequence_number < ?4 ORDER BY sequence_number DESC LIMIT ?5) "
                            "UNION SELECT sequence_number FROM (SELECT sequence_number FROM reruzuver_audit_log WHERE "
                            "{1} AND tenant_id = ?2 AND actor_id = ?1 AND sequence_number >= ?3 AND sequence_number < "
                            "?4 ORDER BY sequence_number DESC LIMIT ?5) UNION SELECT sequence_number FROM (SELECT "
                            "sequence_number FROM reruzuver_audit_log WHERE {2} AND tenant_id = ?2 AND actor_id = ?1 "
                            "AND sequence_number >= ?3 AND sequence_number < ?4 ORDER BY sequence_number DESC LIMIT "
                            "?5) ORDER BY sequence_number DESC LIMIT ?5) ORDER BY sequence_number DESC",
                            kColumns, kGrantEntriesOf, kGrantEntriesReadApart));
      if (!s) return std::unexpected(conn_error(kLabel, conn));
      // The signer is ?1 and the tenant ?2, the reverse of the method's parameters and of most
      // statements here. Both are strings, so swapping them would compile and simply find nothing.
      s->bind(1, signer);
      s->bind(2, tenant);
      s->bind(3, from_sequence);
      s->bind(4, below);
      s->bind(5, limit);
      s->bind(6, grantee_key);
      s->bind(7, std::string(purpose));
      s->bind(8, scope);
      return step_entries(*s, conn, kLabel);
    });
  }

  // The same read as the transaction's tail, but the connection is let go on return. Another write
  // may add an entry right after, so the result is a snapshot, not a position to write at.
  std::expected<std::optional<TailRow>, AuditError> tail_row(const std::string& tenant) override {
    return backend_.with_conn(
        [&](SqliteConn& conn) { return read_tail(conn, tenant, "next_chain_position tail probe"); });
  }

  // Tenant by tenant through the index on (tenant_id, sequence_number), in tenant order: a scan of
  // every row for DISTINCT would hold the connection for as long as the log is long.
  std::expected<std::vector<std::string>, AuditError> tenants() override {
    std::vector<std::string> out;
    // The connection is taken anew for each tenant, which lets other calls in between. A tenant
    // that appears during the loop is found only if its id sorts after the last one read. Each
    // round asks for an id strictly greater than that, so none comes twice.
    for (;;) {
      auto next = backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<std::string>, AuditError> {
        auto s = store::cached_statement(
            // A tenant whose every entry is gone still has the heads it was signed under.
            conn, out.empty() ? "SELECT MIN(t) FROM (SELECT MIN(tenant_id) AS t FROM reruzuver_audit_log UNION ALL "
                                "SELECT MIN(tenant_id) FROM merkle_sth_log)"
                              : "SELECT MIN(t) FROM (SELECT MIN(tenant_id) AS t FROM reruzuver_audit_log WHERE "
                                "tenant_id > ?1 UNION ALL SELECT MIN(tenant_id) FROM merkle_sth_log WHERE "
                                "tenant_id > ?1)");
        if (!s) return std::unexpected(conn_error("list tenants", conn));
        if (!out.empty()) (*s)->bind(1, out.back());
        // The outer MIN gives one row even when both tables have nothing left, so the end shows as
        // a NULL in that row and not as SQLITE_DONE. With tenant a in the log and b only among the
        // heads, the rounds give a, b, then NULL.
        if ((*s)->step() != SQLITE_ROW) return std::unexpected(conn_error("tenant row", conn));
        auto t = SqliteRow((*s)->get()).opt_text(0);
        if (!t) return std::unexpected(a::Internal{fmt::format("tenant row: {}", t.error().message())});
        return std::move(*t);
      });
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) return out;
      out.push_back(std::move(**next));
    }
  }

  // `below` is left out, so paging downwards passes the smallest size read so far. The heads are
  // built in full, and a single one that does not decode fails the call instead of being skipped.
  std::expected<std::vector<codec::SignedTreeHead>, AuditError> newest_heads(const std::string& tenant,
                                                                           std::int64_t below,
                                                                           std::int64_t limit) override {
    // The store not read is the back-end's failure; a head that does not decode, the log's.
    const auto unread = [](std::string_view label, std::string_view text) {
      return a::Backend{fmt::format("latest_sth: {}", merkle_store_text(false, label, text))};
    };
    const auto storage = [](std::string_view label, std::string_view text) {
      return a::Merkle{fmt::format("latest_sth: {}", merkle_store_text(false, label, text))};
    };
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<codec::SignedTreeHead>, AuditError> {
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM "
                                   "merkle_sth_log WHERE tenant_id = ?1 AND tree_size < ?2 ORDER BY tree_size DESC "
                                   "LIMIT ?3");
      if (!s) return std::unexpected(unread("latest_sth select", conn.errmsg()));
      s->bind(1, tenant);
      s->bind(2, below);
      s->bind(3, limit);
      std::vector<codec::SignedTreeHead> out;
      for (;;) {
        // A failed step is the store's failure and goes through `unread`; everything after a row
        // has arrived is about its content and goes through `storage`. Keep the two apart when
        // adding a check, as the kind of error is what the caller sees of the difference.
        const int rc = s->step();
        if (rc == SQLITE_DONE) return out;
        if (rc != SQLITE_ROW) return std::unexpected(unread("latest_sth select", conn.errmsg()));
        SqliteRow row(s->get());
        auto size = row.i64(0);
        auto root = row.blob(1);
        auto signed_at = row.text(2);
        auto sig = row.blob(3);
        auto witnesses = row.text(4);
        if (!size) return std::unexpected(storage("latest_sth select", size.error().message()));
        if (!root) return std::unexpected(storage("latest_sth select", root.error().message()));
        if (!signed_at) return std::unexpected(storage("latest_sth select", signed_at.error().message()));
        if (!sig) return std::unexpected(storage("latest_sth select", sig.error().message()));
        if (!witnesses) return std::unexpected(storage("latest_sth select", witnesses.error().message()));
        auto at = codec::parse_sqlite_datetime_store(*signed_at);
        if (!at) return std::unexpected(storage("parse signed_at", at.error()));
        // The witness list is passed on as a result, not unwrapped first, so that head_from_parts
        // reports its failure with the text given last here.
        auto head = head_from_parts(tenant, *size, *root, *at, crypto::to_string(*sig),
                                    records::witness_signatures_from_json(*witnesses), "witness sigs deserialize: {}");
        if (!head) return std::unexpected(a::Merkle{fmt::format("latest_sth: {}", head.error())});
        out.push_back(std::move(**head));
      }
    });
  }

  // Loads every leaf hash of the tenant under one hold of the connection. The indexes are not
  // returned, so a hash's place in the list equals its leaf index only as long as the stored
  // indexes run from 0 without a gap.
  std::expected<std::vector<Hash32>, ReadText> all_leaf_hashes(const std::string& tenant) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<Hash32>, std::string> {
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 ORDER BY leaf_index ASC");
      if (!s) return std::unexpected(fmt::format("sqlite merkle store prepare all_leaf_hashes: {}", conn.errmsg()));
      s->bind(1, tenant);
      std::vector<Hash32> out;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        auto h = SqliteRow(s->get()).blob(0);
        if (!h) return std::unexpected(fmt::format("sqlite merkle store row all_leaf_hashes: {}", h.error().message()));
        // The length is checked before the copy into a 32-byte array, and the message gives the
        // length found.
        if (h->size() != 32) return std::unexpected(fmt::format("leaf_hash column expected 32 bytes, got {}", h->size()));
        Hash32 x{};
        std::copy(h->begin(), h->end(), x.begin());
        out.push_back(x);
      }
      if (rc != SQLITE_DONE) return std::unexpected(fmt::format("sqlite merkle store row all_leaf_hashes: {}", conn.errmsg()));
      return out;
    });
  }

  // leaf_serialized is read as a blob, the way insert_leaf bound it, and only then turned into a
  // string. An index without a leaf is an empty optional, while a column that does not decode is
  // an error.
  std::expected<std::optional<std::pair<crypto::Bytes, std::string>>, std::string> leaf_at(const std::string& tenant,
                                                                                           std::int64_t index) override {
    using Row = std::optional<std::pair<crypto::Bytes, std::string>>;
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<Row, std::string> {
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT leaf_hash, leaf_serialized FROM merkle_leaves WHERE tenant_id = ?1 AND "
                                   "leaf_index = ?2");
      if (!s) return std::unexpected(fmt::format("sqlite merkle store select leaf: {}", conn.errmsg()));
      s->bind(1, tenant);
      s->bind(2, index);
      const int rc = s->step();
      if (rc == SQLITE_DONE) return Row{};
      if (rc != SQLITE_ROW) return std::unexpected(fmt::format("sqlite merkle store select leaf: {}", conn.errmsg()));
      SqliteRow row(s->get());
      auto h = row.blob(0);
      auto leaf = row.blob(1);
      if (!h) return std::unexpected(fmt::format("sqlite merkle store select leaf: {}", h.error().message()));
      if (!leaf) return std::unexpected(fmt::format("sqlite merkle store select leaf: {}", leaf.error().message()));
      return Row{std::pair{std::move(*h), crypto::to_string(*leaf)}};
    });
  }

  std::expected<std::vector<AuditEntry>, AuditError> list(const AuditFilter& f, const std::optional<AuditCursor>& cursor,
                                                          std::int64_t limit) override {
    // Conditions and values grow side by side. The question marks carry no numbers, so SQLite
    // numbers them from left to right, and each condition must push as many values as it has
    // marks, in the same order. The filter's own text is bound, not written into the SQL.
    std::vector<std::string> conditions{"tenant_id = ?"};
    std::vector<std::string> values{f.tenant_id};
    const std::pair<const std::optional<std::string>*, std::string_view> exact[] = {
        {&f.action_type, "action_type = ?"}, {&f.actor_id, "actor_id = ?"},
        {&f.subject_kind, "subject_kind = ?"}, {&f.subject_id, "subject_id = ?"}};
    for (const auto& [value, text] : exact)
      if (*value) {
        conditions.emplace_back(text);
        values.push_back(**value);
      }
    // Both time bounds include the instant they name. They are compared as text, which equals
    // comparing times because the bounds and the stored values have the same 27-character form.
    if (f.recorded_after) {
      conditions.emplace_back("recorded_at >= ?");
      values.push_back(time_text(*f.recorded_after));
    }
    if (f.recorded_before) {
      conditions.emplace_back("recorded_at <= ?");
      values.push_back(time_text(*f.recorded_before));
    }
    // Continues after the last row of the previous page. Comparing time and id as a pair, in the
    // same order as ORDER BY, keeps entries of one instant apart: with rows (T2, b), (T2, a), (T1,
    // z) and a cursor at (T2, b), the page starts at (T2, a). Time alone would skip that row or
    // repeat the first.
    if (cursor) {
      conditions.emplace_back("(recorded_at, entry_id) < (?, ?)");
      values.push_back(time_text(cursor->last_ts));
      values.push_back(cursor->last_id);
    }
    const std::string sql =
        fmt::format("SELECT {} FROM reruzuver_audit_log WHERE {} ORDER BY recorded_at DESC, entry_id DESC LIMIT ?",
                    kColumns, fmt::join(conditions, " AND "));
    // The check for odd times and the listing itself run under one hold of the connection, so no
    // other call on it can write between the two.
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<AuditEntry>, AuditError> {
      // An entry whose recorded_at is spelled otherwise sorts and filters as another time, so that
      // pages would miss it or meet it again: the tenant's listing is refused while one stands.
      auto odd = SqliteStmt::prepare(conn, fmt::format("SELECT sequence_number, recorded_at FROM reruzuver_audit_log "
                                                       "WHERE tenant_id = ?1 AND {} LIMIT 1",
                                                       kRecordedAsNoInstant));
      if (!odd) return std::unexpected(conn_error("list_entries prepare", conn));
      odd->bind(1, f.tenant_id);
      // One such entry is enough to refuse, whether or not it would match the filter, as the check
      // looks at the tenant alone. Its recorded_at may be of a type that does not read as text, in
      // which case the refusal carries a fixed phrase instead.
      if (const int rc = odd->step(); rc == SQLITE_ROW) {
        SqliteRow row(odd->get());
        auto seq = col(row.i64("sequence_number"), "decode seq");
        if (!seq) return std::unexpected(seq.error());
        auto text = row.text("recorded_at");
        return std::unexpected(
            recorded_as_no_instant(*seq, f.tenant_id, text ? *text : std::string("a value that is not text")));
      } else if (rc != SQLITE_DONE) {
        return std::unexpected(conn_error("list_entries row", conn));
      }
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(conn_error("list_entries prepare", conn));
      int i = 1;
      // After the loop `i` stands at the one mark left, that of LIMIT, which closes the statement.
      // With a tenant, an actor and a cursor there are four values, so the limit is bound as the
      // fifth.
      for (const auto& v : values) s->bind(i++, v);
      s->bind(i, limit);
      // Passing false makes an unreadable payload or time fail the listing, where the reads that
      // prove would mark the entry.
      return step_entries(*s, conn, "list_entries row", false);
    });
  }

  // Looks across all tenants by subject id, without regard to subject_kind. Grouping leaves one
  // row per tenant, so an id named by entries 4 and 9 of a tenant is reported once, with 4. An id
  // that nobody names gives an empty list.
  std::expected<std::vector<std::pair<std::string, std::int64_t>>, ReadText> locate(
      const std::string& trace_id, std::int64_t tenants) override {
    using Found = std::vector<std::pair<std::string, std::int64_t>>;
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<Found, std::string> {
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT tenant_id, MIN(sequence_number) FROM reruzuver_audit_log "
                                   "WHERE subject_id = ?1 GROUP BY tenant_id ORDER BY tenant_id LIMIT ?2");
      if (!s) return std::unexpected(fmt::format("prepare locate: {}", conn.errmsg()));
      s->bind(1, trace_id);
      s->bind(2, tenants);
      Found found;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        SqliteRow row(s->get());
        auto tenant = row.text(0);
        if (!tenant) return std::unexpected(fmt::format("locate trace: {}", tenant.error().message()));
        auto seq = row.i64(1);
        if (!seq) return std::unexpected(fmt::format("locate trace: {}", seq.error().message()));
        found.emplace_back(std::move(*tenant), *seq);
      }
      if (rc != SQLITE_DONE) return std::unexpected(fmt::format("locate trace: {}", conn.errmsg()));
      return found;
    });
  }

  // Reads entries 1 to `upto`, both included, into memory under one hold of the connection. Unlike
  // scan_page, the first row that does not decode ends the read. A gap in the numbers is not
  // noticed here, so a caller that needs an unbroken chain has to check the numbers itself.
  std::expected<std::vector<ProofRow>, ReadText> walk(const std::string& tenant, std::int64_t upto) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<ProofRow>, std::string> {
      auto s = SqliteStmt::prepare(conn,
                                   "SELECT sequence_number, tenant_id, action_type, recorded_at, entry_hash, prev_hash "
                                   "FROM reruzuver_audit_log WHERE tenant_id = ?1 AND sequence_number BETWEEN 1 AND ?2 "
                                   "ORDER BY sequence_number ASC");
      if (!s) return std::unexpected(fmt::format("prepare walk: {}", conn.errmsg()));
      s->bind(1, tenant);
      s->bind(2, upto);
      std::vector<ProofRow> out;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        SqliteRow row(s->get());
        ProofRow r;
        auto seq = row.i64(0);
        auto t = row.text(1);
        auto action = row.text(2);
        auto at = row.text(3);
        auto hash = row.blob(4);
        auto prev = row.blob(5);
        if (!seq) return std::unexpected(fmt::format("walk row: {}", seq.error().message()));
        if (!t) return std::unexpected(fmt::format("walk row: {}", t.error().message()));
        if (!action) return std::unexpected(fmt::format("walk row: {}", action.error().message()));
        if (!at) return std::unexpected(fmt::format("walk row: {}", at.error().message()));
        if (!hash) return std::unexpected(fmt::format("walk row: {}", hash.error().message()));
        if (!prev) return std::unexpected(fmt::format("walk row: {}", prev.error().message()));
        auto when = codec::parse_sqlite_datetime_store(*at);
        if (!when) return std::unexpected(fmt::format("recorded_at parse: {}", when.error()));
        // The values are placed by position, in the order ProofRow declares its members: the
        // column entry_hash becomes row_hash and prev_hash follows it. Both are byte strings, so
        // swapping them would compile unnoticed.
        out.push_back(ProofRow{*seq, std::move(*t), std::move(*action), *when, std::move(*hash), std::move(*prev)});
      }
      if (rc != SQLITE_DONE) return std::unexpected(fmt::format("walk row: {}", conn.errmsg()));
      return out;
    });
  }

 private:
  // One page of a walk, read on the walk's own connection where the store has one (else after
  // the calls waiting for the engine's); the caller examines the rows without any connection.
  template <class Row, class Decode>
  std::expected<std::vector<Row>, AuditError> page(const std::string& sql, std::string_view prepare_label,
                                                   std::string_view row_label, std::initializer_list<std::string> texts,
                                                   std::initializer_list<std::int64_t> numbers, Decode decode) {
    return backend_.with_walk_conn(
        WALK_PAGE_PATIENCE, [&](SqliteConn& conn) -> std::expected<std::vector<Row>, AuditError> {
          auto s = SqliteStmt::prepare(conn, sql);
          if (!s) return std::unexpected(conn_error(prepare_label, conn));
          // The texts take the first parameters and the numbers the rest, whatever order the
          // caller thinks of them in. Each statement passed in has to number its marks that way,
          // as scan_page does with the tenant as ?1 and the range and limit as ?2 to ?4.
          int i = 1;
          for (const auto& t : texts) s->bind(i++, t);
          for (const auto n : numbers) s->bind(i++, n);
          std::vector<Row> out;
          int rc;
          while ((rc = s->step()) == SQLITE_ROW) {
            auto row = decode(SqliteRow(s->get()));
            // A decoder's error ends the page and drops the rows already read. A decoder that
            // wants a bad row kept has to return it inside a success, as the one in scan_page
            // does.
            if (!row) return std::unexpected(std::move(row.error()));
            out.push_back(std::move(*row));
          }
          if (rc != SQLITE_DONE) return std::unexpected(conn_error(row_label, conn));
          return out;
        });
  }

  // Borrowed, not owned: the reader asks it for a connection on every call.
  store::SqliteBackend& backend_;
};

}  // namespace

// Runs the body on one connection, inside a transaction that takes SQLite's write lock at its
// start, so that the tail it reads stays the newest until it has written. This function does not
// call commit: that is left to the body, through the object it is given. The body must not keep
// that object, which is gone once the body returns.
std::expected<void, AuditError> sqlite_chain_tx(store::SqliteBackend& backend, const std::string& tenant_id,
                                                const ChainTxBody& body) {
  return backend.with_conn([&](SqliteConn& conn) -> std::expected<void, AuditError> {
    return store::immediate_transaction(
        conn, [&](const std::string& e) { return audit_sqlite_error("audit record begin tx", conn.errcode(), e); },
        [&]() -> std::expected<void, AuditError> {
          SqliteChainTx tx(conn, tenant_id);
          return body(tx);
        });
  });
}


}  // namespace rodad::audit

namespace rodad::audit {
// The reader keeps a reference to the back-end, so the returned object must be dropped before the
// back-end is.
std::unique_ptr<AuditReads> sqlite_reads(store::SqliteBackend& backend) { return std::make_unique<SqliteReads>(backend); }
}  // namespace rodad::audit
