// The stream tables on PostgreSQL. Each operation takes one pooled client and gives it back
// before it returns (a transaction left open is rolled back then). Reads of the Merkle cache run
// in one REPEATABLE READ snapshot; a catch-up holds the stream's state row FOR UPDATE, which the
// chunk table's trigger also touches, so appends and catch-ups of one stream take turns. Node
// rows travel as fully quoted array parameters, one statement per batch.
#include <fmt/format.h>

#include "codec/pg_column.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/streams/store.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::streams {
namespace {

namespace be = errors::blob;
using codec::PgRow;
using store::PgParams;
namespace pg_type = store::pg_type;

// PostgreSQL's built-in type numbers for int4[], int8[] and bytea[]. An array parameter travels as
// text in braces, and its declared type tells the server how to parse it.
constexpr Oid kInt4Array = 1007;
constexpr Oid kInt8Array = 1016;
constexpr Oid kByteaArray = 1001;

// FOR UPDATE locks nothing when the row is absent, so a writer runs this first; otherwise two
// first catch-ups of one stream could both go ahead. An existing row is left as it is.
constexpr const char* kEnsureState =
    "INSERT INTO reruzuver.federation_stream_merkle_state (stream_id) VALUES ($1) ON CONFLICT (stream_id) DO NOTHING";
// The row lock lasts until the writer's transaction ends, which keeps a second catch-up of the
// stream waiting until the first one's nodes and state are both committed.
constexpr const char* kStateLocked =
    "SELECT leaf_count, last_seq, frontier, stale FROM reruzuver.federation_stream_merkle_state WHERE stream_id = $1 "
    "FOR UPDATE";
// Clears the stale mark in the same update that records the new position. It is a plain UPDATE, so
// it relies on the row that kEnsureState put there earlier in the transaction.
constexpr const char* kPutState =
    "UPDATE reruzuver.federation_stream_merkle_state SET leaf_count = $2, last_seq = $3, frontier = $4, stale = FALSE "
    "WHERE stream_id = $1";
// A read's snapshot, opened in the same round trip as the first statement it serves.
constexpr const char* kBeginRead = "START TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";
// The state row and, in the same statement, whether the chunk index holds a row the cache has
// not read (any row when the cache has read none). The newest seq is one probe of the primary
// key from its end; an EXISTS over "seq > last_seq" let the planner scan the stream's chunks.
constexpr const char* kStateAndNewer =
    "SELECT s.leaf_count, s.last_seq, s.frontier, s.stale, m.max_seq IS NOT NULL AND (s.last_seq IS NULL OR "
    "m.max_seq > s.last_seq) AS newer FROM reruzuver.federation_stream_merkle_state s, (SELECT max(c.seq) AS max_seq "
    "FROM reruzuver.federation_stream_chunks c WHERE c.stream_id = $1) m WHERE s.stream_id = $1";
// Serves a cache that has read no chunk yet. Passing NULL to kChunkAfter would not do, because
// "seq > NULL" is never true and the stream would look empty.
constexpr const char* kAnyChunk = "SELECT 1::int4 AS one FROM reruzuver.federation_stream_chunks WHERE stream_id = $1 LIMIT 1";
constexpr const char* kChunkAfter =
    "SELECT 1::int4 AS one FROM reruzuver.federation_stream_chunks WHERE stream_id = $1 AND seq > $2 LIMIT 1";
// The order by seq is part of the result: the catch-up receives chunks as a sequence, and a tree's
// root depends on the order of its leaves.
constexpr const char* kAllChunks =
    "SELECT seq, chunk_sha FROM reruzuver.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC";
constexpr const char* kChunksAfter =
    "SELECT seq, chunk_sha FROM reruzuver.federation_stream_chunks WHERE stream_id = $1 AND seq > $2 ORDER BY seq ASC";
constexpr const char* kDropNodes = "DELETE FROM reruzuver.federation_stream_merkle_nodes WHERE stream_id = $1";
// unnest walks the three arrays side by side: levels {0,1}, indexes {4,2} and two hashes give the
// rows (0,4) and (1,2). The arrays must have equal length, since a shorter one is padded with
// NULLs. One batch must not name a position twice, because PostgreSQL refuses to update the same
// row a second time within one ON CONFLICT statement.
constexpr const char* kPutNodes =
    "INSERT INTO reruzuver.federation_stream_merkle_nodes (stream_id, node_level, node_index, node_hash) "
    "SELECT $1, l, i, h FROM unnest($2::int4[], $3::int8[], $4::bytea[]) AS t(l, i, h) "
    "ON CONFLICT (stream_id, node_level, node_index) DO UPDATE SET node_hash = EXCLUDED.node_hash";
// One probe of the primary key per asked node, whatever the statistics say: as a plain join the
// planner may hash the asked keys and scan every cached node of the stream instead (it did, reading
// ~2000 nodes for 10 against an estimate of 9, for nodes written since the last ANALYZE; the plan
// kept for the prepared statement estimates from averages alike). The LIMIT keeps the lateral
// lookup from being merged into such a join; the key is unique, so it drops nothing.
constexpr const char* kNodes =
    "SELECT n.node_level, n.node_index, n.node_hash FROM unnest($2::int4[], $3::int8[]) AS k(l, i) "
    "CROSS JOIN LATERAL (SELECT node_level, node_index, node_hash FROM reruzuver.federation_stream_merkle_nodes "
    "WHERE stream_id = $1 AND node_level = k.l AND node_index = k.i LIMIT 1) AS n";

// Every head of a stream at a size holds one root, whoever signed it; a producer keeps its own
// first head at each size. A head's rank counts the heads stored at its size before it (the
// stream's lock orders the writers), so reads give the first stored.
constexpr const char* kInsertHead =
    "INSERT INTO reruzuver.federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, producer_key_id, "
    "signature_blob, witness_signatures, producer_key, arrival_rank) SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "(SELECT COALESCE(MAX(arrival_rank), 0) + 1 FROM reruzuver.federation_stream_sth WHERE stream_id = $1 AND "
    "tree_size = $2) WHERE NOT EXISTS "
    "(SELECT 1 FROM reruzuver.federation_stream_sth WHERE stream_id = $1 AND tree_size = $2 AND root_hash < $4) "
    "AND NOT EXISTS "
    "(SELECT 1 FROM reruzuver.federation_stream_sth WHERE stream_id = $1 AND tree_size = $2 AND root_hash > $4) "
    "ON CONFLICT (stream_id, tree_size, producer_key) DO NOTHING";
// Returns a row when some head at this size has a root other than $3. The two comparisons together
// mean "differs"; unlike <>, a btree index can serve < and >.
constexpr const char* kOtherRoot =
    "SELECT 1 WHERE EXISTS (SELECT 1 FROM reruzuver.federation_stream_sth WHERE stream_id = $1 AND tree_size = $2 AND "
    "root_hash < $3) OR EXISTS (SELECT 1 FROM reruzuver.federation_stream_sth WHERE stream_id = $1 AND tree_size = $2 "
    "AND root_hash > $3)";
// Two heads of one stream at one size with two roots (the chunks changed between them) must not
// both find the size free of another root.
constexpr const char* kHeadLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";
// Larger trees come first. Within one size the lowest arrival rank wins, heads without a rank come
// before ranked ones (insert_head starts at 1), and signed_at and then producer_key settle what is
// left, so the order is the same on every read.
constexpr const char* kHeadsNewestFirst =
    "SELECT tree_size, producer_key, producer_key_id FROM reruzuver.federation_stream_sth WHERE stream_id = $1 "
    "ORDER BY tree_size DESC, arrival_rank ASC NULLS FIRST, signed_at, producer_key LIMIT $2";
// Of a list, only its first $4 elements are taken (those it has, where it holds fewer); a column of
// another kind is read as it is. Each look into the value loads it whole, so the list is looked
// into once: a value the look gives as one element may be no list (the look takes it for one),
// and only then is its kind asked.
constexpr const char* kHeadOf =
    "SELECT tree_size, root_hash, signed_at, signature_blob, CASE WHEN jsonb_array_length(taken) <> 1 THEN "
    "taken::text WHEN jsonb_typeof(witness_signatures) = 'array' THEN taken::text ELSE witness_signatures::text END "
    "AS witness_signatures FROM (SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures, "
    "jsonb_path_query_array(witness_signatures, 'lax $[0 to $last]', jsonb_build_object('last', $4 - 1)) AS taken "
    "FROM reruzuver.federation_stream_sth WHERE stream_id = $1 AND tree_size = $2 AND producer_key = $3 "
    "OFFSET 0) AS head";
// Leaves count from 0, so a tree holds leaf k when its size is above k: a receipt for k = 4 needs
// a head of size 5 or more. The smallest such trees come first.
constexpr const char* kHeadsOfRoot =
    "SELECT tree_size, producer_key, producer_key_id FROM reruzuver.federation_stream_sth WHERE stream_id = $1 AND "
    "root_hash = $2 AND tree_size > $3 ORDER BY tree_size LIMIT $4";
constexpr const char* kHeadWitnesses =
    "SELECT signed_at, witness_signatures::text AS witness_signatures FROM reruzuver.federation_stream_sth WHERE "
    "stream_id = $1 AND tree_size = $2 AND producer_key = $3";
// A compare-and-swap: the row changes only while its list still equals $4. The comparison is on
// jsonb values, so spacing and the order of object keys in the expected text make no difference.
constexpr const char* kReplaceWitnesses =
    "UPDATE reruzuver.federation_stream_sth SET witness_signatures = $5 WHERE stream_id = $1 AND tree_size = $2 AND "
    "producer_key = $3 AND witness_signatures = $4";
// The CASE yields 1 or 0 in exactly one row, so insert_receipt can read row 0 without first asking
// whether there is one.
constexpr const char* kReceiptGate =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM reruzuver.federation_stream_sth WHERE stream_id = $1 AND root_hash = $2 "
    "AND tree_size > $3 AND producer_key = $4) THEN 1 ELSE 0 END::int8 AS n";
// The first receipt of a subscriber for a chunk stays. A second one inserts nothing, and
// insert_receipt then compares the roots to tell a repeat from a contradiction.
constexpr const char* kInsertReceipt =
    "INSERT INTO reruzuver.federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
    "signature_blob, received_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (stream_id, subscriber_key_id, k) "
    "DO NOTHING";
constexpr const char* kReceiptRoot =
    "SELECT chunk_root FROM reruzuver.federation_stream_delivery_receipts WHERE stream_id = $1 AND "
    "subscriber_key_id = $2 AND k = $3";
// A chunk has at most one receipt per subscriber, so k and subscriber_key_id together fix the
// order fully, and a limit cuts the list at the same place for the same rows.
constexpr const char* kListReceipts =
    "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM reruzuver.federation_stream_delivery_receipts "
    "WHERE stream_id = $1 ORDER BY k ASC, subscriber_key_id ASC LIMIT $2";
// Read in seq order because the manifest is built from the chunks as a sequence; another order
// could give the same stream another address.
constexpr const char* kSealChunks =
    "SELECT chunk_sha, size_bytes FROM reruzuver.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC";
// Rows are keyed by the content's hash, so sealing an unchanged stream again finds its manifest
// already stored, and the conflict is no error.
constexpr const char* kInsertManifest =
    "INSERT INTO reruzuver.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sha256) DO NOTHING";
// NOW() is the start time of the transaction, so all the chunks stamped by one seal carry the same
// time.
constexpr const char* kSealStamp = "UPDATE reruzuver.federation_stream_chunks SET sealed_at = NOW() WHERE stream_id = $1";

template <class T>
using R = BlobResult<T>;

// Puts the name of the step before the database's own text, so that an error tells which statement
// of an operation failed.
be::Backend fail(std::string_view label, const store::DbError& e) { return be::Backend{fmt::format("{}: {}", label, e.text())}; }

// The failure of a COMMIT.
be::Backend commit_fail(std::string_view label, const store::DbError& e, store::PgConn& conn) {
  // A COMMIT can fail on the client's side and still have taken effect on the server, as when the
  // connection drops before the answer arrives. The text is therefore built with the connection at
  // hand and not by fail.
  return be::Backend{store::pg_commit_statement_text(label, e, conn.get())};
}

// Writes the value in PostgreSQL's hex input form: the bytes 0x0a 0xff become \x0aff. It returns
// p, so further parameters can be chained; they are numbered in the order they are added, $1
// first.
PgParams& bytes(PgParams& p, crypto::ByteView b) { return p.text("\\x" + crypto::hex_encode(b), pg_type::bytea); }

// T chooses how the column is decoded, and with std::optional a NULL becomes an empty value.
// Failures come back as the blob error type, which callers hand on unchanged.
template <class T>
R<T> column(const store::PgResult& r, int row, codec::PgColumn c) {
  return codec::pg_column_blobs<T>(PgRow{r.get(), row}, c);
}

// A view into b without a copy, valid only while b lives. The callers here copy it into a
// std::string at once.
std::string_view text_of(const crypto::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Builds the array text by hand: 3 and 10 give {3,10}, and an empty vector gives {}, which unnest
// turns into no rows. Digits and a minus sign need no quotes.
std::string int_array(const std::vector<std::int64_t>& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "}";
}

// Each element quoted, the backslash of the hex form escaped inside the quotes.
std::string bytea_array(const std::vector<StoredNode>& nodes) {
  std::string out = "{";
  // Two hashes starting ab and cd give {"\\xab…","\\xcd…"}. The array parser reduces each doubled
  // backslash to one, and the bytea parser then sees \xab…. A single backslash would be eaten by
  // the array parser and the hex text would be stored as plain characters.
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? ",\"\\\\x" : "\"\\\\x") + crypto::hex_encode(nodes[i].hash) + "\"";
  return out + "}";
}

// A transaction over one stream's cache. A writer runs inside the transaction its store began. A
// reader begins its own snapshot together with its first statement and ends it together with its
// node read, so a current cache answers in two round trips; a read-only transaction writes
// nothing, and its commit waits for no flush.
class PgCacheTx final : public CacheTx {
 public:
  // Keeps a reference and a view and copies neither, so the connection and the stream's name must
  // outlive the object. The writing flag promises that a transaction is already open; without it,
  // state() opens one.
  PgCacheTx(store::PgConn& conn, std::string_view stream_id, bool writing)
      : conn_(conn), stream_id_(stream_id), writing_(writing) {}

  // True while a reader's snapshot is still open.
  bool reading() const { return reading_; }

  // Must be the first call on a transaction: for a writer it takes the lock that guards the later
  // writes, and for a reader it opens the snapshot in which the later reads run.
  R<CacheState> state() override {
    PgParams p;
    p.text(stream_id_, pg_type::text);
    if (!writing_) return read_state(p);
    // Insert first, then lock: after this statement the locked SELECT has a row to hold, even for
    // a stream never cached before. Both statements take the stream's name as their one parameter,
    // so p serves twice.
    if (auto ok = store::pg_execute(conn_, kEnsureState, p); !ok) return std::unexpected(fail("stream merkle state", ok.error()));
    auto r = store::pg_execute(conn_, kStateLocked, p);
    if (!r) return std::unexpected(fail("stream merkle state", r.error()));
    return state_of(*r);
  }

  // Tells whether the cache is behind the chunk table. An empty after means that no chunk has been
  // read, so any chunk counts as newer.
  R<bool> has_chunk_after(std::optional<std::int64_t> after) override {
    // The state statement has already answered for the last seq it read, and the snapshot cannot
    // change since, so the same question costs no round trip. Two empty optionals compare equal,
    // which covers a cache that has read nothing. Another starting point, or a writer, goes to the
    // table.
    if (newer_ && newer_->first == after) return newer_->second;
    PgParams p;
    p.text(stream_id_, pg_type::text);
    if (after) p.integer(*after, pg_type::int8);
    auto r = store::pg_execute(conn_, after ? kChunkAfter : kAnyChunk, p);
    if (!r) return std::unexpected(fail("load stream chunk hashes", r.error()));
    return PQntuples(r->get()) > 0;
  }

  // Loads all the chunks after the given seq into memory at once, from the start of the stream
  // when there is none.
  R<std::vector<IndexedChunk>> chunks_after(std::optional<std::int64_t> after) override {
    PgParams p;
    p.text(stream_id_, pg_type::text);
    // The second parameter is added only for the statement that names $2; the server refuses a
    // parameter count that does not match the statement.
    if (after) p.integer(*after, pg_type::int8);
    auto r = store::pg_execute(conn_, after ? kChunksAfter : kAllChunks, p);
    if (!r) return std::unexpected(fail("load stream chunk hashes", r.error()));
    std::vector<IndexedChunk> out;
    const int n = PQntuples(r->get());
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto seq = column<std::int64_t>(*r, i, "seq");
      if (!seq) return std::unexpected(std::move(seq.error()));
      auto sha = column<crypto::Bytes>(*r, i, "chunk_sha");
      if (!sha) return std::unexpected(std::move(sha.error()));
      out.push_back({*seq, std::move(*sha)});
    }
    return out;
  }

  // Runs inside the writer's transaction, so readers keep seeing the old nodes until the rebuilt
  // ones are committed with the new state.
  R<void> drop_nodes() override {
    PgParams p;
    p.text(stream_id_, pg_type::text);
    if (auto ok = store::pg_execute(conn_, kDropNodes, p); !ok) return std::unexpected(fail("stream merkle rebuild", ok.error()));
    return {};
  }

  // Writes one batch, replacing nodes already stored at the same positions. The arrays are filled
  // from one loop over nodes, so entry i of each describes the same node.
  R<void> put_nodes(const std::vector<StoredNode>& nodes) override {
    std::vector<std::int64_t> levels, indexes;
    for (const StoredNode& n : nodes) {
      levels.push_back(n.key.level);
      indexes.push_back(static_cast<std::int64_t>(n.key.index));
    }
    PgParams p;
    p.text(stream_id_, pg_type::text).text(int_array(levels), kInt4Array).text(int_array(indexes), kInt8Array);
    p.text(bytea_array(nodes), kByteaArray);
    if (auto ok = store::pg_execute(conn_, kPutNodes, p); !ok) return std::unexpected(fail("stream merkle nodes insert", ok.error()));
    return {};
  }

  // Records how far the cache has read. It shares the transaction of put_nodes, so a reader sees
  // the leaf count together with the nodes that belong to it.
  R<void> put_state(const CacheState& s) override {
    PgParams p;
    p.text(stream_id_, pg_type::text).integer(static_cast<std::int64_t>(s.leaves), pg_type::int8);
    // A typed NULL is sent when no chunk has been read, which keeps the frontier at $4. Stored so,
    // it comes back as an empty last_seq and makes has_chunk_after ask for any chunk.
    if (s.last_seq) p.integer(*s.last_seq, pg_type::int8);
    else p.null(pg_type::int8);
    bytes(p, s.frontier);
    if (auto ok = store::pg_execute(conn_, kPutState, p); !ok) return std::unexpected(fail("stream merkle state write", ok.error()));
    return {};
  }

  // Fetches the asked nodes in one statement. A position without a row is simply missing from the
  // map and raises no error here, so the caller has to check for it. A reader must ask for all its
  // nodes in one call, since that call ends the snapshot and a second would read outside it.
  R<NodeMap> nodes(const std::vector<NodeKey>& keys) override {
    std::vector<std::int64_t> levels, indexes;
    for (const NodeKey& k : keys) {
      levels.push_back(k.level);
      indexes.push_back(static_cast<std::int64_t>(k.index));
    }
    PgParams p;
    p.text(stream_id_, pg_type::text).text(int_array(levels), kInt4Array).text(int_array(indexes), kInt8Array);
    // A reader's node read is its last statement: its snapshot ends in the same round trip.
    std::expected<store::PgResult, store::DbError> r;
    // Holds only for a reader whose state() has opened a snapshot. A writer takes the other
    // branch, as its transaction must stay open until write_tx commits.
    if (reading_) {
      const store::PgStatement statements[] = {{kNodes, &p, true}, {"COMMIT"}};
      auto both = store::pg_pipeline(conn_, statements);
      if (both) {
        // Cleared only once the pipeline has succeeded, so that read_tx sends no second COMMIT.
        // The node rows are the first of the two results.
        reading_ = false;
        r = std::move(both->front());
      } else {
        r = std::unexpected(std::move(both.error()));
      }
    } else {
      r = store::pg_execute_prepared(conn_, kNodes, p);
    }
    if (!r) return std::unexpected(fail("stream merkle nodes read", r.error()));
    NodeMap out;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      auto level = column<std::int32_t>(*r, i, "node_level");
      if (!level) return std::unexpected(std::move(level.error()));
      auto index = column<std::int64_t>(*r, i, "node_index");
      if (!index) return std::unexpected(std::move(index.error()));
      auto b = column<crypto::Bytes>(*r, i, "node_hash");
      if (!b) return std::unexpected(std::move(b.error()));
      auto h = hash_from_column(*b);
      if (!h) return std::unexpected(std::move(h.error()));
      // The columns are signed and NodeKey is unsigned: an index of -1 would turn into 2^64 - 1 in
      // the cast below, so a negative value is refused before it.
      if (*level < 0 || *index < 0) return std::unexpected(be::Backend{"stream merkle nodes read: negative position"});
      out.emplace(NodeKey{static_cast<unsigned>(*level), static_cast<std::uint64_t>(*index)}, *h);
    }
    return out;
  }

 private:
  // The reader's half of state(): it opens the snapshot and reads the state row in one pipeline.
  // Results come in statement order, so entry 0 is the START TRANSACTION and entry 1 the row.
  R<CacheState> read_state(const PgParams& p) {
    const store::PgStatement statements[] = {{kBeginRead}, {kStateAndNewer, &p, true}};
    auto r = store::pg_pipeline(conn_, statements);
    if (!r) return std::unexpected(fail("stream merkle state", r.error()));
    // Set before the row is decoded, because the snapshot is open by now whatever the row holds.
    // For a stream without a row, this is what makes read_tx end it.
    reading_ = true;
    auto state = state_of((*r)[1]);
    // Without a state row there is no "newer" column to read. newer_ then stays empty, and
    // has_chunk_after asks the table within the same snapshot.
    if (!state || !state->exists) return state;
    auto newer = column<bool>((*r)[1], 0, "newer");
    if (!newer) return std::unexpected(std::move(newer.error()));
    // The answer is kept with the seq it was given for, so that has_chunk_after can tell whether
    // it fits the question.
    newer_.emplace(state->last_seq, *newer);
    return state;
  }

  R<CacheState> state_of(const store::PgResult& r) {
    // Reached by a reader of a stream that was never cached; a writer has just made sure of the
    // row. The caller gets a default CacheState and not an error.
    if (PQntuples(r.get()) == 0) return CacheState{};
    auto leaves = column<std::int64_t>(r, 0, "leaf_count");
    if (!leaves) return std::unexpected(std::move(leaves.error()));
    // Read as an optional because put_state stores NULL for a cache that has read no chunk.
    auto last = column<std::optional<std::int64_t>>(r, 0, "last_seq");
    if (!last) return std::unexpected(std::move(last.error()));
    auto frontier = column<crypto::Bytes>(r, 0, "frontier");
    if (!frontier) return std::unexpected(std::move(frontier.error()));
    auto stale = column<bool>(r, 0, "stale");
    if (!stale) return std::unexpected(std::move(stale.error()));
    return cache_state_of(*leaves, *last, std::move(*frontier), *stale);
  }

  store::PgConn& conn_;
  std::string_view stream_id_;
  bool writing_;
  // Set when read_state has opened a snapshot and cleared when nodes() has ended it. It stays
  // false for a writer, whose transaction belongs to write_tx.
  bool reading_ = false;
  // What the reader's state statement said of the chunks after the last seq it read.
  std::optional<std::pair<std::optional<std::int64_t>, bool>> newer_;
};

// Holds no state but the backend. Each operation works on its own client from the pool, so
// concurrent calls share no connection and meet only in the database's locks.
class PostgresStreamStore final : public StreamStore {
 public:
  explicit PostgresStreamStore(store::PostgresBackend& backend) : backend_(backend) {}

  blobs::Dialect dialect() const override { return blobs::Dialect::postgres; }

  // Lends the body a cache view that is valid only during the call. Nothing is begun here: the
  // body's call to state() opens the snapshot, and its call to nodes() normally ends it.
  R<std::optional<TreeNodes>> read_tx(std::string_view stream_id,
                                      const std::function<R<std::optional<TreeNodes>>(CacheTx&)>& body) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgCacheTx tx(**client, stream_id, false);
    auto out = body(tx);
    // A read that stopped before its node read (the cache needs a catch-up) ends its snapshot here.
    if (out && tx.reading())
      if (auto done = (*client)->exec("COMMIT"); !done) return std::unexpected(fail("stream merkle read tx", done.error()));
    // An empty optional is no failure: it is the body's way of saying that the cache cannot answer
    // yet and needs a catch-up through write_tx.
    return out;
  }

  // Runs the body between START TRANSACTION and COMMIT, so the state row it locks, the nodes it
  // writes and the new position succeed or fail together.
  R<TreeNodes> write_tx(std::string_view stream_id, const std::function<R<TreeNodes>(CacheTx&)>& body) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    if (auto begun = (*client)->exec("START TRANSACTION"); !begun)
      return std::unexpected(fail("stream merkle write tx", begun.error()));
    PgCacheTx tx(**client, stream_id, true);
    auto out = body(tx);
    // Returns without a COMMIT, so a body that fails halfway leaves neither nodes nor state
    // behind.
    if (!out) return out;
    if (auto done = (*client)->exec("COMMIT"); !done)
      return std::unexpected(commit_fail("stream merkle commit", done.error(), **client));
    return out;
  }

  // Stores a head and tells which of three things happened. Say producer A holds root r1 at size
  // 8. Producer B with r1 is inserted, at the next rank; A sending r1 again gets same_root and its
  // first head stays; B with another root r2 gets other_root and nothing is written.
  R<HeadWrite> insert_head(const HeadRow& h) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams p;
    // Parameters are added in the order of the insert's column list: stream, size, then the epoch,
    // which is stored as 0 for a head.
    p.text(h.stream_id, pg_type::text).integer(h.tree_size, pg_type::int8).integer(0, pg_type::int8);
    // timestamptz keeps microseconds. A finer time would be rounded, and the head read back would
    // no longer be the one that was signed, which is why such heads have to be refused before this
    // point.
    bytes(p, h.root).text(time::format_rfc3339(h.signed_at, time::Suffix::z, time::Fraction::trimmed), pg_type::timestamptz);
    p.text(h.producer_key_id, pg_type::text);
    bytes(p, crypto::as_bytes(h.signature_blob)).text(h.witness_json, pg_type::jsonb);
    p.text(h.producer_key, pg_type::text);
    store::PgConn& conn = **client;
    if (auto begun = conn.exec("START TRANSACTION"); !begun) return std::unexpected(fail("put_stream_sth tx", begun.error()));
    // The steps sit in a lambda so that a failure at any of them comes out at one place, where the
    // transaction is rolled back.
    auto written = [&]() -> R<HeadWrite> {
      PgParams lock;
      // The prefix keeps these locks apart from advisory locks on the bare stream name. The text
      // is hashed to 64 bits; two streams with the same hash would merely wait for each other.
      lock.text("federation_stream_sth:" + h.stream_id, pg_type::text);
      // The lock has to be a statement of its own, ahead of the insert. Under READ COMMITTED,
      // PostgreSQL's default, each statement sees what was committed before it began, so the
      // insert sees the head of whoever held the lock last. Taken inside the insert, the lock
      // would come after its snapshot.
      if (auto locked = store::pg_execute(conn, kHeadLock, lock); !locked)
        return std::unexpected(fail("put_stream_sth lock", locked.error()));
      auto ins = store::pg_execute(conn, kInsertHead, p);
      if (!ins) return std::unexpected(fail("put_stream_sth insert", ins.error()));
      if (store::pg_affected_rows(ins->get()) > 0) return HeadWrite::inserted;
      PgParams key;
      key.text(h.stream_id, pg_type::text).integer(h.tree_size, pg_type::int8);
      bytes(key, h.root);
      // Nothing was inserted, for one of two reasons: another root holds this size, or this
      // producer already has a head there. The lock is still held, so this query judges the same
      // heads as the insert did.
      auto r = store::pg_execute(conn, kOtherRoot, key);
      if (!r) return std::unexpected(fail("put_stream_sth conflict re-read", r.error()));
      return PQntuples(r->get()) > 0 ? HeadWrite::other_root : HeadWrite::same_root;
    }();
    if (!written) {
      (void)conn.exec("ROLLBACK");
      return written;
    }
    // Commits also when nothing was inserted, which ends the transaction and frees the stream's
    // advisory lock.
    if (auto done = conn.exec("COMMIT"); !done)
      return std::unexpected(commit_fail("put_stream_sth commit", done.error(), conn));
    return written;
  }

  R<std::vector<HeadSigner>> heads_newest_first(std::string_view stream_id, std::int64_t limit) override {
    PgParams p;
    p.text(stream_id, pg_type::text).integer(limit, pg_type::int8);
    return signers(kHeadsNewestFirst, p, "latest_stream_sth select");
  }

  // Candidates for admitting a receipt for leaf k. They carry just the signers, so the caller can
  // judge the keys without loading any head's cosignatures.
  R<std::vector<HeadSigner>> heads_of_root(std::string_view stream_id, const Hash32& root, std::int64_t k,
                                           std::int64_t limit) override {
    PgParams p;
    p.text(stream_id, pg_type::text);
    bytes(p, root).integer(k, pg_type::int8).integer(limit, pg_type::int8);
    return signers(kHeadsOfRoot, p, "put_delivery_receipt STH JOIN");
  }

  // Loads the full columns of one head chosen from a signer list. at_most bounds the cosignatures
  // taken: with at_most 3, a list of 5 yields elements 0 to 2, so a long stored list is not sent
  // whole.
  R<std::optional<HeadColumns>> head_of(std::string_view stream_id, const HeadSigner& signer, std::int64_t at_most,
                                        std::int64_t) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams p;
    p.text(stream_id, pg_type::text).integer(signer.tree_size, pg_type::int8).text(signer.producer_key, pg_type::text);
    p.integer(at_most, pg_type::int8);
    auto r = store::pg_execute(**client, kHeadOf, p);
    if (!r) return std::unexpected(fail("latest_stream_sth select", r.error()));
    // The head was listed by an earlier statement on its own, so it may be gone by now; that is
    // reported as none and not as an error.
    if (PQntuples(r->get()) == 0) return std::optional<HeadColumns>();
    auto size = column<std::int64_t>(*r, 0, "tree_size");
    if (!size) return std::unexpected(std::move(size.error()));
    auto root = column<crypto::Bytes>(*r, 0, "root_hash");
    if (!root) return std::unexpected(std::move(root.error()));
    auto at = column<codec::Instant>(*r, 0, "signed_at");
    if (!at) return std::unexpected(std::move(at.error()));
    auto sig = column<crypto::Bytes>(*r, 0, "signature_blob");
    if (!sig) return std::unexpected(std::move(sig.error()));
    auto witnesses = column<std::string>(*r, 0, "witness_signatures");
    if (!witnesses) return std::unexpected(std::move(witnesses.error()));
    // The signature is a string kept in a bytea column: insert_head stored its characters as
    // bytes, and they are turned back into the same string here.
    return std::optional<HeadColumns>(
        HeadColumns{*size, std::move(*root), *at, std::string(text_of(*sig)), std::move(*witnesses)});
  }

  // Reads the whole cosignature list, uncut, since its text serves as the expected value of
  // replace_head_witnesses; a shortened list would never match.
  R<std::optional<HeadWitnesses>> head_witnesses(std::string_view stream_id, std::int64_t tree_size,
                                                 std::string_view producer_key) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams p;
    p.text(stream_id, pg_type::text).integer(tree_size, pg_type::int8).text(producer_key, pg_type::text);
    auto r = store::pg_execute(**client, kHeadWitnesses, p);
    if (!r) return std::unexpected(fail("put_stream_sth witnesses read", r.error()));
    if (PQntuples(r->get()) == 0) return std::optional<HeadWitnesses>();
    auto at = column<codec::Instant>(*r, 0, "signed_at");
    if (!at) return std::unexpected(std::move(at.error()));
    auto witnesses = column<std::string>(*r, 0, "witness_signatures");
    if (!witnesses) return std::unexpected(std::move(witnesses.error()));
    return std::optional<HeadWitnesses>(HeadWitnesses{*at, std::move(*witnesses)});
  }

  // Swaps the cosignature list only if it is still the one the caller read. False means that
  // another writer changed it or the head is gone, so the caller's merge rests on an old list and
  // must start from a fresh read.
  R<bool> replace_head_witnesses(std::string_view stream_id, std::int64_t tree_size, std::string_view producer_key,
                                 std::string_view expected, std::string_view witness_json) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams p;
    p.text(stream_id, pg_type::text).integer(tree_size, pg_type::int8).text(producer_key, pg_type::text);
    p.text(expected, pg_type::jsonb).text(witness_json, pg_type::jsonb);
    auto r = store::pg_execute(**client, kReplaceWitnesses, p);
    // The update runs without an explicit transaction, so the statement is its own commit and its
    // failure is worded as one.
    if (!r) return std::unexpected(commit_fail("put_stream_sth witnesses update", r.error(), **client));
    return store::pg_affected_rows(r->get()) > 0;
  }

  // Checks the head and inserts the receipt in one transaction. The gate asks for the head of the
  // one producer named in the row, with the receipt's root and a tree that holds leaf k.
  R<ReceiptWrite> insert_receipt(const ReceiptRow& rr) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    if (auto begun = (*client)->exec("START TRANSACTION"); !begun)
      return std::unexpected(fail("put_delivery_receipt tx", begun.error()));
    PgParams gate;
    gate.text(rr.stream_id, pg_type::text);
    bytes(gate, rr.chunk_root).integer(rr.k, pg_type::int8).text(rr.head_producer_key, pg_type::text);
    auto heads = store::pg_execute(**client, kReceiptGate, gate);
    if (!heads) return std::unexpected(fail("put_delivery_receipt STH JOIN", heads.error()));
    auto n = column<std::int64_t>(*heads, 0, "n");
    if (!n) return std::unexpected(std::move(n.error()));
    // No COMMIT is needed on this path, since nothing has been written; the open transaction is
    // dropped with the client.
    if (*n == 0) return ReceiptWrite::no_head;
    PgParams p;
    p.text(rr.stream_id, pg_type::text).text(rr.subscriber_key_id, pg_type::text);
    p.integer(rr.epoch, pg_type::int8).integer(rr.k, pg_type::int8);
    bytes(p, rr.chunk_root);
    bytes(p, crypto::as_bytes(rr.signature_blob));
    p.text(time::format_rfc3339(rr.received_at, time::Suffix::z, time::Fraction::trimmed), pg_type::timestamptz);
    auto ins = store::pg_execute(**client, kInsertReceipt, p);
    if (!ins) return std::unexpected(fail("put_delivery_receipt insert", ins.error()));
    if (store::pg_affected_rows(ins->get()) > 0) {
      if (auto done = (*client)->exec("COMMIT"); !done)
        return std::unexpected(commit_fail("put_delivery_receipt commit", done.error(), **client));
      return ReceiptWrite::inserted;
    }
    // The insert met an earlier receipt of this subscriber for this chunk. Its root decides the
    // answer: the same root is a harmless repeat, another one a contradiction. Either way the
    // stored receipt stays.
    PgParams key;
    key.text(rr.stream_id, pg_type::text).text(rr.subscriber_key_id, pg_type::text).integer(rr.k, pg_type::int8);
    auto r = store::pg_execute(**client, kReceiptRoot, key);
    if (!r) return std::unexpected(fail("put_delivery_receipt conflict re-read", r.error()));
    // The conflicting row can have been deleted between the insert and this read, and then there
    // is no root to compare.
    if (PQntuples(r->get()) != 1) return std::unexpected(be::Backend{"put_delivery_receipt conflict re-read: no row"});
    auto root = column<crypto::Bytes>(*r, 0, "chunk_root");
    if (!root) return std::unexpected(std::move(root.error()));
    // Given both ends of both ranges, std::equal also compares lengths, so a stored root of
    // another size counts as different and nothing is read past its end.
    return std::equal(root->begin(), root->end(), rr.chunk_root.begin(), rr.chunk_root.end()) ? ReceiptWrite::same_root
                                                                                             : ReceiptWrite::other_root;
  }

  // Returns the rows as stored, ordered by chunk and then by subscriber. A limit of 0 gives an
  // empty list; PostgreSQL refuses a negative one.
  R<std::vector<ReceiptColumns>> list_receipts(std::string_view stream_id, std::int64_t limit) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    PgParams p;
    p.text(stream_id, pg_type::text).integer(limit, pg_type::int8);
    auto r = store::pg_execute(**client, kListReceipts, p);
    if (!r) return std::unexpected(fail("list_delivery_receipts_for query", r.error()));
    std::vector<ReceiptColumns> out;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      auto key = column<std::string>(*r, i, "subscriber_key_id");
      if (!key) return std::unexpected(std::move(key.error()));
      auto epoch = column<std::int64_t>(*r, i, "epoch");
      if (!epoch) return std::unexpected(std::move(epoch.error()));
      auto k = column<std::int64_t>(*r, i, "k");
      if (!k) return std::unexpected(std::move(k.error()));
      auto root = column<crypto::Bytes>(*r, i, "chunk_root");
      if (!root) return std::unexpected(std::move(root.error()));
      auto sig = column<crypto::Bytes>(*r, i, "signature_blob");
      if (!sig) return std::unexpected(std::move(sig.error()));
      out.push_back({std::move(*key), *epoch, *k, std::move(*root), std::string(text_of(*sig))});
    }
    return out;
  }

  // Reads the chunk list, builds the manifest from it, stores the manifest as a blob and stamps
  // the chunks, all in one transaction, so a stream is not marked sealed without its manifest.
  R<Hash32> seal(std::string_view stream_id) override {
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{"backend: " + client.error()});
    if (auto begun = (*client)->exec("START TRANSACTION"); !begun) return std::unexpected(fail("begin tx", begun.error()));
    PgParams key;
    key.text(stream_id, pg_type::text);
    auto r = store::pg_execute(**client, kSealChunks, key);
    if (!r) return std::unexpected(fail("seal_stream index read", r.error()));
    std::vector<SealChunk> chunks;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      auto sha = column<crypto::Bytes>(*r, i, "chunk_sha");
      if (!sha) return std::unexpected(std::move(sha.error()));
      auto size = column<std::int64_t>(*r, i, "size_bytes");
      if (!size) return std::unexpected(std::move(size.error()));
      // Each row is checked and converted before anything is written, so one bad row stops the
      // seal with the tables unchanged.
      auto chunk = seal_chunk_of(*sha, *size);
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      chunks.push_back(*chunk);
    }
    // The manifest is stored inside its row, in bytes_inline, so the cap for inline blobs is
    // passed along as its limit.
    auto manifest = build_stream_manifest(stream_id, chunks, blobs::INLINE_CAP_BYTES);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    PgParams row;
    bytes(row, manifest->address).text("chunk_dag", pg_type::text);
    bytes(row, crypto::as_bytes(manifest->text)).null(pg_type::text);
    // size_bytes takes the manifest's total_size and not the length of its text. The two NULLs are
    // external_ref and media_type.
    row.integer(static_cast<std::int64_t>(manifest->total_size), pg_type::int8).null(pg_type::text);
    if (auto ok = store::pg_execute(**client, kInsertManifest, row); !ok)
      return std::unexpected(fail("seal_stream manifest insert", ok.error()));
    // Reuses key, as the stream's name is the only parameter here too.
    if (auto ok = store::pg_execute(**client, kSealStamp, key); !ok) return std::unexpected(fail("seal_stream sealed_at", ok.error()));
    if (auto done = (*client)->exec("COMMIT"); !done)
      return std::unexpected(commit_fail("seal_stream commit", done.error(), **client));
    return manifest->address;
  }

 private:
  // The (tree_size, producer_key, producer_key_id) rows of a statement.
  R<std::vector<HeadSigner>> signers(const char* sql, const PgParams& p, std::string_view label) {
    // The client is held only for this one query and is back in the pool before the caller looks
    // at the signers.
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(be::Backend{std::move(client.error())});
    auto r = store::pg_execute(**client, sql, p);
    if (!r) return std::unexpected(fail(label, r.error()));
    std::vector<HeadSigner> out;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      auto size = column<std::int64_t>(*r, i, "tree_size");
      if (!size) return std::unexpected(std::move(size.error()));
      auto key = column<std::string>(*r, i, "producer_key");
      if (!key) return std::unexpected(std::move(key.error()));
      auto key_id = column<std::string>(*r, i, "producer_key_id");
      if (!key_id) return std::unexpected(std::move(key_id.error()));
      out.push_back({*size, std::move(*key), std::move(*key_id)});
    }
    return out;
  }

  // Borrowed, not owned: the backend and its pool must outlive the store.
  store::PostgresBackend& backend_;
};

}  // namespace

// The one way to get this store from outside, since the class itself is local to the file. The
// backend is kept by reference.
std::unique_ptr<StreamStore> postgres_stream_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresStreamStore>(backend);
}

}  // namespace rodad::streams
