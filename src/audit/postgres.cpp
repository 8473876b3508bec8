// The audit chain on PostgreSQL: the chain's write transaction (one pooled client, the tail row
// locked FOR UPDATE) and its reads. The payload column is `json`, bound as the compact text the
// engine wrote, so number text and key order come back as they were hashed.
#include <fmt/format.h>

#include <functional>

#include "audit/reads.h"
#include "codec/pg_column.h"
#include "codec/writers.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "errors/transparency_error.h"
#include "records/signature_json.h"
#include "records/tree_head_json.h"
#include "store/commit_outcome.h"
#include "store/pg_pipeline.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::audit {
namespace {

namespace a = errors::audit;
namespace pg_type = store::pg_type;
using codec::PgRow;
using store::DbError;
using store::PgConn;
using store::PgParams;

// The UUID column read as its text, the lowercase hyphenated form.
constexpr std::string_view kColumns =
    "entry_id::text AS entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, prev_hash, "
    "entry_hash, recorded_at, signature";

// The entries of one grantee, purpose and scope ($6, $7, $8), sought by what each stored entry says
// of itself, written as the index over the log has them so that the read is served by it. A grant's
// entries are those the append filed and those the log's own entries name: a filing row deleted
// does not hide an entry, nor does an entry's payload rewritten to another grant.
// Sought by the fields' digests, as the index holds them (a field may be of any length), and
// compared whole; its tenant and signer are compared in byte order, as that index holds them.
constexpr std::string_view kGrantEntriesOf =
    "subject_kind = 'trust_grant' AND md5(payload->>'grantee_key') = md5($6) AND md5(payload->>'purpose') = md5($7) "
    "AND md5(payload->>'scope') = md5($8) AND (payload->>'grantee_key') = $6 AND (payload->>'purpose') = $7 AND "
    "(payload->>'scope') = $8";

std::string time_param(Instant t) { return time::format_rfc3339(t, time::Suffix::z, time::Fraction::micros); }

template <class T>
std::expected<T, AuditError> col(const PgRow& row, std::string_view name, std::string_view label) {
  auto v = codec::pg_value<T>(row, name);
  if (!v) return std::unexpected(a::Backend{fmt::format("{}: {}", label, v.error())});
  return std::move(*v);
}

// An entry row decoded. `proving`: for the reads that prove entries, where a recorded_at that is no
// instant marks the entry as not proving; the listing refuses the tenant over it instead.
std::expected<AuditEntry, AuditError> row_to_entry(const PgRow& row, bool proving = true) {
  AuditEntry e;
  auto id = col<std::string>(row, "entry_id", "decode entry_id");
  if (!id) return std::unexpected(id.error());
  e.entry_id = std::move(*id);
  auto seq = col<std::int64_t>(row, "sequence_number", "decode seq");
  if (!seq) return std::unexpected(seq.error());
  e.sequence_number = *seq;
  for (const auto& [name, member] : ENTRY_TEXT_COLUMNS) {
    auto v = col<std::string>(row, name, fmt::format("decode {}", name));
    if (!v) return std::unexpected(v.error());
    e.*member = std::move(*v);
  }
  auto payload = col<json::Value>(row, "payload", "decode payload");
  if (!payload) return std::unexpected(payload.error());
  auto held = federation::read_held_value(*payload, json::Origin::tree);
  if (!held) return std::unexpected(a::Backend{fmt::format("decode payload: {}", held.error().to_string())});
  // The json column keeps the text it was given, which is the engine's only where the engine wrote it.
  if (const int at = PQfnumber(row.result, "payload"); at >= 0 && !PQgetisnull(row.result, row.row, at))
    if (auto why = payload_fault(std::string_view(PQgetvalue(row.result, row.row, at),
                                                  static_cast<size_t>(PQgetlength(row.result, row.row, at))),
                                 *held))
      e.stored_fault = std::move(*why);
  e.payload = std::move(*held);
  auto prev = col<crypto::Bytes>(row, "prev_hash", "decode prev_hash");
  if (!prev) return std::unexpected(prev.error());
  e.prev_hash = std::move(*prev);
  auto hash = col<crypto::Bytes>(row, "entry_hash", "decode entry_hash");
  if (!hash) return std::unexpected(hash.error());
  e.entry_hash = std::move(*hash);
  // A timestamptz the column admits that is no instant (infinity or -infinity) is no time the
  // engine wrote: the entry is marked as not proving, so that the reads that prove answer it as the
  // break it is instead of failing.
  if (auto at = codec::pg_value<Instant>(row, "recorded_at")) {
    e.recorded_at = *at;
  } else if (const int i = PQfnumber(row.result, "recorded_at"); i >= 0 && !PQgetisnull(row.result, row.row, i)) {
    const std::string text(PQgetvalue(row.result, row.row, i), static_cast<size_t>(PQgetlength(row.result, row.row, i)));
    if (!proving) return std::unexpected(recorded_as_no_instant(e.sequence_number, e.tenant_id, text));
    if (e.stored_fault.empty())
      e.stored_fault = fmt::format("its recorded_at is stored as \"{}\", not as the engine writes an instant", text);
  } else {
    return std::unexpected(a::Backend{fmt::format("decode recorded_at: {}", at.error())});
  }
  auto sig = col<std::string>(row, "signature", "decode signature");
  if (!sig) return std::unexpected(sig.error());
  e.signature = std::move(*sig);
  return e;
}

// Every row of a result, decoded; the first row that does not decode fails them all.
std::expected<std::vector<AuditEntry>, AuditError> entries_of(const PGresult* result, bool proving = true) {
  std::vector<AuditEntry> out;
  for (int i = 0, n = PQntuples(result); i < n; ++i) {
    auto e = row_to_entry(PgRow{result, i}, proving);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

constexpr const char* kTailSql =
    "SELECT sequence_number, entry_hash FROM reruzuver.audit_log WHERE tenant_id = $1 "
    "ORDER BY sequence_number DESC LIMIT 1";
constexpr const char* kTenantLockSql = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";
constexpr const char* kLockedTailSql =
    "SELECT sequence_number, entry_hash FROM reruzuver.audit_log WHERE tenant_id = $1 "
    "ORDER BY sequence_number DESC LIMIT 1 FOR UPDATE";
constexpr const char* kLastLeafSql =
    "SELECT leaf_index, chain_event_id, leaf_hash FROM reruzuver.merkle_leaves WHERE "
    "tenant_id = $1 ORDER BY leaf_index DESC LIMIT 1";
constexpr const char* kNewestHeadSql =
    "SELECT tree_size, root_hash, signed_at FROM reruzuver.merkle_sth_log WHERE tenant_id = $1 "
    "ORDER BY tree_size DESC LIMIT 1";

std::expected<std::optional<TailRow>, AuditError> tail_of(const PGresult* result) {
  if (PQntuples(result) == 0) return std::nullopt;
  const PgRow row{result, 0};
  auto seq = col<std::int64_t>(row, "sequence_number", "decode prev seq");
  if (!seq) return std::unexpected(seq.error());
  auto hash = col<crypto::Bytes>(row, "entry_hash", "decode prev hash");
  if (!hash) return std::unexpected(hash.error());
  return TailRow{*seq, std::move(*hash)};
}

// The tenant's newest entry, outside any transaction.
std::expected<std::optional<TailRow>, AuditError> read_tail(PgConn& conn, const std::string& tenant,
                                                            std::string_view label) {
  PgParams p;
  p.text(tenant, pg_type::text);
  auto r = store::pg_execute(conn, kTailSql, p);
  if (!r) return std::unexpected(audit_pg_error(label, r.error()));
  return tail_of(r->get());
}

constexpr const char* kDirectoryKeysSql =
    "SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, registration_envelope::text AS registration_envelope, "
    "scrub_signature_classical, scrub_key_id FROM reruzuver.federation_keys WHERE key_id = $1";
constexpr std::string_view kDirectoryKeysLabel = "tree head key lookup";

// The directory row of a kDirectoryKeysSql result, none without one.
std::expected<std::optional<DirectoryKeys>, AuditError> directory_keys_of(const PGresult* result) {
  if (PQntuples(result) == 0) return std::nullopt;
  const PgRow row{result, 0};
  DirectoryKeys keys;
  for (const auto& [name, member] :
       {std::pair{"pubkey_ed25519_base64", &DirectoryKeys::ed25519}, std::pair{"registration_envelope", &DirectoryKeys::envelope},
        std::pair{"scrub_signature_classical", &DirectoryKeys::scrub_signature},
        std::pair{"scrub_key_id", &DirectoryKeys::scrub_key_id}}) {
    auto v = col<std::string>(row, name, kDirectoryKeysLabel);
    if (!v) return std::unexpected(v.error());
    keys.*member = std::move(*v);
  }
  auto pqc = col<std::optional<std::string>>(row, "pubkey_ml_dsa_65_base64", kDirectoryKeysLabel);
  if (!pqc) return std::unexpected(pqc.error());
  keys.ml_dsa_65 = std::move(*pqc);
  return keys;
}

// The public keys the directory holds for a key id, outside any transaction.
std::expected<std::optional<DirectoryKeys>, AuditError> pg_directory_keys(PgConn& conn, const std::string& key_id) {
  PgParams p;
  p.text(key_id, pg_type::text);
  if (p.first_with_nul()) return std::nullopt;  // no stored key holds a NUL
  auto r = store::pg_execute(conn, kDirectoryKeysSql, p);
  if (!r) return std::unexpected(audit_pg_error(kDirectoryKeysLabel, r.error()));
  return directory_keys_of(r->get());
}

// How a failed statement of the transaction is reported: as it would be had it run alone.
using Label = std::function<AuditError(const DbError&)>;

Label pg_label(std::string_view label) {
  return [label](const DbError& e) { return audit_pg_error(label, e); };
}
Label leaf_label(std::string_view label) {
  return [label](const DbError& e) { return leaf_store_error(true, label, e.text()); };
}

// The transaction runs in pipeline mode: writes are queued and their outcomes read with the next
// statement whose answer the append needs (or the commit), so a publishing append costs two round
// trips: BEGIN with the tail read, the engine's directory row and the last leaf, then the three
// inserts with the COMMIT. The
// server stops at the first failing statement, and that statement's error is the one reported,
// as if each had run alone.
class PgChainTx final : public ChainTx {
 public:
  // `prepared`: the reads that open the transaction run as statements the session keeps prepared.
  PgChainTx(store::PgPipeline& pipe, PGconn* conn, const std::string& tenant, bool reads_last_leaf,
            const std::string& directory_key_id, bool prepared)
      : pipe_(pipe), conn_(conn), tenant_(tenant), reads_last_leaf_(reads_last_leaf),
        directory_key_id_(directory_key_id), prepared_(prepared) {}

  // Whether the opening reads failed on a prepared statement the session had lost: nothing was
  // written, and the transaction may run again with them in the one-shot form.
  bool lost_prepared() const { return lost_prepared_; }

  // Whether the first statement that failed stored nothing for a reason that is not the entry's:
  // the session's end, any failure of the transparency log's own statements (`publishing`), or a
  // server failure outside the data and constraint classes (a full disk, a deadlock). The COMMIT
  // is queued last and the server runs nothing after a failure, so any failure but the commit's
  // leaves nothing stored.
  bool failed_by_fault(bool publishing) const {
    if (!first_failure_) return false;
    if (store::pg_connection_lost(*first_failure_, conn_)) return true;
    const std::string& state = first_failure_->sqlstate;
    if (state.empty()) return false;  // refused by the client before it was sent
    return publishing || (!state.starts_with("22") && !state.starts_with("23"));
  }
  bool postgres() const override { return true; }

  void begin() {
    queue("BEGIN", {}, [](const DbError& e) { return AuditError(a::Backend{fmt::format("begin tx: {}", e.text())}); });
  }

  std::expected<std::optional<TailRow>, AuditError> tail(const std::string* entry_id) override {
    PgParams p;
    p.text(tenant_, pg_type::text);
    // Appends of one tenant queue here, so the loser of a race reads the winner's tail (the row
    // lock alone would hand it the old tail, or none before the first entry, and end in a
    // duplicate key instead).
    queue_prepared(kTenantLockSql, p, pg_label("record_entry tenant lock"));
    queue_prepared(kLockedTailSql, p, pg_label("record_entry tail read"));
    // The last leaf and the newest head are read after the tail's lock is held, as the publication
    // would read them; their outcomes wait for last_leaf() and newest_head(), so an append that
    // fails before publishing never sees them.
    // The directory row the heads are held to, read after the lock too, so that the row checked is
    // as a change committed by any session before the tail was locked left it. It is checked first,
    // so it comes first: a failure of what follows it is reported where that is met.
    PgParams key;
    key.text(directory_key_id_, pg_type::text);
    const bool directory = !directory_key_id_.empty() && !directory_ && !key.first_with_nul();
    if (directory) send_prepared(kDirectoryKeysSql, key);
    // The id's holder, read in the same round trip for the insert's check (an id that is no UUID
    // was refused before the transaction), before anything the publication reads.
    const bool probe = entry_id != nullptr;
    if (probe) {
      PgParams id;
      id.text(*entry_id, pg_type::uuid);
      send_prepared("SELECT tenant_id, sequence_number FROM reruzuver.audit_log WHERE entry_id = $1", id);
    }
    const bool prefetch = reads_last_leaf_ && !last_leaf_;
    if (prefetch) {
      send_prepared(kLastLeafSql, p);
      send_prepared(kNewestHeadSql, p);
    }
    auto outcomes = pipe_.sync();
    for (const auto& o : outcomes)
      if (!o && store::pg_prepared_lost(o.error())) {
        lost_prepared_ = true;
        labels_.clear();
        return std::unexpected(a::Backend{fmt::format("record_entry opening reads: {}", o.error().text())});
      }
    std::optional<store::PgPipeline::Outcome> leaf, head;
    if (prefetch) {
      head = std::move(outcomes.back());
      outcomes.pop_back();
      leaf = std::move(outcomes.back());
      outcomes.pop_back();
    }
    if (probe) {
      holder_ = std::move(outcomes.back());
      outcomes.pop_back();
    }
    if (directory) {
      directory_ = std::move(outcomes.back());
      outcomes.pop_back();
    }
    auto settled = settle(std::move(outcomes));
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (leaf) last_leaf_ = std::move(*leaf);
    if (head) newest_head_ = std::move(*head);
    return tail_of(settled->back()->get());
  }

  std::expected<std::optional<std::pair<std::string, std::int64_t>>, AuditError> entry_holder() override {
    using Holder = std::optional<std::pair<std::string, std::int64_t>>;
    if (!holder_) return Holder{};
    store::PgPipeline::Outcome r = std::move(*holder_);
    holder_.reset();
    if (!r) {
      saw(r.error());
      return std::unexpected(audit_pg_error("record_entry entry id read", r.error()));
    }
    if (PQntuples(r->get()) == 0) return Holder{};
    const PgRow row{r->get(), 0};
    auto tenant = col<std::string>(row, "tenant_id", "decode holder tenant");
    if (!tenant) return std::unexpected(tenant.error());
    auto seq = col<std::int64_t>(row, "sequence_number", "decode holder seq");
    if (!seq) return std::unexpected(seq.error());
    return Holder{std::pair{std::move(*tenant), *seq}};
  }

  std::expected<void, AuditError> insert_entry(const AuditEntry& e) override {
    std::string payload;
    codec::write_compact_sorted(payload, e.payload);
    PgParams p;
    p.text(e.entry_id, pg_type::uuid)
        .integer(e.sequence_number, pg_type::int8)
        .text(e.tenant_id, pg_type::text)
        .text(e.actor_id, pg_type::text)
        .text(e.action_type, pg_type::text)
        .text(e.subject_kind, pg_type::text)
        .text(e.subject_id, pg_type::text)
        .text(payload, 0)
        .bytes(e.prev_hash, pg_type::bytea)
        .bytes(e.entry_hash, pg_type::bytea)
        .text(time_param(e.recorded_at), pg_type::timestamptz)
        .text(e.signature, pg_type::text)
        .text(e.actor_id, pg_type::text)
        .text(e.signature, pg_type::text);
    if (auto nul = p.first_with_nul())
      return std::unexpected(a::InvalidArgument{fmt::format("parameter {} holds a NUL character", *nul)});
    queue_prepared("INSERT INTO reruzuver.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
          "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, "
          "vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8::json, $9, $10, $11, $12, $13, TRUE, $14)",
          p, pg_label("record_entry insert"));
    return {};
  }

  std::expected<std::optional<LastLeaf>, AuditError> last_leaf() override {
    auto r = prefetched_or_read(last_leaf_, kLastLeafSql, "last leaf");
    if (!r) return std::unexpected(std::move(r.error()));
    if (PQntuples(r->get()) == 0) return std::nullopt;
    return leaf_of(PgRow{r->get(), 0}, "last leaf");
  }

  // A leaf row (leaf_index, chain_event_id, leaf_hash).
  static std::expected<LastLeaf, AuditError> leaf_of(const PgRow& row, std::string_view label) {
    auto idx = codec::pg_value<std::int64_t>(row, "leaf_index");
    auto ev = codec::pg_value<std::int64_t>(row, "chain_event_id");
    auto h = codec::pg_value<crypto::Bytes>(row, "leaf_hash");
    if (!idx || !ev || !h || h->size() != 32)
      return std::unexpected(leaf_store_error(true, label, !idx  ? idx.error()
                                                           : !ev ? ev.error()
                                                           : !h  ? h.error()
                                                                 : "leaf_hash is not 32 bytes"));
    LastLeaf l{*idx, *ev, {}};
    std::copy(h->begin(), h->end(), l.leaf_hash.begin());
    return l;
  }

  std::expected<std::vector<LastLeaf>, AuditError> leaves_from(std::int64_t from) override {
    PgParams p;
    p.text(tenant_, pg_type::text).integer(from, pg_type::int8);
    auto r = read("SELECT leaf_index, chain_event_id, leaf_hash FROM reruzuver.merkle_leaves WHERE tenant_id = $1 AND "
                  "leaf_index >= $2 ORDER BY leaf_index ASC",
                  p, leaf_label("leaves"));
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<LastLeaf> out;
    const int n = PQntuples(r->get());
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
      auto l = leaf_of(PgRow{r->get(), i}, "leaves");
      if (!l) return std::unexpected(std::move(l.error()));
      out.push_back(*l);
    }
    return out;
  }

  std::expected<std::optional<std::pair<crypto::Bytes, std::string>>, AuditError> stored_at(
      std::int64_t sequence_number) override {
    using Stored = std::optional<std::pair<crypto::Bytes, std::string>>;
    PgParams p;
    p.text(tenant_, pg_type::text).integer(sequence_number, pg_type::int8);
    auto r = read("SELECT entry_hash, signature FROM reruzuver.audit_log WHERE tenant_id = $1 AND sequence_number = $2",
                  p, pg_label("record_entry stored entry read"));
    if (!r) return std::unexpected(std::move(r.error()));
    if (PQntuples(r->get()) == 0) return Stored{};
    const PgRow row{r->get(), 0};
    auto hash = col<crypto::Bytes>(row, "entry_hash", "decode entry_hash");
    if (!hash) return std::unexpected(hash.error());
    auto sig = col<std::string>(row, "signature", "decode signature");
    if (!sig) return std::unexpected(sig.error());
    return Stored{std::pair{std::move(*hash), std::move(*sig)}};
  }

  std::expected<std::optional<NewestHead>, AuditError> newest_head() override {
    auto r = prefetched_or_read(newest_head_, kNewestHeadSql, "newest head");
    if (!r) return std::unexpected(std::move(r.error()));
    if (PQntuples(r->get()) == 0) return std::nullopt;
    auto h = head_of_row(PgRow{r->get(), 0}, "newest head");
    if (!h) return std::unexpected(std::move(h.error()));
    return std::move(*h);
  }

  // A head's size, root and signing time from its named columns in `row`.
  static std::expected<NewestHead, AuditError> head_of_row(const PgRow& row, std::string_view label) {
    auto size = codec::pg_value<std::int64_t>(row, "tree_size");
    auto root = codec::pg_value<crypto::Bytes>(row, "root_hash");
    auto at = codec::pg_value<Instant>(row, "signed_at");
    if (!size || !root || root->size() != 32 || !at)
      return std::unexpected(leaf_store_error(true, label, !size   ? size.error()
                                                           : !root ? root.error()
                                                           : !at   ? at.error()
                                                                   : "root_hash is not 32 bytes"));
    NewestHead h{*size, {}, *at};
    std::copy(root->begin(), root->end(), h.root.begin());
    return h;
  }

  std::expected<std::optional<HeadBefore>, AuditError> head_before(std::uint64_t tree_size) override {
    constexpr std::string_view kLabel = "head before";
    PgParams p;
    p.text(tenant_, pg_type::text)
        .integer(static_cast<std::int64_t>(
                     std::min<std::uint64_t>(tree_size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))),
                 pg_type::int8);
    auto r = read("SELECT tree_size, root_hash, signed_at, frontier, signature_blob FROM reruzuver.merkle_sth_log WHERE "
                  "tenant_id = $1 AND tree_size < $2 ORDER BY tree_size DESC LIMIT 1",
                  p, leaf_label(kLabel));
    if (!r) return std::unexpected(std::move(r.error()));
    if (PQntuples(r->get()) == 0) return std::nullopt;
    const PgRow row{r->get(), 0};
    auto head = head_of_row(row, kLabel);
    if (!head) return std::unexpected(std::move(head.error()));
    auto frontier = codec::pg_value<std::optional<crypto::Bytes>>(row, "frontier");
    auto sig = codec::pg_value<std::optional<crypto::Bytes>>(row, "signature_blob");
    if (!frontier || !sig) return std::unexpected(leaf_store_error(true, kLabel, !frontier ? frontier.error() : sig.error()));
    return HeadBefore{*head, std::move(*frontier), crypto::to_string(*sig ? **sig : crypto::Bytes{})};
  }

  std::expected<std::optional<std::string>, AuditError> head_signature(std::uint64_t tree_size) override {
    auto sig = head_column("signature_blob", tree_size, "head signature");
    if (!sig) return std::unexpected(std::move(sig.error()));
    if (!*sig) return std::nullopt;
    return crypto::to_string(**sig ? ***sig : crypto::Bytes{});
  }

  std::expected<std::optional<crypto::Bytes>, AuditError> frontier_before_last(std::uint64_t tree_size) override {
    auto f = head_column("frontier_before_last", tree_size, "head frontier");
    if (!f) return std::unexpected(std::move(f.error()));
    if (*f && **f) return std::move(**f);
    if (tree_size < 2) return std::nullopt;
    auto before = head_column("frontier", tree_size - 1, "head frontier");
    if (!before) return std::unexpected(std::move(before.error()));
    if (!*before) return std::nullopt;
    return std::move(**before);
  }

  // One column (`signature_blob` or `frontier`) of the tenant's head of `tree_size`: none without
  // that head, the column's value (none where it is NULL) otherwise.
  std::expected<std::optional<std::optional<crypto::Bytes>>, AuditError> head_column(std::string_view column,
                                                                                     std::uint64_t tree_size,
                                                                                     std::string_view label) {
    PgParams p;
    p.text(tenant_, pg_type::text).integer(static_cast<std::int64_t>(tree_size), pg_type::int8);
    const std::string sql =
        fmt::format("SELECT {} FROM reruzuver.merkle_sth_log WHERE tenant_id = $1 AND tree_size = $2", column);
    auto r = read(sql.c_str(), p, leaf_label(label));
    if (!r) return std::unexpected(std::move(r.error()));
    if (PQntuples(r->get()) == 0) return std::nullopt;
    auto v = codec::pg_value<std::optional<crypto::Bytes>>(PgRow{r->get(), 0}, column);
    if (!v) return std::unexpected(leaf_store_error(true, label, v.error()));
    return std::optional(std::move(*v));
  }

  std::expected<std::vector<AuditEntry>, AuditError> entries_between(std::int64_t after, std::int64_t upto) override {
    PgParams p;
    p.text(tenant_, pg_type::text).integer(after, pg_type::int8).integer(upto, pg_type::int8);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.audit_log WHERE tenant_id = $1 AND sequence_number > $2 AND sequence_number <= $3 "
        "ORDER BY sequence_number ASC",
        kColumns);
    auto r = read(sql.c_str(), p, pg_label("audit repair scan"));
    if (!r) return std::unexpected(std::move(r.error()));
    return entries_of(r->get());
  }

  std::expected<void, AuditError> insert_leaf(std::int64_t index, std::int64_t chain_event_id, const Hash32& leaf_hash,
                                              const std::string& canonical, const std::string& serialized) override {
    PgParams p;
    p.text(tenant_, pg_type::text)
        .integer(index, pg_type::int8)
        .integer(chain_event_id, pg_type::int8)
        .bytes(leaf_hash, pg_type::bytea)
        .bytes(crypto::as_bytes(canonical), pg_type::bytea)
        .bytes(crypto::as_bytes(serialized), pg_type::bytea);
    queue_prepared("INSERT INTO reruzuver.merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, "
          "canonical_bytes, leaf_serialized) VALUES ($1, $2, $3, $4, $5, $6)",
          p, leaf_label("insert leaf"));
    // The server stores the entry and its leaf while the tree head is being signed.
    pipe_.flush();
    return {};
  }

  std::expected<void, AuditError> insert_sth(std::uint64_t tree_size, const Hash32& root, Instant timestamp,
                                             const codec::HybridSignature& signature, const crypto::Bytes& frontier,
                                             const crypto::Bytes& before_last) override {
    const std::string sig = records::hybrid_signature_to_json(signature);
    PgParams p;
    p.text(tenant_, pg_type::text)
        .integer(static_cast<std::int64_t>(tree_size), pg_type::int8)
        .bytes(root, pg_type::bytea)
        .text(time_param(timestamp), pg_type::timestamptz)
        .text(crypto::hex_encode(signature.classical.public_key), pg_type::text)
        .bytes(crypto::as_bytes(sig), pg_type::bytea)
        .text("[]", pg_type::jsonb)
        .bytes(frontier, pg_type::bytea)
        .bytes(before_last, pg_type::bytea);
    queue_prepared("INSERT INTO reruzuver.merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, "
          "signer_key_id, signature_blob, witness_signatures, frontier, frontier_before_last) VALUES ($1, $2, $3, "
          "$4, $5, $6, $7, $8, $9) ON CONFLICT (tenant_id, tree_size) DO NOTHING",
          p, [](const DbError& e) {
            return AuditError(
                a::Merkle{fmt::format("store_sth: {}", merkle_store_text(true, "insert sth", e.text()))});
          });
    return {};
  }

  std::expected<std::optional<std::string>, AuditError> key_id_of(const std::string& pubkey_b64,
                                                                  const std::string& preferred,
                                                                  const std::string& not_key_id) override {
    PgParams p;
    p.text(pubkey_b64, pg_type::text).text(preferred, pg_type::text).text(not_key_id, pg_type::text);
    if (p.first_with_nul()) return std::optional<std::string>{};  // no stored key holds a NUL
    auto r = read("SELECT key_id FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = $1 AND key_id <> $3 "
                  "ORDER BY key_id = $2 DESC, key_id ASC LIMIT 1",
                  p, pg_label("trust grant key lookup"));
    if (!r) return std::unexpected(std::move(r.error()));
    if (PQntuples(r->get()) == 0) return std::optional<std::string>{};
    auto id = codec::pg_value<std::string>(PgRow{r->get(), 0}, "key_id");
    if (!id) return std::unexpected(a::Backend{fmt::format("trust grant key lookup: {}", id.error())});
    return std::optional<std::string>{std::move(*id)};
  }

  std::expected<std::optional<DirectoryKeys>, AuditError> directory_keys(const std::string& key_id) override {
    store::PgPipeline::Outcome r;
    if (directory_ && key_id == directory_key_id_) {
      r = std::move(*directory_);
      directory_.reset();
    } else {
      PgParams p;
      p.text(key_id, pg_type::text);
      if (p.first_with_nul()) return std::nullopt;  // no stored key holds a NUL
      auto got = read(kDirectoryKeysSql, p, pg_label(kDirectoryKeysLabel));
      if (!got) return std::unexpected(std::move(got.error()));
      r = std::move(*got);
    }
    if (!r) {
      saw(r.error());
      return std::unexpected(audit_pg_error(kDirectoryKeysLabel, r.error()));
    }
    return directory_keys_of(r->get());
  }

  std::expected<void, std::string> upsert_trust_grant(const GrantProjection& g) override {
    PgParams p;
    p.text(g.grantee_key, pg_type::text)
        .text(g.granter_key, pg_type::text)
        .text(g.purpose, pg_type::text)
        .text(g.scope, pg_type::text)
        .text(time_param(g.granted_at), pg_type::timestamptz);
    if (g.expires_at) p.text(time_param(*g.expires_at), pg_type::timestamptz);
    else p.null(pg_type::timestamptz);
    p.integer(g.chain_event_id, pg_type::int8).bytes(g.chain_event_hash, pg_type::bytea).text(g.tenant_id, pg_type::text);
    if (g.revoked_at) p.text(time_param(*g.revoked_at), pg_type::timestamptz).text(g.granter_key, pg_type::text);
    else p.null(pg_type::timestamptz).null(pg_type::text);
    if (auto nul = p.first_with_nul())
      return std::unexpected(fmt::format("UPSERT federation_trust_grants: parameter {} holds a NUL character", *nul));
    // The key lookup before it has read every earlier outcome, so a failure here is the upsert's own.
    pipe_.send(
        "INSERT INTO reruzuver.federation_trust_grants (grantee_key, granter_key, purpose, scope, granted_at, "
        "expires_at, chain_event_id, chain_event_hash, tenant_id, revoked_at, revoked_by) VALUES ($1, $2, $3, $4, "
        "$5, $6, $7, $8, $9, $10, $11) ON CONFLICT (reruzuver.grant_field_digest(tenant_id), "
        "reruzuver.grant_field_digest(grantee_key), reruzuver.grant_field_digest(granter_key), purpose, "
        "reruzuver.grant_field_digest(scope)) DO UPDATE "
        "SET granted_at = EXCLUDED.granted_at, expires_at = EXCLUDED.expires_at, chain_event_id = "
        "EXCLUDED.chain_event_id, chain_event_hash = EXCLUDED.chain_event_hash, revoked_at = EXCLUDED.revoked_at, "
        "revoked_by = EXCLUDED.revoked_by",
        p);
    auto outcomes = pipe_.sync();
    labels_.clear();
    for (const auto& r : outcomes)
      if (!r) {
        saw(r.error());
        return std::unexpected(fmt::format("UPSERT federation_trust_grants: {}", r.error().text()));
      }
    return {};
  }

  // Sent with the commit's batch: it costs the append no round trip of its own.
  std::expected<void, AuditError> insert_grant_entry(const AuditEntry& e, const std::string& grantee_key,
                                                     std::string_view purpose, const std::string& scope,
                                                     bool projected) override {
    PgParams p;
    p.text(e.tenant_id, pg_type::text)
        .text(e.actor_id, pg_type::text)
        .text(grantee_key, pg_type::text)
        .text(purpose, pg_type::text)
        .text(scope, pg_type::text)
        .integer(e.sequence_number, pg_type::int8)
        .boolean(projected);
    if (auto nul = p.first_with_nul())
      return std::unexpected(a::InvalidArgument{fmt::format("parameter {} holds a NUL character", *nul)});
    queue_prepared("INSERT INTO reruzuver.audit_grant_entries (tenant_id, actor_id, grantee_key, purpose, scope, "
                   "sequence_number, projected) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING",
                   p, [](const DbError& e) {
                     // Conflicts with nothing (a row already filed is left as it is): a refusal is
                     // the store's, whatever its SQLSTATE, and nothing is stored.
                     return AuditError(a::Backend{fmt::format("record_entry grant entry: {}", e.text())});
                   });
    return {};
  }

  std::expected<void, AuditError> commit() override {
    const auto commit_failed = [conn = conn_](const DbError& e) {
      return AuditError(a::Backend{store::pg_commit_failure_text("record_entry", e, conn)});
    };
    queue("COMMIT", {}, commit_failed);
    auto outcomes = pipe_.sync();
    // The batch went out with its COMMIT: a statement the server gave no answer for (the session
    // ended, the reply was lost) may have been committed with it, so its failure is the commit's.
    for (size_t i = 0; i < outcomes.size(); ++i)
      if (!outcomes[i]) {
        if (outcomes[i].error().sqlstate.empty() && store::pg_connection_lost(outcomes[i].error(), conn_))
          labels_[i] = commit_failed;
        break;
      }
    auto settled = settle(std::move(outcomes));
    if (!settled) return std::unexpected(std::move(settled.error()));
    return {};
  }

  // After the body failed: the outcome of writes still queued. A write that failed on its own
  // came before the body's failure and is reported in its place; one refused only because the
  // transaction had already failed, or skipped, is not.
  std::optional<AuditError> earlier_failure() {
    if (labels_.empty()) return std::nullopt;
    auto outcomes = pipe_.sync();
    std::optional<AuditError> found;
    for (size_t i = 0; i < outcomes.size() && !found; ++i) {
      const auto& r = outcomes[i];
      if (r) continue;
      if (r.error().sqlstate == "25P02" || r.error().message.starts_with("skipped: ")) break;
      saw(r.error());
      found = labels_[i](r.error());
    }
    labels_.clear();
    return found;
  }

 private:
  // The transaction's opening reads and its inserts run on every append: prepared once per
  // session, they are not parsed and planned again each time. A session that lost its statements
  // fails the opening reads first, before anything is written.
  void send_prepared(const char* sql, const PgParams& p) {
    if (prepared_) pipe_.send_prepared(sql, p);
    else pipe_.send(sql, p);
  }
  void queue_prepared(const char* sql, const PgParams& p, Label label) {
    send_prepared(sql, p);
    labels_.push_back(std::move(label));
  }
  // The outcome of a read of the tenant's transparency log that the tail's batch carried, or the
  // read made now where it did not; `what` names it in a failure.
  std::expected<store::PgResult, AuditError> prefetched_or_read(std::optional<store::PgPipeline::Outcome>& prefetched,
                                                                const char* sql, const char* what) {
    store::PgPipeline::Outcome r;
    if (prefetched) {
      r = std::move(*prefetched);
      prefetched.reset();
    } else {
      PgParams p;
      p.text(tenant_, pg_type::text);
      auto got = read(sql, p, leaf_label(what));
      if (!got) return std::unexpected(std::move(got.error()));
      r = std::move(*got);
    }
    if (!r) {
      saw(r.error());
      return std::unexpected(leaf_store_error(true, what, r.error().text()));
    }
    return std::move(*r);
  }
  void queue(const char* sql, const PgParams& p, Label label) {
    pipe_.send(sql, p);
    labels_.push_back(std::move(label));
  }

  // The outcomes of everything queued, in order; the first failure is the error.
  std::expected<std::vector<store::PgPipeline::Outcome>, AuditError> settle(std::vector<store::PgPipeline::Outcome> outcomes) {
    std::vector<Label> labels = std::move(labels_);
    labels_.clear();
    for (size_t i = 0; i < outcomes.size(); ++i)
      if (!outcomes[i]) {
        saw(outcomes[i].error());
        return std::unexpected(labels[i](outcomes[i].error()));
      }
    return outcomes;
  }

  // One statement whose rows the append needs now, after everything queued before it.
  std::expected<store::PgResult, AuditError> read(const char* sql, const PgParams& p, Label label) {
    queue(sql, p, std::move(label));
    auto settled = settle(pipe_.sync());
    if (!settled) return std::unexpected(std::move(settled.error()));
    return std::move(*settled->back());
  }

  void saw(const DbError& e) {
    if (!first_failure_) first_failure_ = e;
  }

  store::PgPipeline& pipe_;
  PGconn* conn_;
  const std::string& tenant_;
  const bool reads_last_leaf_;
  std::optional<DbError> first_failure_;
  std::vector<Label> labels_;  // one per statement queued since the last sync
  std::optional<store::PgPipeline::Outcome> last_leaf_;
  std::optional<store::PgPipeline::Outcome> newest_head_;
  std::optional<store::PgPipeline::Outcome> holder_;
  const std::string& directory_key_id_;
  std::optional<store::PgPipeline::Outcome> directory_;
  const bool prepared_;
  bool lost_prepared_ = false;
};

// A lineage read's failure: its own text, or where the store was not reached the back-end's
// ("backend: …"), as the proof's other unread stores are shown.
ReadText lineage_unreached(std::string text, bool unreached_store) {
  if (!unreached_store) return ReadText{std::move(text)};
  return ReadText{unreached(text).message(), true};
}

// The reads of the chain: one pooled client per statement, outside any transaction.
class PgReads final : public AuditReads {
 public:
  explicit PgReads(store::PostgresBackend& backend) : backend_(backend) {}

  // One page of a walk, on a pooled client of its own.
  template <class Row, class Decode>
  std::expected<std::vector<Row>, AuditError> page(const char* sql, const PgParams& p, std::string_view label,
                                                   Decode decode) {
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(unreached(fmt::format("pool: {}", client.error())));
    auto r = store::pg_execute(**client, sql, p);
    if (!r) return std::unexpected(audit_pg_error(label, r.error()));
    std::vector<Row> out;
    for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
      auto row = decode(PgRow{r->get(), i});
      if (!row) return std::unexpected(std::move(row.error()));
      out.push_back(std::move(*row));
    }
    return out;
  }

  std::expected<std::int64_t, AuditError> tail_seq(const std::string& tenant) override {
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(unreached(fmt::format("pool: {}", client.error())));
    PgParams p;
    p.text(tenant, pg_type::text);
    auto r = store::pg_execute(**client,
                               "SELECT COALESCE(MAX(sequence_number), 0) AS tail FROM reruzuver.audit_log WHERE "
                               "tenant_id = $1",
                               p);
    if (!r) return std::unexpected(audit_pg_error("verify_chain tail probe", r.error()));
    return col<std::int64_t>(PgRow{r->get(), 0}, "tail", "decode tail");
  }

  std::expected<std::vector<DecodedEntry>, AuditError> scan_page(const std::string& tenant, std::int64_t from,
                                                                 std::int64_t to, std::int64_t limit) override {
    PgParams p;
    p.text(tenant, pg_type::text).integer(from, pg_type::int8).integer(to, pg_type::int8).integer(limit, pg_type::int8);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.audit_log WHERE tenant_id = $1 AND sequence_number BETWEEN $2 AND $3 ORDER BY "
        "sequence_number ASC LIMIT $4",
        kColumns);
    return page<DecodedEntry>(sql.c_str(), p, "verify_chain scan", [](const PgRow& row) {
      return std::expected<DecodedEntry, AuditError>(std::in_place, row_to_entry(row));
    });
  }

  std::expected<std::vector<LeafRow>, AuditError> leaf_page(const std::string& tenant, std::int64_t from,
                                                            std::int64_t limit, bool bytes) override {
    PgParams p;
    p.text(tenant, pg_type::text).integer(from, pg_type::int8).integer(limit, pg_type::int8);
    return page<LeafRow>(
        bytes ? "SELECT leaf_index, chain_event_id, leaf_hash, canonical_bytes FROM reruzuver.merkle_leaves WHERE "
                "tenant_id = $1 AND leaf_index >= $2 ORDER BY leaf_index ASC LIMIT $3"
              : "SELECT leaf_index, chain_event_id, leaf_hash FROM reruzuver.merkle_leaves WHERE tenant_id = $1 AND "
                "leaf_index >= $2 ORDER BY leaf_index ASC LIMIT $3",
        p, "verify_chain leaves", [bytes](const PgRow& row) -> std::expected<LeafRow, AuditError> {
          auto idx = col<std::int64_t>(row, "leaf_index", "verify_chain leaves");
          if (!idx) return std::unexpected(idx.error());
          auto ev = col<std::int64_t>(row, "chain_event_id", "verify_chain leaves");
          if (!ev) return std::unexpected(ev.error());
          auto h = col<crypto::Bytes>(row, "leaf_hash", "verify_chain leaves");
          if (!h) return std::unexpected(h.error());
          if (h->size() != 32) return std::unexpected(a::Backend{"verify_chain leaves: leaf_hash is not 32 bytes"});
          LeafRow l{*idx, *ev, {}, {}};
          std::copy(h->begin(), h->end(), l.leaf_hash.begin());
          if (bytes) {
            auto c = col<crypto::Bytes>(row, "canonical_bytes", "verify_chain leaves");
            if (!c) return std::unexpected(c.error());
            l.canonical = std::move(*c);
          }
          return l;
        });
  }

  std::expected<std::vector<HeadRow>, AuditError> head_page(const std::string& tenant, std::int64_t after,
                                                            std::int64_t limit) override {
    PgParams p;
    p.text(tenant, pg_type::text).integer(after, pg_type::int8).integer(limit, pg_type::int8);
    return page<HeadRow>(
        "SELECT tree_size, root_hash, signed_at, signature_blob FROM reruzuver.merkle_sth_log WHERE tenant_id = $1 "
        "AND tree_size > $2 ORDER BY tree_size ASC LIMIT $3",
        p, "verify_chain heads", [](const PgRow& row) -> std::expected<HeadRow, AuditError> {
          auto size = col<std::int64_t>(row, "tree_size", "verify_chain heads");
          if (!size) return std::unexpected(size.error());
          auto root = col<crypto::Bytes>(row, "root_hash", "verify_chain heads");
          if (!root) return std::unexpected(root.error());
          auto at = col<Instant>(row, "signed_at", "verify_chain heads");
          if (!at) return std::unexpected(at.error());
          auto sig = col<crypto::Bytes>(row, "signature_blob", "verify_chain heads");
          if (!sig) return std::unexpected(sig.error());
          return HeadRow{*size, std::move(*root), *at, crypto::to_string(*sig)};
        });
  }

  std::expected<std::optional<crypto::Bytes>, AuditError> frontier_before_last(const std::string& tenant,
                                                                               std::int64_t tree_size) override {
    PgParams p;
    p.text(tenant, pg_type::text).integer(tree_size, pg_type::int8).integer(1, pg_type::int8);
    auto rows = page<std::optional<crypto::Bytes>>(
        "SELECT COALESCE((SELECT frontier_before_last FROM reruzuver.merkle_sth_log WHERE tenant_id = $1 AND "
        "tree_size = $2), (SELECT frontier FROM reruzuver.merkle_sth_log WHERE tenant_id = $1 AND tree_size = $2 - 1)) "
        "AS frontier LIMIT $3",
        p, "latest_sth frontier", [](const PgRow& row) -> std::expected<std::optional<crypto::Bytes>, AuditError> {
          return col<std::optional<crypto::Bytes>>(row, "frontier", "latest_sth frontier");
        });
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  }

  std::expected<std::optional<crypto::Bytes>, AuditError> head_frontier(const std::string& tenant,
                                                                        std::int64_t tree_size) override {
    PgParams p;
    p.text(tenant, pg_type::text).integer(tree_size, pg_type::int8).integer(1, pg_type::int8);
    auto rows = page<std::optional<crypto::Bytes>>(
        "SELECT frontier FROM reruzuver.merkle_sth_log WHERE tenant_id = $1 AND tree_size = $2 LIMIT $3", p,
        "head frontier", [](const PgRow& row) -> std::expected<std::optional<crypto::Bytes>, AuditError> {
          return col<std::optional<crypto::Bytes>>(row, "frontier", "head frontier");
        });
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  }

  std::expected<std::optional<DirectoryKeys>, AuditError> directory_keys(const std::string& key_id) override {
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(unreached(fmt::format("pool: {}", client.error())));
    return pg_directory_keys(**client, key_id);
  }

  std::expected<std::vector<AuditEntry>, AuditError> grant_entries(const std::string& tenant,
                                                                   const std::string& signer,
                                                                   const std::string& grantee_key,
                                                                   std::string_view purpose, const std::string& scope,
                                                                   std::int64_t from_sequence, std::int64_t below,
                                                                   std::int64_t limit) override {
    PgParams p;
    p.text(signer, pg_type::text)
        .text(tenant, pg_type::text)
        .integer(from_sequence, pg_type::int8)
        .integer(below, pg_type::int8)
        .integer(limit, pg_type::int8)
        .text(grantee_key, pg_type::text)
        .text(purpose, pg_type::text)
        .text(scope, pg_type::text);
    if (p.first_with_nul()) return std::vector<AuditEntry>{};  // no stored id holds a NUL
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.audit_log WHERE tenant_id = $2 AND sequence_number IN ((SELECT sequence_number FROM "
        "reruzuver.audit_grant_entries WHERE md5(grantee_key) = md5($6) AND md5(purpose) = md5($7) AND md5(scope) = "
        "md5($8) AND tenant_id COLLATE \"C\" = $2 AND actor_id COLLATE \"C\" = $1 AND grantee_key = $6 AND purpose = $7 "
        "AND scope = $8 AND sequence_number >= $3 AND sequence_number < $4 ORDER BY sequence_number DESC LIMIT $5) "
        "UNION (SELECT "
        "sequence_number FROM reruzuver.audit_log WHERE {} AND tenant_id COLLATE \"C\" = $2 AND actor_id COLLATE \"C\" "
        "= $1 AND sequence_number >= $3 AND sequence_number < $4 ORDER BY sequence_number DESC LIMIT $5) ORDER BY sequence_number DESC LIMIT $5) "
        "ORDER BY sequence_number DESC",
        kColumns, kGrantEntriesOf);
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(unreached(fmt::format("pool: {}", client.error())));
    auto r = store::pg_execute(**client, sql.c_str(), p);
    if (!r) return std::unexpected(audit_pg_error("trust grant entries", r.error()));
    return entries_of(r->get());
  }

  std::expected<std::optional<TailRow>, AuditError> tail_row(const std::string& tenant) override {
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(unreached(fmt::format("pool: {}", client.error())));
    return read_tail(**client, tenant, "next_chain_position tail probe");
  }

  std::expected<std::vector<std::string>, AuditError> tenants() override {
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(unreached(fmt::format("pool: {}", client.error())));
    // A tenant whose every entry is gone still has the heads it was signed under.
    auto r = store::pg_execute(**client,
                               "SELECT DISTINCT tenant_id FROM reruzuver.audit_log UNION "
                               "SELECT DISTINCT tenant_id FROM reruzuver.merkle_sth_log");
    if (!r) return std::unexpected(audit_pg_error("list tenants", r.error()));
    std::vector<std::string> out;
    for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
      auto t = codec::pg_value<std::string>(PgRow{r->get(), i}, 0);
      if (!t) return std::unexpected(a::Internal{fmt::format("tenant row: {}", t.error())});
      out.push_back(std::move(*t));
    }
    return out;
  }

  std::expected<std::vector<codec::SignedTreeHead>, AuditError> newest_heads(const std::string& tenant,
                                                                           std::int64_t below,
                                                                           std::int64_t limit) override {
    // The store not read is the back-end's failure; a head that does not decode, the log's.
    const auto unread = [](std::string_view label, std::string_view text, bool lost) -> AuditError {
      const std::string detail = fmt::format("latest_sth: {}", merkle_store_text(true, label, text));
      return lost ? unreached(detail) : a::Backend{detail};
    };
    const auto storage = [](std::string_view label, std::string_view text) {
      return a::Merkle{fmt::format("latest_sth: {}", merkle_store_text(true, label, text))};
    };
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(unread("pool get", client.error(), true));
    PgParams p;
    p.text(tenant, pg_type::text).integer(below, pg_type::int8).integer(limit, pg_type::int8);
    auto r = store::pg_execute(**client,
                               "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM "
                               "reruzuver.merkle_sth_log WHERE tenant_id = $1 AND tree_size < $2 "
                               "ORDER BY tree_size DESC LIMIT $3",
                               p);
    if (!r) return std::unexpected(unread("latest_sth select", r.error().text(), r.error().connection_lost));
    std::vector<codec::SignedTreeHead> out;
    for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
      const PgRow row{r->get(), i};
      auto size = codec::pg_value<std::int64_t>(row, "tree_size");
      if (!size) return std::unexpected(storage("decode tree_size", size.error()));
      auto root = codec::pg_value<crypto::Bytes>(row, "root_hash");
      if (!root) return std::unexpected(storage("decode root_hash", root.error()));
      auto at = codec::pg_value<Instant>(row, "signed_at");
      if (!at) return std::unexpected(storage("decode signed_at", at.error()));
      auto sig = codec::pg_value<crypto::Bytes>(row, "signature_blob");
      if (!sig) return std::unexpected(storage("decode signature_blob", sig.error()));
      auto witnesses = codec::pg_value<json::Value>(row, "witness_signatures");
      if (!witnesses) return std::unexpected(storage("decode witness_signatures", witnesses.error()));
      auto head = head_from_parts(tenant, *size, *root, *at, crypto::to_string(*sig),
                                  records::witness_signatures_from_value(*witnesses),
                                  "pg merkle store decode witness vec: {}");
      if (!head) return std::unexpected(a::Merkle{fmt::format("latest_sth: {}", head.error())});
      out.push_back(std::move(**head));
    }
    return out;
  }

  std::expected<std::vector<Hash32>, ReadText> all_leaf_hashes(const std::string& tenant) override {
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(ReadText{fmt::format("pg merkle store pool get: {}", client.error()), true});
    PgParams p;
    p.text(tenant, pg_type::text);
    auto r = store::pg_execute(
        **client, "SELECT leaf_hash FROM reruzuver.merkle_leaves WHERE tenant_id = $1 ORDER BY leaf_index ASC", p);
    if (!r)
      return std::unexpected(
          ReadText{fmt::format("pg merkle store all_leaf_hashes: {}", r.error().text()), r.error().connection_lost});
    std::vector<Hash32> out;
    for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
      auto h = codec::pg_value<crypto::Bytes>(PgRow{r->get(), i}, "leaf_hash");
      if (!h) return std::unexpected(fmt::format("pg merkle store decode leaf_hash: {}", h.error()));
      if (h->size() != 32) return std::unexpected(fmt::format("leaf_hash column expected 32 bytes, got {}", h->size()));
      Hash32 x{};
      std::copy(h->begin(), h->end(), x.begin());
      out.push_back(x);
    }
    return out;
  }

  std::expected<std::optional<std::pair<crypto::Bytes, std::string>>, std::string> leaf_at(const std::string& tenant,
                                                                                           std::int64_t index) override {
    using Row = std::optional<std::pair<crypto::Bytes, std::string>>;
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(fmt::format("pg merkle store pool get: {}", client.error()));
    PgParams p;
    p.text(tenant, pg_type::text).integer(index, pg_type::int8);
    auto r = store::pg_execute(**client,
                               "SELECT leaf_hash, leaf_serialized FROM reruzuver.merkle_leaves WHERE tenant_id = $1 "
                               "AND leaf_index = $2",
                               p);
    if (!r) return std::unexpected(fmt::format("pg merkle store select leaf: {}", r.error().text()));
    if (PQntuples(r->get()) == 0) return Row{};
    const PgRow row{r->get(), 0};
    auto h = codec::pg_value<crypto::Bytes>(row, "leaf_hash");
    if (!h) return std::unexpected(fmt::format("pg merkle store decode leaf_hash: {}", h.error()));
    auto leaf = codec::pg_value<crypto::Bytes>(row, "leaf_serialized");
    if (!leaf) return std::unexpected(fmt::format("pg merkle store decode leaf_serialized: {}", leaf.error()));
    return Row{std::pair{std::move(*h), crypto::to_string(*leaf)}};
  }

  std::expected<std::vector<AuditEntry>, AuditError> list(const AuditFilter& f, const std::optional<AuditCursor>& cursor,
                                                          std::int64_t limit) override {
    PgParams p;
    std::vector<std::string> conditions{"tenant_id = $1"};
    p.text(f.tenant_id, pg_type::text);
    const std::pair<const std::optional<std::string>*, std::string_view> exact[] = {
        {&f.action_type, "action_type"}, {&f.actor_id, "actor_id"},
        {&f.subject_kind, "subject_kind"}, {&f.subject_id, "subject_id"}};
    for (const auto& [value, column] : exact)
      if (*value) {
        p.text(**value, pg_type::text);
        conditions.push_back(fmt::format("{} = ${}", column, p.size()));
      }
    if (f.recorded_after) {
      p.text(time_param(*f.recorded_after), pg_type::timestamptz);
      conditions.push_back(fmt::format("recorded_at >= ${}", p.size()));
    }
    if (f.recorded_before) {
      p.text(time_param(*f.recorded_before), pg_type::timestamptz);
      conditions.push_back(fmt::format("recorded_at <= ${}", p.size()));
    }
    if (cursor) {
      p.text(time_param(cursor->last_ts), pg_type::timestamptz);
      p.text(cursor->last_id, pg_type::uuid);
      conditions.push_back(fmt::format("(recorded_at, entry_id) < (${}, ${})", p.size() - 1, p.size()));
    }
    p.integer(limit, pg_type::int8);
    if (auto nul = p.first_with_nul())
      return std::unexpected(a::InvalidArgument{fmt::format("parameter {} holds a NUL character", *nul)});
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.audit_log WHERE {} ORDER BY recorded_at DESC, entry_id DESC LIMIT ${}", kColumns,
        fmt::join(conditions, " AND "), p.size());
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(unreached(fmt::format("pool: {}", client.error())));
    // An entry whose recorded_at is no instant sorts and filters past every time or before every
    // one: the tenant's listing is refused while one stands.
    PgParams tenant;
    tenant.text(f.tenant_id, pg_type::text);
    auto odd = store::pg_execute(**client,
                                 "SELECT sequence_number, recorded_at::text AS recorded_at FROM reruzuver.audit_log "
                                 "WHERE tenant_id = $1 AND NOT isfinite(recorded_at) LIMIT 1",
                                 tenant);
    if (!odd) return std::unexpected(audit_pg_error("list_entries", odd.error()));
    if (PQntuples(odd->get()) > 0) {
      const PgRow row{odd->get(), 0};
      auto seq = col<std::int64_t>(row, "sequence_number", "decode seq");
      if (!seq) return std::unexpected(seq.error());
      auto text = col<std::string>(row, "recorded_at", "decode recorded_at");
      if (!text) return std::unexpected(text.error());
      return std::unexpected(recorded_as_no_instant(*seq, f.tenant_id, *text));
    }
    auto r = store::pg_execute(**client, sql.c_str(), p);
    if (!r) return std::unexpected(audit_pg_error("list_entries", r.error()));
    return entries_of(r->get(), false);
  }

  std::expected<std::vector<std::pair<std::string, std::int64_t>>, ReadText> locate(
      const std::string& trace_id, std::int64_t tenants) override {
    using Found = std::vector<std::pair<std::string, std::int64_t>>;
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(lineage_unreached(fmt::format("pool: {}", client.error()), true));
    PgParams p;
    p.text(trace_id, pg_type::text).integer(tenants, pg_type::int8);
    if (p.first_with_nul()) return Found{};  // no stored id holds a NUL
    // Byte order of the tenant ids, as SQLite sorts them.
    auto r = store::pg_execute(**client,
                               "SELECT tenant_id, MIN(sequence_number) AS sequence_number FROM reruzuver.audit_log "
                               "WHERE subject_id = $1 GROUP BY tenant_id ORDER BY tenant_id COLLATE \"C\" LIMIT $2",
                               p);
    if (!r) return std::unexpected(lineage_unreached(fmt::format("locate trace: {}", r.error().text()), r.error().connection_lost));
    Found found;
    for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
      const PgRow row{r->get(), i};
      auto tenant = codec::pg_value<std::string>(row, "tenant_id");
      if (!tenant) return std::unexpected(fmt::format("locate trace: {}", tenant.error()));
      auto seq = codec::pg_value<std::int64_t>(row, "sequence_number");
      if (!seq) return std::unexpected(fmt::format("locate trace: {}", seq.error()));
      found.emplace_back(std::move(*tenant), *seq);
    }
    return found;
  }

  std::expected<std::vector<ProofRow>, ReadText> walk(const std::string& tenant, std::int64_t upto) override {
    auto client = backend_.pool().get();
    if (!client) return std::unexpected(lineage_unreached(fmt::format("pool: {}", client.error()), true));
    PgParams p;
    p.text(tenant, pg_type::text).integer(upto, pg_type::int8);
    auto r = store::pg_execute(**client,
                               "SELECT sequence_number, tenant_id, action_type, recorded_at, entry_hash, prev_hash "
                               "FROM reruzuver.audit_log WHERE tenant_id = $1 AND sequence_number BETWEEN 1 AND $2 "
                               "ORDER BY sequence_number ASC",
                               p);
    if (!r) return std::unexpected(lineage_unreached(fmt::format("walk chain: {}", r.error().text()), r.error().connection_lost));
    std::vector<ProofRow> out;
    for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
      const PgRow row{r->get(), i};
      auto seq = codec::pg_value<std::int64_t>(row, "sequence_number");
      auto t = codec::pg_value<std::string>(row, "tenant_id");
      auto action = codec::pg_value<std::string>(row, "action_type");
      auto at = codec::pg_value<Instant>(row, "recorded_at");
      auto hash = codec::pg_value<crypto::Bytes>(row, "entry_hash");
      auto prev = codec::pg_value<crypto::Bytes>(row, "prev_hash");
      if (!seq || !t || !action || !at || !hash || !prev)
        return std::unexpected(fmt::format("walk chain: row {} does not decode", i));
      out.push_back(ProofRow{*seq, std::move(*t), std::move(*action), *at, std::move(*hash), std::move(*prev)});
    }
    return out;
  }

 private:
  store::PostgresBackend& backend_;
};

}  // namespace

std::expected<void, AuditError> pg_chain_tx(store::PostgresBackend& backend, const std::string& tenant_id,
                                            bool reads_last_leaf, const std::string& directory_key_id,
                                            const ChainTxBody& body) {
  auto client = backend.pool().get();
  if (!client) return std::unexpected(a::Backend{fmt::format("pool: {}", client.error())});
  // A session that lost a prepared opening read (its statements discarded, a table's shape
  // changed) fails before the body has done anything, so the transaction runs once more with its
  // reads in the one-shot form, which no such change can refuse.
  for (int run = 1;; ++run) {
    std::expected<void, AuditError> result;
    bool lost = false;
    {
      auto pipe = store::PgPipeline::enter(**client);
      if (!pipe) return std::unexpected(a::Backend{fmt::format("begin tx: {}", pipe.error().text())});
      PgChainTx tx(*pipe, (*client)->get(), tenant_id, reads_last_leaf, directory_key_id, run == 1);
      tx.begin();
      result = body(tx);
      lost = !result && tx.lost_prepared();
      if (!result && !lost)
        if (auto earlier = tx.earlier_failure()) result = std::unexpected(std::move(*earlier));
      // A step that failed before the commit for a reason not the entry's stored nothing and left
      // the sequence number free: the caller may send the entry again. A failed commit is a
      // back-end failure already.
      if (!result && result.error().code() != errors::audit::Backend::code() &&
          tx.failed_by_fault(result.error().code() == errors::audit::Merkle::code()))
        result = std::unexpected(errors::audit::Interrupted{result.error().message()});
    }  // back out of pipeline mode, every outcome read
    if (!(*client)->idle()) (void)(*client)->exec("ROLLBACK");
    if (!lost || run == 2) return result;
  }
}
}  // namespace rodad::audit

namespace rodad::audit {
std::unique_ptr<AuditReads> pg_reads(store::PostgresBackend& backend) { return std::make_unique<PgReads>(backend); }
}  // namespace rodad::audit
