// The stream tables on SQLite. Each operation holds the engine's connection lock for its own
// statements. Reads of the Merkle cache run in one deferred transaction (one snapshot); writes
// that decide on what they read (the cache catch-up, a head's conflict re-read, the receipt gate,
// a seal) run under BEGIN IMMEDIATE, so no writer of another process falls in between.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "federation/streams/store.h"
#include "store/sqlite_backend.h"

namespace rodad::streams {
namespace {

namespace be = errors::blob;
using store::SqliteConn;
using store::SqliteStmt;

// At most one row exists per stream, and state() reads the absence of one as an empty cache. The
// stale flag comes back with the counts, so both belong to the same moment.
constexpr const char* kState =
    "SELECT leaf_count, last_seq, frontier, stale FROM federation_stream_merkle_state WHERE stream_id = ?1";
// Makes the row with nothing but its key, so that the UPDATE of kPutState always has a row to hit.
// For a stream that has a row already it does nothing.
constexpr const char* kEnsureState =
    "INSERT INTO federation_stream_merkle_state (stream_id) VALUES (?1) ON CONFLICT (stream_id) DO NOTHING";
// Clearing the stale flag in the same statement that writes the counts and the frontier means no
// reader can see new counts still marked stale, or old ones marked fresh.
constexpr const char* kPutState =
    "UPDATE federation_stream_merkle_state SET leaf_count = ?2, last_seq = ?3, frontier = ?4, stale = 0 "
    "WHERE stream_id = ?1";
constexpr const char* kAnyChunk = "SELECT 1 FROM federation_stream_chunks WHERE stream_id = ?1 LIMIT 1";
// A separate text from kAnyChunk is needed because `seq > NULL` is never true in SQL: binding "no
// last seq" here would find no chunk even in a full stream.
constexpr const char* kChunkAfter =
    "SELECT 1 FROM federation_stream_chunks WHERE stream_id = ?1 AND seq > ?2 LIMIT 1";
// The order by seq is part of the contract: chunks_after hands the hashes on in the order the rows
// come.
constexpr const char* kAllChunks =
    "SELECT seq, chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC";
constexpr const char* kChunksAfter =
    "SELECT seq, chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 AND seq > ?2 ORDER BY seq ASC";
constexpr const char* kDropNodes = "DELETE FROM federation_stream_merkle_nodes WHERE stream_id = ?1";
// A node that is written again replaces its old hash, so a node whose value changes as the tree
// grows needs no delete first.
constexpr const char* kPutNode =
    "INSERT INTO federation_stream_merkle_nodes (stream_id, node_level, node_index, node_hash) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (stream_id, node_level, node_index) DO UPDATE SET node_hash = excluded.node_hash";
constexpr const char* kNode =
    "SELECT node_hash FROM federation_stream_merkle_nodes WHERE stream_id = ?1 AND node_level = ?2 AND node_index = ?3";

// Every head of a stream at a size holds one root, whoever signed it; a producer keeps its own
// first head at each size.
// A head's rank counts the heads stored at its size before it, so reads give the first stored.
// Another root is looked for as the two ranges of the root index either side of the head's own
// (an index serves no "<>"), so the heads that others stored at the size with the same root cost
// the check nothing.
constexpr const char* kInsertHead =
    "INSERT INTO federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, producer_key_id, "
    "signature_blob, witness_signatures, producer_key, arrival_rank) SELECT ?1, ?2, 0, ?3, ?4, ?5, ?6, ?7, ?8, "
    "(SELECT COALESCE(MAX(arrival_rank), 0) + 1 FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2) "
    "WHERE NOT EXISTS (SELECT 1 FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2 AND root_hash < ?3) "
    "AND NOT EXISTS (SELECT 1 FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2 AND root_hash > ?3) "
    "ON CONFLICT (stream_id, tree_size, producer_key) DO NOTHING";
// Uses the same two root ranges as the guard of kInsertHead, so both statements agree on what
// another root is. It gives one row when such a head exists and no row otherwise.
constexpr const char* kOtherRoot =
    "SELECT 1 WHERE EXISTS (SELECT 1 FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2 AND "
    "root_hash < ?3) OR EXISTS (SELECT 1 FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2 AND root_hash > ?3)";
// Heads that share a rank fall back to the signing time as an instant, then to its text, which
// settles equal instants. producer_key comes last and is unique at one size of a stream, so the
// order is total and a LIMIT cuts at the same place on each run.
constexpr const char* kHeadsNewestFirst =
    "SELECT tree_size, producer_key, producer_key_id FROM federation_stream_sth WHERE stream_id = ?1 "
    "ORDER BY tree_size DESC, arrival_rank, julianday(signed_at), signed_at, producer_key LIMIT ?2";
// A text list is not read here but by its row (only its beginning, while this statement holds the
// snapshot); a column of another kind is read as it is.
constexpr const char* kHeadOf =
    "SELECT tree_size, root_hash, signed_at, signature_blob, rowid, typeof(witness_signatures) = 'text', "
    "CASE WHEN typeof(witness_signatures) = 'text' THEN NULL ELSE witness_signatures END "
    "FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2 AND producer_key = ?3";
// A head covers index k only if its size is greater than k: for k = 4 the smallest head that
// counts has tree_size 5. The smallest sizes come first.
constexpr const char* kHeadsOfRoot =
    "SELECT tree_size, producer_key, producer_key_id FROM federation_stream_sth WHERE stream_id = ?1 AND "
    "root_hash = ?2 AND tree_size > ?3 ORDER BY tree_size LIMIT ?4";
constexpr const char* kHeadWitnesses =
    "SELECT signed_at, witness_signatures FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2 AND "
    "producer_key = ?3";
// Compares and writes in one statement: the row changes only while its list is still equal to ?4,
// the text that the new list was derived from.
constexpr const char* kReplaceWitnesses =
    "UPDATE federation_stream_sth SET witness_signatures = ?5 WHERE stream_id = ?1 AND tree_size = ?2 AND "
    "producer_key = ?3 AND witness_signatures = ?4";
// SELECT EXISTS gives exactly one row, holding 0 or 1, so a step without a row is a failure and
// not a "no".
constexpr const char* kReceiptGate =
    "SELECT EXISTS (SELECT 1 FROM federation_stream_sth WHERE stream_id = ?1 AND root_hash = ?2 AND tree_size > ?3 "
    "AND producer_key = ?4)";
// The epoch is not part of the conflict key: a second receipt of a subscriber for the same k
// conflicts even if its epoch differs.
constexpr const char* kInsertReceipt =
    "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
    "signature_blob, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (stream_id, subscriber_key_id, k) "
    "DO NOTHING";
// Looks up by the same three columns as the conflict key of kInsertReceipt, so it finds the very
// row that stopped the insert.
constexpr const char* kReceiptRoot =
    "SELECT chunk_root FROM federation_stream_delivery_receipts WHERE stream_id = ?1 AND subscriber_key_id = ?2 "
    "AND k = ?3";
constexpr const char* kListReceipts =
    "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM federation_stream_delivery_receipts "
    "WHERE stream_id = ?1 ORDER BY k ASC, subscriber_key_id ASC LIMIT ?2";
constexpr const char* kSealChunks =
    "SELECT chunk_sha, size_bytes FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC";
// The row is keyed by the manifest's hash, so sealing an unchanged stream again leaves the first
// row as it was, its last_accessed_at included.
constexpr const char* kInsertManifest =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
    "last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 0) ON CONFLICT (sha256) DO NOTHING";
// There is no test for an earlier stamp: each seal sets the time on every chunk of the stream,
// also on those sealed before.
constexpr const char* kSealStamp = "UPDATE federation_stream_chunks SET sealed_at = ?2 WHERE stream_id = ?1";

// Every failure of a statement carries the step and SQLite's text.
struct Fail {
  // Names the step. With the label "seal_stream tx" and the text "database is locked" the message
  // reads "seal_stream tx: database is locked".
  std::string label;
  be::Backend operator()(std::string_view text) const { return be::Backend{fmt::format("{}: {}", label, text)}; }
};

template <class T>
using R = BlobResult<T>;

// Passes the prepared statement on, or turns the text of a failed prepare into the labelled error,
// so callers deal with one error type.
R<SqliteStmt> prepare(SqliteConn& conn, const char* sql, const Fail& fail) {
  auto st = SqliteStmt::prepare(conn, sql);
  if (!st) return std::unexpected(fail(st.error()));
  return std::move(*st);
}

// For statements that return no rows: anything but SQLITE_DONE, a row included, counts as failure.
// The message is taken straight after the step, before another call on the connection can replace
// it.
R<void> run(SqliteConn& conn, SqliteStmt& st, const Fail& fail) {
  if (st.step() != SQLITE_DONE) return std::unexpected(fail(conn.errmsg()));
  return {};
}

// Puts the step's label on a decoding error. The value is copied out of `v`, so the result does
// not depend on the temporary that the row reader returned.
template <class T>
R<T> column(const std::expected<T, codec::SqliteError>& v, const Fail& fail) {
  if (!v) return std::unexpected(fail(v.error().message()));
  return *v;
}

// Only a view: the bytes must outlive it. Its callers copy it into a std::string at once.
std::string_view text_of(const crypto::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Lets text such as a signature or a manifest be bound as a BLOB. This too is a view, so the
// string must stay alive while it is used.
crypto::ByteView bytes_of(std::string_view s) { return crypto::as_bytes(s); }

// The cache's statements inside one transaction of the held connection.
class SqliteCacheTx final : public CacheTx {
 public:
  SqliteCacheTx(SqliteConn& conn, std::string_view stream_id) : conn_(conn), stream_id_(stream_id) {}

  // Reads where the cache stands: how many leaves it holds, up to which seq, and whether it was
  // marked stale.
  R<CacheState> state() override {
    const Fail fail{"stream merkle state"};
    auto st = prepare(conn_, kState, fail);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, stream_id_);
    const int rc = st->step();
    // No row means that no cache was ever written for this stream. That is a normal start and not
    // an error, so the default state is returned.
    if (rc == SQLITE_DONE) return CacheState{};
    if (rc != SQLITE_ROW) return std::unexpected(fail(conn_.errmsg()));
    codec::SqliteRow row(st->get());
    // All four columns are decoded before any is checked. If one fails, the caller gets the single
    // text "unreadable columns", without the name of the column.
    auto leaves = column(row.i64(0), fail);
    auto last = column(row.opt_i64(1), fail);
    auto frontier = column(row.blob(2), fail);
    auto stale = column(row.i64(3), fail);
    if (!leaves || !last || !frontier || !stale)
      return std::unexpected(fail("unreadable columns"));
    // Any value of the flag other than 0 counts as stale.
    return cache_state_of(*leaves, *last, std::move(*frontier), *stale != 0);
  }

  // Without `after` it asks whether the stream has any chunk at all; with it, whether one lies
  // strictly beyond that seq. It stops at the first match, so a long stream costs no more than a
  // short one.
  R<bool> has_chunk_after(std::optional<std::int64_t> after) override {
    const Fail fail{"load stream chunk hashes"};
    // The choice of text here and the bind of ?2 below must follow the same condition, since
    // kAnyChunk has no second parameter.
    auto st = prepare(conn_, after ? kChunkAfter : kAnyChunk, fail);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, stream_id_);
    if (after) st->bind(2, *after);
    const int rc = st->step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(fail(conn_.errmsg()));
  }

  // Gives the chunks strictly after `after` in seq order: with 7 as the last seq, chunk 7 is left
  // out and the list starts at the next one stored. Gaps in seq are not reported. An error on any
  // row drops the rows already read.
  R<std::vector<IndexedChunk>> chunks_after(std::optional<std::int64_t> after) override {
    const Fail fail{"load stream chunk hashes"};
    auto st = prepare(conn_, after ? kChunksAfter : kAllChunks, fail);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, stream_id_);
    if (after) st->bind(2, *after);
    std::vector<IndexedChunk> out;
    for (int rc = st->step(); rc != SQLITE_DONE; rc = st->step()) {
      if (rc != SQLITE_ROW) return std::unexpected(fail(conn_.errmsg()));
      codec::SqliteRow row(st->get());
      auto seq = column(row.i64(0), fail);
      if (!seq) return std::unexpected(std::move(seq.error()));
      auto sha = column(row.blob(1), fail);
      if (!sha) return std::unexpected(std::move(sha.error()));
      out.push_back({*seq, std::move(*sha)});
    }
    return out;
  }

  // Removes the nodes of this stream only, and having none to remove is a success. The state row
  // is untouched, so put_state has to follow in the same transaction for the two tables to agree.
  R<void> drop_nodes() override {
    const Fail fail{"stream merkle rebuild"};
    auto st = prepare(conn_, kDropNodes, fail);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, stream_id_);
    return run(conn_, *st, fail);
  }

  // One prepared statement serves all nodes. An empty list writes nothing and succeeds.
  R<void> put_nodes(const std::vector<StoredNode>& nodes) override {
    const Fail fail{"stream merkle nodes insert"};
    auto st = prepare(conn_, kPutNode, fail);
    if (!st) return std::unexpected(std::move(st.error()));
    for (const StoredNode& n : nodes) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the second
      // node would fail without this. On the fresh statement of the first round it has no effect.
      st->reset();
      st->bind(1, stream_id_);
      st->bind(2, static_cast<std::int64_t>(n.key.level));
      st->bind(3, static_cast<std::int64_t>(n.key.index));
      st->bind_blob(4, n.hash);
      // Stops at the first failure. The nodes written before it are not kept, because write_tx
      // commits only when the whole body succeeds.
      if (auto ok = run(conn_, *st, fail); !ok) return ok;
    }
    return {};
  }

  // Writes the state in two steps, making the row if needed and then filling it, so a first write
  // and a later one take the same path.
  R<void> put_state(const CacheState& s) override {
    const Fail fail{"stream merkle state write"};
    for (const char* sql : {kEnsureState, kPutState}) {
      auto st = prepare(conn_, sql, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, stream_id_);
      // Compares pointers, not text. That works because the loop's values are copies of these same
      // constants. Only the UPDATE has parameters beyond the stream id.
      if (sql == kPutState) {
        st->bind(2, static_cast<std::int64_t>(s.leaves));
        st->bind(3, s.last_seq);
        st->bind_blob(4, s.frontier);
      }
      if (auto ok = run(conn_, *st, fail); !ok) return ok;
    }
    return {};
  }

  // Does one lookup per key and returns the nodes it found, so the map may be smaller than the
  // list of keys. A missing node is no error here, while a hash column that cannot be converted
  // ends the whole read.
  R<NodeMap> nodes(const std::vector<NodeKey>& keys) override {
    const Fail fail{"stream merkle nodes read"};
    auto st = prepare(conn_, kNode, fail);
    if (!st) return std::unexpected(std::move(st.error()));
    NodeMap out;
    for (const NodeKey& k : keys) {
      // Skips a key that was already found, so a list with repeated keys costs one lookup for each
      // stored node.
      if (out.contains(k)) continue;
      st->reset();
      st->bind(1, stream_id_);
      st->bind(2, static_cast<std::int64_t>(k.level));
      st->bind(3, static_cast<std::int64_t>(k.index));
      const int rc = st->step();
      if (rc == SQLITE_DONE) continue;  // the caller names what is missing
      if (rc != SQLITE_ROW) return std::unexpected(fail(conn_.errmsg()));
      auto b = column(codec::SqliteRow(st->get()).blob(0), fail);
      if (!b) return std::unexpected(std::move(b.error()));
      auto h = hash_from_column(*b);
      if (!h) return std::unexpected(std::move(h.error()));
      out.emplace(k, *h);
    }
    return out;
  }

 private:
  SqliteConn& conn_;
  // Not a copy: the string passed to read_tx or write_tx must outlive this object, which it does
  // as both create the object on their own stack.
  std::string_view stream_id_;
};

// Keeps no state but the backend, so whatever two calls share lies in the database.
// Single-statement operations run without an explicit transaction. A row found by one call may be
// changed or gone at the next, which is why lookups return optionals.
class SqliteStreamStore final : public StreamStore {
 public:
  explicit SqliteStreamStore(store::SqliteBackend& backend) : backend_(backend) {}

  blobs::Dialect dialect() const override { return blobs::Dialect::sqlite; }

  // Hands the result of `body` through untouched: an empty optional stays distinct from an error,
  // so the caller can tell "not answerable from this snapshot" from a failed read.
  R<std::optional<TreeNodes>> read_tx(std::string_view stream_id,
                                      const std::function<R<std::optional<TreeNodes>>(CacheTx&)>& body) override {
    return backend_.with_conn([&](SqliteConn& conn) -> R<std::optional<TreeNodes>> {
      // One snapshot for the state and the nodes; nothing is written, so it ends with a rollback.
      if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(Fail{"stream merkle read tx"}(begun.error()));
      SqliteCacheTx tx(conn, stream_id);
      auto out = body(tx);
      // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail,
      // hence the test. Its result can be ignored as there are no changes to lose.
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      return out;
    });
  }

  // Runs `body` as the single writer and commits only if it returned a value, so the nodes and the
  // state it wrote appear together or not at all.
  R<TreeNodes> write_tx(std::string_view stream_id, const std::function<R<TreeNodes>(CacheTx&)>& body) override {
    const Fail fail{"stream merkle write tx"};
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(
          conn, fail, [&]() -> R<TreeNodes> {
            SqliteCacheTx tx(conn, stream_id);
            auto out = body(tx);
            // Leaves before the COMMIT, so a body that failed halfway keeps none of its writes.
            if (!out) return out;
            // A failed commit replaces the result with an error; otherwise the caller would hold
            // nodes that the tables do not.
            if (auto committed = conn.exec("COMMIT"); !committed) return std::unexpected(fail(committed.error()));
            return out;
          });
    });
  }

  // Tries the insert first and looks for the reason only if no row went in. Say producer P has
  // stored root A at size 10: Q with A gives inserted, P with A again gives same_root, and either
  // of them with root B gives other_root.
  R<HeadWrite> insert_head(const HeadRow& h) override {
    // Formatted before the connection is taken, so the lock is not held for it.
    const std::string signed_at = time::format_rfc3339(h.signed_at, time::Suffix::plus_zero, time::Fraction::grouped);
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(conn, Fail{"put_stream_sth tx"}, [&]() -> R<HeadWrite> {
        const Fail insert{"put_stream_sth insert"};
        auto st = prepare(conn, kInsertHead, insert);
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, std::string_view(h.stream_id));
        st->bind(2, h.tree_size);
        st->bind_blob(3, h.root);
        st->bind(4, std::string_view(signed_at));
        st->bind(5, std::string_view(h.producer_key_id));
        st->bind_blob(6, bytes_of(h.signature_blob));
        st->bind(7, std::string_view(h.witness_json));
        st->bind(8, std::string_view(h.producer_key));
        // The statement works out arrival_rank itself: the first head at a size gets 0 + 1 = 1,
        // the next one 2. The write lock keeps two heads from computing the same rank.
        if (auto ok = run(conn, *st, insert); !ok) return std::unexpected(std::move(ok.error()));
        // changes() speaks of the last write on the connection, so it must be read before another
        // one runs. It is 0 both when the guard on other roots held the row back and when the
        // conflict clause did.
        if (conn.changes() > 0) {
          if (auto committed = conn.exec("COMMIT"); !committed)
            return std::unexpected(Fail{"put_stream_sth commit"}(committed.error()));
          return HeadWrite::inserted;
        }
        // Nothing was stored, and the count alone does not tell which of the two causes it was.
        // The same transaction still holds the write lock, so this query sees the very rows the
        // insert saw.
        const Fail reread{"put_stream_sth conflict re-read"};
        auto other = prepare(conn, kOtherRoot, reread);
        if (!other) return std::unexpected(std::move(other.error()));
        other->bind(1, std::string_view(h.stream_id));
        other->bind(2, h.tree_size);
        other->bind_blob(3, h.root);
        const int rc = other->step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(reread(conn.errmsg()));
        // Returns without a COMMIT, since nothing was written on this path.
        return rc == SQLITE_ROW ? HeadWrite::other_root : HeadWrite::same_root;
      });
    });
  }

  // Returns only who signed which size; head_of then loads the columns of one head. SQLite takes a
  // negative limit as no limit.
  R<std::vector<HeadSigner>> heads_newest_first(std::string_view stream_id, std::int64_t limit) override {
    return signers(kHeadsNewestFirst, Fail{"latest_stream_sth query"}, [&](SqliteStmt& st) {
      st.bind(1, stream_id);
      st.bind(2, limit);
    });
  }

  // `k` is an index and not a size, so a head of exactly k leaves does not match.
  R<std::vector<HeadSigner>> heads_of_root(std::string_view stream_id, const Hash32& root, std::int64_t k,
                                           std::int64_t limit) override {
    return signers(kHeadsOfRoot, Fail{"put_delivery_receipt STH JOIN"}, [&](SqliteStmt& st) {
      st.bind(1, stream_id);
      st.bind_blob(2, root);
      st.bind(3, k);
      st.bind(4, limit);
    });
  }

  // Loads one head, with at most `bytes` bytes of a text witness list. The result is empty if no
  // head has that size and producer. The unnamed parameter has no effect in this implementation.
  R<std::optional<HeadColumns>> head_of(std::string_view stream_id, const HeadSigner& signer, std::int64_t,
                                        std::int64_t bytes) override {
    // Holds the row as stored, so that the time can be parsed after the connection is released.
    struct Raw {
      std::int64_t tree_size;
      crypto::Bytes root;
      std::string signed_at;
      crypto::Bytes signature;
      std::string witnesses;
      // True when `witnesses` is only the beginning of the stored list.
      bool cut = false;
    };
    const Fail fail{"latest_stream_sth query"};
    auto raw = backend_.with_conn([&](SqliteConn& conn) -> R<std::optional<Raw>> {
      auto st = prepare(conn, kHeadOf, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, stream_id);
      st->bind(2, signer.tree_size);
      st->bind(3, std::string_view(signer.producer_key));
      const int rc = st->step();
      if (rc == SQLITE_DONE) return std::optional<Raw>();
      if (rc != SQLITE_ROW) return std::unexpected(fail(conn.errmsg()));
      codec::SqliteRow row(st->get());
      auto size = column(row.i64(0), fail);
      auto root = column(row.blob(1), fail);
      auto at = column(row.text(2), fail);
      auto sig = column(row.blob(3), fail);
      // Collects the errors in column order and returns the first, so the values below are read
      // only when all four are present.
      for (const auto* e : {size ? nullptr : &size.error(), root ? nullptr : &root.error(), at ? nullptr : &at.error(),
                            sig ? nullptr : &sig.error()})
        if (e) return std::unexpected(*e);
      Raw out{*size, std::move(*root), std::move(*at), std::move(*sig), {}};
      // Column 5 is 1 for a text list, which SQL left out of column 6. On 0 the value is in column
      // 6 itself. The split is needed because SQLite opens a BLOB handle only on text or BLOB
      // values, not on NULL or a number.
      if (sqlite3_column_int(st->get(), 5) == 0) {
        auto witnesses = column(row.text(6), fail);
        if (!witnesses) return std::unexpected(std::move(witnesses.error()));
        out.witnesses = std::move(*witnesses);
        return std::optional<Raw>(std::move(out));
      }
      // The list's first `bytes` bytes, read from its row in the snapshot the statement holds: a
      // longer column is never loaded whole.
      sqlite3_blob* blob = nullptr;
      // Column 4 is the rowid, which this call needs to find the row, and the 0 after it asks for
      // read access only. `st` must still stand on its row here, as that keeps the snapshot open.
      if (sqlite3_blob_open(conn.get(), "main", "federation_stream_sth", "witness_signatures",
                            sqlite3_column_int64(st->get(), 4), 0, &blob) != SQLITE_OK) {
        std::string message = conn.errmsg();
        // Closing a null handle does nothing, so this holds whether or not the failed open set
        // one.
        sqlite3_blob_close(blob);
        return std::unexpected(fail(message));
      }
      const std::int64_t stored = sqlite3_blob_bytes(blob);
      // Lengths are in bytes. With 5000 stored and a limit of 1024, 1024 are taken and the list is
      // marked as cut; with 300 stored, all 300 are taken and it is not. A cut can fall inside a
      // JSON value or a UTF-8 character.
      const int taken = static_cast<int>(std::min<std::int64_t>({stored, bytes, std::numeric_limits<int>::max()}));
      out.witnesses.resize(static_cast<std::size_t>(taken));
      // An empty list or a limit of 0 needs no read and counts as success.
      const int read = taken > 0 ? sqlite3_blob_read(blob, out.witnesses.data(), taken, 0) : SQLITE_OK;
      sqlite3_blob_close(blob);
      if (read != SQLITE_OK) return std::unexpected(fail(conn.errmsg()));
      out.cut = taken < stored;
      return std::optional<Raw>(std::move(out));
    });
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::optional<HeadColumns>();
    // A time that cannot be parsed is an error and not a missing head.
    auto at = codec::parse_sqlite_datetime_store((*raw)->signed_at);
    if (!at) return std::unexpected(be::Backend{fmt::format("latest_stream_sth signed_at parse: {}", at.error())});
    const bool cut = (*raw)->cut;
    return std::optional<HeadColumns>(HeadColumns{(*raw)->tree_size, std::move((*raw)->root), *at,
                                                  std::string(text_of((*raw)->signature)),
                                                  std::move((*raw)->witnesses), cut});
  }

  // Reads the whole list, unlike head_of, because replace_head_witnesses compares against the
  // complete stored text.
  R<std::optional<HeadWitnesses>> head_witnesses(std::string_view stream_id, std::int64_t tree_size,
                                                 std::string_view producer_key) override {
    const Fail fail{"put_stream_sth witnesses read"};
    auto raw = backend_.with_conn([&](SqliteConn& conn) -> R<std::optional<std::pair<std::string, std::string>>> {
      auto st = prepare(conn, kHeadWitnesses, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, stream_id);
      st->bind(2, tree_size);
      st->bind(3, producer_key);
      const int rc = st->step();
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return std::unexpected(fail(conn.errmsg()));
      codec::SqliteRow row(st->get());
      auto at = column(row.text(0), fail);
      if (!at) return std::unexpected(std::move(at.error()));
      auto witnesses = column(row.text(1), fail);
      if (!witnesses) return std::unexpected(std::move(witnesses.error()));
      // Both values are moved out as owned strings, so nothing refers to the statement once it and
      // the lock are gone.
      return std::pair{std::move(*at), std::move(*witnesses)};
    });
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::optional<HeadWitnesses>();
    auto at = codec::parse_sqlite_datetime_store((*raw)->first);
    if (!at) return std::unexpected(fail(fmt::format("signed_at parse: {}", at.error())));
    return std::optional<HeadWitnesses>(HeadWitnesses{*at, std::move((*raw)->second)});
  }

  // Needs no explicit transaction, because its one UPDATE both checks and writes. If the caller
  // read [a] and another writer has since stored [a,b], the expected text no longer matches, no
  // row changes and b is not lost.
  R<bool> replace_head_witnesses(std::string_view stream_id, std::int64_t tree_size, std::string_view producer_key,
                                 std::string_view expected, std::string_view witness_json) override {
    const Fail fail{"put_stream_sth witnesses update"};
    return backend_.with_conn([&](SqliteConn& conn) -> R<bool> {
      auto st = prepare(conn, kReplaceWitnesses, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, stream_id);
      st->bind(2, tree_size);
      st->bind(3, producer_key);
      st->bind(4, expected);
      st->bind(5, witness_json);
      if (auto ok = run(conn, *st, fail); !ok) return std::unexpected(std::move(ok.error()));
      // False means that the head is gone or its list has changed, so the caller has to read again
      // before another try. SQLite counts matched rows, so writing an identical list still gives
      // true.
      return conn.changes() > 0;
    });
  }

  // Stores a receipt only if the named producer has a head with this root that covers k. Then, as
  // with heads, it inserts first and examines a conflict afterwards.
  R<ReceiptWrite> insert_receipt(const ReceiptRow& r) override {
    const std::string received_at = time::format_rfc3339(r.received_at, time::Suffix::plus_zero, time::Fraction::grouped);
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(conn, Fail{"put_delivery_receipt tx"}, [&]() -> R<ReceiptWrite> {
        const Fail gate{"put_delivery_receipt STH JOIN"};
        auto heads = prepare(conn, kReceiptGate, gate);
        if (!heads) return std::unexpected(std::move(heads.error()));
        heads->bind(1, std::string_view(r.stream_id));
        heads->bind_blob(2, r.chunk_root);
        heads->bind(3, r.k);
        heads->bind(4, std::string_view(r.head_producer_key));
        if (heads->step() != SQLITE_ROW) return std::unexpected(gate(conn.errmsg()));
        // Ends before any write, so there is nothing to commit.
        if (heads->int64(0) == 0) return ReceiptWrite::no_head;
        const Fail insert{"put_delivery_receipt insert"};
        auto st = prepare(conn, kInsertReceipt, insert);
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, std::string_view(r.stream_id));
        st->bind(2, std::string_view(r.subscriber_key_id));
        st->bind(3, r.epoch);
        st->bind(4, r.k);
        st->bind_blob(5, r.chunk_root);
        st->bind_blob(6, bytes_of(r.signature_blob));
        st->bind(7, std::string_view(received_at));
        if (auto ok = run(conn, *st, insert); !ok) return std::unexpected(std::move(ok.error()));
        if (conn.changes() > 0) {
          if (auto committed = conn.exec("COMMIT"); !committed)
            return std::unexpected(Fail{"put_delivery_receipt commit"}(committed.error()));
          return ReceiptWrite::inserted;
        }
        // The receipt stored first stays as it is. Only its root is compared: a repeat with
        // another epoch or signature but the same root is still same_root.
        const Fail reread{"put_delivery_receipt conflict re-read"};
        auto stored = prepare(conn, kReceiptRoot, reread);
        if (!stored) return std::unexpected(std::move(stored.error()));
        stored->bind(1, std::string_view(r.stream_id));
        stored->bind(2, std::string_view(r.subscriber_key_id));
        stored->bind(3, r.k);
        // The row must be there, since it stopped the insert and no other writer can have removed
        // it meanwhile. Having no row is therefore an error here.
        if (stored->step() != SQLITE_ROW) return std::unexpected(reread(conn.errmsg()));
        auto root = column(codec::SqliteRow(stored->get()).blob(0), reread);
        if (!root) return std::unexpected(std::move(root.error()));
        // The form with four iterators also compares lengths, so a stored root of another length
        // gives other_root and is not read past its end.
        return std::equal(root->begin(), root->end(), r.chunk_root.begin(), r.chunk_root.end())
                   ? ReceiptWrite::same_root
                   : ReceiptWrite::other_root;
      });
    });
  }

  // One unreadable row fails the whole list, so a caller never takes a partial list for a complete
  // one.
  R<std::vector<ReceiptColumns>> list_receipts(std::string_view stream_id, std::int64_t limit) override {
    const Fail fail{"list_delivery_receipts_for query"};
    return backend_.with_conn([&](SqliteConn& conn) -> R<std::vector<ReceiptColumns>> {
      auto st = prepare(conn, kListReceipts, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, stream_id);
      st->bind(2, limit);
      std::vector<ReceiptColumns> out;
      for (int rc = st->step(); rc != SQLITE_DONE; rc = st->step()) {
        if (rc != SQLITE_ROW) return std::unexpected(fail(conn.errmsg()));
        codec::SqliteRow row(st->get());
        auto key = column(row.text(0), fail);
        auto epoch = column(row.i64(1), fail);
        auto k = column(row.i64(2), fail);
        auto root = column(row.blob(3), fail);
        auto sig = column(row.blob(4), fail);
        for (const auto* e : {key ? nullptr : &key.error(), epoch ? nullptr : &epoch.error(),
                              k ? nullptr : &k.error(), root ? nullptr : &root.error(), sig ? nullptr : &sig.error()})
          if (e) return std::unexpected(*e);
        out.push_back({std::move(*key), *epoch, *k, std::move(*root), std::string(text_of(*sig))});
      }
      return out;
    });
  }

  // Reads the chunks in order, builds the manifest from them, stores it and stamps the chunks, all
  // in one transaction. A chunk added by another writer therefore falls wholly before or wholly
  // after the seal.
  R<Hash32> seal(std::string_view stream_id) override {
    // One time serves both the manifest row and the chunk stamps, so the two agree exactly.
    const std::string now = blobs::sqlite_now_text();
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(conn, Fail{"seal_stream tx"}, [&]() -> R<Hash32> {
        auto st = prepare(conn, kSealChunks, Fail{"seal_stream prepare"});
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, stream_id);
        const Fail row_fail{"seal_stream row"};
        std::vector<SealChunk> chunks;
        for (int rc = st->step(); rc != SQLITE_DONE; rc = st->step()) {
          if (rc != SQLITE_ROW) return std::unexpected(row_fail(conn.errmsg()));
          codec::SqliteRow row(st->get());
          auto sha = column(row.blob(0), row_fail);
          if (!sha) return std::unexpected(std::move(sha.error()));
          auto size = column(row.i64(1), row_fail);
          if (!size) return std::unexpected(std::move(size.error()));
          auto chunk = seal_chunk_of(*sha, *size);
          if (!chunk) return std::unexpected(std::move(chunk.error()));
          chunks.push_back(*chunk);
        }
        // A stream without chunks arrives here as an empty list, and it is this call that accepts
        // or refuses it. A refusal leaves before any write.
        auto manifest = build_stream_manifest(stream_id, chunks, blobs::INLINE_CAP_BYTES);
        if (!manifest) return std::unexpected(std::move(manifest.error()));
        const Fail insert{"seal_stream manifest insert"};
        auto ins = prepare(conn, kInsertManifest, insert);
        if (!ins) return std::unexpected(std::move(ins.error()));
        ins->bind_blob(1, manifest->address);
        ins->bind(2, std::string_view("chunk_dag"));
        ins->bind_blob(3, bytes_of(manifest->text));
        ins->bind_null(4);
        // The size comes from the manifest's total_size, not from the length of the text bound
        // above.
        ins->bind(5, static_cast<std::int64_t>(manifest->total_size));
        ins->bind(6, std::string_view(now));
        // Zero rows inserted is fine here and is not checked: the address is then already present,
        // and the stamping goes on.
        if (auto ok = run(conn, *ins, insert); !ok) return std::unexpected(std::move(ok.error()));
        const Fail stamp{"seal_stream sealed_at"};
        auto up = prepare(conn, kSealStamp, stamp);
        if (!up) return std::unexpected(std::move(up.error()));
        up->bind(1, stream_id);
        up->bind(2, std::string_view(now));
        if (auto ok = run(conn, *up, stamp); !ok) return std::unexpected(std::move(ok.error()));
        // Makes the manifest and the stamps visible together, so no chunk is marked sealed without
        // its manifest.
        if (auto committed = conn.exec("COMMIT"); !committed)
          return std::unexpected(Fail{"seal_stream commit"}(committed.error()));
        return manifest->address;
      });
    });
  }

 private:
  // The (tree_size, producer_key, producer_key_id) rows of a statement `bind` binds.
  template <class Bind>
  R<std::vector<HeadSigner>> signers(const char* sql, const Fail& fail, Bind bind) {
    return backend_.with_conn([&](SqliteConn& conn) -> R<std::vector<HeadSigner>> {
      auto st = prepare(conn, sql, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      // `bind` must fill every parameter of `sql`, and it runs once, before the first step. The
      // statement has to give the size, the key and the key id in that order, as the columns are
      // read by position.
      bind(*st);
      std::vector<HeadSigner> out;
      for (int rc = st->step(); rc != SQLITE_DONE; rc = st->step()) {
        if (rc != SQLITE_ROW) return std::unexpected(fail(conn.errmsg()));
        codec::SqliteRow row(st->get());
        auto size = column(row.i64(0), fail);
        if (!size) return std::unexpected(std::move(size.error()));
        auto key = column(row.text(1), fail);
        if (!key) return std::unexpected(std::move(key.error()));
        auto key_id = column(row.text(2), fail);
        if (!key_id) return std::unexpected(std::move(key_id.error()));
        out.push_back({*size, std::move(*key), std::move(*key_id)});
      }
      return out;
    });
  }

  // Borrowed: the backend must outlive the store.
  store::SqliteBackend& backend_;
};

}  // namespace

// The class is local to this file, so callers get it only through this function and use it by the
// StreamStore interface.
std::unique_ptr<StreamStore> sqlite_stream_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteStreamStore>(backend);
}

}  // namespace rodad::streams
