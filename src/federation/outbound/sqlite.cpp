// The outbound queue on SQLite. Times are stored as text of one form ("+00:00", 0, 3, 6 or 9
// fraction digits), in which text order is time order, so the statements compare them as text.
// Every operation holds the engine's connection lock for its statements; the claim, the failure
// report and the sweeps that read before they write run under BEGIN IMMEDIATE, so a writer of
// another process cannot fall between the read and the write (a deferred transaction that upgrades
// fails at once under WAL instead of waiting).
#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/sqlite_row.h"
#include "federation/outbound/queue.h"
#include "logging/log.h"
#include "store/keyset.h"
#include "store/sqlite_stmt_cache.h"
#include "store/sqlite_backend.h"

namespace rodad::outbound {
namespace {

namespace oe = errors::outbound;
using codec::SqliteError;
using codec::SqliteRow;
using codec::StorageClass;
using store::SqliteConn;
using store::SqliteStmt;

constexpr std::string_view kLogTarget = "rodad_ovizara::outbound";

// decode_row looks these columns up by name, so putting rowid in front, as the claim statement
// does, does not disturb it. The numbers in its conversion errors are zero-based places in this
// list: body_sha256 is 6, status 8 and abandoned_reason 15, so moving a column means changing them
// too.
#define OUTBOUND_COLUMNS                                                                                             \
  "queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, body_sha256, "  \
  "body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, transport_delivered_at, "            \
  "delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, ttl_seconds, last_error_class, "     \
  "last_error_detail, last_transport, requires_ack, ack_timeout_seconds, ack_envelope_bytes, ack_received_at, "    \
  "claimed_until, claimed_by"
#define BASE_OUTBOUND_SELECT "SELECT " OUTBOUND_COLUMNS " FROM edge_outbound_queue"

// Fifteen columns take fourteen parameters, because status is the literal 'pending'. From ?9 on
// the parameter number is therefore one less than the column's place. attempt_count is not named
// and starts at the table's default.
constexpr const char* kInsert =
    "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, "
    "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, max_attempts, ttl_seconds, "
    "requires_ack, ack_timeout_seconds) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?10, ?11, ?12, ?13, ?14)";
constexpr const char* kById = BASE_OUTBOUND_SELECT " WHERE queue_id = ?1";
// The due rows claimed and handed back in one statement. RETURNING gives no order, so the rowid
// comes along to put the batch back in the order it was picked.
constexpr const char* kClaim =
    "UPDATE edge_outbound_queue SET status = 'sending', last_attempt_at = ?1, attempt_count = attempt_count + 1, "
    "claimed_until = ?3, claimed_by = ?4 WHERE queue_id IN (SELECT queue_id FROM edge_outbound_queue "
    "WHERE status = 'pending' AND next_attempt_after <= ?1 ORDER BY next_attempt_after ASC LIMIT ?2) "
    "RETURNING rowid, " OUTBOUND_COLUMNS;
// The comparison is strict, so a claim whose claimed_until equals the sweep's time is still held.
// attempt_count stays as the claim raised it: a worker that vanished has used up one attempt.
constexpr const char* kSweepClaims =
    "UPDATE edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
    "WHERE status = 'sending' AND " SQLITE_TIME_ORDER("claimed_until") " < " SQLITE_TIME_ORDER("?1");
// With requires_ack 1 the row moves to 'awaiting_ack' and delivered_at stays NULL until the ACK
// comes; with 0 it is 'delivered' at once and both times are ?1. The test on 'sending' means a
// report for a row that was swept back to 'pending', cancelled or expired changes nothing.
constexpr const char* kDelivered =
    "UPDATE edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' END, "
    "transport_delivered_at = ?1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE ?1 END, last_transport = ?2, "
    "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?3 AND status = 'sending'";
constexpr const char* kFailedSubject =
    "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM edge_outbound_queue "
    "WHERE queue_id = ?1 AND status = 'sending'";
// No status test is needed here or in kAbandon: mark_failed has just read the row as 'sending' in
// the same transaction. attempt_count is left alone because the claim has already counted this
// attempt.
constexpr const char* kRetry =
    "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, last_error_class = ?2, "
    "last_error_detail = ?3, last_transport = ?4, claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?5";
constexpr const char* kAbandon =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = ?2, "
    "last_error_class = ?3, last_error_detail = ?4, last_transport = ?5, claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = ?6";
// Takes a row from whichever live status it has straight to 'delivered', without waiting for an
// ACK even when requires_ack is set. Finished rows keep their first outcome and time.
constexpr const char* kReplayResolved =
    "UPDATE edge_outbound_queue SET status = 'delivered', delivered_at = ?1, claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = ?2 AND status NOT IN ('delivered', 'abandoned')";
// One body may have been queued for several destinations, so this can give several rows. Rows in
// other states are included too, and the third column is 1 just for those still awaiting an ACK.
// The sort makes the order repeatable.
constexpr const char* kRowsOfBody =
    "SELECT queue_id, destination_key_id, status = 'awaiting_ack' FROM edge_outbound_queue WHERE body_sha256 = ?1 "
    "AND requires_ack ORDER BY destination_key_id, queue_id";
// The status test lets one ACK win: a second one for the same row matches nothing and cannot
// overwrite the stored envelope or its time.
constexpr const char* kAckReceived =
    "UPDATE edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = ?1, ack_received_at = ?2, "
    "delivered_at = ?2 WHERE queue_id = ?3 AND status = 'awaiting_ack'";
// sweep_ack_timeouts reads the id, the ack timeout, the counts and the TTL by position (0, 2, 3,
// 4, 6) and the two times by name, so reordering this list means changing that method.
constexpr const char* kAwaiting =
    "SELECT queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, enqueued_at, "
    "ttl_seconds FROM edge_outbound_queue WHERE status = 'awaiting_ack'";
// The claim columns are not cleared here or in kAckRetry, since kDelivered already set them to
// NULL on the way to 'awaiting_ack'.
constexpr const char* kAckAbandon =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = ?2, "
    "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' "
    "WHERE queue_id = ?3";
constexpr const char* kAckRetry =
    "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, last_error_class = 'ack_timeout', "
    "last_error_detail = 'no ACK before ack_timeout_seconds expired' WHERE queue_id = ?2";
// This includes 'sending' rows, so a message can expire while a worker is still sending it. That
// worker's later report then finds no 'sending' row and changes nothing.
constexpr const char* kLive =
    "SELECT queue_id, enqueued_at, ttl_seconds FROM edge_outbound_queue WHERE status NOT IN ('delivered', 'abandoned')";
constexpr const char* kTtlAbandon =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = 'ttl_expired', "
    "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2";
constexpr const char* kCancel =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = 'operator_cancel', "
    "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2 AND status NOT IN ('delivered', 'abandoned')";
// Setting attempt_count to 0 gives the row its whole max_attempts again, and ?1 makes it due from
// that moment. enqueued_at, last_attempt_at and last_transport keep their old values.
constexpr const char* kReplay =
    "UPDATE edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = ?1, "
    "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
    "WHERE queue_id = ?2 AND status = 'abandoned'";

template <class T>
using R = OutboundResult<T>;

// Every failure carries the operation's label and the cause's text.
struct Fail {
  // A view, not a copy, so the text has to outlive the Fail and its copies. The labels used here
  // are string literals.
  std::string_view label;
  OutboundQueueError error(std::string_view text) const {
    return OutboundQueueError(oe::Backend{fmt::format("{}: {}", label, text)});
  }
  // What immediate_transaction reports when BEGIN IMMEDIATE fails.
  auto refuse() const {
    // Captures a copy of the Fail, so the returned callable does not depend on the object it was
    // made from.
    return [*this](std::string_view text) { return error(text); };
  }
  // std::unexpected converts to an R of whatever value type, so one Fail can serve helpers and
  // lambdas that return different results.
  std::unexpected<OutboundQueueError> operator()(std::string_view text) const { return std::unexpected(error(text)); }
  std::unexpected<OutboundQueueError> operator()(const SqliteError& e) const { return (*this)(e.message()); }
};

// Compiles the text anew on each call. It serves the less frequent operations, the sweeps, and
// list, whose text changes with the filter.
R<SqliteStmt> prepare(SqliteConn& conn, const char* sql, const Fail& fail) {
  auto st = SqliteStmt::prepare(conn, sql);
  if (!st) return fail(st.error());
  return std::move(*st);
}

// The connection's compiled statement, for the fixed texts of the dispatch loop's hot calls.
R<store::StmtLease> prepare_cached(SqliteConn& conn, const char* sql, const Fail& fail) {
  auto st = store::cached_statement(conn, sql);
  if (!st) return fail(st.error());
  return std::move(*st);
}

// Runs a statement that returns no rows; the number of rows it changed.
R<std::int64_t> run(SqliteConn& conn, SqliteStmt& st, const Fail& fail) {
  // A statement that yields a row counts as failed here, so one with RETURNING must go through
  // each_row. changes() speaks of the connection's latest write, which is why it is read straight
  // after the step and under the same lock.
  if (st.step() != SQLITE_DONE) return fail(conn.errmsg());
  return conn.changes();
}

// Reads one column into `out` unless an earlier one failed; the first failure is kept.
template <class T>
void take(std::expected<T, SqliteError> v, T& out, std::optional<SqliteError>& failed) {
  // The argument is evaluated before the call, so later columns are still read after a failure,
  // but their results are dropped. On failure `out` keeps the value it had.
  if (failed) return;
  if (!v) failed = std::move(v.error());
  else out = std::move(*v);
}

// Status, abandoned_reason and body_sha256 come first because each needs a check beyond its type.
// A row with several faults therefore reports one of these ahead of a bad time or count. The
// remaining columns share a single test of `failed` at the end.
std::expected<OutboundRow, SqliteError> decode_row(const SqliteRow& row) {
  OutboundRow r;
  std::optional<SqliteError> failed;
  std::string status;
  take(row.text("status"), status, failed);
  if (failed) return std::unexpected(std::move(*failed));
  const auto parsed = parse_outbound_status(status);
  if (!parsed) return std::unexpected(SqliteError::conversion(8, StorageClass::Text, "unknown status: " + status));
  r.status = *parsed;
  std::optional<std::string> reason;
  take(row.opt_text("abandoned_reason"), reason, failed);
  if (failed) return std::unexpected(std::move(*failed));
  if (reason) {
    // Unknown text is an error instead of an empty reason, since empty would read the same as a
    // NULL column, that is, a row with no reason recorded.
    r.abandoned_reason = parse_abandoned_reason(*reason);
    if (!r.abandoned_reason)
      return std::unexpected(SqliteError::conversion(15, StorageClass::Text, "unknown abandoned_reason: " + *reason));
  }
  crypto::Bytes sha;
  take(row.blob("body_sha256"), sha, failed);
  if (failed) return std::unexpected(std::move(*failed));
  // The length must be checked before the copy: the target is a fixed-size array, so a longer blob
  // would be written past its end and a shorter one would leave the tail unset.
  if (sha.size() != r.body_sha256.size())
    return std::unexpected(
        SqliteError::conversion(6, StorageClass::Blob, fmt::format("body_sha256 wrong length: {}", sha.size())));
  std::copy(sha.begin(), sha.end(), r.body_sha256.begin());
  // A stored time that does not read is the row's failure, naming the column, never "now".
  take(row.time("enqueued_at"), r.enqueued_at, failed);
  take(row.time("next_attempt_after"), r.next_attempt_after, failed);
  take(row.opt_time("last_attempt_at"), r.last_attempt_at, failed);
  take(row.opt_time("transport_delivered_at"), r.transport_delivered_at, failed);
  take(row.opt_time("delivered_at"), r.delivered_at, failed);
  take(row.opt_time("abandoned_at"), r.abandoned_at, failed);
  take(row.opt_time("ack_received_at"), r.ack_received_at, failed);
  take(row.opt_time("claimed_until"), r.claimed_until, failed);
  std::int64_t requires_ack = 0;
  take(row.i64("requires_ack"), requires_ack, failed);
  r.requires_ack = requires_ack != 0;
  take(row.text("queue_id"), r.queue_id, failed);
  take(row.text("sender_key_id"), r.sender_key_id, failed);
  take(row.text("destination_key_id"), r.destination_key_id, failed);
  take(row.text("message_type"), r.message_type, failed);
  take(row.text("edge_schema_version"), r.edge_schema_version, failed);
  take(row.blob("envelope_bytes"), r.envelope_bytes, failed);
  take(row.i32("body_size_bytes"), r.body_size_bytes, failed);
  take(row.i32("attempt_count"), r.attempt_count, failed);
  take(row.i32("max_attempts"), r.max_attempts, failed);
  take(row.i64("ttl_seconds"), r.ttl_seconds, failed);
  take(row.opt_text("last_error_class"), r.last_error_class, failed);
  take(row.opt_text("last_error_detail"), r.last_error_detail, failed);
  take(row.opt_text("last_transport"), r.last_transport, failed);
  take(row.opt_i64("ack_timeout_seconds"), r.ack_timeout_seconds, failed);
  take(row.opt_blob("ack_envelope_bytes"), r.ack_envelope_bytes, failed);
  take(row.opt_text("claimed_by"), r.claimed_by, failed);
  if (failed) return std::unexpected(std::move(*failed));
  return r;
}

// Hands every row of a prepared statement to `f`; the first failure, of a step or of `f`, ends it.
template <class F>
R<void> each_row(SqliteConn& conn, SqliteStmt& st, const Fail& fail, F&& f) {
  // Stepping on to SQLITE_DONE also finishes the statement, which claim relies on before it
  // commits. When `f` fails, the loop stops with the statement still part-way through its rows.
  for (int rc = st.step(); rc != SQLITE_DONE; rc = st.step()) {
    if (rc != SQLITE_ROW) return fail(conn.errmsg());
    // The row reads from the live statement, so `f` must take out what it needs before returning;
    // the next step replaces the column values.
    if (auto ok = f(SqliteRow(st.get())); !ok) return ok;
  }
  return {};
}

// One row that does not decode fails the whole read, and the rows already collected are dropped.
// An empty result is an empty vector, not an error.
R<std::vector<OutboundRow>> read_rows(SqliteConn& conn, SqliteStmt& st, const Fail& fail) {
  std::vector<OutboundRow> out;
  auto read = each_row(conn, st, fail, [&](const SqliteRow& r) -> R<void> {
    auto row = decode_row(r);
    if (!row) return fail(row.error());
    out.push_back(std::move(*row));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Steps once, so it suits a lookup that matches at most one row. No match is a success holding an
// empty optional; errors are kept for failed steps and unreadable rows.
R<std::optional<OutboundRow>> read_one(SqliteConn& conn, SqliteStmt& st, const Fail& fail) {
  const int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<OutboundRow>();
  if (rc != SQLITE_ROW) return fail(conn.errmsg());
  auto row = decode_row(SqliteRow(st.get()));
  if (!row) return fail(row.error());
  return std::optional<OutboundRow>(std::move(*row));
}

// Bodies run by immediate_transaction call this themselves, as their last database step. Their
// error paths return without reaching it, so a failure part-way through a batch does not commit
// the earlier writes.
R<void> commit(SqliteConn& conn, const Fail& fail) {
  if (auto done = conn.exec("COMMIT"); !done) return fail(done.error());
  return {};
}

// A stored time a sweep cannot read leaves its row alone (a WARN names it); the sweep goes on.
std::optional<Instant> sweep_time(const SqliteRow& row, std::string_view column, std::string_view queue_id,
                                  std::string_view sweep) {
  // Two cases end in an empty result: a NULL column, which passes silently, and text that does not
  // parse, which is logged first. Callers cannot tell them apart.
  auto t = row.opt_time(column);
  if (t) return *t;
  log::event(log::Level::warn, kLogTarget, "outbound row skipped",
             {{"sweep", std::string(sweep)}, {"queue_id", std::string(queue_id)}, {"error", t.error().message()}});
  return std::nullopt;
}

// The store keeps no queue state of its own; the status column drives everything. claim moves
// 'pending' to 'sending'. From there mark_delivered leads to 'awaiting_ack' or 'delivered',
// mark_failed to 'pending' or 'abandoned', and an expired claim back to 'pending'. An ACK or its
// timeout ends the wait. cancel and the TTL sweep can abandon a row in any live state, and replay
// brings an abandoned one back. Status tests in the WHERE clauses, or a read in the same
// transaction, guard these moves.
class SqliteOutboundStore final : public OutboundStore {
 public:
  explicit SqliteOutboundStore(store::SqliteBackend& backend) : backend_(backend) {}

  R<std::string> insert(const EnqueueRequest& q, std::string_view queue_id, Instant enqueued_at) override {
    const Fail fail{"enqueue_outbound"};
    // The texts are built outside the lambda, so the views bound below stay valid until the
    // statement has run. The other methods follow the same pattern, which also keeps the
    // formatting out of the time the lock is held.
    const std::string enqueued = sqlite_time_text(enqueued_at);
    const std::string next = sqlite_time_text(q.initial_next_attempt_after);
    return backend_.with_conn([&](SqliteConn& conn) -> R<std::string> {
      auto st = prepare(conn, kInsert, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, queue_id);
      st->bind(2, std::string_view(q.sender_key_id));
      st->bind(3, std::string_view(q.destination_key_id));
      st->bind(4, std::string_view(q.message_type));
      st->bind(5, std::string_view(q.edge_schema_version));
      st->bind_blob(6, q.envelope_bytes);
      st->bind_blob(7, q.body_sha256);
      st->bind(8, std::int64_t{q.body_size_bytes});
      st->bind(9, std::string_view(enqueued));
      st->bind(10, std::string_view(next));
      st->bind(11, std::int64_t{q.max_attempts});
      st->bind(12, q.ttl_seconds);
      // Stored as 1 or 0, so that the SQL can test the column directly, as the CASE in kDelivered
      // does, and decode_row can read it as an integer.
      st->bind(13, std::int64_t{q.requires_ack ? 1 : 0});
      st->bind(14, q.ack_timeout_seconds);
      if (auto ok = run(conn, *st, fail); !ok) return std::unexpected(std::move(ok.error()));
      return std::string(queue_id);
    });
  }

  R<bool> key_registered(std::string_view key_id) override {
    const Fail fail{"enqueue_outbound key lookup"};
    return backend_.with_conn([&](SqliteConn& conn) -> R<bool> {
      auto st = prepare(conn, "SELECT 1 FROM federation_keys WHERE key_id = ?1", fail);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, key_id);
      const int rc = st->step();
      // Both a row and the end of the rows are good answers here, so just the other codes are
      // failures. An unknown key gives false, not an error.
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(conn.errmsg());
      return rc == SQLITE_ROW;
    });
  }

  R<std::optional<OutboundRow>> status_of(std::string_view queue_id) override {
    const Fail fail{"outbound_status"};
    return backend_.with_conn([&](SqliteConn& conn) -> R<std::optional<OutboundRow>> {
      auto st = prepare(conn, kById, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, queue_id);
      return read_one(conn, *st, fail);
    });
  }

  // Picks up to batch_size due rows, oldest due time first, and marks them in the same statement,
  // so two workers cannot take the same pending row. With now at 10:05, a batch of 2 and rows due
  // at 10:00, 10:02 and 10:04, the first two are claimed. RETURNING gives the updated values, so
  // attempt_count in the result already includes this attempt.
  R<std::vector<OutboundRow>> claim(std::int64_t batch_size, Instant now, Instant claimed_until,
                                    std::string_view claimed_by) override {
    const Fail fail{"claim_pending_outbound"};
    const std::string at = sqlite_time_text(now);
    const std::string until = sqlite_time_text(claimed_until);
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(conn, fail.refuse(), [&]() -> R<std::vector<OutboundRow>> {
        auto claim = prepare_cached(conn, kClaim, fail);
        if (!claim) return std::unexpected(std::move(claim.error()));
        (*claim)->bind(1, std::string_view(at));
        (*claim)->bind(2, batch_size);
        (*claim)->bind(3, std::string_view(until));
        (*claim)->bind(4, claimed_by);
        std::vector<std::pair<std::int64_t, OutboundRow>> claimed;
        auto read = each_row(conn, **claim, fail, [&](const SqliteRow& r) -> R<void> {
          auto rowid = r.i64(0);
          // The rowid is read by position because kClaim puts it first and OUTBOUND_COLUMNS does
          // not name it.
          if (!rowid) return fail(rowid.error());
          auto row = decode_row(r);
          // A single unreadable row fails the claim before the commit, so the caller is not left
          // with a batch marked 'sending' that it never received.
          if (!row) return fail(row.error());
          claimed.emplace_back(*rowid, std::move(*row));
          return {};
        });
        if (!read) return std::unexpected(std::move(read.error()));
        if (auto ok = commit(conn, fail); !ok) return std::unexpected(std::move(ok.error()));
        // next_attempt_after is not changed by the claim, so it still holds the value the rows
        // were picked by; rowid settles ties. Rows (10:00, rowid 7), (09:59, rowid 9) and (10:00,
        // rowid 3) come out as 9, 3, 7.
        std::sort(claimed.begin(), claimed.end(), [](const auto& a, const auto& b) {
          return std::tie(a.second.next_attempt_after, a.first) < std::tie(b.second.next_attempt_after, b.first);
        });
        std::vector<OutboundRow> rows;
        rows.reserve(claimed.size());
        for (auto& [rowid, row] : claimed) rows.push_back(std::move(row));
        return rows;
      });
    });
  }

  // A single UPDATE both tests and writes, so no explicit transaction is needed. The freed rows
  // keep the due time that made them claimable, so the next claim can take them at once. The
  // result is the number freed.
  R<std::uint64_t> sweep_expired_claims(Instant now) override {
    const Fail fail{"sweep_expired_claims"};
    const std::string at = sqlite_time_text(now);
    return backend_.with_conn([&](SqliteConn& conn) -> R<std::uint64_t> {
      auto st = prepare(conn, kSweepClaims, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, std::string_view(at));
      auto changed = run(conn, *st, fail);
      if (!changed) return std::unexpected(std::move(changed.error()));
      return static_cast<std::uint64_t>(*changed);
    });
  }

  // False means that no row with this id was 'sending', for instance because its claim had expired
  // and been swept. That is not an error.
  R<bool> mark_delivered(std::string_view queue_id, std::string_view transport, Instant now) override {
    const std::string at = sqlite_time_text(now);
    return changed_one("mark_transport_delivered", kDelivered, [&](SqliteStmt& st) {
      st.bind(1, std::string_view(at));
      st.bind(2, transport);
      st.bind(3, queue_id);
    });
  }

  // Reads the row's counters, lets `decide` choose, then writes the outcome, all in one
  // transaction. A reason abandons the row; no reason puts it back to 'pending' until
  // report.next_attempt_after. `decide` runs with the connection lock and the write transaction
  // held, so it should be quick.
  R<std::optional<TransportFailedOutcome>> mark_failed(
      const FailureReport& report,
      const std::function<std::optional<AbandonedReason>(const FailureSubject&, Instant)>& decide) override {
    const Fail fail{"mark_transport_failed"};
    // The time is taken here rather than from the caller, and the same instant is given to
    // `decide` and stored as abandoned_at, so the two agree.
    const Instant now = time::now();
    const std::string at = sqlite_time_text(now);
    const std::string retry_at = sqlite_time_text(report.next_attempt_after);
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(conn, fail.refuse(), [&]() -> R<std::optional<TransportFailedOutcome>> {
        auto st = prepare(conn, kFailedSubject, fail);
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, report.queue_id);
        const int rc = st->step();
        // The row is unknown or no longer 'sending', so there is no attempt to report on. Nothing
        // has been written, and the caller gets an empty optional.
        if (rc == SQLITE_DONE) return std::optional<TransportFailedOutcome>();
        if (rc != SQLITE_ROW) return fail(conn.errmsg());
        const SqliteRow row(st->get());
        FailureSubject subject;
        std::optional<SqliteError> failed;
        take(row.i32(0), subject.attempt_count, failed);
        take(row.i32(1), subject.max_attempts, failed);
        take(row.time(2), subject.enqueued_at, failed);
        take(row.i64(3), subject.ttl_seconds, failed);
        if (failed) return fail(*failed);
        const auto reason = decide(subject, now);
        auto write = prepare(conn, reason ? kAbandon : kRetry, fail);
        if (!write) return std::unexpected(std::move(write.error()));
        // The running index lets one sequence serve both statements. kAbandon has the extra reason
        // at ?2, so queue_id lands on ?6 there and on ?5 in kRetry. Their remaining parameters
        // must stay in the same order.
        int i = 1;
        write->bind(i++, std::string_view(reason ? at : retry_at));
        if (reason) write->bind(i++, reason_text(*reason));
        write->bind(i++, report.error_class);
        write->bind(i++, report.error_detail);
        write->bind(i++, report.transport);
        write->bind(i++, report.queue_id);
        if (auto ok = run(conn, *write, fail); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = commit(conn, fail); !ok) return std::unexpected(std::move(ok.error()));
        if (reason) return std::optional<TransportFailedOutcome>(TransportFailedOutcome{codec::outbound_result::Abandoned{}});
        // This is the count as read, without adding one, because the claim raised it when the
        // attempt began.
        return std::optional<TransportFailedOutcome>(
            TransportFailedOutcome{codec::outbound_result::Retrying{subject.attempt_count}});
      });
    });
  }

  // Whether a row changed is dropped, so an unknown id or an already finished row counts as
  // success and repeating the call does no harm.
  R<void> mark_replay_resolved(std::string_view queue_id, Instant now) override {
    const std::string at = sqlite_time_text(now);
    auto changed = changed_one("mark_replay_resolved", kReplayResolved, [&](SqliteStmt& st) {
      st.bind(1, std::string_view(at));
      st.bind(2, queue_id);
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  }

  // The hash may match rows for several destinations and in several states. The last field of each
  // BodyRow tells whether that row still waits for its ACK, so the caller can tell an open match
  // from a finished one.
  R<std::vector<BodyRow>> rows_of_body(const codec::Hash32& body_sha256) override {
    const Fail fail{"match_ack_to_outbound"};
    return backend_.with_conn([&](SqliteConn& conn) -> R<std::vector<BodyRow>> {
      auto st = prepare(conn, kRowsOfBody, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind_blob(1, body_sha256);
      std::vector<BodyRow> out;
      auto read = each_row(conn, *st, fail, [&](const SqliteRow& r) -> R<void> {
        auto queue_id = r.text(0);
        if (!queue_id) return fail(queue_id.error());
        auto destination = r.text(1);
        if (!destination) return fail(destination.error());
        auto awaiting = r.i64(2);
        if (!awaiting) return fail(awaiting.error());
        out.push_back({std::move(*queue_id), std::move(*destination), *awaiting != 0});
        return {};
      });
      if (!read) return std::unexpected(std::move(read.error()));
      return out;
    });
  }

  // False means the row was not 'awaiting_ack', which is also the answer to a repeated ACK.
  // `envelope` is a view and must stay valid for the length of the call.
  R<bool> mark_ack_received(std::string_view queue_id, crypto::ByteView envelope, Instant now) override {
    const std::string at = sqlite_time_text(now);
    return changed_one("mark_ack_received", kAckReceived, [&](SqliteStmt& st) {
      st.bind_blob(1, envelope);
      st.bind(2, std::string_view(at));
      st.bind(3, queue_id);
    });
  }

  // Collects the waiting rows first and writes afterwards, so the updates do not change the status
  // column under a SELECT that is still filtering on it. The result counts rows put back for retry
  // and rows abandoned together.
  R<std::int64_t> sweep_ack_timeouts(Instant now) override {
    const Fail fail{"sweep_ack_timeouts"};
    const std::string at = sqlite_time_text(now);
    // Worked out once, so the rows retried by one sweep become due at the same moment.
    const std::string retry_at = sqlite_time_text(now + std::chrono::seconds(ACK_RETRY_DELAY_SECONDS));
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(conn, fail.refuse(), [&]() -> R<std::int64_t> {
        auto st = prepare(conn, kAwaiting, fail);
        if (!st) return std::unexpected(std::move(st.error()));
        std::vector<SweepCandidate> candidates;
        auto read = each_row(conn, *st, fail, [&](const SqliteRow& row) -> R<void> {
          SweepCandidate c;
          std::optional<SqliteError> failed;
          take(row.text(0), c.queue_id, failed);
          take(row.opt_i64(2), c.ack_timeout_seconds, failed);
          take(row.i32(3), c.attempt_count, failed);
          take(row.i32(4), c.max_attempts, failed);
          take(row.i64(6), c.ttl_seconds, failed);
          // A bad id, count or TTL stops the whole sweep, whereas an unreadable time below just
          // skips its row. The id is read first so that the warning can name it.
          if (failed) return fail(*failed);
          c.transport_delivered_at = sweep_time(row, "transport_delivered_at", c.queue_id, "sweep_ack_timeouts");
          c.enqueued_at = sweep_time(row, "enqueued_at", c.queue_id, "sweep_ack_timeouts");
          // Both times are needed: one to judge the ACK timeout, the other to judge the TTL. A row
          // that lacks either stays in 'awaiting_ack'.
          if (c.transport_delivered_at && c.enqueued_at) candidates.push_back(std::move(c));
          return {};
        });
        if (!read) return std::unexpected(std::move(read.error()));
        auto abandon = prepare(conn, kAckAbandon, fail);
        if (!abandon) return std::unexpected(std::move(abandon.error()));
        auto retry = prepare(conn, kAckRetry, fail);
        if (!retry) return std::unexpected(std::move(retry.error()));
        std::int64_t count = 0;
        for (const SweepCandidate& c : candidates) {
          if (!ack_timed_out(c, now)) continue;
          // enqueued_at has a value here, since rows without one were left out while reading. A
          // reason means the row gets no further attempt; otherwise it goes back to 'pending' with
          // its attempt_count unchanged.
          const auto reason = abandon_reason({c.attempt_count, c.max_attempts, *c.enqueued_at, c.ttl_seconds}, now);
          SqliteStmt& write = reason ? *abandon : *retry;
          // The two statements are reused across the loop, and SQLite refuses new bindings on a
          // statement that has been stepped until it is reset.
          write.reset();
          int i = 1;
          write.bind(i++, std::string_view(reason ? at : retry_at));
          if (reason) write.bind(i++, reason_text(*reason));
          write.bind(i++, std::string_view(c.queue_id));
          if (auto ok = run(conn, write, fail); !ok) return std::unexpected(std::move(ok.error()));
          ++count;
        }
        if (auto ok = commit(conn, fail); !ok) return std::unexpected(std::move(ok.error()));
        return count;
      });
    });
  }

  // Works in two passes like the ACK sweep: the expired ids are gathered first, then updated one
  // by one. kTtlAbandon carries no status test because the ids were read as live inside this same
  // write transaction.
  R<std::int64_t> sweep_ttl_expired(Instant now) override {
    const Fail fail{"sweep_ttl_expired"};
    const std::string at = sqlite_time_text(now);
    return backend_.with_conn([&](SqliteConn& conn) {
      return store::immediate_transaction(conn, fail.refuse(), [&]() -> R<std::int64_t> {
        auto st = prepare(conn, kLive, fail);
        if (!st) return std::unexpected(std::move(st.error()));
        std::vector<std::string> expired;
        auto read = each_row(conn, *st, fail, [&](const SqliteRow& row) -> R<void> {
          SweepCandidate c;
          std::optional<SqliteError> failed;
          take(row.text(0), c.queue_id, failed);
          take(row.i64(2), c.ttl_seconds, failed);
          if (failed) return fail(*failed);
          c.enqueued_at = sweep_time(row, "enqueued_at", c.queue_id, "sweep_ttl_expired");
          if (ttl_expired(c, now)) expired.push_back(std::move(c.queue_id));
          return {};
        });
        if (!read) return std::unexpected(std::move(read.error()));
        auto update = prepare(conn, kTtlAbandon, fail);
        if (!update) return std::unexpected(std::move(update.error()));
        for (const std::string& id : expired) {
          update->reset();
          update->bind(1, std::string_view(at));
          update->bind(2, std::string_view(id));
          if (auto ok = run(conn, *update, fail); !ok) return std::unexpected(std::move(ok.error()));
        }
        if (auto ok = commit(conn, fail); !ok) return std::unexpected(std::move(ok.error()));
        // The number of ids gathered equals the number of rows abandoned, because a failed update
        // returns before this point.
        return static_cast<std::int64_t>(expired.size());
      });
    });
  }

  // As in mark_replay_resolved, the changed flag is dropped: cancelling an unknown, delivered or
  // abandoned row succeeds and leaves it as it is.
  R<void> cancel(std::string_view queue_id, Instant now) override {
    const std::string at = sqlite_time_text(now);
    auto changed = changed_one("cancel_outbound", kCancel, [&](SqliteStmt& st) {
      st.bind(1, std::string_view(at));
      st.bind(2, queue_id);
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  }

  // Returns true just when the row was 'abandoned', so a second call in a row gives false and does
  // not reset the counters of a message already back in the queue.
  R<bool> replay(std::string_view queue_id, Instant now) override {
    const std::string at = sqlite_time_text(now);
    return changed_one("replay_abandoned", kReplay, [&](SqliteStmt& st) {
      st.bind(1, std::string_view(at));
      st.bind(2, queue_id);
    });
  }

  // Builds the WHERE clause from the filters that are set. With status and sender_key_id it reads
  // "1=1 AND status = ?1 AND sender_key_id = ?2", with LIMIT ?3. Column names and operators are
  // literals from this method; filter values reach SQLite as bound parameters.
  R<std::vector<OutboundRow>> list(const OutboundFilter& f, std::int64_t limit) override {
    const Fail fail{"list_outbound"};
    // The constant clause keeps the WHERE valid when no filter is set, and the other clauses can
    // then be joined with AND without a special case.
    std::vector<std::string> clauses{"1=1"};
    std::vector<std::string> params;
    const auto add = [&](std::string_view column, std::string_view op, std::string value) {
      // The value is stored before the clause is formatted, so params.size() is already its
      // one-based placeholder number.
      params.push_back(std::move(value));
      clauses.push_back(fmt::format("{} {} ?{}", column, op, params.size()));
    };
    if (f.status) add("status", "=", std::string(status_text(*f.status)));
    if (f.destination_key_id) add("destination_key_id", "=", *f.destination_key_id);
    if (f.sender_key_id) add("sender_key_id", "=", *f.sender_key_id);
    if (f.message_type) add("message_type", "=", *f.message_type);
    // The bound is inclusive: a row enqueued at exactly this instant is listed, despite the
    // field's name.
    if (f.enqueued_after) add("enqueued_at", ">=", sqlite_time_text(*f.enqueued_after));
    const std::string sql = fmt::format("{} WHERE {} ORDER BY enqueued_at ASC LIMIT ?{}", BASE_OUTBOUND_SELECT,
                                        fmt::join(clauses, " AND "), params.size() + 1);
    return backend_.with_conn([&](SqliteConn& conn) -> R<std::vector<OutboundRow>> {
      auto st = prepare(conn, sql.c_str(), fail);
      if (!st) return std::unexpected(std::move(st.error()));
      int i = 1;
      for (const std::string& p : params) st->bind(i++, std::string_view(p));
      // After the loop `i` is params.size() + 1, the number the LIMIT placeholder was given.
      // SQLite takes a negative limit as no limit at all.
      st->bind(i, limit);
      return read_rows(conn, *st, fail);
    });
  }

 private:
  // One statement in autocommit; whether it changed a row.
  template <class Bind>
  R<bool> changed_one(std::string_view label, const char* sql, Bind bind) {
    // The condition sits in the statement's own WHERE clause, so test and write are one atomic
    // step and need no BEGIN. `sql` should be one of the fixed texts, because the compiled
    // statement is cached, and `bind` has to fill all of its placeholders.
    const Fail fail{label};
    return backend_.with_conn([&](SqliteConn& conn) -> R<bool> {
      auto st = prepare_cached(conn, sql, fail);
      if (!st) return std::unexpected(std::move(st.error()));
      bind(**st);
      auto changed = run(conn, **st, fail);
      if (!changed) return std::unexpected(std::move(changed.error()));
      // False covers both an unknown id and a row in the wrong state; the methods that return this
      // flag pass it on without telling the two apart.
      return *changed > 0;
    });
  }

  // Held by reference and not owned, so the backend must outlive the store that
  // sqlite_outbound_store hands out.
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<OutboundStore> sqlite_outbound_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteOutboundStore>(backend);
}

}  // namespace rodad::outbound
