// The durable outbound queue (`edge_outbound_queue`): every envelope owed to a peer waits here
// until the transport delivered it (and, where asked, its ACK came back) or it is given up.
//
// The operations are written once here: argument checks, the clock reading, and the rules that
// decide between retry and abandonment. `OutboundStore` is the SQL of one dialect (sqlite.cpp,
// postgres.cpp); it takes every instant from its caller and decides nothing the other dialect
// would decide differently. Each operation reads the engine's clock once and uses that reading
// for every time it writes or compares.
//
// Thread-safety: the free functions may be called from any thread, concurrently. On SQLite each
// store operation holds the engine's connection lock for its statements (a transaction under
// BEGIN IMMEDIATE where it reads what it then writes); on PostgreSQL it holds one pooled client.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/shared_records.h"
#include "codec/wire_records.h"
#include "errors/outbound_error.h"
#include "records/outbound_json.h"
#include "store/backend.h"

namespace rodad::outbound {

using codec::AbandonedReason;
using codec::Instant;
using codec::OutboundRow;
using codec::OutboundStatus;
using errors::OutboundQueueError;
using records::OutboundFilter;
using EnqueueRequest = records::outbound_op::EnqueueOutbound;
// Retrying with the attempt count, or abandoned (the reason is on the row).
using TransportFailedOutcome = codec::outbound_result::FailureOutcome;

template <class T>
using OutboundResult = std::expected<T, OutboundQueueError>;

// The largest number of seconds a duration of the queue may hold: its count of milliseconds must
// fit a signed 64-bit integer.
inline constexpr std::int64_t MAX_DURATION_SECONDS = 9'223'372'036'854'775;
// The pause before a row whose ACK timed out is tried again.
inline constexpr std::int64_t ACK_RETRY_DELAY_SECONDS = 60;
inline constexpr std::string_view ACK_TIMEOUT_CLASS = "ack_timeout";
inline constexpr std::string_view ACK_TIMEOUT_DETAIL = "no ACK before ack_timeout_seconds expired";

// What a sweep needs of one row to judge it. Times are absent where the stored text does not
// read as one (SQLite only); such a row is left alone.
struct SweepCandidate {
  std::string queue_id;
  std::optional<Instant> enqueued_at;
  std::int64_t ttl_seconds = 0;
  std::optional<Instant> transport_delivered_at;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
};

// The row a failure report stands on, read under the report's lock.
struct FailureSubject {
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  Instant enqueued_at{};
  std::int64_t ttl_seconds = 0;
};

struct FailureReport {
  std::string_view queue_id;
  std::string_view error_class;
  std::string_view error_detail;
  std::string_view transport;
  Instant next_attempt_after{};
};

// One row of a body hash, as the ACK match weighs it.
struct BodyRow {
  std::string queue_id;
  std::string destination_key_id;
  bool awaiting_ack = false;
};

// One dialect's statements. Every instant comes from the caller.
class OutboundStore {
 public:
  virtual ~OutboundStore() = default;

  // `queue_id` is the SQLite id the caller formed; PostgreSQL makes its own.
  virtual OutboundResult<std::string> insert(const EnqueueRequest& req, std::string_view queue_id,
                                             Instant enqueued_at) = 0;
  virtual OutboundResult<std::optional<OutboundRow>> status_of(std::string_view queue_id) = 0;
  // Whether `key_id` is a key of the federation directory (a row's sender and destination must be).
  virtual OutboundResult<bool> key_registered(std::string_view key_id) = 0;
  // Due rows (next_attempt_after <= now), oldest first, at most batch_size (> 0) of them.
  virtual OutboundResult<std::vector<OutboundRow>> claim(std::int64_t batch_size, Instant now, Instant claimed_until,
                                                         std::string_view claimed_by) = 0;
  virtual OutboundResult<std::uint64_t> sweep_expired_claims(Instant now) = 0;
  // Changed no row: the row was not in 'sending'.
  virtual OutboundResult<bool> mark_delivered(std::string_view queue_id, std::string_view transport, Instant now) = 0;
  // Reads the row in 'sending' under a lock, lets `decide` judge it at the report's instant (read
  // before the SQLite lock, after the PostgreSQL row lock), writes the outcome and commits. None
  // when no row with the id is in 'sending'.
  virtual OutboundResult<std::optional<TransportFailedOutcome>> mark_failed(
      const FailureReport& report,
      const std::function<std::optional<AbandonedReason>(const FailureSubject&, Instant now)>& decide) = 0;
  virtual OutboundResult<void> mark_replay_resolved(std::string_view queue_id, Instant now) = 0;
  // The rows of that body hash that ask for an ACK, in any status (those that wait for one, may
  // later, or had theirs), ordered by destination, then id.
  virtual OutboundResult<std::vector<BodyRow>> rows_of_body(const codec::Hash32& body_sha256) = 0;
  virtual OutboundResult<bool> mark_ack_received(std::string_view queue_id, crypto::ByteView envelope, Instant now) = 0;
  virtual OutboundResult<std::int64_t> sweep_ack_timeouts(Instant now) = 0;
  virtual OutboundResult<std::int64_t> sweep_ttl_expired(Instant now) = 0;
  virtual OutboundResult<void> cancel(std::string_view queue_id, Instant now) = 0;
  virtual OutboundResult<bool> replay(std::string_view queue_id, Instant now) = 0;
  // limit >= 0.
  virtual OutboundResult<std::vector<OutboundRow>> list(const OutboundFilter& filter, std::int64_t limit) = 0;
};

std::unique_ptr<OutboundStore> outbound_store(const store::BackendDispatch& backend);
std::unique_ptr<OutboundStore> sqlite_outbound_store(store::SqliteBackend& backend);
std::unique_ptr<OutboundStore> postgres_outbound_store(store::PostgresBackend& backend);

// ---------------------------------------------------------------------------------------------
// The rules, shared by both dialects

// The stored texts: "pending" ... "abandoned", "max_attempts" ... "operator_cancel". Parsing is an
// exact, case-sensitive match.
std::string_view status_text(OutboundStatus s);
std::optional<OutboundStatus> parse_outbound_status(std::string_view text);
std::string_view reason_text(AbandonedReason r);
std::optional<AbandonedReason> parse_abandoned_reason(std::string_view text);

// `now - since` is strictly longer than `seconds` seconds, exact to the nanosecond, for every
// pair of instants and every count of seconds.
bool outlived(Instant now, Instant since, std::int64_t seconds);
// Why a row whose attempt failed (or whose ACK timed out) is given up, or none to retry it: its
// time to live first, then its attempts as counted by the claims.
std::optional<AbandonedReason> abandon_reason(const FailureSubject& row, Instant now);
// The ACK wait of a row in 'awaiting_ack' has run out; false without a time-out or a readable
// delivery time.
bool ack_timed_out(const SweepCandidate& row, Instant now);
// The time to live of a live row has run out; false without a readable enqueue time.
bool ttl_expired(const SweepCandidate& row, Instant now);
// The SQLite queue id: nanoseconds since 1970 and the process id, both in lower-case hex. Two ids
// of one process never repeat: a clock reading that does not move past the last id's is moved
// on by one nanosecond.
std::string sqlite_queue_id(Instant now);
// The SQLite text of a queue time ("+00:00", 0, 3, 6 or 9 fraction digits).
std::string sqlite_time_text(Instant t);

// ---------------------------------------------------------------------------------------------
// The operations

OutboundResult<std::string> enqueue_outbound(const store::BackendDispatch& backend, const EnqueueRequest& req);
OutboundResult<std::optional<OutboundRow>> outbound_status(const store::BackendDispatch& backend,
                                                            std::string_view queue_id);
OutboundResult<std::vector<OutboundRow>> claim_pending_outbound(const store::BackendDispatch& backend,
                                                                std::int64_t batch_size,
                                                                std::int64_t claim_duration_seconds,
                                                                std::string_view claimed_by);
OutboundResult<std::uint64_t> sweep_expired_claims(const store::BackendDispatch& backend);
OutboundResult<void> mark_transport_delivered(const store::BackendDispatch& backend, std::string_view queue_id,
                                              std::string_view transport);
OutboundResult<TransportFailedOutcome> mark_transport_failed(const store::BackendDispatch& backend,
                                                             std::string_view queue_id, std::string_view error_class,
                                                             std::string_view error_detail, std::string_view transport,
                                                             Instant next_attempt_after);
OutboundResult<void> mark_replay_resolved(const store::BackendDispatch& backend, std::string_view queue_id);
// Where the rows awaiting an ACK of that body name more than one destination, the hash cannot say
// which peer acknowledged: refused as the caller's mistake, naming each destination and its rows.
OutboundResult<std::optional<OutboundRow>> match_ack_to_outbound(const store::BackendDispatch& backend,
                                                                 const codec::Hash32& in_reply_to_sha256);
// The ACK envelope is stored as given: nothing here can tell who sent it, so the caller must have
// authenticated it before it records it.
OutboundResult<void> mark_ack_received(const store::BackendDispatch& backend, std::string_view queue_id,
                                       crypto::ByteView ack_envelope_bytes);
OutboundResult<std::int64_t> sweep_ack_timeouts(const store::BackendDispatch& backend);
OutboundResult<std::int64_t> sweep_ttl_expired(const store::BackendDispatch& backend);
OutboundResult<void> cancel_outbound(const store::BackendDispatch& backend, std::string_view queue_id);
OutboundResult<void> replay_abandoned(const store::BackendDispatch& backend, std::string_view queue_id);
OutboundResult<std::vector<OutboundRow>> list_outbound(const store::BackendDispatch& backend,
                                                       const OutboundFilter& filter, std::int64_t limit);

}  // namespace rodad::outbound
