/*
 * Turns the JSON text of a queue operation into a task and, when that task runs, into a JSON
 * answer. The build entry copies what it needs out of the handle's data, decodes the text and
 * packs both with a store pin into one work value. A text that does not decode travels inside that
 * value as an error string, so it reaches the callback the same way as a result. Running the work
 * picks the queue function by the operation's type, wraps its outcome in a result variant and
 * writes that out.
 */
#include "engine/services/outbound_queue_ops.h"


#include "engine/services/op_task.h"
#include "engine/services/op_text.h"
#include "federation/outbound/queue.h"
#include "store/release_gate.h"

namespace rodad::engine::services {
namespace {

namespace ob = outbound;
namespace res = codec::outbound_result;
namespace op = records::outbound_op;
using codec::OutboundQueueOpResult;

template <class T>
using R = ob::OutboundResult<T>;

// An operation's outcome as its result variant, or `Err` with the error's display text.
template <class T, class Wrap>
OutboundQueueOpResult result_of(R<T>&& r, Wrap wrap) {
  // A failed queue call is a value here, not an exception, so it is written out by the same path
  // as a success.
  if (!r.has_value()) return res::Err{r.error().message()};
  // With a void result there is no value to hand over, so `wrap` takes no argument; the branch
  // must be `if constexpr` because the other call would not compile for void.
  if constexpr (std::is_void_v<T>) return wrap();
  else return wrap(std::move(r).value());
}

OutboundQueueOpResult unit(R<void>&& r) {
  return result_of(std::move(r), [] { return OutboundQueueOpResult(res::Unit{}); });
}
OutboundQueueOpResult rows(R<std::vector<codec::OutboundRow>>&& r) {
  return result_of(std::move(r), [](auto v) { return OutboundQueueOpResult(res::Rows{std::move(v)}); });
}
OutboundQueueOpResult maybe_row(R<std::optional<codec::OutboundRow>>&& r) {
  return result_of(std::move(r), [](auto v) { return OutboundQueueOpResult(res::MaybeRow{std::move(v)}); });
}
template <class N>
OutboundQueueOpResult count(R<N>&& r) {
  // The count type is deduced from the sweep called, and the cast brings each one to the signed
  // 64-bit field of the result.
  return result_of(std::move(r),
                   [](N n) { return OutboundQueueOpResult(res::Count{static_cast<std::int64_t>(n)}); });
}

OutboundQueueOpResult run(const store::BackendDispatch& b, const records::OutboundQueueOp& operation) {
  return std::visit(
      [&](const auto& o) -> OutboundQueueOpResult {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, op::EnqueueOutbound>) {
          return result_of(ob::enqueue_outbound(b, o),
                           [](std::string id) { return OutboundQueueOpResult(res::Enqueued{std::move(id)}); });
        } else if constexpr (std::is_same_v<O, op::ClaimPendingOutbound>) {
          return rows(ob::claim_pending_outbound(b, o.batch_size, o.claim_duration_seconds, o.claimed_by));
        } else if constexpr (std::is_same_v<O, op::MarkTransportDelivered>) {
          return unit(ob::mark_transport_delivered(b, o.queue_id, o.transport));
        } else if constexpr (std::is_same_v<O, op::MarkTransportFailed>) {
          // The outcome type converts straight into the result variant, so no `res::` wrapper is
          // put around it.
          return result_of(
              ob::mark_transport_failed(b, o.queue_id, o.error_class, o.error_detail, o.transport, o.next_attempt_after),
              [](ob::TransportFailedOutcome f) { return OutboundQueueOpResult(std::move(f)); });
        } else if constexpr (std::is_same_v<O, op::MarkReplayResolved>) {
          return unit(ob::mark_replay_resolved(b, o.queue_id));
        } else if constexpr (std::is_same_v<O, op::MatchAckToOutbound>) {
          return maybe_row(ob::match_ack_to_outbound(b, o.in_reply_to_sha256));
        } else if constexpr (std::is_same_v<O, op::MarkAckReceived>) {
          return unit(ob::mark_ack_received(b, o.queue_id, o.ack_envelope_bytes));
        } else if constexpr (std::is_same_v<O, op::SweepAckTimeouts>) {
          return count(ob::sweep_ack_timeouts(b));
        } else if constexpr (std::is_same_v<O, op::SweepTtlExpired>) {
          return count(ob::sweep_ttl_expired(b));
        } else if constexpr (std::is_same_v<O, op::SweepExpiredClaims>) {
          return count(ob::sweep_expired_claims(b));
        } else if constexpr (std::is_same_v<O, op::OutboundStatusOf>) {
          return maybe_row(ob::outbound_status(b, o.queue_id));
        } else if constexpr (std::is_same_v<O, op::ListOutbound>) {
          return rows(ob::list_outbound(b, o.filter, o.limit));
        } else if constexpr (std::is_same_v<O, op::CancelOutbound>) {
          return unit(ob::cancel_outbound(b, o.queue_id));
        } else {
          // An operation type added to the variant without a branch above lands here and stops the
          // build, instead of being run as a replay.
          static_assert(std::is_same_v<O, op::ReplayAbandoned>);
          return unit(ob::replay_abandoned(b, o.queue_id));
        }
      },
      operation);
}

std::string err_result(std::string text) { return codec::write_outbound_queue_op_result_json(res::Err{std::move(text)}); }

// What the handle's `data` points to. Tasks copy from it and keep no pointer to it, so they can
// outlive the drop.
struct QueueData {
  store::BackendDispatch backend;
  // Compared with the current process both when a task is built and when it runs, so a fork
  // between the two is noticed as well.
  uint32_t engine_pid;
};

// One queue operation with the store it runs on.
struct OutboundWork {
  store::BackendDispatch backend;
  // Holds either the decoded operation or the reader's message; `run_outbound_op` tells them apart
  // when the task runs.
  std::expected<records::OutboundQueueOp, std::string> op;
  std::shared_ptr<void> store_pin;  // a close lets the store go only once the task is done
  std::string operator()() const { return run_outbound_op(backend, op); }
};

// Read front to back: the outer form token by token, then the variant's fields by the record
// decoder, so that the first fault in the text is the one reported.
std::expected<records::OutboundQueueOp, std::string> parse_op(std::string_view text) {
  using Names = codec::Vocabulary<codec::OutboundQueueOpName>;
  // `read->variant` is an index into this same name table, which is why the name can be looked up
  // from it again below.
  auto read = read_op_text(text, Names::names);
  if (!read) return std::unexpected(read.error().to_string());
  // The decoder takes the tagged form, so a one-member object is rebuilt from the name and the
  // fields that were read, even if a syntax fault cut the text short after them.
  const json::Value tagged = json::Value::object({{std::string(Names::names[read->variant]), read->fields}});
  // Fields that decode are not enough: settling also checks the rest of the text, so a valid
  // operation followed by `} x` is still refused with "trailing characters".
  auto op = settle_op_text(*read, federation::decode<records::OutboundQueueOp>(tagged, json::Origin::text));
  if (!op) return std::unexpected(op.error().to_string());
  return std::move(*op);
}

// Never fails towards the consumer: a text that does not parse is answered when the task runs.
TaskOpaque* outbound_build_op(void* data, const uint8_t* op_json, uint64_t op_json_len,
                              OutboundResultCallback callback, void* ctx) noexcept {
  // The text is read before this call returns, and not at all in a forked child. Nothing unwinds
  // to the caller: an exception thrown while building ends the process, since this function and
  // `new_op_task` are both noexcept.
  const auto& queue = *static_cast<const QueueData*>(data);
  return new_op_task<OutboundWork>(
      queue.engine_pid,
      [&] {
        // The pin is taken now, not when the task runs, so a task still waiting to be spawned
        // already holds the store.
        return OutboundWork{queue.backend,
                            parse_op(std::string_view(reinterpret_cast<const char*>(op_json), op_json_len)),
                            store::pin_store(queue.backend)};
      },
      callback, ctx);
}

// Frees the data only; the handle struct around it is left to its owner.
void outbound_drop(void* data) noexcept { delete static_cast<QueueData*>(data); }

constexpr OutboundQueueVtable kVTable{OUTBOUND_QUEUE_ABI_VERSION, 0, outbound_build_op, outbound_drop};

}  // namespace

const OutboundQueueVtable& outbound_queue_vtable() { return kVTable; }

OutboundQueueHandle* new_outbound_queue(store::BackendDispatch backend, uint32_t engine_pid) {
  return new OutboundQueueHandle{new QueueData{std::move(backend), engine_pid}, &kVTable};
}

std::string run_outbound_op(const store::BackendDispatch& backend,
                            const std::expected<records::OutboundQueueOp, std::string>& op) {
  // The back-end is not touched for a text that failed to parse.
  if (!op) return err_result("outbound op parse failure: " + op.error());
  const OutboundQueueOpResult result = run(backend, *op);
  try {
    return codec::write_outbound_queue_op_result_json(result);
  } catch (const std::exception& e) {
    // The operation has already run by now, so this answer does not mean that the queue is
    // unchanged. An exception from `run` itself is outside the try and becomes an `Err` in
    // `OpTask::run`.
    return err_result(std::string("outbound op result serialize failure: ") + e.what());
  }
}

}  // namespace rodad::engine::services
