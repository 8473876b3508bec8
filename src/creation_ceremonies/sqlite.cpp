// The ceremony bodies on SQLite. Every body runs on the calling thread and holds the engine's
// connection lock for its whole operation. The ceremony time is stored as fixed-width RFC 3339
// text with six fractional digits and "Z", so the history query's text comparisons and its
// ordering are time comparisons.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "creation_ceremonies/store.h"
#include "store/record_names.h"
#include "store/record_store.h"
#include "store/sqlite_backend.h"

namespace rodad::creation_ceremonies {
namespace {

using namespace store::sqlite_record_names;

// A ceremony row references nothing, so every constraint that refuses a statement refuses the
// caller's input.
constexpr store::SqliteClassifier<CeremonyError> kClassify = &store::input_record_sqlite_error<CeremonyError>;
// Callers pass the error text when prepare or begin has already returned one, and leave it out
// after a failed step.
constexpr const auto& sqlite_error = store::record_sqlite_error_of<CeremonyError, kClassify>;

const std::string kSelectById =
    fmt::format("SELECT {} FROM reruzuver_creation_ceremonies WHERE ceremony_id = ?1", CEREMONY_COLUMNS);
// A taken id makes the insert a no-op without an error, and the stored row stays as it was.
// SQLite's OR IGNORE skips rows that break a NOT NULL or CHECK constraint in the same silent way,
// which is one reason `record` has to handle a read-back that finds nothing.
const std::string kInsert = fmt::format(
    "INSERT OR IGNORE INTO reruzuver_creation_ceremonies ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14)",
    CEREMONY_COLUMNS);
// There is no condition on the current status, so any status can replace any other, for example
// completed by pending.
constexpr const char* kUpdateStatus =
    "UPDATE reruzuver_creation_ceremonies SET ceremony_status = ?1 WHERE ceremony_id = ?2";

// The entries must stay in the order of `ListCondition`. The braces take the parameter number, so
// with number 3 the status entry becomes `ceremony_status = ?3`. An entry left out would still
// compile and leave an empty condition at the end of the array.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "creator_agent_id = ?{}", "creator_human_id = ?{}", "wise_authority_id = ?{}", "new_agent_id = ?{}",
    "ceremony_status = ?{}",  "timestamp >= ?{}",       "timestamp <= ?{}",
};
// The list statement always writes WHERE, so a query without filters still needs a condition
// there; `1=1` holds for every row.
constexpr store::KeysetDialect kListDialect{kListConditions, "", "1=1"};

// Every column is read before the status word is judged and the time parsed.
std::expected<CreationCeremony, CeremonyError> ceremony_from_sqlite_row(const SqliteRow& row) {
  // The reader remembers a failed read instead of returning it from each call, which is why
  // `failed()` is asked only after a group of reads.
  codec::SqliteRecordRow<CeremonyError> rd(row);
  CreationCeremony c;
  c.ceremony_id = rd.text("ceremony_id");
  // Kept as text for now and parsed at the end, so that an unreadable column further on is
  // reported ahead of a malformed time.
  const std::string timestamp = rd.text("timestamp");
  c.creator_agent_id = rd.text("creator_agent_id");
  c.creator_human_id = rd.text("creator_human_id");
  c.wise_authority_id = rd.text("wise_authority_id");
  c.new_agent_id = rd.text("new_agent_id");
  c.new_agent_name = rd.text("new_agent_name");
  c.new_agent_purpose = rd.text("new_agent_purpose");
  c.new_agent_description = rd.opt_text("new_agent_description");
  c.creation_justification = rd.text("creation_justification");
  c.expected_capabilities = rd.opt_text("expected_capabilities");
  c.ethical_considerations = rd.text("ethical_considerations");
  c.template_profile_hash = rd.opt_text("template_profile_hash");
  const std::string status = rd.text("ceremony_status");
  // The status text may be used only after this check, since a failed read would leave it without
  // meaning.
  if (rd.failed()) return std::unexpected(rd.take());
  const auto parsed = stored_ceremony_status(status);
  if (!parsed) return std::unexpected(parsed.error());
  c.ceremony_status = *parsed;
  // Parsing can fail on its own, hence the second check below. A row with both an unknown status
  // word and a malformed time reports the status, because that is judged first.
  c.timestamp = rd.time(timestamp);
  if (rd.failed()) return std::unexpected(rd.take());
  return c;
}

// Adapts a statement standing on a row to the row reader; both `sqlite_first` and `sqlite_rows`
// take it as their callback.
std::expected<CreationCeremony, CeremonyError> read_row(const SqliteStmt& s) {
  return ceremony_from_sqlite_row(SqliteRow(s.get()));
}

// Column n from parameter n.
void bind_ceremony(SqliteStmt& s, const CreationCeremony& c) {
  // The numbers follow the placeholders of `kInsert` and so the order of `CEREMONY_COLUMNS`; a
  // change to that list must be repeated here.
  s.bind(1, c.ceremony_id);
  // The fixed width matters for comparison as text: "12:00:00Z" would sort after
  // "12:00:00.500000Z", because "Z" is greater than ".", while "12:00:00.000000Z" sorts before it.
  s.bind(2, store::sqlite_time_text(c.timestamp));
  s.bind(3, c.creator_agent_id);
  s.bind(4, c.creator_human_id);
  s.bind(5, c.wise_authority_id);
  s.bind(6, c.new_agent_id);
  s.bind(7, c.new_agent_name);
  s.bind(8, c.new_agent_purpose);
  s.bind(9, c.new_agent_description);
  s.bind(10, c.creation_justification);
  s.bind(11, c.expected_capabilities);
  s.bind(12, c.ethical_considerations);
  s.bind(13, c.template_profile_hash);
  s.bind(14, status_text(c.ceremony_status));
}

// The first row's ceremony, none when there is no row.
std::expected<std::optional<CreationCeremony>, CeremonyError> first_ceremony(SqliteConn& conn,
                                                                             std::string_view ceremony_id,
                                                                             std::string_view label) {
  // One query serves both the point lookup and the read-back in `record`; `label` tells the two
  // apart in error messages.
  return store::sqlite_first<CreationCeremony, CeremonyError, kClassify>(
      conn, kSelectById, label, [&](SqliteStmt& s) { s.bind(1, ceremony_id); }, read_row);
}

// Holds nothing but a reference to the back-end, which must outlive the store. Each method does
// its database work inside `with_conn`, and failures come back as values.
class SqliteCeremonies final : public CeremonyStore {
 public:
  explicit SqliteCeremonies(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<std::pair<bool, CreationCeremony>, CeremonyError> record(const CreationCeremony& c) override {
    using R = std::expected<std::pair<bool, CreationCeremony>, CeremonyError>;
    // Insert, read-back and commit form one transaction, so the flag and the returned row describe
    // the same state. Each failure returns before the commit, so a row that cannot be decoded also
    // keeps the insert from being committed.
    return backend_.with_conn([&](SqliteConn& conn) -> R {
      return store::immediate_transaction(
          conn, [&](const std::string& text) { return sqlite_error("record_ceremony begin", conn, text); },
          [&]() -> R {
            auto s = SqliteStmt::prepare(conn, kInsert);
            if (!s) return std::unexpected(sqlite_error("record_ceremony insert", conn, s.error()));
            bind_ceremony(*s, c);
            if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error("record_ceremony insert", conn));
            // One changed row means the ceremony is new; zero means the insert was ignored, as for
            // a taken id.
            const bool inserted = conn.changes() > 0;
            constexpr std::string_view kReadback = "record_ceremony readback";
            // The row is read again rather than answered from `c`, because under a taken id the
            // stored ceremony may differ from the one passed in.
            auto row = first_ceremony(conn, c.ceremony_id, kReadback);
            if (!row) return std::unexpected(std::move(row.error()));
            // The outer level of `row` carries a database or decoding error, the inner one tells
            // whether a row exists. After the insert, a missing row is an error here, while `get`
            // passes it on as an empty result.
            if (!*row)
              return std::unexpected(CeremonyError(r::Backend{fmt::format("{}: Query returned no rows", kReadback)}));
            if (auto done = store::sqlite_commit<CeremonyError, kClassify>(conn, "record_ceremony commit"); !done)
              return std::unexpected(std::move(done.error()));
            return std::pair(inserted, std::move(**row));
          });
    });
  }

  std::expected<std::optional<CreationCeremony>, CeremonyError> get(std::string_view ceremony_id) override {
    return backend_.with_conn(
        [&](SqliteConn& conn) { return first_ceremony(conn, ceremony_id, "get_ceremony query"); });
  }

  std::expected<bool, CeremonyError> update_status(std::string_view ceremony_id, CeremonyStatus status) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<bool, CeremonyError> {
      return store::sqlite_change<CeremonyError, kClassify>(conn, kUpdateStatus, "update_ceremony_status exec",
                                                            [&](SqliteStmt& s) {
                                                              s.bind(1, status_text(status));
                                                              s.bind(2, ceremony_id);
                                                            });
    });
  }

  std::expected<std::vector<CreationCeremony>, CeremonyError> list(const store::KeysetQuery& query) override {
    // The statement text is built before the connection is taken, so the lock covers only the
    // database work.
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    // The id as second sort key makes the order total, so the limit cuts at a definite row even
    // when several ceremonies share a timestamp. The limit is a bound parameter too, and
    // `where.limit_number` is its placeholder number.
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver_creation_ceremonies WHERE {} ORDER BY timestamp DESC, ceremony_id DESC LIMIT ?{}",
        CEREMONY_COLUMNS, where.where, where.limit_number);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<CreationCeremony>, CeremonyError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(sqlite_error("list_ceremonies prepare", conn, s.error()));
      // The values must come from the same `where` as the text, since the placeholder numbers were
      // assigned there.
      store::bind_list_values(*s, where.values);
      return store::sqlite_rows<CreationCeremony, CeremonyError, kClassify>(conn, *s, "list_ceremonies row",
                                                                            read_row);
    });
  }

 private:
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<CeremonyStore> sqlite_ceremony_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteCeremonies>(backend);
}

}  // namespace rodad::creation_ceremonies
