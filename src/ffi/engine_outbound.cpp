// Method rows of the outbound queue: enqueue and status, claims, transport outcomes,
// acknowledgements, expiry, cancellation, replay and listing. A row comes back as a dict of its 28
// columns in table order, times in the queue's text form ("+00:00").
#include <fmt/format.h>

#include "common/rfc3339_error.h"
#include "common/time.h"
#include "federation/outbound/queue.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {

namespace ob = outbound;
using codec::OutboundRow;

// The answers that become Python objects: one row or none, a list of rows, a failure outcome.
struct MaybeRowDict {
  // An empty optional means the lookup succeeded but found no row, and it becomes None. A failed
  // lookup never gets this far, since the bodies below return it as the error side of their
  // std::expected.
  std::optional<OutboundRow> row;
};
// Holds the rows in the order the queue returned them, and to_py keeps that order. No rows gives
// an empty list, not None.
struct RowList {
  std::vector<OutboundRow> rows;
};
// Wraps the queue's outcome in a type of its own, so that a to_py overload can turn its
// alternatives into a two-key dict.
struct FailureDict {
  ob::TransportFailedOutcome outcome;
};

namespace {

// The length is passed explicitly, so an embedded NUL does not cut the text short. The bytes must
// be valid UTF-8: otherwise Python sets a decode error and this returns null, which put passes on
// as a failure.
PyObject* text_value(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }
// Copies the bytes into a new Python object, so the result does not depend on the row outliving
// it. An empty span gives b"".
PyObject* bytes_value(std::span<const std::uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}
// Uses the queue's own formatter, so a time in a dict reads the same as the queue's text form of
// it.
PyObject* time_value(codec::Instant t) { return text_value(ob::sqlite_time_text(t)); }
// Turns an empty optional into None and hands a present value to make. Either way the caller gets
// a new reference, or null with the Python error set when make fails, which is what put expects.
template <class T, class F>
PyObject* optional_value(const std::optional<T>& v, F make) {
  if (!v) Py_RETURN_NONE;
  return make(*v);
}
// Only an absent value becomes None: a present but empty string stays "", so the two remain
// distinct in Python.
PyObject* opt_text(const std::optional<std::string>& v) { return optional_value(v, text_value); }
PyObject* opt_time(const std::optional<codec::Instant>& v) { return optional_value(v, time_value); }

// Inserts one member; false (with the Python error set) when the value or the insertion failed.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // A null value means its maker has already set the Python error. Stopping here keeps that error
  // as the one raised and keeps a null out of the dict call.
  if (!value) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  // PyDict_SetItemString takes a reference of its own, so the one handed to put is dropped whether
  // or not the insertion worked. Without this each value would leak.
  Py_DECREF(value);
  return rc == 0;
}

// Builds the dict shared by the single-row and list answers, so both have the same keys. Returns a
// new reference, or null with the Python error set. A column that is absent in the row still gets
// its key, with None as the value.
PyObject* row_dict(const OutboundRow& r) {
  // The PyRef owns the dict while it is filled, so an early return frees it together with the
  // values already inserted.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The && chain runs left to right and stops at the first failure, so no further Python object is
  // made while an error is pending. The same order is the insertion order of the keys, which is
  // how the dict keeps the table's column order: a new column belongs at its place in the table.
  const bool ok =
      put(d, "queue_id", text_value(r.queue_id)) && put(d, "sender_key_id", text_value(r.sender_key_id)) &&
      put(d, "destination_key_id", text_value(r.destination_key_id)) &&
      put(d, "message_type", text_value(r.message_type)) &&
      put(d, "edge_schema_version", text_value(r.edge_schema_version)) &&
      put(d, "envelope_bytes", bytes_value(r.envelope_bytes)) && put(d, "body_sha256", bytes_value(r.body_sha256)) &&
      put(d, "body_size_bytes", PyLong_FromLong(r.body_size_bytes)) &&
      put(d, "status", text_value(ob::status_text(r.status))) && put(d, "enqueued_at", time_value(r.enqueued_at)) &&
      put(d, "next_attempt_after", time_value(r.next_attempt_after)) &&
      put(d, "last_attempt_at", opt_time(r.last_attempt_at)) &&
      put(d, "transport_delivered_at", opt_time(r.transport_delivered_at)) &&
      put(d, "delivered_at", opt_time(r.delivered_at)) && put(d, "abandoned_at", opt_time(r.abandoned_at)) &&
      put(d, "abandoned_reason",
          optional_value(r.abandoned_reason, [](codec::AbandonedReason a) { return text_value(ob::reason_text(a)); })) &&
      put(d, "attempt_count", PyLong_FromLong(r.attempt_count)) &&
      put(d, "max_attempts", PyLong_FromLong(r.max_attempts)) &&
      put(d, "ttl_seconds", PyLong_FromLongLong(r.ttl_seconds)) &&
      put(d, "last_error_class", opt_text(r.last_error_class)) &&
      put(d, "last_error_detail", opt_text(r.last_error_detail)) &&
      put(d, "last_transport", opt_text(r.last_transport)) && put(d, "requires_ack", PyBool_FromLong(r.requires_ack)) &&
      put(d, "ack_timeout_seconds",
          optional_value(r.ack_timeout_seconds, [](std::int64_t v) { return PyLong_FromLongLong(v); })) &&
      put(d, "ack_envelope_bytes",
          optional_value(r.ack_envelope_bytes, [](const crypto::Bytes& b) { return bytes_value(b); })) &&
      put(d, "ack_received_at", opt_time(r.ack_received_at)) && put(d, "claimed_until", opt_time(r.claimed_until)) &&
      put(d, "claimed_by", opt_text(r.claimed_by));
  // The error was set by the put that failed. The half-filled dict is released here and never
  // reaches Python.
  if (!ok) return nullptr;
  return dict.release();
}

}  // namespace

// The Python type text for the answer that the to_py below builds. The two must change together,
// or the stated type no longer matches the value.
template <>
struct PyType<MaybeRowDict> {
  static std::string name() { return "dict[str, Any] | None"; }
};
// None here is a normal answer for no matching row. A null return is different: it means building
// the dict failed and a Python error is set.
PyObject* to_py(const MaybeRowDict& r) {
  if (!r.row) Py_RETURN_NONE;
  return row_dict(*r.row);
}

template <>
struct PyType<RowList> {
  static std::string name() { return "list[dict[str, Any]]"; }
};
// One dict that cannot be built fails the whole answer, so the caller never receives a shortened
// list. For rows that were just claimed this matters: the claim was already made by the queue
// before the conversion starts.
PyObject* to_py(const RowList& r) {
  // The list starts empty and grows by appending, so at no moment does it hold an unfilled slot,
  // even when a later row fails.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const OutboundRow& row : r.rows) {
    PyObject* dict = row_dict(row);
    if (!dict) return nullptr;
    const int rc = PyList_Append(list.get(), dict);
    // PyList_Append adds its own reference, so the local one is dropped on success and on failure
    // alike, before rc is looked at.
    Py_DECREF(dict);
    if (rc != 0) return nullptr;
  }
  return list.release();
}

template <>
struct PyType<FailureDict> {
  static std::string name() { return "dict[str, Any]"; }
};
// A retry with attempt 3 gives {"outcome": "retrying", "attempt": 3}; abandonment gives
// {"outcome": "abandoned", "attempt": None}. Both keys are present in both cases, so a caller can
// read "attempt" without testing for it.
PyObject* to_py(const FailureDict& f) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // get_if gives null for any alternative other than Retrying, so everything else is reported as
  // "abandoned". A new alternative in the outcome would need its own case here.
  const auto* retrying = std::get_if<codec::outbound_result::Retrying>(&f.outcome.outcome);
  // None is taken as a new reference because put drops one reference from whatever it is given,
  // just as it does for the integer.
  PyObject* attempt = retrying ? PyLong_FromLong(retrying->attempt) : Py_NewRef(Py_None);
  if (!put(dict.get(), "outcome", text_value(retrying ? "retrying" : "abandoned")) ||
      !put(dict.get(), "attempt", attempt))
    return nullptr;
  return dict.release();
}

// A queue refusal whose detail the caller needs to act on, raised with the detail beside the kind
// as the binding's own refusals are.
struct DetailedRefusal {
  // A separate type around the same queue error: choosing it in a body's return type selects the
  // converter below, while bodies that return the plain error keep the ordinary conversion.
  errors::OutboundQueueError error;
};
// Adds the detail for an invalid argument only. Every other queue error goes through the ordinary
// converter unchanged, so its Python form is the same as from the other methods.
template <>
struct ErrorConverter<DetailedRefusal> {
  static PyObject* raise(DetailedRefusal e) {
    const auto* invalid = e.error.get_if<errors::outbound::InvalidArgument>();
    if (!invalid) return ErrorConverter<errors::OutboundQueueError>::raise(std::move(e.error));
    // The detail is copied before the error is moved into raise. A view into e.error itself could
    // refer to a string that the move has emptied or taken over; the local copy lives until raise
    // returns.
    const std::string detail = invalid->detail;
    return ErrorConverter<errors::OutboundQueueError>::raise(std::move(e.error), std::string_view(detail));
  }
};

namespace {

// The queue's error first: the binding's refusal of an argument (a NUL, an over-long id) is then the
// queue's invalid argument, answered with its kind as the queue's own checks answer theirs.
using OutboundFailure = std::variant<errors::OutboundQueueError, ValueErrorText>;
// The return type of bodies that can refuse an argument themselves before calling the queue, as
// well as pass on the queue's own error.
template <class T>
using OutboundCall = std::expected<T, OutboundFailure>;

// Wraps a refusal made in this binding, such as a malformed time or hash, as the ValueErrorText
// alternative, which keeps it apart from the queue's errors.
std::unexpected<OutboundFailure> refused(std::string text) {
  return std::unexpected(OutboundFailure(ValueErrorText{std::move(text)}));
}

// An RFC 3339 date-time with its offset, in UTC; the refusal names the parameter.
std::expected<codec::Instant, std::string> parse_time(std::string_view param, const std::string& text) {
  if (auto t = time::parse_rfc3339(text)) return *t;
  // The parameter name leads the message because a method may take several texts. The reason is
  // worked out from the original text only after parsing has failed.
  return std::unexpected(fmt::format("{} parse: {}", param, time::rfc3339_error_text(text)));
}

// Accepts exactly the size of a Hash32, with no padding or truncation. For example, 31 bytes
// passed as body_sha256 gives "body_sha256 must be 32 bytes, got 31".
std::expected<codec::Hash32, std::string> hash_of(std::string_view param, const Bytes& b) {
  codec::Hash32 h{};
  // This check has to precede the copy, which writes as many bytes as the input holds into a fixed
  // array: a longer input would run past its end, and a shorter one would leave trailing zeros.
  if (b.data.size() != h.size()) return std::unexpected(fmt::format("{} must be 32 bytes, got {}", param, b.data.size()));
  std::copy(b.data.begin(), b.data.end(), h.begin());
  return h;
}

// Makes an owned copy in the container type the enqueue request is given, leaving the argument
// untouched.
crypto::Bytes bytes_of(const Bytes& b) { return crypto::Bytes(b.data.begin(), b.data.end()); }

// Widens a queue result to an OutboundCall without changing its meaning: the error becomes the
// first alternative of OutboundFailure, and the value is moved out.
template <class T>
OutboundCall<T> passed(ob::OutboundResult<T> r) {
  if (!r) return std::unexpected(OutboundFailure(std::move(r.error())));
  // A void result has no value to move, so that case must be settled at compile time: the other
  // branch would not compile for it.
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// The hash is checked before the time, so a call with both wrong reports the hash. Either refusal
// returns before the queue is called, so no row is created.
OutboundCall<std::string> enqueue_outbound_body(const engine::Handle& h, std::string sender_key_id,
                                                IdText destination_key_id, std::string message_type,
                                                std::string edge_schema_version, Bytes envelope_bytes,
                                                Bytes body_sha256, std::int32_t body_size_bytes, bool requires_ack,
                                                std::int32_t max_attempts, std::int64_t ttl_seconds,
                                                std::string initial_next_attempt_after_rfc3339,
                                                std::optional<std::int64_t> ack_timeout_seconds) {
  auto sha = hash_of("body_sha256", body_sha256);
  if (!sha) return refused(sha.error());
  auto next = parse_time("initial_next_attempt_after_rfc3339", initial_next_attempt_after_rfc3339);
  if (!next) return refused(next.error());
  // The values are matched by position, not by name, and the order differs from the parameter
  // list: ack_timeout_seconds comes last above but sits here between requires_ack and
  // max_attempts. Neighbouring integers convert silently, so a swap would compile.
  const ob::EnqueueRequest req{std::move(sender_key_id), std::move(destination_key_id.value), std::move(message_type),
                               std::move(edge_schema_version), bytes_of(envelope_bytes), *sha, body_size_bytes,
                               requires_ack, ack_timeout_seconds, max_attempts, ttl_seconds, *next};
  return passed(ob::enqueue_outbound(h.backend, req));
}

// A queue id is looked up, never stored from a caller: one longer than any id the store holds names
// no row, and is answered as any unknown id is.
std::expected<MaybeRowDict, errors::OutboundQueueError> outbound_status_body(const engine::Handle& h,
                                                                             std::string queue_id) {
  // The result has two layers: the outer one says whether the lookup worked, the inner optional
  // whether a row was found. Only the outer failure raises; an empty optional travels on to become
  // None.
  auto row = ob::outbound_status(h.backend, queue_id);
  if (!row) return std::unexpected(std::move(row.error()));
  return MaybeRowDict{std::move(*row)};
}

// The returned rows are already claimed, so the caller is expected to report each one through
// mark_transport_delivered or mark_transport_failed. A row left unreported stays 'sending' until
// its claim expires and sweep_expired_claims returns it to 'pending'.
std::expected<RowList, errors::OutboundQueueError> claim_pending_outbound_body(const engine::Handle& h,
                                                                               std::int64_t batch_size,
                                                                               std::int64_t claim_duration_seconds,
                                                                               std::string claimed_by) {
  auto rows = ob::claim_pending_outbound(h.backend, batch_size, claim_duration_seconds, claimed_by);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return RowList{std::move(*rows)};
}

// Expired claims are returned to 'pending' when this is called; nothing in this binding schedules
// it.
ob::OutboundResult<std::uint64_t> sweep_expired_claims_body(const engine::Handle& h) {
  return ob::sweep_expired_claims(h.backend);
}

// The result is passed through untouched, so a queue refusal reaches Python as the queue's own
// error and success as no value.
ob::OutboundResult<void> mark_transport_delivered_body(const engine::Handle& h, std::string queue_id,
                                                       std::string transport) {
  return ob::mark_transport_delivered(h.backend, queue_id, transport);
}

OutboundCall<FailureDict> mark_transport_failed_body(const engine::Handle& h, std::string queue_id,
                                                     std::string error_class, std::string error_detail,
                                                     std::string transport, std::string next_attempt_after_rfc3339) {
  // The time is required and parsed first, even when the row will turn out to be abandoned. With a
  // malformed time the queue is not called, so the failed attempt is not recorded and the caller
  // must report it again.
  auto next = parse_time("next_attempt_after_rfc3339", next_attempt_after_rfc3339);
  if (!next) return refused(next.error());
  auto outcome = ob::mark_transport_failed(h.backend, queue_id, error_class, error_detail, transport, *next);
  // The error is wrapped by hand instead of through passed, because on success the value still has
  // to be put into a FailureDict.
  if (!outcome) return std::unexpected(OutboundFailure(std::move(outcome.error())));
  return FailureDict{std::move(*outcome)};
}

ob::OutboundResult<void> mark_replay_resolved_body(const engine::Handle& h, std::string queue_id) {
  return ob::mark_replay_resolved(h.backend, queue_id);
}

// The hash of a body sent to several peers names their rows: the caller picks the acker's by id.
std::expected<MaybeRowDict, std::variant<DetailedRefusal, ValueErrorText>> match_ack_to_outbound_body(
    const engine::Handle& h, Bytes in_reply_to_sha256) {
  auto sha = hash_of("in_reply_to_sha256", in_reply_to_sha256);
  // A wrong hash length and a queue refusal take different alternatives. The queue's goes in a
  // DetailedRefusal, so that the destinations and queue ids in its detail reach the caller, who
  // needs them to choose a row.
  if (!sha) return std::unexpected(ValueErrorText{std::move(sha.error())});
  auto row = ob::match_ack_to_outbound(h.backend, *sha);
  if (!row) return std::unexpected(DetailedRefusal{std::move(row.error())});
  return MaybeRowDict{std::move(*row)};
}

ob::OutboundResult<void> mark_ack_received_body(const engine::Handle& h, std::string queue_id,
                                                Bytes ack_envelope_bytes) {
  // Passes a view of the argument, not a copy. The parameter is held by value, so the bytes stay
  // valid until the queue call returns.
  return ob::mark_ack_received(h.backend, queue_id, crypto::as_bytes(ack_envelope_bytes.data));
}

// The count covers both rows put back for a retry and rows abandoned, so it does not tell how many
// are still live.
ob::OutboundResult<std::int64_t> sweep_ack_timeouts_body(const engine::Handle& h) {
  return ob::sweep_ack_timeouts(h.backend);
}

ob::OutboundResult<std::int64_t> sweep_ttl_expired_body(const engine::Handle& h) {
  return ob::sweep_ttl_expired(h.backend);
}

// Success here does not prove that a row was cancelled, since the queue also answers an unknown or
// finished row with success. A caller that must know reads the row back with outbound_status.
ob::OutboundResult<void> cancel_outbound_body(const engine::Handle& h, std::string queue_id) {
  return ob::cancel_outbound(h.backend, queue_id);
}

// Works on 'abandoned' rows only and is the one method here that brings such a row back; a
// cancelled row is abandoned too, so it can be replayed the same way.
ob::OutboundResult<void> replay_abandoned_body(const engine::Handle& h, std::string queue_id) {
  return ob::replay_abandoned(h.backend, queue_id);
}

OutboundCall<RowList> list_outbound_body(const engine::Handle& h, std::int64_t limit, std::optional<std::string> status,
                                         std::optional<std::string> destination_key_id,
                                         std::optional<std::string> sender_key_id,
                                         std::optional<std::string> message_type,
                                         std::optional<std::string> enqueued_after_rfc3339) {
  // A filter field that stays empty places no condition on the rows. With no optional argument
  // given, limit alone bounds the answer.
  ob::OutboundFilter filter;
  if (status) {
    filter.status = ob::parse_outbound_status(*status);
    // An unknown text parses to an empty optional, which is also how the filter says "any status".
    // Without this refusal a misspelt status would quietly list rows in every status.
    if (!filter.status) return refused("unknown status: " + *status);
  }
  if (enqueued_after_rfc3339) {
    auto after = parse_time("enqueued_after_rfc3339", *enqueued_after_rfc3339);
    // A malformed time refuses the call instead of being dropped, since dropping it would widen
    // the listing beyond what was asked.
    if (!after) return refused(after.error());
    filter.enqueued_after = *after;
  }
  filter.destination_key_id = std::move(destination_key_id);
  filter.sender_key_id = std::move(sender_key_id);
  filter.message_type = std::move(message_type);
  // The limit is handed on as given; the refusal of a negative one comes back as the queue's
  // error.
  auto rows = ob::list_outbound(h.backend, filter, limit);
  if (!rows) return std::unexpected(OutboundFailure(std::move(rows.error())));
  return RowList{std::move(*rows)};
}

}  // namespace

// What a transition of one row answers for a queue id that no row in the state it leaves has.
#define RODAD_NOT_IN_STATUS \
  "An unknown queue id, or a row in another status, raises ValueError('outbound_invalid_transition')."

// A row starts 'pending', a claim makes it 'sending', and a transport outcome makes it
// 'delivered', 'awaiting_ack', 'pending' again or 'abandoned'. Each entry pairs a Python name and
// signature with its body above, the parameters in the same order as the body's after the handle.
// The invalid-transition sentence is a macro so that it joins the adjacent literals. Cancellation
// and mark_replay_resolved do not carry it, because they answer None when nothing changes.
std::vector<PyMethodDef> engine_outbound_methods() {
  return {
      RODAD_METHOD(Engine, enqueue_outbound,
                   "$self, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
                   "body_sha256, body_size_bytes, requires_ack, max_attempts, ttl_seconds, "
                   "initial_next_attempt_after_rfc3339, ack_timeout_seconds=None",
                   "Enqueue an envelope for a peer as a row in 'pending' and return its queue id, the handle the "
                   "caller keeps. body_sha256 must be exactly 32 bytes; body_size_bytes is bounded to 1 through "
                   "8 MiB; requires_ack=True needs ack_timeout_seconds > 0. message_type, edge_schema_version and "
                   "envelope_bytes are stored as given, and neither body_size_bytes nor body_sha256 is compared "
                   "with envelope_bytes.",
                   enqueue_outbound_body, checked),
      RODAD_METHOD(Engine, outbound_status, "$self, queue_id",
                   "Look a row up by queue id: the row dict, or None.", outbound_status_body, checked),
      RODAD_METHOD(Engine, claim_pending_outbound, "$self, batch_size, claim_duration_seconds, claimed_by",
                   "Move up to batch_size due 'pending' rows (oldest next_attempt_after first) to 'sending' under "
                   "a claim by claimed_by that lasts claim_duration_seconds, and return their dicts. Concurrent "
                   "claimers receive disjoint batches. claimed_by is stored and returned as given (an empty "
                   "text stays empty). A negative batch_size raises ValueError; a claim_duration_seconds of 0 or "
                   "less gives a claim that has already lapsed, which the next sweep_expired_claims returns.",
                   claim_pending_outbound_body, checked),
      RODAD_METHOD(Engine, sweep_expired_claims, "$self",
                   "Return every 'sending' row whose claim has expired to 'pending'; the number of rows.",
                   sweep_expired_claims_body, checked),
      RODAD_METHOD(Engine, mark_transport_delivered, "$self, queue_id, transport",
                   "Record that the transport delivered a 'sending' row: 'awaiting_ack' when it requires an ACK, "
                   "'delivered' otherwise. " RODAD_NOT_IN_STATUS,
                   mark_transport_delivered_body, checked),
      RODAD_METHOD(Engine, mark_transport_failed,
                   "$self, queue_id, error_class, error_detail, transport, next_attempt_after_rfc3339",
                   "Record a failed attempt of a 'sending' row: back to 'pending' at next_attempt_after "
                   "({\"outcome\": \"retrying\", \"attempt\": n}), or 'abandoned' once its time to live or its "
                   "attempts are used up ({\"outcome\": \"abandoned\", \"attempt\": None}). " RODAD_NOT_IN_STATUS,
                   mark_transport_failed_body, checked),
      RODAD_METHOD(Engine, mark_replay_resolved, "$self, queue_id",
                   "The receiver already holds the envelope: a row not yet delivered or abandoned becomes "
                   "'delivered'; otherwise, an unknown queue id included, nothing changes and the answer is None all "
                   "the same.",
                   mark_replay_resolved_body, checked),
      RODAD_METHOD(Engine, match_ack_to_outbound, "$self, in_reply_to_sha256",
                   "The 'awaiting_ack' row whose body_sha256 an ACK echoes (32 bytes), as a dict, or None. Where "
                   "one of the rows queued with that body awaits an ACK and those that ask for one, in any status "
                   "(acknowledged already included), name more than one destination (one body sent to several "
                   "peers), the hash cannot tell whose ACK it is: "
                   "ValueError('outbound_invalid_argument') naming each destination and its queue ids, and the "
                   "caller records the ACK with mark_ack_received on the row of the peer that sent it.",
                   match_ack_to_outbound_body, checked),
      RODAD_METHOD(Engine, mark_ack_received, "$self, queue_id, ack_envelope_bytes",
                   "Store the ACK envelope of an 'awaiting_ack' row and make it 'delivered'. The envelope is "
                   "stored as given and nothing here checks who sent it: the caller must authenticate the ACK "
                   "before recording it. " RODAD_NOT_IN_STATUS,
                   mark_ack_received_body, checked),
      RODAD_METHOD(Engine, sweep_ack_timeouts, "$self",
                   "Retry (60 seconds later) or abandon every 'awaiting_ack' row whose ACK did not come within "
                   "ack_timeout_seconds of its delivery; the number of rows.",
                   sweep_ack_timeouts_body, checked),
      RODAD_METHOD(Engine, sweep_ttl_expired, "$self",
                   "Abandon every row not yet delivered or abandoned whose time to live has run out; the number "
                   "of rows.",
                   sweep_ttl_expired_body, checked),
      RODAD_METHOD(Engine, cancel_outbound, "$self, queue_id",
                   "Abandon a row not yet delivered or abandoned on an operator's request. Returns None whether or "
                   "not a row changed: an unknown queue id, or a row already delivered or abandoned, is left as it "
                   "is and answers None as a cancellation does; outbound_status tells them apart.",
                   cancel_outbound_body, checked),
      RODAD_METHOD(Engine, replay_abandoned, "$self, queue_id",
                   "Return an 'abandoned' row to 'pending' with its attempts reset, due at once. " RODAD_NOT_IN_STATUS,
                   replay_abandoned_body, checked),
      RODAD_METHOD(Engine, list_outbound,
                   "$self, limit=100, status=None, destination_key_id=None, sender_key_id=None, message_type=None, "
                   "enqueued_after_rfc3339=None",
                   "The rows matching every filter given, oldest enqueued_at first, at most limit of them, as "
                   "dicts. A negative limit raises ValueError.",
                   list_outbound_body, checked),
  };
}

#undef RODAD_NOT_IN_STATUS

}  // namespace rodad::ffi
