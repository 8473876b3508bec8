// The dialect-free pieces of the graph memory at their edges: the error kinds and where each
// lands in Python, the two failure classifiers, the attribute cap variable, the edge id forms
// PostgreSQL takes, the one SQLite time form, the normal form of attribute values and the
// writers' omission rules.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "../errors/case_table.h"
#include "ffi/error_map.h"
#include "graph/records.h"
#include "graph/store.h"

namespace rodad::graph {
namespace {

namespace g = errors::graph;
using ffi::PyErrClass;

// The result is dereferenced unchecked, so every literal must be valid RFC 3339.
Instant at(std::string_view text) { return *time::parse_rfc3339(text); }

TEST(GraphError, KindsCodesTextsAndTheirPythonClasses) {
  // The number in each row is the position of the kind within the error. The classifier tests
  // below compare index() with the same numbers: 0 for an invalid argument, 3 for a conflict, 5
  // for a backend failure. Reordering the kinds breaks them all.
  expect_error_table<GraphError>({
      {g::InvalidArgument{"x"}, 0, "nuvragraph_invalid_argument", "invalid argument: x"},
      {g::AttributesTooLarge{1048577, 1048576}, 1, "nuvragraph_attributes_too_large",
       "attributes too large: 1048577 bytes exceeds cap of 1048576"},
      {g::NotAuthorized{"x"}, 2, "nuvragraph_not_authorized", "not authorized: x"},
      {g::Conflict{"x"}, 3, "nuvragraph_conflict", "conflict: x"},
      {g::NotFound{"x"}, 4, "nuvragraph_not_found", "not found: x"},
      {g::Backend{"pool: x"}, 5, "nuvragraph_backend", "backend: pool: x"},
      {g::NotImplemented{"bulk export"}, 6, "nuvragraph_not_implemented", "not implemented: bulk export"},
      {g::Internal{"x"}, 7, "nuvragraph_internal", "internal: x"},
  });
  // Backend is the one kind that becomes Transient. Five of the eight end as Permanent, and the
  // message must reach the record unchanged.
  const std::pair<GraphError, PyErrClass> classes[] = {
      {g::NotFound{""}, PyErrClass::NotFound},      {g::Conflict{""}, PyErrClass::Conflict},
      {g::Backend{""}, PyErrClass::Transient},      {g::InvalidArgument{""}, PyErrClass::Permanent},
      {g::AttributesTooLarge{}, PyErrClass::Permanent}, {g::NotAuthorized{""}, PyErrClass::Permanent},
      {g::NotImplemented{"x"}, PyErrClass::Permanent},  {g::Internal{""}, PyErrClass::Permanent},
  };
  for (const auto& [error, cls] : classes) {
    SCOPED_TRACE(error.code());
    const auto record = ffi::error_code_to_pyerr(error.code(), error.message());
    EXPECT_EQ(record.cls, cls);
    EXPECT_EQ(record.message, error.message());
  }
}

TEST(Classifiers, PostgresBySqlstate) {
  struct Case {
    store::DbError error;
    size_t kind;
    std::string message;
  };
  // A broken foreign key or CHECK counts as an invalid argument and a duplicate key as a conflict,
  // but a NOT NULL failure is a backend error. The message is built from the server's primary
  // text, the third field, not from the first one with its "ERROR:" prefix.
  const Case cases[] = {
      {{"ERROR: fk", "23503", "fk"}, 0, "invalid argument: delete_node FK: fk"},
      {{"ERROR: dup", "23505", "dup"}, 3, "conflict: delete_node: dup"},
      {{"ERROR: chk", "23514", "chk"}, 0, "invalid argument: delete_node CHECK: chk"},
      {{"ERROR: esc", "22P05", "esc"}, 0, "invalid argument: delete_node: esc"},
      {{"ERROR: null", "23502", "null"}, 5, "backend: delete_node: null"},
      {{"ERROR: gone", "42P01", "gone"}, 5, "backend: delete_node: gone"},
      // A failure the server did not report keeps the client's own text.
      {{"server closed the connection unexpectedly", ""}, 5, "backend: server closed the connection unexpectedly"},
  };
  for (const auto& c : cases) {
    const GraphError e = classify_pg_error(c.error, "delete_node");
    EXPECT_EQ(e.index(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(Classifiers, SqliteByPrimaryResultCode) {
  struct Case {
    int code;
    size_t kind;
  };
  // Extended codes of every constraint (primary key, unique, CHECK, NOT NULL, foreign key) conflict.
  const Case cases[] = {{SQLITE_CONSTRAINT, 3},   {SQLITE_CONSTRAINT_PRIMARYKEY, 3}, {SQLITE_CONSTRAINT_UNIQUE, 3},
                        {SQLITE_CONSTRAINT_CHECK, 3}, {SQLITE_CONSTRAINT_NOTNULL, 3}, {SQLITE_CONSTRAINT_FOREIGNKEY, 3},
                        {SQLITE_MISMATCH, 0},     {SQLITE_BUSY, 5},                  {SQLITE_BUSY_SNAPSHOT, 5},
                        {SQLITE_ERROR, 5},        {SQLITE_IOERR_WRITE, 5},           {0, 5}};
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_CONSTRAINT_UNIQUE is
  // 2067, which is 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT. Unlike on PostgreSQL, CHECK, NOT
  // NULL and foreign key failures all count as conflicts here. Code 0 lands with the backend
  // errors.
  for (const auto& c : cases) {
    const GraphError e = classify_sqlite_error(c.code, "it failed", "upsert_edge");
    EXPECT_EQ(e.index(), c.kind) << c.code;
    EXPECT_TRUE(e.message().ends_with(": upsert_edge: it failed")) << e.message();
  }
}

TEST(AttributeCap, WholeUnsignedDecimalsOnly) {
  // One leading plus and leading zeros are accepted, and 0 is a real cap, not a sign for "unset".
  // Everything else falls back to the default without an error, including 18446744073709551616,
  // which is one above UINT64_MAX.
  const std::pair<const char*, uint64_t> cases[] = {
      {nullptr, DEFAULT_MAX_ATTRIBUTES_BYTES}, {"+5", 5}, {"5", 5}, {"0", 0}, {"007", 7},
      {"18446744073709551615", UINT64_MAX},    {" 5", DEFAULT_MAX_ATTRIBUTES_BYTES},
      {"5 ", DEFAULT_MAX_ATTRIBUTES_BYTES},    {"-5", DEFAULT_MAX_ATTRIBUTES_BYTES},
      {"5k", DEFAULT_MAX_ATTRIBUTES_BYTES},    {"", DEFAULT_MAX_ATTRIBUTES_BYTES},
      {"+", DEFAULT_MAX_ATTRIBUTES_BYTES},     {"++5", DEFAULT_MAX_ATTRIBUTES_BYTES},
      {"1_000", DEFAULT_MAX_ATTRIBUTES_BYTES}, {"18446744073709551616", DEFAULT_MAX_ATTRIBUTES_BYTES},
  };
  for (const auto& [raw, cap] : cases) EXPECT_EQ(parse_attributes_cap(raw), cap) << (raw ? raw : "(unset)");
}

TEST(AttributeCap, MeasuresTheCompactTextAndSparesBulkImports) {
  auto v = json::parse(R"({ "b" : 1, "a" : 2 })");
  ASSERT_TRUE(v);
  const json::Value attributes = normal_value(*v);
  // The cap is inclusive and counts the compact text, which is 13 bytes, not the longer spaced
  // input. A cap of 13 passes and 12 fails.
  EXPECT_EQ(*encode_attributes(attributes, false, 13), R"({"a":2,"b":1})");
  auto refused = encode_attributes(attributes, false, 12);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "attributes too large: 13 bytes exceeds cap of 12");
  // The second argument lifts the cap altogether, so even a cap of 0 lets the value through.
  EXPECT_TRUE(encode_attributes(attributes, true, 0));
}

TEST(NormalValue, SortsKeysByBytesKeepsLastRepeatAndNumberText) {
  // The second "b" replaces the first entirely; the two objects are not merged. Numbers keep their
  // source spelling: going through a double would rewrite 1E+2 and could not hold 1e400.
  auto v = json::parse(R"({"b":{"z":1,"é":2,"Z":3},"a":[{"y":1E+2,"x":-0}],"b":{"k":1e400}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(compact_json(normal_value(*v)), R"({"a":[{"x":-0,"y":1E+2}],"b":{"k":1e400}})");
  // Byte order puts the empty key first, then Z (0x5A), z (0x7A) and é, whose UTF-8 form starts
  // with 0xC3.
  auto nested = json::parse(R"({"é":1,"z":2,"Z":3,"":4})");
  EXPECT_EQ(compact_json(normal_value(*nested)), R"({"":4,"Z":3,"z":2,"é":1})");
}

TEST(EdgeUuid, TheFourFormsEitherCase) {
  const std::string expected = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The lengths are 36, 36, 32, 38 and 45 characters. Each form comes back lower case with
  // hyphens, so one id has one stored spelling.
  for (std::string_view form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                                "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                "urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    auto id = parse_edge_uuid(form);
    ASSERT_TRUE(id) << form << ": " << id.error();
    EXPECT_EQ(*id, expected);
  }
  // Each reason is matched as a prefix, so the entries may be shorter than the full message.
  // Position 24 counts from one: 23 characters stand before the plus sign. The text with "uuix"
  // has the accepted length of 45 but the wrong prefix, and is still reported as an invalid
  // length.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"ab", "invalid length: expected 32, 36, 38 or 45 characters, found 2"},
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"0f8fad5bd9cb469fa16570867728950g", "invalid character: expected a hexadecimal digit, found \"g\""},
      {"0f8fad5b-d9cb-469f-a165+70867728950e", "invalid group structure: expected `-` at position 24"},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", "invalid group structure"},
      {"urn:uuix:0f8fad5b-d9cb-469f-a165-70867728950e", "invalid length"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e ", "invalid length"},
  };
  for (const auto& [text, reason] : refused) {
    auto id = parse_edge_uuid(text);
    ASSERT_FALSE(id) << text;
    EXPECT_TRUE(id.error().starts_with(reason)) << id.error();
  }
}

TEST(Times, SqliteKeepsSixDigitsAndPostgresWholeMicroseconds) {
  EXPECT_EQ(sqlite_time_text(at("2026-03-01T12:00:00Z")), "2026-03-01T12:00:00.000000Z");
  // The offset is converted to UTC, 13:00 at +01:00 becoming 12:00Z, and the digits past the sixth
  // are cut off, not rounded.
  EXPECT_EQ(sqlite_time_text(at("2026-03-01T13:00:00.123456789+01:00")), "2026-03-01T12:00:00.123456Z");
  // Before 1970 the cut must go towards the earlier time. This instant is 0.1 microseconds before
  // the epoch; cutting towards zero would give 1970-01-01T00:00:00 instead of the last microsecond
  // of 1969.
  EXPECT_EQ(sqlite_time_text(at("1969-12-31T23:59:59.9999999Z")), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(postgres_time_text(at("2026-03-01T12:00:00.123456789Z")), "2026-03-01T12:00:00.123456Z");
  // The stored form has a space and no zone, and is read as UTC.
  auto stored = codec::parse_sqlite_datetime_store("2026-03-01 12:00:00.123");
  ASSERT_TRUE(stored);
  EXPECT_EQ(codec::timestamp_text(*stored), "2026-03-01T12:00:00.123Z");
  EXPECT_EQ(codec::parse_sqlite_datetime_store("noon").error(),
            "datetime parse: input contains invalid characters (raw=noon)");
}

TEST(Writers, OmitAbsentSignaturesAndWeightsNeverTheirSiblings) {
  // Fractions are written with three or six digits here: .5 becomes .500, while .000001 keeps all
  // six. The two absent signature fields vanish, but signature_verified is written even when
  // false.
  GraphNode n{"a", GraphScope::COMMUNITY, "t", json::Value::object(), 3, "w", at("2026-03-01T12:00:00.5Z"),
              at("2026-03-01T12:00:00.000001Z"), std::nullopt, std::nullopt, false};
  EXPECT_EQ(graph_node_json(n),
            R"({"node_id":"a","scope":"COMMUNITY","node_type":"t","attributes":{},"version":3,"updated_by":"w",)"
            R"("updated_at":"2026-03-01T12:00:00.500Z","created_at":"2026-03-01T12:00:00.000001Z",)"
            R"("signature_verified":false})");
  // With the key id set and the signature still absent, the key id must stand directly before
  // signature_verified, so each field is left out on its own.
  n.signing_key_id = "k";
  EXPECT_NE(graph_node_json(n).find(R"("signing_key_id":"k","signature_verified")"), std::string::npos);
  // JSON has no NaN, so a weight that is present but not a number is written as null. Resetting it
  // below removes the field instead, which keeps the two cases apart.
  GraphEdge e{"id", "a", "b", GraphScope::LOCAL, "R", std::numeric_limits<double>::quiet_NaN(), json::Value(),
              at("2026-03-01T12:00:00Z")};
  EXPECT_EQ(graph_edges_json({e}),
            R"([{"edge_id":"id","source_node_id":"a","target_node_id":"b","scope":"LOCAL","relationship":"R",)"
            R"("weight":null,"attributes":null,"created_at":"2026-03-01T12:00:00Z"}])");
  e.weight.reset();
  EXPECT_EQ(graph_edges_json({e}).find("weight"), std::string::npos);
  EXPECT_EQ(graph_edges_json({}), "[]");
  // On the last page the next_cursor key is missing, not null.
  EXPECT_EQ(node_page_json({}, std::nullopt), R"({"items":[]})");
  EXPECT_EQ(node_page_json({}, ListCursor{"v1", at("2026-03-01T12:00:00.123456Z"), "x"}),
            R"({"items":[],"next_cursor":{"version":"v1","last_ts":"2026-03-01T12:00:00.123456Z","last_id":"x"}})");
  EXPECT_EQ(khop_entries_json({}), "[]");
  EXPECT_EQ(node_type_counts_json({}), "{}");
}

TEST(Traversal, ChecksInOrderAndTheSqliteLimitSaturates) {
  // The config starts with all three fields wrong, and each step mends one. Each message therefore
  // shows which check comes next: depth, then relationships, then the limit.
  TraversalConfig c{0, {}, EdgeDirection::both, 0};
  EXPECT_EQ(check_traversal(c).error().message(), "invalid argument: max_depth must be >= 1");
  c.max_depth = 16;
  EXPECT_EQ(check_traversal(c).error().message(),
            "invalid argument: edge_relationships must be non-empty (no wildcard traversal)");
  c.edge_relationships = {"R"};
  EXPECT_EQ(check_traversal(c).error().message(), "invalid argument: per_level_limit must be >= 1");
  // 2^63 does not fit a signed 64-bit integer; 2^63 - 1 is the largest limit accepted.
  c.per_level_limit = uint64_t{1} << 63;
  EXPECT_FALSE(check_traversal(c));
  c.per_level_limit = (uint64_t{1} << 63) - 1;
  EXPECT_TRUE(check_traversal(c));
  // The answer limit is depth times the per-level limit. 16 * (2^63 - 1) would overflow, so it
  // stops at the int64 maximum, while 16 * 1024 gives 16384.
  EXPECT_EQ(khop_answer_limit(c), std::numeric_limits<int64_t>::max());
  c.per_level_limit = 1024;
  EXPECT_EQ(khop_answer_limit(c), 16 * 1024);
}

TEST(Readers, DirectionWordsAndTheirEscapes) {
  EXPECT_EQ(*edge_direction_from_arg("incoming"), EdgeDirection::incoming);
  EXPECT_EQ(*edge_direction_from_arg(R"(b\u006fth)"), EdgeDirection::both);
  // Words are case-sensitive. Column 10 is the end of the word with its two added quotes: 8 + 2
  // characters.
  EXPECT_EQ(edge_direction_from_arg("Outgoing").error().to_string(),
            "unknown variant `Outgoing`, expected one of `outgoing`, `incoming`, `both` at line 1 column 10");
  // The stray quote ends the string early and leaves a character after it, which is refused.
  EXPECT_FALSE(edge_direction_from_arg(R"(both")"));
  // The JSON gives no per_level_limit, so the default has to fill it in.
  auto config = traversal_config_from_json(R"({"direction":"both","edge_relationships":["R"],"max_depth":2})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->per_level_limit, DEFAULT_PER_LEVEL_LIMIT);
}

}  // namespace
}  // namespace rodad::graph
