// The outbound queue on PostgreSQL. Each operation takes one pooled client in a single attempt
// and gives it back before it returns; a transaction it leaves open is rolled back first. Queue
// ids travel as text and each statement reads them as UUIDs; a text that is none names no row. Instants are the engine's, cut to the
// microsecond the server keeps (a lower bound of a listing is rounded up instead, so the filter
// keeps meaning "at or after"). Ages are compared as exact second counts rather than as
// intervals, so a row with a very long duration neither fails a sweep nor stalls it.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "codec/pg_column.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/outbound/queue.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::outbound {
namespace {

namespace oe = errors::outbound;
using codec::PgRow;
using store::PgParams;
namespace pg_type = store::pg_type;

// decode_row reads these columns by name, so their order is free but their names are not. queue_id
// is cast to text because the decoder takes it as a string. kClaim spells the same list out again
// with a table prefix, since its join with `picked` would make a bare queue_id ambiguous; a column
// added here has to be added there and in decode_row too.
#define PG_OUTBOUND_COLUMNS                                                                                          \
  "queue_id::text AS queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, "             \
  "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "       \
  "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, ttl_seconds, " \
  "last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, ack_envelope_bytes, "   \
  "ack_received_at, claimed_until, claimed_by"
#define PG_OUTBOUND_SELECT "SELECT " PG_OUTBOUND_COLUMNS " FROM reruzuver.edge_outbound_queue"
// The age of a row's time against a count of seconds, as numbers: no interval is formed.
#define PG_AGE(column) "EXTRACT(EPOCH FROM ($1 - " column "))"

// The placeholders follow the order in which insert binds them, with enqueued_at last as $13
// although it is not the last thing decided. The statement names no queue_id, so the server
// supplies it and RETURNING is the only way the caller learns it.
constexpr const char* kInsert =
    "INSERT INTO reruzuver.edge_outbound_queue (sender_key_id, destination_key_id, message_type, edge_schema_version, "
    "envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, max_attempts, ttl_seconds, "
    "requires_ack, ack_timeout_seconds, enqueued_at) VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending', $8, $9, $10, $11, "
    "$12, $13) RETURNING queue_id::text";
constexpr const char* kById = PG_OUTBOUND_SELECT " WHERE queue_id = $1::uuid";
// SKIP LOCKED lets several workers claim at once: each passes over rows another is taking instead
// of waiting for them, so no row goes to two. The attempt is counted here, when it starts, and not
// when it fails, so a worker that dies has still used one up. RETURNING shows the row after the
// update: a fresh row with attempt_count 0 comes back with 1 and status 'sending'.
constexpr const char* kClaim =
    "WITH picked AS (SELECT queue_id FROM reruzuver.edge_outbound_queue WHERE status = 'pending' AND "
    "next_attempt_after <= $1 ORDER BY next_attempt_after ASC LIMIT $2 FOR UPDATE SKIP LOCKED) "
    "UPDATE reruzuver.edge_outbound_queue q SET status = 'sending', last_attempt_at = $1, "
    "attempt_count = attempt_count + 1, claimed_until = $3, claimed_by = $4 FROM picked "
    "WHERE q.queue_id = picked.queue_id RETURNING q.queue_id::text AS queue_id, q.sender_key_id, "
    "q.destination_key_id, q.message_type, q.edge_schema_version, q.envelope_bytes, q.body_sha256, "
    "q.body_size_bytes, q.status, q.enqueued_at, q.next_attempt_after, q.last_attempt_at, q.transport_delivered_at, "
    "q.delivered_at, q.abandoned_at, q.abandoned_reason, q.attempt_count, q.max_attempts, q.ttl_seconds, "
    "q.last_error_class, q.last_error_detail, q.last_transport, q.requires_ack, q.ack_timeout_seconds, "
    "q.ack_envelope_bytes, q.ack_received_at, q.claimed_until, q.claimed_by";
// Frees the rows of workers that never reported back. The comparison is strict, so a claim ending
// exactly at $1 still holds. next_attempt_after is left as it was, which makes the row due again
// at once, and the attempt counted by the claim stays counted.
constexpr const char* kSweepClaims =
    "UPDATE reruzuver.edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
    "WHERE status = 'sending' AND claimed_until < $1";
// A row that needs no acknowledgement is finished here; one that does moves to 'awaiting_ack' with
// delivered_at still empty, and transport_delivered_at starts the clock kSweepAcks measures. The
// condition on 'sending' turns away a late report for a row that was swept, cancelled or settled
// in the meantime.
constexpr const char* kDelivered =
    "UPDATE reruzuver.edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' "
    "END, transport_delivered_at = $1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE $1 END, "
    "last_transport = $2, claimed_until = NULL, claimed_by = NULL WHERE queue_id = $3::uuid AND status = 'sending'";
// FOR UPDATE holds the row until the transaction ends, so the counts judged are still true when
// the outcome is written. At the server's default isolation a second report for the same row waits
// here, then sees that the status is no longer 'sending' and finds nothing.
constexpr const char* kFailedSubject =
    "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM reruzuver.edge_outbound_queue "
    "WHERE queue_id = $1::uuid AND status = 'sending' FOR UPDATE";
// Has no condition on status: it relies on the lock kFailedSubject took in the same transaction
// and must not be run without it. attempt_count is left alone because the claim has already raised
// it.
constexpr const char* kRetry =
    "UPDATE reruzuver.edge_outbound_queue SET status = 'pending', next_attempt_after = $1, last_error_class = $2, "
    "last_error_detail = $3, last_transport = $4, claimed_until = NULL, claimed_by = NULL WHERE queue_id = $5::uuid";
// Leans on the same lock as kRetry. The reason takes $2, so the error fields and the id each sit
// one place later than in kRetry, and mark_failed binds them accordingly.
constexpr const char* kAbandon =
    "UPDATE reruzuver.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = $2, "
    "last_error_class = $3, last_error_detail = $4, last_transport = $5, claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = $6::uuid";
// Closes a row from whichever unfinished state it is in, also one that is being sent or is still
// pending. A row already delivered keeps its first delivered_at, and an abandoned one stays
// abandoned.
constexpr const char* kReplayResolved =
    "UPDATE reruzuver.edge_outbound_queue SET status = 'delivered', delivered_at = $1, claimed_until = NULL, "
    "claimed_by = NULL WHERE queue_id = $2::uuid AND status NOT IN ('delivered', 'abandoned')";
// Returns matching rows in every status, with a flag for those still waiting, so the caller can
// tell a body that was settled before from one that was never sent. The "C" collation orders
// destinations by their bytes, whatever locale the database was created with.
constexpr const char* kRowsOfBody =
    "SELECT queue_id::text AS queue_id, destination_key_id, status = 'awaiting_ack' AS awaiting "
    "FROM reruzuver.edge_outbound_queue WHERE body_sha256 = $1 AND requires_ack ORDER BY "
    "destination_key_id COLLATE \"C\", queue_id";
// The condition on 'awaiting_ack' lets the first acknowledgement win: a repeat changes no row and
// cannot overwrite the stored envelope or its time. $2 fills both ack_received_at and
// delivered_at.
constexpr const char* kAckReceived =
    "UPDATE reruzuver.edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = $1, ack_received_at = $2, "
    "delivered_at = $2 WHERE queue_id = $3::uuid AND status = 'awaiting_ack'";
// The conditions of the two updates are opposites, so a timed-out row is either abandoned or
// retried, never both. With a timeout of 30, a row handed over 31 seconds ago is picked and one at
// exactly 30 is not. At attempt 2 of 5, aged 100 of 3600 seconds, it goes back to 'pending', due
// in 60 seconds; at attempt 5 of 5 it is abandoned as 'max_attempts'. When the lifetime is over as
// well, 'ttl_expired' is the reason given. Rows without a timeout wait on.
constexpr const char* kSweepAcks =
    "WITH timed_out AS (SELECT queue_id, attempt_count, max_attempts, enqueued_at, ttl_seconds "
    "FROM reruzuver.edge_outbound_queue WHERE status = 'awaiting_ack' AND ack_timeout_seconds IS NOT NULL AND "
    PG_AGE("transport_delivered_at") " > ack_timeout_seconds FOR UPDATE), "
    "abandoned AS (UPDATE reruzuver.edge_outbound_queue q SET status = 'abandoned', abandoned_at = $1, "
    "abandoned_reason = CASE WHEN " PG_AGE("t.enqueued_at") " > t.ttl_seconds THEN 'ttl_expired' "
    "ELSE 'max_attempts' END, last_error_class = 'ack_timeout', "
    "last_error_detail = 'no ACK before ack_timeout_seconds expired' FROM timed_out t WHERE q.queue_id = t.queue_id "
    "AND (t.attempt_count >= t.max_attempts OR " PG_AGE("t.enqueued_at") " > t.ttl_seconds) RETURNING q.queue_id), "
    "retried AS (UPDATE reruzuver.edge_outbound_queue q SET status = 'pending', "
    "next_attempt_after = $1 + interval '60 seconds', last_error_class = 'ack_timeout', "
    "last_error_detail = 'no ACK before ack_timeout_seconds expired' FROM timed_out t WHERE q.queue_id = t.queue_id "
    "AND t.attempt_count < t.max_attempts AND " PG_AGE("t.enqueued_at") " <= t.ttl_seconds RETURNING q.queue_id) "
    "SELECT ((SELECT COUNT(*) FROM abandoned) + (SELECT COUNT(*) FROM retried))::int8 AS n";
// Takes rows in any unfinished state, those being sent included; the worker's later report then
// finds no 'sending' row and changes nothing. A row with ttl_seconds 60 survives an age of exactly
// 60 seconds and goes just after it.
constexpr const char* kSweepTtl =
    "UPDATE reruzuver.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = "
    "'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE status NOT IN ('delivered', 'abandoned') AND "
    PG_AGE("enqueued_at") " > ttl_seconds";
// A row can be cancelled while a worker is sending it. That does not stop the transmission, but
// the worker's report no longer applies.
constexpr const char* kCancel =
    "UPDATE reruzuver.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = "
    "'operator_cancel', claimed_until = NULL, claimed_by = NULL WHERE queue_id = $2::uuid AND "
    "status NOT IN ('delivered', 'abandoned')";
// Gives an abandoned row a full set of attempts again, due at $1. enqueued_at is not touched, so
// its lifetime is still counted from the first enqueue.
constexpr const char* kReplay =
    "UPDATE reruzuver.edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = $1, "
    "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
    "WHERE queue_id = $2::uuid AND status = 'abandoned'";

template <class T>
using R = OutboundResult<T>;

// Returns a bare std::unexpected, which converts to R<T> for any T, so every method can return it
// directly.
std::unexpected<OutboundQueueError> backend_error(std::string text) {
  return std::unexpected(OutboundQueueError(oe::Backend{std::move(text)}));
}
// For statements whose failure leaves nothing stored: reads, and steps inside a transaction that
// has not been committed.
std::unexpected<OutboundQueueError> fail(std::string_view label, const store::DbError& e) {
  return backend_error(fmt::format("{}: {}", label, e.text()));
}
// The failure of a statement that carried a commit (a COMMIT, or a write that commits by itself):
// without the server's answer, it says the write may be stored.
std::unexpected<OutboundQueueError> commit_fail(std::string_view label, const store::DbError& e,
                                                store::PgConn& conn) {
  return backend_error(store::pg_commit_statement_text(label, e, conn.get()));
}

// Rounds down, so 12:00:00.123456789 is sent as 12:00:00.123456 and the server has nothing left to
// round. Its own rounding could go upward and put a stored time after the instant it came from.
std::string pg_time(Instant t) { return time::format_rfc3339(std::chrono::floor<std::chrono::microseconds>(t)); }

// Like each call on PgParams, appends the next placeholder: the order of the calls is the
// numbering $1, $2 and so on, and has to match the statement.
PgParams& at(PgParams& p, Instant t) { return p.text(pg_time(t), pg_type::timestamptz); }
// Sends the hexadecimal input form of bytea: the two bytes 01 and 20 travel as \x0120.
PgParams& bytes(PgParams& p, crypto::ByteView b) { return p.text("\\x" + crypto::hex_encode(b), pg_type::bytea); }

template <class T>
R<T> column(const PgRow& row, codec::PgColumn c) {
  return codec::pg_column<T, OutboundQueueError>(row, c);
}

// Reads one column into `out` unless an earlier one failed; the first failure is kept.
template <class T>
void take(R<T> v, T& out, std::optional<OutboundQueueError>& failed) {
  // The column has been read by the time this runs, as it is the argument. After a first failure
  // later columns are still decoded, but their values and errors are dropped.
  if (failed) return;
  if (!v) failed = std::move(v.error());
  else out = std::move(*v);
}

// The columns that need a check beyond their type come first and return at once; the others go
// through `take` and share one test at the end. A status or reason this build does not know fails
// the row instead of being mapped to a default.
R<OutboundRow> decode_row(const PgRow& row) {
  OutboundRow r;
  auto status = column<std::string>(row, "status");
  if (!status) return std::unexpected(std::move(status.error()));
  const auto parsed = parse_outbound_status(*status);
  if (!parsed) return backend_error("unknown status in edge_outbound_queue: " + *status);
  r.status = *parsed;
  auto reason = column<std::optional<std::string>>(row, "abandoned_reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  // NULL is normal here and leaves the field empty; only a text that is present has to parse.
  if (*reason) {
    r.abandoned_reason = parse_abandoned_reason(**reason);
    if (!r.abandoned_reason) return backend_error("unknown abandoned_reason: " + **reason);
  }
  auto sha = column<crypto::Bytes>(row, "body_sha256");
  if (!sha) return std::unexpected(std::move(sha.error()));
  // The copy below writes into a fixed array without looking at its end, so a digest of another
  // length has to be turned away first.
  if (sha->size() != r.body_sha256.size())
    return backend_error(fmt::format("body_sha256 wrong length: {} (expected 32)", sha->size()));
  std::copy(sha->begin(), sha->end(), r.body_sha256.begin());
  std::optional<OutboundQueueError> failed;
  take(column<std::string>(row, "queue_id"), r.queue_id, failed);
  take(column<std::string>(row, "sender_key_id"), r.sender_key_id, failed);
  take(column<std::string>(row, "destination_key_id"), r.destination_key_id, failed);
  take(column<std::string>(row, "message_type"), r.message_type, failed);
  take(column<std::string>(row, "edge_schema_version"), r.edge_schema_version, failed);
  take(column<crypto::Bytes>(row, "envelope_bytes"), r.envelope_bytes, failed);
  take(column<std::int32_t>(row, "body_size_bytes"), r.body_size_bytes, failed);
  take(column<Instant>(row, "enqueued_at"), r.enqueued_at, failed);
  take(column<Instant>(row, "next_attempt_after"), r.next_attempt_after, failed);
  take(column<std::optional<Instant>>(row, "last_attempt_at"), r.last_attempt_at, failed);
  take(column<std::optional<Instant>>(row, "transport_delivered_at"), r.transport_delivered_at, failed);
  take(column<std::optional<Instant>>(row, "delivered_at"), r.delivered_at, failed);
  take(column<std::optional<Instant>>(row, "abandoned_at"), r.abandoned_at, failed);
  take(column<std::int32_t>(row, "attempt_count"), r.attempt_count, failed);
  take(column<std::int32_t>(row, "max_attempts"), r.max_attempts, failed);
  take(column<std::int64_t>(row, "ttl_seconds"), r.ttl_seconds, failed);
  take(column<std::optional<std::string>>(row, "last_error_class"), r.last_error_class, failed);
  take(column<std::optional<std::string>>(row, "last_error_detail"), r.last_error_detail, failed);
  take(column<std::optional<std::string>>(row, "last_transport"), r.last_transport, failed);
  take(column<bool>(row, "requires_ack"), r.requires_ack, failed);
  take(codec::read_ack_timeout_seconds(row), r.ack_timeout_seconds, failed);
  take(column<std::optional<crypto::Bytes>>(row, "ack_envelope_bytes"), r.ack_envelope_bytes, failed);
  take(column<std::optional<Instant>>(row, "ack_received_at"), r.ack_received_at, failed);
  take(column<std::optional<Instant>>(row, "claimed_until"), r.claimed_until, failed);
  take(column<std::optional<std::string>>(row, "claimed_by"), r.claimed_by, failed);
  // A row with one bad column is not handed out half filled.
  if (failed) return std::unexpected(std::move(*failed));
  return r;
}

// All or nothing: one row that cannot be decoded fails the whole list, and the rows decoded before
// it are discarded.
R<std::vector<OutboundRow>> decode_rows(const store::PgResult& result) {
  std::vector<OutboundRow> out;
  const int n = PQntuples(result.get());
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto row = decode_row(PgRow{result.get(), i});
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

// A transaction on a pooled client: rolled back unless committed.
class Tx {
 public:
  explicit Tx(store::PgConn& conn) : conn_(conn) {}
  // Covers the early returns between begin and commit. Tx lives inside the body given to
  // with_client, so it is destroyed before the client goes back to the pool, and the next user
  // never inherits an open transaction. A failed ROLLBACK is ignored, as a destructor has nobody
  // to tell.
  ~Tx() {
    if (open_) (void)conn_.exec("ROLLBACK");
  }
  std::expected<void, store::DbError> begin() {
    auto r = conn_.exec("BEGIN");
    // Set only once the server has accepted BEGIN; otherwise there is nothing to roll back.
    open_ = r.has_value();
    return r;
  }
  std::expected<void, store::DbError> commit() {
    auto r = conn_.exec("COMMIT");
    // A COMMIT that failed leaves the flag set, so the destructor still sends ROLLBACK. Where the
    // server has already ended the transaction, that only draws a warning.
    if (r) open_ = false;
    return r;
  }

 private:
  store::PgConn& conn_;
  bool open_ = false;
};

// Whether the server reads `text` as a UUID (its input form: an optional pair of braces around 32
// hex digits in either case, a hyphen allowed after any group of four). A text it cannot read
// would fail the statement; it names no row, so the queue answers it as it answers an id it never
// handed out, which is what SQLite, comparing the text, answers too.
bool reads_as_uuid(std::string_view text) {
  const bool braces = text.starts_with('{');
  if (braces) {
    // An opening brace needs its closing one. A closing brace alone is refused by the loop, being
    // neither digit nor hyphen.
    if (!text.ends_with('}') || text.size() < 2) return false;
    text = text.substr(1, text.size() - 2);
  }
  std::size_t digits = 0;
  // A hyphen passes only after 4, 8 and so on up to 28 digits, and not after another hyphen:
  // "a0ee-bc99" may go on, while "a0e-" stops at 3 digits. The order of the tests matters: `digits
  // == 0` is asked before text[i - 1] is read, so a leading hyphen never causes a read in front of
  // the text.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) {
      ++digits;
    } else if (text[i] != '-' || digits % 4 != 0 || digits == 0 || digits == 32 || text[i - 1] == '-') {
      return false;
    }
  }
  // Catches what the loop lets through: the empty text, and too few or too many digits.
  return digits == 32;
}

// Outside mark_failed, each change to a single row is one statement whose WHERE names the states
// it may start from, and the number of rows changed tells whether it applied. This lets several
// processes share the queue without a read before each write. Methods that take a queue id test it
// with reads_as_uuid first, because the cast in the statement would otherwise fail. The backend is
// held by reference and has to outlive the store.
class PgOutboundStore final : public OutboundStore {
 public:
  explicit PgOutboundStore(store::PostgresBackend& backend) : backend_(backend) {}

  // The unnamed argument plays no part here: the id handed back is the one the server gave the
  // row.
  R<std::string> insert(const EnqueueRequest& q, std::string_view, Instant enqueued_at) override {
    return with_client([&](store::PgConn& conn) -> R<std::string> {
      PgParams p;
      p.text(q.sender_key_id, pg_type::text)
          .text(q.destination_key_id, pg_type::text)
          .text(q.message_type, pg_type::text)
          .text(q.edge_schema_version, pg_type::text);
      bytes(p, q.envelope_bytes);
      bytes(p, q.body_sha256);
      p.integer(q.body_size_bytes, pg_type::int4);
      at(p, q.initial_next_attempt_after);
      p.integer(q.max_attempts, pg_type::int4).integer(q.ttl_seconds, pg_type::int8).boolean(q.requires_ack);
      // $12 has to be bound either way. If the absent timeout were skipped, enqueued_at would
      // slide into its place and $13 would be missing.
      if (q.ack_timeout_seconds) p.integer(*q.ack_timeout_seconds, pg_type::int8);
      else p.null(pg_type::int8);
      at(p, enqueued_at);
      auto r = store::pg_execute(conn, kInsert, p);
      if (!r) return commit_fail("enqueue_outbound", r.error(), conn);
      // An INSERT of one VALUES row returns one row when it succeeds, so row 0 can be read without
      // counting.
      return column<std::string>(PgRow{r->get(), 0}, 0);
    });
  }

  R<bool> key_registered(std::string_view key_id) override {
    return with_client([&](store::PgConn& conn) -> R<bool> {
      PgParams p;
      p.text(key_id, pg_type::text);
      auto r = store::pg_execute(conn, "SELECT 1 FROM reruzuver.federation_keys WHERE key_id = $1", p);
      if (!r) return fail("enqueue_outbound key lookup", r.error());
      return PQntuples(r->get()) > 0;
    });
  }

  R<std::optional<OutboundRow>> status_of(std::string_view queue_id) override {
    // A success that holds no row, the same answer as for a well-formed id that is not in the
    // table.
    if (!reads_as_uuid(queue_id)) return std::nullopt;
    return with_client([&](store::PgConn& conn) -> R<std::optional<OutboundRow>> {
      PgParams p;
      p.text(queue_id, pg_type::text);
      auto r = store::pg_execute(conn, kById, p);
      if (!r) return fail("outbound_status", r.error());
      return first_row(*r);
    });
  }

  R<std::vector<OutboundRow>> claim(std::int64_t batch_size, Instant now, Instant claimed_until,
                                    std::string_view claimed_by) override {
    // Only the raw result leaves this block, so decoding happens after the commit and with the
    // client given back. If a row then fails to decode, the whole batch stays claimed until
    // sweep_expired_claims releases it.
    auto result = with_client([&](store::PgConn& conn) -> R<store::PgResult> {
      // With an explicit transaction, a failure of the claim itself surely stored nothing; only a
      // failed COMMIT leaves the outcome open, and that one is reported through commit_fail.
      Tx tx(conn);
      if (auto ok = tx.begin(); !ok) return fail("begin tx", ok.error());
      PgParams p;
      at(p, now).integer(batch_size, pg_type::int8);
      at(p, claimed_until).text(claimed_by, pg_type::text);
      auto r = store::pg_execute(conn, kClaim, p);
      if (!r) return fail("claim_pending_outbound", r.error());
      if (auto ok = tx.commit(); !ok) return commit_fail("commit claim", ok.error(), conn);
      return std::move(*r);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    auto rows = decode_rows(*result);
    if (!rows) return rows;
    // The statement's ORDER BY only chooses the rows; the batch comes back oldest first as on SQLite.
    std::stable_sort(rows->begin(), rows->end(), [](const OutboundRow& a, const OutboundRow& b) {
      // The claim does not change next_attempt_after, so the returned rows still carry the time
      // they were picked by.
      return a.next_attempt_after < b.next_attempt_after;
    });
    return rows;
  }

  R<std::uint64_t> sweep_expired_claims(Instant now) override {
    return changed("sweep_expired_claims", kSweepClaims, [&](PgParams& p) { at(p, now); });
  }

  R<bool> mark_delivered(std::string_view queue_id, std::string_view transport, Instant now) override {
    if (!reads_as_uuid(queue_id)) return false;
    auto n = changed("mark_transport_delivered", kDelivered, [&](PgParams& p) {
      at(p, now).text(transport, pg_type::text).text(queue_id, pg_type::text);
    });
    if (!n) return std::unexpected(std::move(n.error()));
    // False covers an unknown id as well as a row that is no longer 'sending'; the caller cannot
    // tell them apart.
    return *n > 0;
  }

  // Locks the row, lets `decide` judge it, then writes either an abandonment or a retry, all in
  // one transaction. An empty result means that no row with this id is being sent. `decide` runs
  // while the lock and a pooled client are held: if it changed the same row through another
  // client, that change would wait for this transaction, which in turn waits for `decide`.
  R<std::optional<TransportFailedOutcome>> mark_failed(
      const FailureReport& report,
      const std::function<std::optional<AbandonedReason>(const FailureSubject&, Instant)>& decide) override {
    if (!reads_as_uuid(report.queue_id)) return std::nullopt;
    return with_client([&](store::PgConn& conn) -> R<std::optional<TransportFailedOutcome>> {
      Tx tx(conn);
      if (auto ok = tx.begin(); !ok) return fail("begin tx", ok.error());
      PgParams key;
      key.text(report.queue_id, pg_type::text);
      auto r = store::pg_execute(conn, kFailedSubject, key);
      if (!r) return fail("mark_transport_failed lookup", r.error());
      // Leaving here ends the open transaction through the destructor of Tx; nothing has been
      // written yet.
      if (PQntuples(r->get()) == 0) return std::optional<TransportFailedOutcome>();
      const PgRow row{r->get(), 0};
      FailureSubject subject;
      std::optional<OutboundQueueError> failed;
      // Read by position, so these indexes depend on the order of the select list in
      // kFailedSubject.
      take(column<std::int32_t>(row, 0), subject.attempt_count, failed);
      take(column<std::int32_t>(row, 1), subject.max_attempts, failed);
      take(column<Instant>(row, 2), subject.enqueued_at, failed);
      take(column<std::int64_t>(row, 3), subject.ttl_seconds, failed);
      if (failed) return std::unexpected(std::move(*failed));
      // Judged once the row lock is held, so a report that waited for another is judged as of now.
      const Instant now = time::now();
      const auto reason = decide(subject, now);
      PgParams p;
      // $1 means abandoned_at in kAbandon and next_attempt_after in kRetry, hence the choice of
      // value. Only an abandonment binds the reason next, which moves error_class from $2 to $3
      // and the rest along with it.
      at(p, reason ? now : report.next_attempt_after);
      if (reason) p.text(reason_text(*reason), pg_type::text);
      p.text(report.error_class, pg_type::text)
          .text(report.error_detail, pg_type::text)
          .text(report.transport, pg_type::text)
          .text(report.queue_id, pg_type::text);
      // The number of rows changed is not checked: the row was found above and its lock is still
      // held, so it cannot have moved on.
      if (auto w = store::pg_execute(conn, reason ? kAbandon : kRetry, p); !w)
        return fail(reason ? "mark abandoned" : "mark retrying", w.error());
      if (auto ok = tx.commit(); !ok) return commit_fail("commit mark_transport_failed", ok.error(), conn);
      if (reason) return std::optional<TransportFailedOutcome>(TransportFailedOutcome{codec::outbound_result::Abandoned{}});
      // Reports the count as the claim left it, so the first failure of a new row answers with 1.
      return std::optional<TransportFailedOutcome>(
          TransportFailedOutcome{codec::outbound_result::Retrying{subject.attempt_count}});
    });
  }

  R<void> mark_replay_resolved(std::string_view queue_id, Instant now) override {
    if (!reads_as_uuid(queue_id)) return {};
    auto n = changed("mark_replay_resolved", kReplayResolved,
                     [&](PgParams& p) { at(p, now).text(queue_id, pg_type::text); });
    // Whether a row changed is not passed on: an unknown id or a row already settled is a success
    // too, so the call can be repeated.
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }

  R<std::vector<BodyRow>> rows_of_body(const codec::Hash32& body_sha256) override {
    return with_client([&](store::PgConn& conn) -> R<std::vector<BodyRow>> {
      PgParams p;
      bytes(p, body_sha256);
      auto r = store::pg_execute(conn, kRowsOfBody, p);
      if (!r) return fail("match_ack_to_outbound", r.error());
      std::vector<BodyRow> out;
      for (int i = 0; i < PQntuples(r->get()); ++i) {
        const PgRow row{r->get(), i};
        auto queue_id = column<std::string>(row, "queue_id");
        if (!queue_id) return std::unexpected(std::move(queue_id.error()));
        auto destination = column<std::string>(row, "destination_key_id");
        if (!destination) return std::unexpected(std::move(destination.error()));
        auto awaiting = column<bool>(row, "awaiting");
        if (!awaiting) return std::unexpected(std::move(awaiting.error()));
        out.push_back({std::move(*queue_id), std::move(*destination), *awaiting});
      }
      return out;
    });
  }

  R<bool> mark_ack_received(std::string_view queue_id, crypto::ByteView envelope, Instant now) override {
    if (!reads_as_uuid(queue_id)) return false;
    auto n = changed("mark_ack_received", kAckReceived, [&](PgParams& p) {
      // The envelope goes first because it is $1 in kAckReceived; the time follows as $2 and the
      // id as $3.
      bytes(p, envelope);
      at(p, now).text(queue_id, pg_type::text);
    });
    if (!n) return std::unexpected(std::move(n.error()));
    return *n > 0;
  }

  // Does not go through `changed`: the statement ends in a SELECT, so its row count would be that
  // of the single result row and not of the rows updated. The real number is read from column n.
  R<std::int64_t> sweep_ack_timeouts(Instant now) override {
    return with_client([&](store::PgConn& conn) -> R<std::int64_t> {
      PgParams p;
      at(p, now);
      auto r = store::pg_execute(conn, kSweepAcks, p);
      if (!r) return commit_fail("sweep_ack_timeouts", r.error(), conn);
      return column<std::int64_t>(PgRow{r->get(), 0}, "n");
    });
  }

  R<std::int64_t> sweep_ttl_expired(Instant now) override {
    auto n = changed("sweep_ttl_expired", kSweepTtl, [&](PgParams& p) { at(p, now); });
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::int64_t>(*n);
  }

  R<void> cancel(std::string_view queue_id, Instant now) override {
    if (!reads_as_uuid(queue_id)) return {};
    auto n = changed("cancel_outbound", kCancel, [&](PgParams& p) { at(p, now).text(queue_id, pg_type::text); });
    // As in mark_replay_resolved, a cancel that finds nothing to stop succeeds quietly.
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }

  R<bool> replay(std::string_view queue_id, Instant now) override {
    if (!reads_as_uuid(queue_id)) return false;
    auto n = changed("replay_abandoned", kReplay, [&](PgParams& p) { at(p, now).text(queue_id, pg_type::text); });
    if (!n) return std::unexpected(std::move(n.error()));
    // True only if the row was abandoned until now. A second replay of the same row finds it
    // 'pending' and answers false.
    return *n > 0;
  }

  R<std::vector<OutboundRow>> list(const OutboundFilter& f, std::int64_t limit) override {
    // The condition that always holds lets each filter start with AND, whether or not another came
    // before it.
    std::string sql = PG_OUTBOUND_SELECT " WHERE 1=1";
    PgParams p;
    int n = 0;
    // Only literals from this function enter the text as column and operator; the caller's values
    // travel as parameters. Each call must be followed by exactly one bind, or the numbers and the
    // values drift apart. With status and sender_key_id set, the statement reads "AND status = $1
    // AND sender_key_id = $2" and the limit becomes $3.
    const auto add = [&](std::string_view column, std::string_view op) {
      sql += fmt::format(" AND {} {} ${}", column, op, ++n);
    };
    if (f.status) add("status", "="), p.text(status_text(*f.status), pg_type::text);
    if (f.destination_key_id) add("destination_key_id", "="), p.text(*f.destination_key_id, pg_type::text);
    if (f.sender_key_id) add("sender_key_id", "="), p.text(*f.sender_key_id, pg_type::text);
    if (f.message_type) add("message_type", "="), p.text(*f.message_type, pg_type::text);
    // For a bound of .1234567 the filter sends .123457. Rounded down to .123456, it would let in a
    // row stored at that microsecond, which lies before the bound.
    if (f.enqueued_after)
      add("enqueued_at", ">="),
          p.text(time::format_rfc3339(std::chrono::ceil<std::chrono::microseconds>(*f.enqueued_after)),
                 pg_type::timestamptz);
    sql += fmt::format(" ORDER BY enqueued_at ASC LIMIT ${}", ++n);
    p.integer(limit, pg_type::int8);
    return with_client([&](store::PgConn& conn) -> R<std::vector<OutboundRow>> {
      auto r = store::pg_execute(conn, sql.c_str(), p);
      if (!r) return fail("list_outbound", r.error());
      return decode_rows(*r);
    });
  }

 private:
  // The return type is that of the body, so a pool failure comes back as the same R<T> as any
  // other. The client is released when this function returns, after the body is done; what the
  // body returns must therefore not refer to the connection.
  template <class F>
  auto with_client(F&& body) -> decltype(body(std::declval<store::PgConn&>())) {
    auto client = backend_.pool().get();
    if (!client) return backend_error("pool: " + client.error());
    return body(**client);
  }

  // Runs one writing statement outside any explicit transaction, so it commits by itself and its
  // failure is reported as that of a commit. `bind` has to fill the placeholders in order, and
  // `label` opens the error text.
  template <class Bind>
  R<std::uint64_t> changed(std::string_view label, const char* sql, Bind bind) {
    return with_client([&](store::PgConn& conn) -> R<std::uint64_t> {
      PgParams p;
      bind(p);
      auto r = store::pg_execute(conn, sql, p);
      if (!r) return commit_fail(label, r.error(), conn);
      return store::pg_affected_rows(r->get());
    });
  }

  // No row is a valid answer and comes back as an empty optional; an error means that a row was
  // there but could not be decoded.
  static R<std::optional<OutboundRow>> first_row(const store::PgResult& r) {
    if (PQntuples(r.get()) == 0) return std::optional<OutboundRow>();
    auto row = decode_row(PgRow{r.get(), 0});
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<OutboundRow>(std::move(*row));
  }

  store::PostgresBackend& backend_;
};

}  // namespace

// The caller owns the store but not the backend behind it, which must stay alive for as long as
// the store is used.
std::unique_ptr<OutboundStore> postgres_outbound_store(store::PostgresBackend& backend) {
  return std::make_unique<PgOutboundStore>(backend);
}

}  // namespace rodad::outbound
