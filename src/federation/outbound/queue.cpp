#include "federation/outbound/queue.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "common/time.h"
#include "logging/quote.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::outbound {

namespace oe = errors::outbound;

std::unique_ptr<OutboundStore> outbound_store(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_outbound_store(*backend.postgres);
  return sqlite_outbound_store(*backend.sqlite);
}

namespace {

constexpr std::string_view kStatusTexts[] = {"pending", "sending", "awaiting_ack", "delivered", "abandoned"};
constexpr std::string_view kReasonTexts[] = {"max_attempts", "ttl_expired", "operator_cancel"};


std::unexpected<OutboundQueueError> invalid(std::string detail) {
  return std::unexpected(OutboundQueueError(oe::InvalidArgument{std::move(detail)}));
}
std::unexpected<OutboundQueueError> not_in(std::string_view queue_id, std::string_view status) {
  return std::unexpected(
      OutboundQueueError(oe::InvalidTransition{fmt::format("queue_id {} not in '{}'", queue_id, status)}));
}

// The same refusals on both back-ends: PostgreSQL's constraints would refuse most of these too, but
// as a store failure, and a duration beyond what the time arithmetic holds not at all.
OutboundResult<void> check_enqueue(const EnqueueRequest& r) {
  if (r.max_attempts <= 0 || r.ttl_seconds <= 0) return invalid("max_attempts + ttl_seconds must be > 0");
  if (r.body_size_bytes < 1 || r.body_size_bytes > 8'388'608)
    return invalid(fmt::format("body_size_bytes out of range: {}", r.body_size_bytes));
  if (r.requires_ack && (!r.ack_timeout_seconds || *r.ack_timeout_seconds < 1))
    return invalid("ack_timeout_seconds required when requires_ack=true");
  if (r.ttl_seconds > MAX_DURATION_SECONDS) return invalid(fmt::format("ttl_seconds out of range: {}", r.ttl_seconds));
  if (r.ack_timeout_seconds &&
      (*r.ack_timeout_seconds > MAX_DURATION_SECONDS || *r.ack_timeout_seconds < -MAX_DURATION_SECONDS))
    return invalid(fmt::format("ack_timeout_seconds out of range: {}", *r.ack_timeout_seconds));
  return {};
}

}  // namespace

std::string_view status_text(OutboundStatus s) { return kStatusTexts[static_cast<size_t>(s)]; }

std::optional<OutboundStatus> parse_outbound_status(std::string_view text) {
  for (size_t i = 0; i < std::size(kStatusTexts); ++i)
    if (kStatusTexts[i] == text) return static_cast<OutboundStatus>(i);
  return std::nullopt;
}

std::string_view reason_text(AbandonedReason r) { return kReasonTexts[static_cast<size_t>(r)]; }

std::optional<AbandonedReason> parse_abandoned_reason(std::string_view text) {
  for (size_t i = 0; i < std::size(kReasonTexts); ++i)
    if (kReasonTexts[i] == text) return static_cast<AbandonedReason>(i);
  return std::nullopt;
}

bool outlived(Instant now, Instant since, std::int64_t seconds) {
  return now - since > std::chrono::seconds(seconds);
}

std::optional<AbandonedReason> abandon_reason(const FailureSubject& row, Instant now) {
  if (outlived(now, row.enqueued_at, row.ttl_seconds)) return AbandonedReason::TtlExpired;
  if (row.attempt_count >= row.max_attempts) return AbandonedReason::MaxAttempts;
  return std::nullopt;
}

bool ack_timed_out(const SweepCandidate& row, Instant now) {
  return row.ack_timeout_seconds && row.transport_delivered_at &&
         outlived(now, *row.transport_delivered_at, *row.ack_timeout_seconds);
}

bool ttl_expired(const SweepCandidate& row, Instant now) {
  return row.enqueued_at && outlived(now, *row.enqueued_at, row.ttl_seconds);
}

std::string sqlite_queue_id(Instant now) {
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min()};
  std::int64_t ns = std::max<std::int64_t>(static_cast<std::int64_t>(now.time_since_epoch().count()), 0);
  std::int64_t seen = last.load();
  while (true) {
    const std::int64_t taken = seen == std::numeric_limits<std::int64_t>::min() ? ns : std::max(ns, seen + 1);
    if (last.compare_exchange_weak(seen, taken)) {
      ns = taken;
      break;
    }
  }
  return fmt::format("{:x}-{:x}", static_cast<std::uint64_t>(ns), static_cast<std::uint32_t>(::getpid()));
}

std::string sqlite_time_text(Instant t) {
  return time::format_rfc3339(t, time::Suffix::plus_zero, time::Fraction::grouped);
}

OutboundResult<std::string> enqueue_outbound(const store::BackendDispatch& backend, const EnqueueRequest& req) {
  if (auto ok = check_enqueue(req); !ok) return std::unexpected(std::move(ok.error()));
  // A key the directory does not hold is the caller's mistake, said as one before the insert
  // (which the foreign keys would refuse as a store failure, naming neither).
  const auto store = outbound_store(backend);
  for (const auto& [field, key_id] : {std::pair{"sender_key_id", &req.sender_key_id},
                                      std::pair{"destination_key_id", &req.destination_key_id}}) {
    auto registered = store->key_registered(*key_id);
    if (!registered) return std::unexpected(std::move(registered.error()));
    if (!*registered)
      return invalid(fmt::format("{} {} is not a key of the federation directory: register it first", field,
                                 rodad::quoted(*key_id)));
  }
  const std::string queue_id = sqlite_queue_id(time::now());
  return outbound_store(backend)->insert(req, queue_id, time::now());
}

OutboundResult<std::optional<OutboundRow>> outbound_status(const store::BackendDispatch& backend,
                                                            std::string_view queue_id) {
  return outbound_store(backend)->status_of(queue_id);
}

OutboundResult<std::vector<OutboundRow>> claim_pending_outbound(const store::BackendDispatch& backend,
                                                                std::int64_t batch_size,
                                                                std::int64_t claim_duration_seconds,
                                                                std::string_view claimed_by) {
  // Refused alike on both back-ends: SQLite would read a negative LIMIT as none and claim every
  // due row, PostgreSQL would fail on it.
  if (batch_size < 0) return invalid(fmt::format("batch_size must not be negative: {}", batch_size));
  if (claim_duration_seconds > MAX_DURATION_SECONDS || claim_duration_seconds < -MAX_DURATION_SECONDS)
    return invalid(fmt::format("claim_duration_seconds out of range: {}", claim_duration_seconds));
  // A claim of no length, or a negative one, is taken as given: it has lapsed as it is made, and
  // the next sweep returns its rows to 'pending' (a dispatcher's way to hand rows straight back).
  const Instant now = time::now();
  const auto claimed_until = time::checked_add(now, std::chrono::seconds(claim_duration_seconds));
  if (!claimed_until)
    return invalid(fmt::format("claimed_until out of range: claim_duration_seconds {}", claim_duration_seconds));
  if (batch_size == 0) return std::vector<OutboundRow>{};
  return outbound_store(backend)->claim(batch_size, now, *claimed_until, claimed_by);
}

OutboundResult<std::uint64_t> sweep_expired_claims(const store::BackendDispatch& backend) {
  return outbound_store(backend)->sweep_expired_claims(time::now());
}

OutboundResult<void> mark_transport_delivered(const store::BackendDispatch& backend, std::string_view queue_id,
                                              std::string_view transport) {
  auto changed = outbound_store(backend)->mark_delivered(queue_id, transport, time::now());
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return not_in(queue_id, "sending");
  return {};
}

OutboundResult<TransportFailedOutcome> mark_transport_failed(const store::BackendDispatch& backend,
                                                             std::string_view queue_id, std::string_view error_class,
                                                             std::string_view error_detail, std::string_view transport,
                                                             Instant next_attempt_after) {
  const FailureReport report{queue_id, error_class, error_detail, transport, next_attempt_after};
  auto outcome = outbound_store(backend)->mark_failed(report, abandon_reason);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return not_in(queue_id, "sending");
  return std::move(**outcome);
}

OutboundResult<void> mark_replay_resolved(const store::BackendDispatch& backend, std::string_view queue_id) {
  return outbound_store(backend)->mark_replay_resolved(queue_id, time::now());
}

OutboundResult<std::optional<OutboundRow>> match_ack_to_outbound(const store::BackendDispatch& backend,
                                                                 const codec::Hash32& in_reply_to_sha256) {
  const auto store = outbound_store(backend);
  // Every row of the body that asks for an ACK counts, in any status: a peer's ACK may come while
  // its row is still 'sending' (or pending again, or abandoned and then replayed), or come again
  // after its row was marked, and a digest cannot tell a retransmission of an ACK already recorded
  // from another peer's first. Only where no row awaits an ACK is there nothing to refuse.
  // The row is read by the id the listing gave; a row that left 'awaiting_ack' in between sends the
  // lookup round again.
  for (int round = 0; round < 8; ++round) {
    auto rows = store->rows_of_body(in_reply_to_sha256);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto waiting = std::ranges::find_if(*rows, [](const BodyRow& r) { return r.awaiting_ack; });
    if (waiting == rows->end()) return std::nullopt;
    if (rows->front().destination_key_id != rows->back().destination_key_id) {
      // Ordered by destination: each destination's ids come together.
      std::string listed;
      for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& r = (*rows)[i];
        if (i == 0 || (*rows)[i - 1].destination_key_id != r.destination_key_id)
          listed += fmt::format("{}destination_key_id {}: queue_id {}", i == 0 ? "" : "; ",
                                rodad::quoted(r.destination_key_id), r.queue_id);
        else
          listed += fmt::format(", {}", r.queue_id);
      }
      return invalid(fmt::format("the rows queued with this body name more than one destination, so its hash "
                                 "cannot tell whose ACK it is: record it with mark_ack_received on the row of the "
                                 "peer that sent it ({})",
                                 listed));
    }
    auto row = store->status_of(waiting->queue_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row && (*row)->status == OutboundStatus::AwaitingAck) return row;
  }
  return std::nullopt;
}

OutboundResult<void> mark_ack_received(const store::BackendDispatch& backend, std::string_view queue_id,
                                       crypto::ByteView ack_envelope_bytes) {
  auto changed = outbound_store(backend)->mark_ack_received(queue_id, ack_envelope_bytes, time::now());
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return not_in(queue_id, "awaiting_ack");
  return {};
}

OutboundResult<std::int64_t> sweep_ack_timeouts(const store::BackendDispatch& backend) {
  return outbound_store(backend)->sweep_ack_timeouts(time::now());
}

OutboundResult<std::int64_t> sweep_ttl_expired(const store::BackendDispatch& backend) {
  return outbound_store(backend)->sweep_ttl_expired(time::now());
}

OutboundResult<void> cancel_outbound(const store::BackendDispatch& backend, std::string_view queue_id) {
  return outbound_store(backend)->cancel(queue_id, time::now());
}

OutboundResult<void> replay_abandoned(const store::BackendDispatch& backend, std::string_view queue_id) {
  auto changed = outbound_store(backend)->replay(queue_id, time::now());
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return not_in(queue_id, "abandoned");
  return {};
}

OutboundResult<std::vector<OutboundRow>> list_outbound(const store::BackendDispatch& backend,
                                                       const OutboundFilter& filter, std::int64_t limit) {
  // As for claims: one refusal on both back-ends rather than "no limit" on one and a failure on the other.
  if (limit < 0) return invalid(fmt::format("limit must not be negative: {}", limit));
  return outbound_store(backend)->list(filter, limit);
}

}  // namespace rodad::outbound
