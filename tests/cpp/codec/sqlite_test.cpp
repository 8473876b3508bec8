// SQLite column readers and the write-error mapping against a real in-memory database: storage
// classes without coercion, strict stored times, the witness-set column, installed-budget rows,
// and constraint failures classified by SQLite's extended result codes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <string>

#include "codec/sqlite_row.h"
#include "codec/write_errors.h"
#include "ffi/error_map.h"
#include "fixtures.h"

namespace {

using namespace codec_test;

// The exception class a federation error reaches Python as.
rodad::ffi::PyErrClass python_class(FederationError e) {
  return rodad::ffi::federation_error_to_python(std::move(e), false).exception.cls;
}

// sqlite3_close refuses with SQLITE_BUSY while a statement is still open, so statements must be
// finalised first. Here they are locals of the test body, which ends before the fixture destroys
// db_.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
// Finalising frees the statement whether its last step gave a row, an error or the end.
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// GoogleTest builds a new fixture object per test, so each test has its own in-memory database,
// and tables made in one test are not there in the next.
class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    // A fatal failure in SetUp keeps the test body from running, so no test works on a null
    // handle.
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    db_.reset(raw);
    // Makes SQLite return the detailed codes. A foreign-key failure then comes back as
    // SQLITE_CONSTRAINT_FOREIGNKEY (787) instead of the general SQLITE_CONSTRAINT (19), which
    // would look the same as a uniqueness failure.
    sqlite3_extended_result_codes(raw, 1);
  }

  // sqlite3_exec runs several statements separated by semicolons, so one call can set up a schema
  // and its rows. The assertion ends only this helper; the calling test carries on unless it
  // checks for a fatal failure.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }

  // Prepares and steps onto the first row.
  Stmt row(const std::string& sql) {
    // The checks are EXPECT and not ASSERT because the fatal form returns from the function
    // without a value, which does not compile in a helper that returns one.
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_.get());
    Stmt stmt(s);
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    // The caller must keep this owner alive: SqliteRow is built from the raw pointer and reads the
    // row that the statement currently stands on.
    return stmt;
  }

  // Runs a write that must fail; returns the access layer's error for it.
  SqliteError failing(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_.get());
    Stmt stmt(s);
    const int rc = sqlite3_step(s);
    EXPECT_NE(rc, SQLITE_DONE) << sql;
    // The error is built before stmt is destroyed at the return. The message text belongs to the
    // connection, and later calls on the connection can replace it, so it has to be read while
    // this failure is still the latest.
    return SqliteError::from_db(db_.get(), rc);
  }

  std::unique_ptr<sqlite3, DbCloser> db_;
};

// SQLite's own column functions convert between types on request. These readers check the storage
// class first and refuse a mismatch, so a wrongly typed cell shows up as an error and not as a
// plausible value.
TEST_F(Sqlite, GettersKeepTheirStorageClassWithoutCoercion) {
  auto s = row("SELECT 'text' AS t, 7 AS i, 2.5 AS r, x'00ff' AS b, NULL AS n, '7' AS digits");
  SqliteRow r(s.get());
  EXPECT_EQ(r.text("t").value(), "text");
  EXPECT_EQ(r.i64("i").value(), 7);
  EXPECT_EQ(r.f64("r").value(), 2.5);
  EXPECT_EQ(r.blob("b").value(), (rodad::crypto::Bytes{0x00, 0xFF}));
  EXPECT_EQ(r.opt_text("n").value(), std::nullopt);
  // Columns can also be read by position, counted from zero: index 1 is i.
  EXPECT_EQ(r.opt_i64(1).value(), 7);

  // Gives the empty string on success, so a read that should fail but succeeds makes the message
  // comparison fail instead of reading an error that is not there.
  auto err = [](auto r) -> std::string { return r ? "" : r.error().message(); };
  EXPECT_EQ(err(r.text("n")), "Invalid column type Null at index: 4, name: n");
  EXPECT_EQ(err(r.text("i")), "Invalid column type Integer at index: 1, name: i");
  // sqlite3_column_int64 would turn the text '7' into 7; the reader reports the text instead.
  EXPECT_EQ(err(r.i64("digits")), "Invalid column type Text at index: 5, name: digits");
  // A plain integer read would cut 2.5 down to 2 without notice.
  EXPECT_EQ(err(r.i64("r")), "Invalid column type Real at index: 2, name: r");
  // The optional reader makes an exception for NULL only; another storage class is refused as in
  // the required form.
  EXPECT_EQ(err(r.opt_text("b")), "Invalid column type Blob at index: 3, name: b");
  EXPECT_EQ(err(r.text("missing")), "Invalid column name: missing");
  // Names are matched by exact case, so T does not find the column t.
  EXPECT_EQ(err(r.text("T")), "Invalid column name: T");
  // The query has six columns, 0 to 5, so 6 is the first index past the end.
  EXPECT_EQ(err(r.text(6)), "Invalid column index: 6");
}

// A stored time must carry its offset and must parse in full. Text that does not parse is an error
// naming the column, and no substitute time is returned.
TEST_F(Sqlite, StoredTimesParseStrictlyNeverAsNow) {
  auto s = row("SELECT '2024-01-02T03:04:05+02:00' AS a, '2024-01-02 03:04:05Z' AS b, '2024-01-02T03:04:05' AS c, "
               "'2024-01-02' AS d, '' AS e, NULL AS f");
  SqliteRow r(s.get());
  EXPECT_EQ(r.time("a").value(), at("2024-01-02T01:04:05Z"));
  // A space is accepted in place of the T between date and time.
  EXPECT_EQ(r.time("b").value(), at("2024-01-02T03:04:05Z"));
  // The text ends where an offset should follow; UTC is not assumed for it.
  EXPECT_EQ(r.time("c").error().message(),
            "Conversion error from type Text at index: 2, stored time in column c does not parse: premature end of "
            "input");
  EXPECT_EQ(r.time("d").error().message(),
            "Conversion error from type Text at index: 3, stored time in column d does not parse: premature end of "
            "input");
  // An empty string is bad data and not a missing time, so it gives a conversion error, the same
  // kind as other text that does not parse.
  EXPECT_EQ(r.time("e").error().kind(), SqliteError::Kind::from_sql_conversion);
  // Only NULL reads as absent; a required time refuses it like any other NULL.
  EXPECT_EQ(r.opt_time("f").value(), std::nullopt);
  EXPECT_EQ(r.time("f").error().message(), "Invalid column type Null at index: 5, name: f");
  // The optional reader does not turn unparsable text into an absent value, which would hide a
  // damaged row.
  EXPECT_FALSE(r.opt_time("c").has_value());
}

// Flags are read as integers: 0 is false, any other value shown here, 1 or 7, is true, and NULL is
// absent. The word 'true' is text and is refused by storage class.
TEST_F(Sqlite, OptionalFlags) {
  auto s = row("SELECT 0 AS zero, 1 AS one, 7 AS seven, NULL AS none, 'true' AS word");
  SqliteRow r(s.get());
  EXPECT_EQ(sqlite_column_opt_bool(r, "zero").value(), false);
  EXPECT_EQ(sqlite_column_opt_bool(r, "one").value(), true);
  EXPECT_EQ(sqlite_column_opt_bool(r, "seven").value(), true);
  EXPECT_EQ(sqlite_column_opt_bool(r, "none").value(), std::nullopt);
  EXPECT_EQ(sqlite_column_opt_bool(r, "word").error().message(), "Invalid column type Text at index: 4, name: word");
}

// The decoder gets only the column's text, so the position 5 in its messages is fixed and not
// looked up. A query that puts the witness set elsewhere would still report 5.
TEST(WitnessSetColumn, ArrayOfStringsOrConversionErrorAtPositionFive) {
  EXPECT_TRUE(decode_witness_set_column("[]").value().empty());
  // White space around the array is allowed, but other characters after it are not, as the third
  // bad input below shows.
  EXPECT_EQ(decode_witness_set_column(R"(  ["w1", "w2"] )").value(), (std::vector<std::string>{"w1", "w2"}));
  // Three ways to fail: no JSON at all, an element that is not a string, and text after the
  // closing bracket. One bad element refuses the whole list, so no witness is dropped silently.
  for (const char* bad : {"", R"(["w", 1])", R"(["w"] x)"}) {
    auto r = decode_witness_set_column(bad);
    // Must stop here if decoding succeeded, because the lines below read the error.
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), SqliteError::Kind::from_sql_conversion);
    EXPECT_TRUE(r.error().message().starts_with("Conversion error from type Text at index: 5, ")) << r.error().message();
  }
  EXPECT_EQ(decode_witness_set_column("").error().message(),
            "Conversion error from type Text at index: 5, EOF while parsing a value at line 1 column 0");
}

TEST_F(Sqlite, InstalledBudgetRowsByPosition) {
  // The revision column has no declared type on purpose for this check: it then has no numeric
  // affinity, and '4' stays text. An INTEGER column would store it as the number 4, and the second
  // row would read without an error.
  exec("CREATE TABLE storage_budget_installed (node_id TEXT, revision, epoch_id TEXT, scopes TEXT, "
       "pinned_class TEXT, wire TEXT, installed_at TEXT);"
       "INSERT INTO storage_budget_installed VALUES ('n1', 3, 'e', '[]', 'p', '{}', 'not a time');"
       "INSERT INTO storage_budget_installed VALUES ('n2', '4', 'e', '[]', 'p', '{}', 't');");
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_.get(),
                               "SELECT node_id, revision, epoch_id, scopes, pinned_class, wire, installed_at "
                               "FROM storage_budget_installed ORDER BY node_id",
                               -1, &raw, nullptr),
            SQLITE_OK);
  Stmt stmt(raw);
  // The function steps the statement itself, so it gets one that is prepared but not yet stepped.
  // Its result has two layers: the outer one says whether reading worked, the inner one whether
  // there was a row.
  auto first = next_installed_budget_row(raw);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->node_id, "n1");
  EXPECT_EQ((*first)->revision, 3);
  EXPECT_EQ((*first)->installed_at, "not a time") << "texts are handed on as stored";
  // The second call moves on to n2, whose text revision is refused. The failure is reported for
  // this row and does not look like the end of the rows.
  auto second = next_installed_budget_row(raw);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Invalid column type Text at index: 1, name: revision");
  // Rewinds to before the first row. The two discarded calls then pass n1 and n2 again, so the
  // next call is the one that meets the end.
  sqlite3_reset(raw);
  (void)next_installed_budget_row(raw);
  (void)next_installed_budget_row(raw);
  // Running out of rows is a success with an empty inner value.
  auto end = next_installed_budget_row(raw);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST_F(Sqlite, ForeignKeyFailuresAreTheCallersOthersTheSystems) {
  exec("PRAGMA foreign_keys = ON;"
       "CREATE TABLE federation_keys (key_id TEXT PRIMARY KEY);"
       "CREATE TABLE federation_organizations (attestation_id TEXT PRIMARY KEY, "
       "  attesting_key_id TEXT NOT NULL REFERENCES federation_keys(key_id));"
       "INSERT INTO federation_keys VALUES ('k1');"
       "INSERT INTO federation_organizations VALUES ('a1', 'k1');");

  // The id a2 is new, so the unknown key is the only rule broken and the failure can only be the
  // foreign-key one.
  const SqliteError fk = failing("INSERT INTO federation_organizations VALUES ('a2', 'nobody')");
  EXPECT_EQ(fk.extended_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  const auto inv = fed_sqlite_insert_error(fk, insert_label::organization);
  EXPECT_EQ(inv.code(), "federation_invalid_argument");
  EXPECT_EQ(inv.message(), "invalid argument: FK constraint violated on organization insert: FOREIGN KEY constraint failed");
  // The caller named a key that is not there, so Python sees a ValueError; the duplicate id below
  // is reported as a back-end failure and becomes a RuntimeError.
  EXPECT_EQ(python_class(inv), rodad::ffi::PyErrClass::ValueError);

  // Here the key k1 exists and only the id a1 repeats, which isolates the uniqueness failure.
  const SqliteError unique = failing("INSERT INTO federation_organizations VALUES ('a1', 'k1')");
  const auto be = fed_sqlite_insert_error(unique, insert_label::organization);
  EXPECT_EQ(be.code(), "federation_backend");
  EXPECT_EQ(be.message(),
            "backend: insert organization: UNIQUE constraint failed: federation_organizations.attestation_id");
  EXPECT_EQ(python_class(be), rodad::ffi::PyErrClass::RuntimeError);

  // The message text decides nothing: a failure whose text mentions FOREIGN KEY is still a
  // back-end error unless SQLite reports a foreign-key violation.
  exec("CREATE TABLE t (v TEXT CONSTRAINT \"FOREIGN KEY\" CHECK (v <> 'x'));");
  const SqliteError check = failing("INSERT INTO t VALUES ('x')");
  // Confirms first that the misleading words really are in the message, since the classification
  // below would prove nothing without them.
  EXPECT_NE(check.message().find("FOREIGN KEY"), std::string::npos) << check.message();
  EXPECT_EQ(fed_sqlite_insert_error(check, insert_label::location_proof).code(), "federation_backend");

  // The fixed-label forms, and the key directory's insert that never singles a foreign key out.
  struct Case {
    FederationError error;
    std::string message;
  };
  // The same two captured errors, fk and unique, are fed to the different mappers. That is why
  // federation_organizations appears in messages labelled for other tables: the label comes from
  // the mapper, the rest from SQLite.
  const Case cases[] = {
      {community_insert_error(fk), "invalid argument: FK constraint violated on community insert: FOREIGN KEY constraint failed"},
      {revocation_insert_error(unique), "backend: insert revocation: UNIQUE constraint failed: federation_organizations.attestation_id"},
      {attestation_insert_error(fk), "invalid argument: FK constraint violated on attestation insert: FOREIGN KEY constraint failed"},
      {identity_occurrence_insert_error(fk),
       "invalid argument: FK constraint violated on identity_occurrence insert: FOREIGN KEY constraint failed"},
      {local_attestation_insert_error(fk),
       "invalid argument: FK constraint violated on local attestation insert (attesting/attested/scrub key must exist "
       "in federation_keys): FOREIGN KEY constraint failed"},
      {local_attestation_insert_error(unique),
       "backend: insert local attestation: UNIQUE constraint failed: federation_organizations.attestation_id"},
      {federation_keys_insert_error(fk), "backend: insert federation_keys: FOREIGN KEY constraint failed"},
      {adopt_scrub_upgrade_step_error("update", fk), "backend: adopt_scrub_upgrade update: FOREIGN KEY constraint failed"},
      {supersede_canonical_record_step_error("insert", fk),
       "backend: supersede_canonical_record insert: FOREIGN KEY constraint failed"},
      {add_peer_record_sqlite_error(unique),
       "backend: add_peer_record sqlite: UNIQUE constraint failed: federation_organizations.attestation_id"},
      {conflict_check_error(fk), "backend: conflict check: FOREIGN KEY constraint failed"},
      {map_dedup_lookup_error(fk), "backend: dedup lookup structural composer: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// Each mapper puts a fixed label before the parser's text and chooses the error class.
// Near-identical labels can differ in class: the two original_content_hash hex decode mappers give
// the same words, one as a back-end error and one as an invalid argument, so calling the wrong one
// changes what the caller is told.
TEST(WriteErrors, LabelledFailuresAndTheirClasses) {
  struct Case {
    FederationError error;
    std::string_view code;
    std::string message;
  };
  const Case cases[] = {
      {map_json_error_roles("expected value at line 1 column 1"), "federation_backend",
       "backend: roles: expected value at line 1 column 1"},
      {map_json_error_envelope_serialize("e"), "federation_backend", "backend: envelope serialize: e"},
      {map_json_error_additional_scrubs_serialize("e"), "federation_backend", "backend: additional_scrubs serialize: e"},
      {map_json_error_serialize_envelope("e"), "federation_backend", "backend: serialize envelope: e"},
      {map_json_error_transport_binding("e"), "federation_backend", "backend: transport_binding: e"},
      {map_json_error_supersede_snapshot_pg("e"), "federation_invalid_argument",
       "invalid argument: supersede family snapshot decode: e"},
      {map_original_content_hash_hex_error("Odd number of digits"), "federation_invalid_argument",
       "invalid argument: original_content_hash hex: Odd number of digits"},
      {map_original_content_hash_hex_decode_error("x"), "federation_backend", "backend: original_content_hash hex decode: x"},
      {map_original_content_hash_hex_decode_error_2("x"), "federation_invalid_argument",
       "invalid argument: original_content_hash hex decode: x"},
      {uuid_parse_error("u"), "federation_backend", "backend: uuid parse: u"},
      {revocation_id_uuid_error("u"), "federation_invalid_argument", "invalid argument: revocation_id is not a valid UUID: u"},
      {attestation_id_uuid_error("u"), "federation_invalid_argument",
       "invalid argument: attestation_id is not a valid UUID: u"},
      {attestation_id_uuid_error_2("u"), "federation_invalid_argument", "invalid argument: attestation_id uuid: u"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
  // This one carries an audit code and the prefix "internal", unlike the federation codes in the
  // table.
  EXPECT_EQ(map_json_error_payload_serialize("p").message(), "internal: payload serialize: p");
  EXPECT_EQ(map_json_error_payload_serialize("p").code(), "audit_internal");
  EXPECT_EQ(decode_prev_hash_error("c").message(), "backend: decode prev hash: c");

  // Prefixes stack from the outside in: "hash: " is added before the inner error's own "backend: "
  // text. The kind is the conversion to SQL, because the failure arises while a value is being
  // prepared for storage.
  const SqliteError hash = map_hash_error(rodad::errors::federation::Backend{"serialize for hash: x"});
  EXPECT_EQ(hash.kind(), SqliteError::Kind::to_sql_conversion);
  EXPECT_EQ(hash.message(), "hash: backend: serialize for hash: x");
}

// SQLite integers are signed 64-bit, while the fields are narrower or unsigned. A bare cast would
// turn 4294967296 into 0 and -1 into 4294967295, both of which look like real values, so the range
// is checked before converting.
TEST(WriteErrors, StoredManifestFieldsAreRefusedNeverNarrowed) {
  EXPECT_EQ(symbol_size_range_error(-1).error().message(), "backend: symbol_size out of u32 range");
  EXPECT_EQ(symbol_size_range_error(4294967296).error().message(), "backend: symbol_size out of u32 range");
  // The upper limit itself is accepted; only values past it are refused.
  EXPECT_EQ(symbol_size_range_error(4294967295).value(), 4294967295u);
  EXPECT_EQ(min_viable_symbols_range_error(-1).error().message(), "backend: min_viable_symbols out of u32 range");
  EXPECT_EQ(n_source_range_error(1LL << 40).error().message(), "backend: n_source out of u32 range");
  EXPECT_EQ(k_repair_range_error(-5).error().message(), "backend: k_repair out of u32 range");
  EXPECT_EQ(manifest_version_range_error(65536).error().message(), "backend: manifest_version out of u16 range");
  EXPECT_EQ(manifest_version_range_error(65535).value(), 65535);
  // For an unsigned 64-bit field a stored integer can be wrong only by being negative; as a cast,
  // -1 would become 18446744073709551615.
  EXPECT_EQ(original_content_length_range_error(-1).error().message(),
            "backend: original_content_length out of u64 range");
  EXPECT_EQ(original_content_length_range_error(0).value(), 0u);
  const auto object = parsed("{}");
  EXPECT_EQ(symbol_hashes_not_array_error(&object).error().message(), "backend: symbol_hashes not a JSON array");
  // A null pointer, which stands for a missing member, gives the same error as a member of the
  // wrong type.
  EXPECT_EQ(symbol_hashes_not_array_error(nullptr).error().message(), "backend: symbol_hashes not a JSON array");
  const auto array = parsed("[]");
  // The result is the pointer that was passed in and not a copy, so the array must outlive its
  // use.
  EXPECT_EQ(symbol_hashes_not_array_error(&array).value(), &array);
}

TEST(WriteErrors, EnvelopeFieldAccess) {
  const auto envelope = parsed(R"({"app_name":"nuvra","n":5,"aspects":["a",1,"b"]})");
  EXPECT_EQ(envelope_missing_field_error(envelope, "app_name").value(), "nuvra");
  // A member that holds the number 5 and one that does not exist give the same message, because
  // only a string counts as present.
  for (const char* member : {"n", "absent"})
    EXPECT_EQ(envelope_missing_field_error(envelope, member).error().message(),
              std::string("invalid argument: signed identity_occurrence envelope missing string field `") + member + "`");
  // An envelope that is not an object is reported as the caller's invalid argument too.
  EXPECT_EQ(envelope_missing_field_error(parsed("[]"), "x").error().code(), "federation_invalid_argument");
  // Elements that are not strings are skipped here, so ["a",1,"b"] yields a and b. The witness-set
  // decoder is stricter and refuses such a list.
  EXPECT_EQ(json_string_members(envelope.find("aspects")).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(json_string_members(nullptr).has_value());
  // Three outcomes: no key gives no answer, while a given key answers true or false. Callers must
  // not read the empty result as false.
  EXPECT_EQ(optional_key_in_set(std::nullopt, {"a"}), std::nullopt);
  EXPECT_EQ(optional_key_in_set("a", {"a"}), true);
  EXPECT_EQ(optional_key_in_set("b", {"a"}), false);
}

}  // namespace
