// The incident bodies on PostgreSQL. Each takes one client from the pool with a single checkout
// (a failure is reported at once, never retried). Recording and transitions run in one
// transaction that locks the row they decide on (FOR UPDATE); the pool rolls back whatever a
// failure leaves open when the client goes back. incident_id is a UUID column, read back as its
// lower-case hyphenated text.
#include <fmt/format.h>

#include "codec/record_rows.h"
#include "crypto/uuid.h"
#include "incident/store.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::incident {
namespace {

namespace agent = codec::agent;
namespace e = errors::incident;
namespace pg_type = store::pg_type;
using codec::PgRow;
using store::DbError;
using store::PgParams;

// The UUID column is read as its text.
constexpr std::string_view INCIDENT_COLUMNS =
    "incident_id::text AS incident_id, tenant_id, severity, category, title, description, correlation_keys, state, "
    "first_seen_at, last_seen_at, resolved_at, resolution_notes, occurrences, incident_type, source_component, "
    "handler_name, exception_type, stack_trace, filename, line_number, function_name, impact, urgency, "
    "detection_method";
// Twenty-four columns whose order fixes the numbering of kInsert and insert_params, so a column
// added here needs a placeholder and a parameter at the same position. resolved_at and
// resolution_notes are absent: an insert leaves them to the table, and the transition statements
// set them.
constexpr std::string_view INSERT_COLUMNS =
    "incident_id, tenant_id, severity, category, title, description, correlation_keys, state, first_seen_at, "
    "last_seen_at, occurrences, vazariv_row_hash, incident_type, source_component, handler_name, exception_type, "
    "stack_trace, filename, line_number, function_name, impact, urgency, detection_method, created_at";

// A check refuses the input and a taken id is the caller's conflict; everything else, a failure
// without SQLSTATE included, is the back-end's.
IncidentError pg_error(std::string_view label, const DbError& err) {
  // 23514 is PostgreSQL's check_violation and 23505 its unique_violation. Deadlocks, timeouts and
  // lost connections fall through to Backend.
  if (err.sqlstate == "23514") return e::InvalidArgument{fmt::format("{} CHECK: {}", label, err.text())};
  if (err.sqlstate == "23505") return e::Conflict{fmt::format("{}: {}", label, err.text())};
  return e::Backend{fmt::format("{}: {}", label, err.text())};
}

// The ?| operator holds when at least one of the given keys is in the stored array: a report with
// keys a and b matches a row holding b and c. Resolved, closed and recurring rows do not match, so
// a problem reported again after its resolution gets a new row. Of several matches the one seen
// last is taken and stays locked for kBump.
constexpr const char* kDedupProbe =
    "SELECT incident_id::text FROM reruzuver.incident_records WHERE tenant_id = $1 AND category = $2 "
    "AND state IN ('open', 'investigating') AND correlation_keys ?| $3 ORDER BY last_seen_at DESC LIMIT 1 FOR UPDATE";
// Reports of one tenant and category wait for each other here, so that of two first reports of a
// key from two sessions the second finds the first's row instead of inserting another.
constexpr const char* kDedupLock = "SELECT pg_advisory_xact_lock(hashtext($1), hashtext($2))";
// The count stops at the top of its 32-bit column; a report past it is refused, not stored.
constexpr const char* kBump =
    "UPDATE reruzuver.incident_records SET occurrences = occurrences + 1, last_seen_at = $2 WHERE incident_id = $1 "
    "AND occurrences < 2147483647";
// Built once at start-up from a constexpr column list, so it does not depend on the initialisation
// order of other objects.
const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver.incident_records ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24)",
    INSERT_COLUMNS);
// The lock makes a second transition of the same incident wait, then judge the state the first one
// left.
constexpr const char* kReadState = "SELECT state FROM reruzuver.incident_records WHERE incident_id = $1 FOR UPDATE";
// The notes are overwritten even when $3 is null, so resolving without notes clears what was
// there. The one timestamp serves both resolved_at and last_seen_at.
constexpr const char* kToResolved =
    "UPDATE reruzuver.incident_records SET state = $1, resolved_at = $2, resolution_notes = $3, last_seen_at = $2 "
    "WHERE incident_id = $4";
// An incident resolved earlier keeps its resolution time, and one closed straight from open gets
// the closing time instead. Notes are replaced if given and kept if not, unlike in kToResolved.
constexpr const char* kToClosed =
    "UPDATE reruzuver.incident_records SET state = $1, resolved_at = COALESCE(resolved_at, $2), "
    "resolution_notes = COALESCE($3, resolution_notes), last_seen_at = $2 WHERE incident_id = $4";
// There is no notes parameter here, so the id is $3, not $4 as in the two statements above.
constexpr const char* kToInvestigating =
    "UPDATE reruzuver.incident_records SET state = $1, last_seen_at = $2 WHERE incident_id = $3";
// Rows in every state are answered, resolved and closed ones too, unlike in the dedup probe. There
// is no LIMIT, so the answer grows with the incidents that carry the key.
constexpr const char* kCorrelate =
    "SELECT incident_id::text AS incident_id, severity, category, state, last_seen_at "
    "FROM reruzuver.incident_records WHERE tenant_id = $1 AND correlation_keys ? $2 ORDER BY last_seen_at DESC";

// Each ${} becomes a numbered parameter such as $2. The ? operator tests a single key, so a filter
// on several keys needs that condition once per key. A list shorter than the array would still
// compile, with empty conditions at its end.
constexpr std::array<std::string_view, LIST_CONDITION_COUNT> kListConditions = {
    "tenant_id = ${}",        "state = ${}",           "severity = ${}",        "category = ${}",
    "correlation_keys ? ${}", "first_seen_at >= ${}", "first_seen_at <= ${}",
};
// The row comparison goes by time first and by id on equal times, matching the ORDER BY in list().
// After a cursor at (10:00, b), the row (10:00, a) still follows but (10:00, c) does not, so
// incidents sharing a timestamp are neither skipped nor repeated across pages.
constexpr store::KeysetDialect kListDialect{kListConditions, "(first_seen_at, incident_id) < (${}, ${})", "TRUE"};

// The reader remembers a failure while the later reads go on, so one test before the return covers
// all columns. Columns are found by name, which leaves the order of INCIDENT_COLUMNS free.
std::expected<Incident, IncidentError> incident_from_row(const PgRow& row) {
  codec::PgRecordRow<errors::RecordError> rd(row);
  Incident i;
  i.incident_id = rd.get<std::string>("incident_id");
  i.state = rd.word<IncidentState>("state", rd.get<std::string>("state"));
  i.severity = rd.word<IncidentSeverity>("severity", rd.get<std::string>("severity"));
  const json::Value keys = rd.get<json::Value>("correlation_keys");
  // The keys are decoded only if everything read so far succeeded, so that a column that failed
  // earlier is not followed by a misleading error about the keys.
  if (!rd.failed()) {
    auto texts = agent::read_texts(keys, json::Origin::tree);
    if (texts) i.correlation_keys = std::move(*texts);
    else rd.fail("correlation_keys JSONB decode: " + texts.error().to_string());
  }
  i.tenant_id = rd.get<std::string>("tenant_id");
  i.category = rd.get<std::string>("category");
  i.title = rd.get<std::string>("title");
  i.description = rd.get<std::optional<std::string>>("description");
  i.first_seen_at = rd.get<Instant>("first_seen_at");
  i.last_seen_at = rd.get<Instant>("last_seen_at");
  i.resolved_at = rd.get<std::optional<Instant>>("resolved_at");
  i.resolution_notes = rd.get<std::optional<std::string>>("resolution_notes");
  // The column is 32 bits wide, and the value widens into the record's 64-bit member.
  i.occurrences = rd.get<std::int32_t>("occurrences");
  i.incident_type = rd.get<std::optional<std::string>>("incident_type");
  i.source_component = rd.get<std::optional<std::string>>("source_component");
  i.handler_name = rd.get<std::optional<std::string>>("handler_name");
  i.exception_type = rd.get<std::optional<std::string>>("exception_type");
  i.stack_trace = rd.get<std::optional<std::string>>("stack_trace");
  i.filename = rd.get<std::optional<std::string>>("filename");
  i.line_number = rd.get<std::optional<std::int32_t>>("line_number");
  i.function_name = rd.get<std::optional<std::string>>("function_name");
  i.impact = rd.get<std::optional<std::string>>("impact");
  i.urgency = rd.get<std::optional<std::string>>("urgency");
  i.detection_method = rd.get<std::optional<std::string>>("detection_method");
  if (rd.failed()) return std::unexpected(row_error(rd.take()));
  return i;
}

// Works like incident_from_row on the five columns kCorrelate selects. An unknown severity or
// state word fails the row instead of falling back to a default.
std::expected<IncidentRef, IncidentError> ref_from_row(const PgRow& row) {
  codec::PgRecordRow<errors::RecordError> rd(row);
  IncidentRef r;
  r.incident_id = rd.get<std::string>("incident_id");
  const std::string severity = rd.get<std::string>("severity");
  const std::string state = rd.get<std::string>("state");
  r.severity = rd.word<IncidentSeverity>("severity", severity);
  r.category = rd.get<std::string>("category");
  r.state = rd.word<IncidentState>("state", state);
  r.last_seen_at = rd.get<Instant>("last_seen_at");
  if (rd.failed()) return std::unexpected(row_error(rd.take()));
  return r;
}

PgParams& optional_text(PgParams& p, const std::optional<std::string>& v) { return v ? p.text(*v) : p.null(); }
// The time travels as text with its type named, so the server parses it as a timestamptz and not
// as a plain string.
PgParams& time_param(PgParams& p, Instant t) { return p.text(store::pg_time_text(t), pg_type::timestamptz); }

// Keeps nothing between calls but the reference to the pool, so concurrent calls meet only in the
// pool and in the database's locks. The back-end must outlive the store.
class PostgresIncidents final : public IncidentStore {
 public:
  explicit PostgresIncidents(store::PostgresBackend& backend) : pool_(backend.pool()) {}

  // An empty id means that no open incident has matched yet. The dedup branch fills it when it
  // folds the report into a row; otherwise the insert branch does. Both end at the same COMMIT.
  std::expected<std::string, IncidentError> record(const Incident& i, Instant now) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    store::PgConn& conn = **client;
    if (auto begun = conn.exec("START TRANSACTION"); !begun)
      return std::unexpected(IncidentError(e::Backend{fmt::format("begin tx: {}", begun.error().text())}));
    std::string id;
    // A report without keys cannot be matched, so it skips the lock and the probe and is inserted
    // as a new row.
    if (!i.correlation_keys.empty()) {
      // The lock must come before the probe: under READ COMMITTED each statement takes a fresh
      // snapshot, so a session that waited here sees the row the other one committed. It is
      // released when the transaction ends. Two pairs whose hashes collide merely wait for each
      // other.
      if (auto locked = store::pg_execute(conn, kDedupLock, PgParams().text(i.tenant_id).text(i.category)); !locked)
        return std::unexpected(pg_error("record_incident dedup probe", locked.error()));
      PgParams probe;
      probe.text(i.tenant_id).text(i.category).text_array(i.correlation_keys);
      auto found = store::pg_execute(conn, kDedupProbe, probe);
      if (!found) return std::unexpected(pg_error("record_incident dedup probe", found.error()));
      if (PQntuples(found->get()) > 0) {
        auto matched = codec::pg_value<std::string>({found->get(), 0}, 0);
        if (!matched) return std::unexpected(IncidentError(e::Backend{fmt::format("decode dup id: {}", matched.error())}));
        PgParams bump;
        bump.text(*matched, pg_type::uuid);
        // The row's last_seen_at becomes the store's time, not the last_seen_at the report
        // carries. Nothing else of a folded report is kept.
        time_param(bump, now);
        auto bumped = store::pg_execute(conn, kBump, bump);
        if (!bumped) return std::unexpected(pg_error("record_incident dedup bump", bumped.error()));
        // The probe holds the row locked, so it cannot have vanished, and zero rows means the
        // count guard stopped the update. A count of 2147483646 still rises to 2147483647; the
        // next report is refused.
        if (store::pg_affected_rows(bumped->get()) == 0) return std::unexpected(occurrences_at_top(*matched));
        id = std::move(*matched);
      }
    }
    if (id.empty()) {
      auto parsed = crypto::uuid_parse(i.incident_id);
      if (!parsed)
        return std::unexpected(IncidentError(e::InvalidArgument{fmt::format("incident_id parse: {}", parsed.error())}));
      // The id is written back from its parsed form, so the caller gets the same text a later read
      // of the UUID column gives.
      id = crypto::uuid_to_string(*parsed);
      if (auto inserted = store::pg_execute(conn, kInsert.c_str(), insert_params(i, id, now)); !inserted)
        return std::unexpected(pg_error("record_incident insert", inserted.error()));
    }
    // A connection lost during COMMIT leaves it open whether the write took effect, so the message
    // is built from the connection as well as the error.
    if (auto done = conn.exec("COMMIT"); !done)
      return std::unexpected(
          IncidentError(e::Backend{store::pg_commit_failure_text("record_incident", done.error(), conn.get())}));
    return id;
  }

  std::expected<void, IncidentError> transition(std::string_view id, IncidentState target,
                                                const std::optional<std::string>& notes) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    store::PgConn& conn = **client;
    if (auto begun = conn.exec("START TRANSACTION"); !begun)
      return std::unexpected(IncidentError(e::Backend{fmt::format("begin tx: {}", begun.error().text())}));
    // The row stays locked from this read to the COMMIT, so the state that check_transition
    // approves is still the stored one when the update runs.
    auto read = store::pg_execute(conn, kReadState, PgParams().text(id, pg_type::uuid));
    if (!read) return std::unexpected(pg_error("transition_state read", read.error()));
    if (PQntuples(read->get()) == 0)
      return std::unexpected(IncidentError(e::NotFound{fmt::format("incident_id {}", id)}));
    auto stored = codec::pg_value<std::string>({read->get(), 0}, 0);
    if (!stored)
      return std::unexpected(IncidentError(e::Backend{fmt::format("decode current state: {}", stored.error())}));
    if (auto ok = check_transition(*stored, target); !ok) return std::unexpected(std::move(ok.error()));
    // Taken once the row lock is granted, so time spent waiting for another transition does not
    // date this one too early.
    const Instant now = time::now();
    PgParams p;
    p.text(state_text(target));
    time_param(p, now);
    const char* sql = kToInvestigating;
    std::string_view label = "transition_state to investigating";
    // Parameters are appended in placeholder order: state, time, notes where the statement has
    // them, then the id. A target other than investigating or resolved takes the closing
    // statement, which relies on check_transition having refused open and recurring.
    if (target != IncidentState::investigating) {
      optional_text(p, notes);
      const bool resolved = target == IncidentState::resolved;
      sql = resolved ? kToResolved : kToClosed;
      label = resolved ? "transition_state to resolved" : "transition_state to closed";
    }
    p.text(id, pg_type::uuid);
    if (auto updated = store::pg_execute(conn, sql, p); !updated)
      return std::unexpected(pg_error(label, updated.error()));
    if (auto done = conn.exec("COMMIT"); !done)
      return std::unexpected(IncidentError(e::Backend{store::pg_commit_failure_text(label, done.error(), conn.get())}));
    return {};
  }

  std::expected<std::vector<IncidentRef>, IncidentError> correlate(std::string_view tenant_id,
                                                                   std::string_view key) override {
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    // One SELECT needs no explicit transaction. A key that no incident carries yields an empty
    // list, not an error.
    auto result = store::pg_execute(**client, kCorrelate, PgParams().text(tenant_id).text(key, pg_type::text));
    if (!result) return std::unexpected(pg_error("correlate", result.error()));
    std::vector<IncidentRef> refs;
    for (int r = 0; r < PQntuples(result->get()); ++r) {
      auto ref = ref_from_row({result->get(), r});
      if (!ref) return std::unexpected(std::move(ref.error()));
      refs.push_back(std::move(*ref));
    }
    return refs;
  }

  std::expected<std::vector<Incident>, IncidentError> list(const store::KeysetQuery& query) override {
    // The text is composed before a client is borrowed, which shortens the time the client is
    // held. Filter values, cursor and limit travel as parameters; the SQL itself receives just
    // column names, conditions and parameter numbers.
    const store::KeysetWhere where = store::keyset_where(query, kListDialect);
    const std::string sql = fmt::format(
        "SELECT {} FROM reruzuver.incident_records WHERE {} ORDER BY first_seen_at DESC, incident_id DESC LIMIT ${}",
        INCIDENT_COLUMNS, where.where, where.limit_number);
    auto client = checkout();
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = store::pg_execute(**client, sql.c_str(), store::pg_list_params(where.values));
    if (!result) return std::unexpected(pg_error("list_incidents", result.error()));
    std::vector<Incident> rows;
    rows.reserve(static_cast<size_t>(PQntuples(result->get())));
    for (int r = 0; r < PQntuples(result->get()); ++r) {
      auto incident = incident_from_row({result->get(), r});
      // One unreadable row fails the whole listing, so a caller does not take a page with a gap
      // for a complete one.
      if (!incident) return std::unexpected(std::move(incident.error()));
      rows.push_back(std::move(*incident));
    }
    return rows;
  }

 private:
  std::expected<store::PooledClient, IncidentError> checkout() {
    auto client = pool_.get();
    if (!client) return std::unexpected(IncidentError(e::Backend{fmt::format("pool: {}", client.error())}));
    return std::move(*client);
  }

  // Parameter n for column n of INSERT_COLUMNS.
  static PgParams insert_params(const Incident& i, const std::string& id, Instant now) {
    PgParams p;
    p.text(id, pg_type::uuid).text(i.tenant_id).text(severity_text(i.severity)).text(i.category).text(i.title);
    optional_text(p, i.description);
    // Sent as jsonb because the ? and ?| operators of the lookups work on that type.
    p.text(correlation_keys_json(i.correlation_keys), pg_type::jsonb).text(state_text(i.state));
    time_param(p, i.first_seen_at);
    time_param(p, i.last_seen_at);
    // A count of zero or below is stored as 1, since the report itself is one occurrence. The
    // narrowing cast relies on the count fitting 32 bits. Column 12 takes the id again, as plain
    // text.
    p.integer(static_cast<std::int32_t>(std::max<std::int64_t>(i.occurrences, 1)), pg_type::int4).text(id);
    // The order of the pointers is that of columns 13 to 18; swapping two would store values under
    // the wrong names without an error, as all are text.
    for (const auto* v : {&i.incident_type, &i.source_component, &i.handler_name, &i.exception_type, &i.stack_trace,
                          &i.filename})
      optional_text(p, *v);
    if (i.line_number) p.integer(*i.line_number, pg_type::int4);
    else p.null(pg_type::int4);
    for (const auto* v : {&i.function_name, &i.impact, &i.urgency, &i.detection_method}) optional_text(p, *v);
    // created_at is the store's time, while the two seen times above come from the report.
    time_param(p, now);
    return p;
  }

  store::PostgresPool& pool_;
};

}  // namespace

// The caller owns the store, which must be destroyed before the back-end whose pool it borrows.
std::unique_ptr<IncidentStore> postgres_incident_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresIncidents>(backend);
}

}  // namespace rodad::incident
