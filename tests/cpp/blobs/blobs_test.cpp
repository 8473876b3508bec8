// The blob store below the Python surface: the manifest's one byte form and its reader, the
// chunk-row planning, range clamping, and the per-epoch cap of stream appends, which concurrent
// appenders must not overrun, on both back-ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "federation/blobs/store.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "support/pg_database.h"

namespace rodad::blobs {
namespace {

Hash32 digest(std::string_view s) { return crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }

TEST(ChunkDagManifest, ByteFormAndReadBack) {
  // The written form has sorted keys and no spaces, which makes the bytes of a manifest
  // predictable.
  EXPECT_EQ(serialize_chunk_dag_manifest({1, 0, {}}), R"({"chunks":[],"total_size":0,"v":1})");
  const ChunkManifest one{1, 5, {{digest("hello"), 5}}};
  const std::string text = serialize_chunk_dag_manifest(one);
  // 64 hex digits of the digest and 53 bytes of JSON around them.
  EXPECT_EQ(text.size(), 117u);
  EXPECT_EQ(text, R"({"chunks":[{"sha":")" + hex(digest("hello")) + R"(","size":5}],"total_size":5,"v":1})");
  auto back = parse_chunk_dag_manifest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, one);
  EXPECT_EQ(serialize_chunk_dag_manifest(*back), text);
  // Any spelling reads as the same record; the reader checks no sums.
  std::string upper = hex(digest("hello"));
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Spaces, key order and upper-case hex make no difference. The version 7 and the total of 9 over
  // a single chunk of 5 are kept as given.
  auto spaced = parse_chunk_dag_manifest(R"( { "v" : 7 , "chunks" : [ { "size" : 5 , "sha" : ")" + upper +
                                         R"(" } ] , "total_size" : 9 } )");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, (ChunkManifest{7, 9, {{digest("hello"), 5}}}));
}

TEST(ChunkDagManifest, ReaderFailuresAreBackendErrors) {
  // 4294967296 is 2^32, one more than a 32-bit size can hold; it fails while the JSON is parsed,
  // before the short sha beside it is looked at. The other two get past the parser: 63 digits do
  // not pair up into bytes, and 62 make 31 bytes.
  const struct {
    std::string bytes;
    std::string prefix;
  } cases[] = {
      {"", "backend: chunk_dag manifest JSON parse: "},
      {R"({"chunks":[{"sha":"00","size":4294967296}],"total_size":0,"v":1})", "backend: chunk_dag manifest JSON parse: "},
      {R"({"chunks":[{"sha":")" + std::string(63, '0') + R"(","size":1}],"total_size":1,"v":1})",
       "backend: chunk_dag manifest chunk sha hex: Odd number of digits"},
      {R"({"chunks":[{"sha":")" + std::string(62, '0') + R"(","size":1}],"total_size":1,"v":1})",
       "backend: chunk_dag manifest chunk sha is 31 bytes, expected 32"},
  };
  for (const auto& c : cases) {
    auto r = parse_chunk_dag_manifest(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    // The code is the same for all the cases, so only the message tells them apart.
    EXPECT_EQ(r.error().code(), "blob_backend");
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

TEST(ChunkDagRows, ManifestCapAndOrder) {
  // 11,650 chunks of the largest size still fit one manifest row; one more does not.
  for (size_t n : {11650u, 11651u}) {
    ChunkManifest m{1, 0, {}};
    std::vector<ChunkBody> bodies;
    for (size_t i = 0; i < n; ++i) {
      Hash32 sha{};
      // The low 16 bits of the index go into the first two bytes, which keeps all 11,651 digests
      // distinct.
      sha[0] = static_cast<std::uint8_t>(i);
      sha[1] = static_cast<std::uint8_t>(i >> 8);
      m.chunks.push_back({sha, 1048576});
      m.total_size += 1048576;
      // External references stand for the bodies, so the test need not hold gigabytes of chunk
      // data.
      bodies.push_back({sha, ExternalRef{"s3://b/k", 1, std::nullopt}});
    }
    auto rows = build_chunk_dag_rows(m, std::move(bodies));
    if (n == 11650) {
      ASSERT_TRUE(rows) << rows.error().message();
      // One row per chunk, then the manifest as the last row. Its inline bytes are the manifest
      // text, but its size_bytes is the total of the chunks.
      EXPECT_EQ(rows->size(), n + 1);
      // A chunk takes 90 bytes of manifest with its comma. 11,650 of them, less one comma, plus 44
      // bytes of framing make 1048543, which is 33 below the cap, so another 90 cannot fit.
      EXPECT_EQ(rows->back().bytes_inline->size(), 1048543u);
      EXPECT_EQ(rows->back().size_bytes, static_cast<std::int64_t>(m.total_size));
    } else {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message(),
                "inline blob size 1048633 exceeds deployment cap 1048576 bytes; use BlobBody::External for larger payloads");
    }
  }
}

TEST(RangeClamp, Cases) {
  // Both ends of a range are inclusive and the result is the clamped end, so the last byte of a
  // blob of size 10 is 9.
  EXPECT_EQ(*clamp_range(0, UINT64_MAX, 10, true), 9u);
  EXPECT_EQ(*clamp_range(9, 9, 10, true), 9u);
  // A start equal to the size already lies past the last byte. For the same reason an empty blob
  // has no range that can be satisfied, not even 0 to 0.
  EXPECT_EQ(clamp_range(10, 10, 10, true).error().message(), "range start 10 not satisfiable for blob of size 10");
  EXPECT_EQ(clamp_range(0, 0, 0, false).error().code(), "blob_range_not_satisfiable");
  // From 0 to MAX_CALL_BYTES inclusive is one byte more than a call may move; ending one byte
  // earlier is exactly the limit.
  EXPECT_EQ(clamp_range(0, MAX_CALL_BYTES, MAX_CALL_BYTES + 1, true).error().code(), "blob_invalid_argument");
  EXPECT_EQ(*clamp_range(0, MAX_CALL_BYTES - 1, MAX_CALL_BYTES + 1, true), MAX_CALL_BYTES - 1);
  EXPECT_EQ(*clamp_range(0, UINT64_MAX, I64_MAX, false), I64_MAX - 1);  // an external range moves no bytes
}

// Eight writers race to fill a (stream, epoch) whose cap is 5, each with its own sequence numbers.
void race_to_the_cap(const store::BackendDispatch& backend, std::string_view raw_count_sql,
                     const std::function<std::int64_t(std::string_view)>& count) {
  constexpr std::uint64_t kCap = 5;
  // Eight writers with three attempts each make 24 appends: 5 must be stored and 19 refused for
  // the cap. Any other error is counted apart, so it cannot pass for a refusal.
  std::atomic<int> stored{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto storage = blob_storage(backend);
      for (int i = 0; i < 3; ++i) {
        // i stays below 3, so t * 10 + i gives 0, 1, 2, 10, 11 and so on up to 72, without
        // repeats. No append can meet another's sequence number or body, and the cap is the one
        // thing they compete for.
        const std::string body = "chunk " + std::to_string(t * 10 + i);
        auto row = chunk_blob_row(crypto::Bytes(body.begin(), body.end()));
        ASSERT_TRUE(row);
        auto r = storage->append_stream_chunk("race", t * 10 + i, 4, *row, kCap);
        if (r) ++stored;
        else if (r.error().message().find("is at MAX_CHUNKS_PER_EPOCH (5)") != std::string::npos) ++refused;
        else ++other;
      }
    });
  // The counters are final only once all the writers have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored.load(), 5);
  EXPECT_EQ(refused.load(), 19);
  EXPECT_EQ(other.load(), 0);
  // The rows are counted in the table itself, so the result does not rest on what the appends
  // reported.
  EXPECT_EQ(count(raw_count_sql), 5);
  // Another epoch of the same stream still has room.
  auto row = chunk_blob_row(crypto::Bytes{1, 2, 3});
  EXPECT_TRUE(blob_storage(backend)->append_stream_chunk("race", 1000, 5, *row, kCap));
}

TEST(StreamAppend, ConcurrentAppendsNeverPassTheCap) {
  {
    SCOPED_TRACE("sqlite");
    auto b = store::open_sqlite_backend("sqlite::memory:", true);
    ASSERT_TRUE(b) << b.error();
    race_to_the_cap(*b, "SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = 'race' AND epoch = 4",
                    [&](std::string_view sql) {
                      return b->sqlite->with_conn([&](store::SqliteConn& conn) -> std::int64_t {
                        auto st = store::SqliteStmt::prepare(conn, sql);
                        // A failed count gives -1, which can never equal the expected 5.
                        return st && st->step() == SQLITE_ROW ? st->int64(0) : -1;
                      });
                    });
  }
  const char* admin = std::getenv("RODAD_TEST_PG_ADMIN_DSN");
  // Returns instead of skipping, because the SQLite half has already run and its result should
  // stand.
  if (!admin) return;
  SCOPED_TRACE("postgres");
  test_support::PgDatabase db(admin, "blobs");
  auto b = store::open_postgres_backend(db.dsn());
  ASSERT_TRUE(b) << b.error();
  race_to_the_cap(*b,
                  "SELECT COUNT(*) FROM reruzuver.federation_stream_chunks WHERE stream_id = 'race' AND epoch = 4",
                  [&](std::string_view sql) -> std::int64_t {
                    auto client = store::postgres_pool_get(b->postgres->pool());
                    if (!client) return -1;
                    auto r = (*client)->query(std::string(sql).c_str());
                    return r ? std::stoll(PQgetvalue(r->get(), 0, 0)) : -1;
                  });
}

}  // namespace
}  // namespace rodad::blobs
