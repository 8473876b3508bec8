// The incident bodies on SQLite. Every body runs on the calling thread and holds the engine's
// connection lock for its whole operation. Ids are kept as the caller wrote them and found under
// any spelling of their UUID; times the engine binds are fixed-width RFC 3339 text with six
// fractional digits and "Z", so text order is time order. Correlation keys are found through reruzuver_incident_correlation_keys, which the
// table's triggers keep in step with each incident's key array.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "crypto/uuid.h"
#include "incident/store.h"
#include "store/sqlite_backend.h"
#include "store/uuid_spellings.h"

namespace rodad::incident {
namespace {

namespace agent = codec::agent;
namespace e = errors::incident;
using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;

constexpr std::string_view INCIDENT_COLUMNS =
    "incident_id, tenant_id, severity, category, title, description, correlation_keys, state, first_seen_at, "
    "last_seen_at, resolved_at, resolution_notes, occurrences, incident_type, source_component, handler_name, "
    "exception_type, stack_trace, filename, line_number, function_name, impact, urgency, detection_method";

// Any constraint refuses the input, except a taken id, which is the caller's conflict; anything
// else is the back-end's. The detail is "{label}: {text}".
IncidentError sqlite_error(std::string_view label, int extended_code, std::string_view text) {
  std::string detail = fmt::format("{}: {}", label, text);
  if (extended_code == SQLITE_CONSTRAINT_PRIMARYKEY || extended_code == SQLITE_CONSTRAINT_UNIQUE)
    return e::Conflict{std::move(detail)};
  if ((extended_code & 0xff) == SQLITE_CONSTRAINT) return e::InvalidArgument{std::move(detail)};
  return e::Backend{std::move(detail)};
}
IncidentError sqlite_error(std::string_view label, const SqliteConn& conn) {
  return sqlite_error(label, conn.errcode(), conn.errmsg());
}
IncidentError sqlite_error(std::string_view label, const SqliteConn& conn, std::string_view text) {
  return sqlite_error(label, conn.errcode(), text);
}

// The probe reaches candidates through the key index; the JSON of the new report's own keys is
// the only array expanded.
constexpr const char* kDedupProbe =
    "SELECT ir.incident_id FROM reruzuver_incident_records ir WHERE ir.incident_id IN ("
    "SELECT k.incident_id FROM reruzuver_incident_correlation_keys k "
    "WHERE k.tenant_id = ?1 AND k.correlation_key IN (SELECT value FROM json_each(?3))) "
    "AND ir.tenant_id = ?1 AND ir.category = ?2 AND ir.state IN ('open', 'investigating') "
    "ORDER BY ir.last_seen_at DESC LIMIT 1";
// The count stops at the top of the 32-bit field; a report past it is refused, not stored.
constexpr const char* kBump =
    "UPDATE reruzuver_incident_records SET occurrences = occurrences + 1, last_seen_at = ?2 WHERE incident_id = ?1 "
    "AND occurrences < 2147483647";
const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver_incident_records ({}, vazariv_row_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)",
    INCIDENT_COLUMNS);
constexpr const char* kReadState = "SELECT state FROM reruzuver_incident_records WHERE incident_id = ?1";
constexpr const char* kToResolved =
    "UPDATE reruzuver_incident_records SET state = ?1, resolved_at = ?2, resolution_notes = ?3, last_seen_at = ?2 "
    "WHERE incident_id = ?4";
constexpr const char* kToClosed =
    "UPDATE reruzuver_incident_records SET state = ?1, resolved_at = COALESCE(resolved_at, ?2), "
    "resolution_notes = COALESCE(?3, resolution_notes), last_seen_at = ?2 WHERE incident_id = ?4";
constexpr const char* kToInvestigating =
    "UPDATE reruzuver_incident_records SET state = ?1, last_seen_at = ?2 WHERE incident_id = ?3";
constexpr const char* kCorrelate =
    "SELECT ir.incident_id, ir.severity, ir.category, ir.state, ir.last_seen_at FROM reruzuver_incident_records ir "
    "JOIN reruzuver_incident_correlation_keys k ON k.incident_id = ir.incident_id "
    "WHERE k.tenant_id = ?1 AND k.correlation_key = ?2 AND ir.tenant_id = ?1 ORDER BY ir.last_seen_at DESC";

constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "tenant_id = ?{}",
    "state = ?{}",
    "severity = ?{}",
    "category = ?{}",
    "EXISTS (SELECT 1 FROM reruzuver_incident_correlation_keys k "
    "WHERE k.incident_id = reruzuver_incident_records.incident_id AND k.correlation_key = ?{})",
    "first_seen_at >= ?{}",
    "first_seen_at <= ?{}",
};
constexpr store::KeysetDialect kListDialect{kListConditions, "(first_seen_at, incident_id) < (?{}, ?{})", "1=1"};

std::vector<std::string> keys_of(codec::RowFailure<errors::RecordError>& rd, const std::string& text) {
  if (rd.failed()) return {};
  auto v = json::parse(text);
  std::expected<std::vector<std::string>, json::DecodeError> keys =
      v ? agent::read_texts(*v, json::Origin::tree) : std::unexpected(v.error());
  if (!keys) {
    rd.fail("correlation_keys JSON decode: " + keys.error().to_string());
    return {};
  }
  return std::move(*keys);
}

std::expected<Incident, IncidentError> incident_from_row(const SqliteRow& row) {
  codec::SqliteRecordRow<errors::RecordError> rd(row);
  Incident i;
  i.state = rd.word<IncidentState>("state", rd.text("state"));
  i.severity = rd.word<IncidentSeverity>("severity", rd.text("severity"));
  i.correlation_keys = keys_of(rd, rd.text("correlation_keys"));
  const std::string first_seen = rd.text("first_seen_at");
  const std::string last_seen = rd.text("last_seen_at");
  i.resolved_at = rd.opt_time(rd.opt_text("resolved_at"));
  i.incident_id = rd.text("incident_id");
  i.tenant_id = rd.text("tenant_id");
  i.category = rd.text("category");
  i.title = rd.text("title");
  i.description = rd.opt_text("description");
  i.first_seen_at = rd.time(first_seen);
  i.last_seen_at = rd.time(last_seen);
  i.resolution_notes = rd.opt_text("resolution_notes");
  i.occurrences = rd.i64("occurrences");
  i.incident_type = rd.opt_text("incident_type");
  i.source_component = rd.opt_text("source_component");
  i.handler_name = rd.opt_text("handler_name");
  i.exception_type = rd.opt_text("exception_type");
  i.stack_trace = rd.opt_text("stack_trace");
  i.filename = rd.opt_text("filename");
  if (!rd.failed()) {
    auto line = row.opt_i64("line_number");
    if (!line) rd.fail_column("line_number", line.error().message());
    else if (*line && (**line < INT32_MIN || **line > INT32_MAX))
      rd.fail_column("line_number", fmt::format("{} out of range for i32", **line));
    else if (*line) i.line_number = static_cast<std::int32_t>(**line);
  }
  i.function_name = rd.opt_text("function_name");
  i.impact = rd.opt_text("impact");
  i.urgency = rd.opt_text("urgency");
  i.detection_method = rd.opt_text("detection_method");
  if (rd.failed()) return std::unexpected(row_error(rd.take()));
  return i;
}

std::expected<IncidentRef, IncidentError> ref_from_row(const SqliteRow& row) {
  codec::SqliteRecordRow<errors::RecordError> rd(row);
  const std::string id = rd.text("incident_id");
  const std::string severity = rd.text("severity");
  const std::string category = rd.text("category");
  const std::string state = rd.text("state");
  const std::string last_seen = rd.text("last_seen_at");
  if (rd.failed()) {
    const auto failure = rd.take();
    const auto* b = failure.get_if<errors::record::Backend>();
    return std::unexpected(IncidentError(e::Backend{fmt::format("correlate row: {}", b ? b->detail : "")}));
  }
  IncidentRef r{id, {}, category, {}, {}};
  r.severity = rd.word<IncidentSeverity>("severity", severity);
  r.state = rd.word<IncidentState>("state", state);
  r.last_seen_at = rd.time(last_seen);
  if (rd.failed()) return std::unexpected(row_error(rd.take()));
  return r;
}

// The probe and its bump, and a transition's read and update, see no other writer in between.
template <class Body>
auto in_write_transaction(SqliteConn& conn, std::string_view begin_label, Body body) -> decltype(body()) {
  return store::immediate_transaction(
      conn, [&](const std::string& text) { return sqlite_error(begin_label, conn, text); }, body);
}

std::expected<void, IncidentError> commit(SqliteConn& conn, std::string_view label) {
  if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(sqlite_error(label, conn, c.error()));
  return {};
}

// One statement that writes; fails under `label`.
template <class Bind>
std::expected<void, IncidentError> run(SqliteConn& conn, std::string_view sql, std::string_view label, Bind bind) {
  auto s = SqliteStmt::prepare(conn, sql);
  if (!s) return std::unexpected(sqlite_error(label, conn, s.error()));
  bind(*s);
  if (s->step() != SQLITE_DONE) return std::unexpected(sqlite_error(label, conn));
  return {};
}

class SqliteIncidents final : public IncidentStore {
 public:
  explicit SqliteIncidents(store::SqliteBackend& backend) : backend_(backend) {}

  std::expected<std::string, IncidentError> record(const Incident& i, Instant now) override {
    using R = std::expected<std::string, IncidentError>;
    const std::string keys = correlation_keys_json(i.correlation_keys);
    const std::string now_text = store::sqlite_time_text(now);
    return backend_.with_conn([&](SqliteConn& conn) {
      return in_write_transaction(conn, "record_incident begin", [&]() -> R {
        if (!i.correlation_keys.empty()) {
          auto match = probe(conn, i, keys);
          if (!match) return std::unexpected(std::move(match.error()));
          if (*match) {
            auto bumped = run(conn, kBump, "record_incident bump", [&](SqliteStmt& s) {
              s.bind(1, **match);
              s.bind(2, now_text);
            });
            if (!bumped) return std::unexpected(std::move(bumped.error()));
            if (conn.changes() == 0) return std::unexpected(occurrences_at_top(**match));
            if (auto c = commit(conn, "record_incident commit"); !c) return std::unexpected(std::move(c.error()));
            return std::move(**match);
          }
        }
        // Another spelling of a stored id is that id, as on PostgreSQL: the same conflict as a repeat.
        auto taken = stored_spellings(conn, i.incident_id, "record_incident insert");
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (!taken->empty())
          return std::unexpected(IncidentError(e::Conflict{std::string(
              "record_incident insert: UNIQUE constraint failed: reruzuver_incident_records.incident_id")}));
        auto inserted = run(conn, kInsert, "record_incident insert", [&](SqliteStmt& s) { bind_insert(s, i, keys, now_text); });
        if (!inserted) return std::unexpected(std::move(inserted.error()));
        if (auto c = commit(conn, "record_incident commit"); !c) return std::unexpected(std::move(c.error()));
        return i.incident_id;
      });
    });
  }

  std::expected<void, IncidentError> transition(std::string_view given, IncidentState target,
                                                const std::optional<std::string>& notes) override {
    using R = std::expected<void, IncidentError>;
    return backend_.with_conn([&](SqliteConn& conn) {
      return in_write_transaction(conn, "transition_state begin", [&]() -> R {
        constexpr std::string_view kRead = "transition_state read";
        // The row is found under whichever spelling of the UUID it was stored. An older store may
        // keep several incidents under spellings of one UUID: the id one of them is stored under
        // moves that one, and a spelling that is none of theirs names no one of them.
        auto stored_ids = stored_spellings(conn, given, kRead);
        if (!stored_ids) return std::unexpected(std::move(stored_ids.error()));
        if (stored_ids->empty())
          return std::unexpected(IncidentError(e::NotFound{fmt::format("incident_id {}", given)}));
        if (stored_ids->size() > 1)
          return std::unexpected(IncidentError(e::InvalidArgument{fmt::format(
              "incident_id {} is a spelling of the UUID of several incidents, stored as {}: name the one to move "
              "as it is stored",
              given, fmt::join(*stored_ids, ", "))}));
        const std::string& id = stored_ids->front();
        auto s = SqliteStmt::prepare(conn, kReadState);
        if (!s) return std::unexpected(sqlite_error(kRead, conn, s.error()));
        s->bind(1, id);
        const int rc = s->step();
        if (rc == SQLITE_DONE)
          return std::unexpected(IncidentError(e::NotFound{fmt::format("incident_id {}", given)}));
        if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(kRead, conn));
        auto stored = SqliteRow(s->get()).text(0);
        if (!stored) return std::unexpected(sqlite_error(kRead, 0, stored.error().message()));
        if (auto ok = check_transition(*stored, target); !ok) return std::unexpected(std::move(ok.error()));
        const std::string now = store::sqlite_time_text(time::now());
        const std::string_view state = state_text(target);
        std::expected<void, IncidentError> updated;
        if (target == IncidentState::investigating) {
          updated = run(conn, kToInvestigating, "transition to investigating", [&](SqliteStmt& u) {
            u.bind(1, state);
            u.bind(2, now);
            u.bind(3, id);
          });
        } else {
          const bool resolved = target == IncidentState::resolved;
          updated = run(conn, resolved ? kToResolved : kToClosed,
                        resolved ? "transition to resolved" : "transition to closed", [&](SqliteStmt& u) {
                          u.bind(1, state);
                          u.bind(2, now);
                          u.bind(3, notes);
                          u.bind(4, id);
                        });
        }
        if (!updated) return updated;
        return commit(conn, "transition commit");
      });
    });
  }

  std::expected<std::vector<IncidentRef>, IncidentError> correlate(std::string_view tenant_id,
                                                                   std::string_view key) override {
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<IncidentRef>, IncidentError> {
      auto s = SqliteStmt::prepare(conn, kCorrelate);
      if (!s) return std::unexpected(sqlite_error("correlate prepare", conn, s.error()));
      s->bind(1, tenant_id);
      s->bind(2, key);
      std::vector<IncidentRef> refs;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        auto ref = ref_from_row(SqliteRow(s->get()));
        if (!ref) return std::unexpected(std::move(ref.error()));
        refs.push_back(std::move(*ref));
      }
      if (rc != SQLITE_DONE) return std::unexpected(sqlite_error("correlate row", conn));
      return refs;
    });
  }

  std::expected<std::vector<Incident>, IncidentError> list(const store::KeysetQuery& query) override {
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver_incident_records WHERE {} ORDER BY first_seen_at DESC, incident_id DESC LIMIT ?{}",
        INCIDENT_COLUMNS, where.where, where.limit_number);
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<Incident>, IncidentError> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(sqlite_error("list_incidents prepare", conn, s.error()));
      store::bind_list_values(*s, where.values);
      std::vector<Incident> rows;
      int rc;
      while ((rc = s->step()) == SQLITE_ROW) {
        auto incident = incident_from_row(SqliteRow(s->get()));
        if (!incident) return std::unexpected(std::move(incident.error()));
        rows.push_back(std::move(*incident));
      }
      if (rc != SQLITE_DONE) return std::unexpected(sqlite_error("list_incidents row", conn));
      return rows;
    });
  }

 private:
  // The texts spellings of the UUID `id` (which has parsed) are stored under: `id` itself alone
  // where a row holds it exactly.
  static std::expected<std::vector<std::string>, IncidentError> stored_spellings(SqliteConn& conn,
                                                                                 std::string_view id,
                                                                                 std::string_view label) {
    auto stored = store::stored_uuid_spellings(conn, store::UuidColumn::incident_id, *crypto::uuid_parse(id), id);
    if (!stored) return std::unexpected(sqlite_error(label, conn, stored.error()));
    return std::move(*stored);
  }

  static std::expected<std::optional<std::string>, IncidentError> probe(SqliteConn& conn, const Incident& i,
                                                                        const std::string& keys) {
    constexpr std::string_view kLabel = "record_incident dedup probe";
    auto s = SqliteStmt::prepare(conn, kDedupProbe);
    if (!s) return std::unexpected(sqlite_error(kLabel, conn, s.error()));
    s->bind(1, i.tenant_id);
    s->bind(2, i.category);
    s->bind(3, keys);
    const int rc = s->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(kLabel, conn));
    auto id = SqliteRow(s->get()).text(0);
    if (!id) return std::unexpected(sqlite_error(kLabel, 0, id.error().message()));
    return std::move(*id);
  }

  // Column n from parameter n; then vazariv_row_hash (the id again) and created_at.
  static void bind_insert(SqliteStmt& s, const Incident& i, const std::string& keys, const std::string& now) {
    s.bind(1, i.incident_id);
    s.bind(2, i.tenant_id);
    s.bind(3, severity_text(i.severity));
    s.bind(4, i.category);
    s.bind(5, i.title);
    s.bind(6, i.description);
    s.bind(7, keys);
    s.bind(8, state_text(i.state));
    s.bind(9, store::sqlite_time_text(i.first_seen_at));
    s.bind(10, store::sqlite_time_text(i.last_seen_at));
    s.bind_null(11);  // resolved_at: set by transitions only
    s.bind_null(12);  // resolution_notes
    s.bind(13, std::max<std::int64_t>(i.occurrences, 1));
    s.bind(14, i.incident_type);
    s.bind(15, i.source_component);
    s.bind(16, i.handler_name);
    s.bind(17, i.exception_type);
    s.bind(18, i.stack_trace);
    s.bind(19, i.filename);
    if (i.line_number) s.bind(20, std::int64_t{*i.line_number});
    else s.bind_null(20);
    s.bind(21, i.function_name);
    s.bind(22, i.impact);
    s.bind(23, i.urgency);
    s.bind(24, i.detection_method);
    s.bind(25, i.incident_id);
    s.bind(26, now);
  }

  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<IncidentStore> sqlite_incident_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteIncidents>(backend);
}

}  // namespace rodad::incident
