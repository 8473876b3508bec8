// Method rows of the stream logs: inclusion and consistency proofs, producer-signed tree heads,
// subscriber-signed delivery receipts and sealing.
#include <fmt/format.h>

#include "codec/timestamp.h"
#include "engine/key_directory.h"
#include "federation/streams/operations.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "records/tree_head_json.h"

namespace rodad::ffi {
namespace {

// The blob error first, as for the other blob methods (engine_blobs.cpp).
using StreamFailure = std::variant<errors::BlobError, ValueErrorText>;
// Result type of the bodies that refuse some input themselves, before the stream code is called.
// Bodies that only pass a call through return BlobResult directly.
template <class T>
using StreamCall = std::expected<T, StreamFailure>;

// Widens the error type from a blob error to the variant, leaving the value as it is, so that a
// body can mix its own refusals with the errors of the stream operations.
template <class T>
StreamCall<T> lift(blobs::BlobResult<T> r) {
  if (!r) return std::unexpected(StreamFailure(std::move(r.error())));
  // The branch has to be chosen at compile time: a void result has no value to dereference and
  // move, so the other return would not compile for it.
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Returns a bare unexpected and not a StreamCall, so the same helper converts to the result of a
// body that returns nothing and of one that returns a string.
std::unexpected<StreamFailure> refused(std::string text) {
  return std::unexpected(StreamFailure(ValueErrorText{std::move(text)}));
}

// An empty optional becomes None in Python, apart from an error, which is raised. The index and
// size are passed on as they came; the limits are judged by the proof code. The dereferenced store
// is a temporary that lasts until the call returns.
blobs::BlobResult<std::optional<std::string>> stream_inclusion_proof_body(const engine::Handle& h, std::string stream_id,
                                                                         std::uint64_t leaf_index,
                                                                         std::uint64_t tree_size) {
  return streams::stream_inclusion_proof(*streams::stream_store(h.backend), stream_id, leaf_index, tree_size);
}

// The two sizes have the same type and stand side by side, so exchanging them would compile
// without a warning; the older, smaller tree comes first.
blobs::BlobResult<std::optional<std::string>> stream_consistency_proof_body(const engine::Handle& h,
                                                                           std::string stream_id,
                                                                           std::uint64_t from_size,
                                                                           std::uint64_t to_size) {
  return streams::stream_consistency_proof(*streams::stream_store(h.backend), stream_id, from_size, to_size);
}

// The steps run from cheap to costly: parse, check the precision of the time, then hand over to
// the store. For example, a timestamp ending in .123456 seconds equals its truncated form and
// passes, while .1234567 is cut to .123456, differs, and is refused with ValueError before
// anything is stored.
StreamCall<void> put_stream_sth_body(const engine::Handle& h, TreeHeadJson sth_json, std::string producer_key_id) {
  auto head = federation::decode_json<codec::SignedTreeHead>(sth_json.value);
  // The prefix names the method and the argument, so a parse failure can be told from the refusal
  // of the timestamp, which is a ValueError too.
  if (!head) return refused("put_stream_sth: sth_json parse: " + head.error().to_string());
  // Both stores keep whole microseconds; a finer time would come back cut and its signature would
  // no longer verify over the head as read.
  if (codec::truncate_to_micros(head->timestamp) != head->timestamp)
    return refused("put_stream_sth: timestamp must not carry digits below the microsecond");
  // The producer's key id travels beside the head as a separate argument, and the directory is
  // passed so that the key can be looked up. Errors from this point on are blob errors and no
  // longer ValueErrorText.
  return lift(streams::put_stream_sth(*streams::stream_store(h.backend), *engine::directory_of(h), *head,
                                      producer_key_id));
}

// Takes the key directory although it only reads: which head is returned depends on the keys in
// force at the time of the call, so the answer can change without a new head being stored.
blobs::BlobResult<std::optional<std::string>> latest_stream_sth_body(const engine::Handle& h, std::string stream_id) {
  return streams::latest_stream_sth(*streams::stream_store(h.backend), *engine::directory_of(h), stream_id);
}

// Has no key id argument, unlike the tree head call, because the receipt itself names its
// subscriber. Only a text that does not decode is refused here; the signature and the chunk root
// are left to the store operation.
StreamCall<void> put_delivery_receipt_body(const engine::Handle& h, std::string receipt_json) {
  auto receipt = federation::decode_json<streams::DeliveryReceipt>(receipt_json);
  if (!receipt) return refused("put_delivery_receipt: receipt_json parse: " + receipt.error().to_string());
  return lift(streams::put_delivery_receipt(*streams::stream_store(h.backend), *engine::directory_of(h), *receipt));
}

// The limit is a signed integer so that a negative number arrives here and gets this method's own
// message. A limit of -1 is refused, while 0 passes the test and goes to the store as it is.
StreamCall<std::string> list_delivery_receipts_for_body(const engine::Handle& h, std::string stream_id,
                                                        std::int64_t limit) {
  // Refused alike on both stores: SQLite would read a negative LIMIT as none, PostgreSQL fail on it.
  if (limit < 0) return refused("list_delivery_receipts_for: limit must not be negative");
  return lift(streams::list_delivery_receipts_for(*streams::stream_store(h.backend), stream_id, limit));
}

// The result has no optional, so there is no None answer: the caller gets an address or an
// exception. No key directory is passed, as sealing works on the stored chunks and not on
// signatures.
blobs::BlobResult<std::string> seal_stream_body(const engine::Handle& h, std::string stream_id) {
  return streams::seal_stream(*streams::stream_store(h.backend), stream_id);
}

}  // namespace

// Each row is checked, since each body reads the backend through the handle and has nothing to
// answer on a closed engine.
std::vector<PyMethodDef> engine_stream_methods() {
  return {
      RODAD_METHOD(Engine, stream_inclusion_proof, "$self, stream_id, leaf_index, tree_size",
                   "The RFC 6962 inclusion proof of chunk leaf_index in the tree of the stream's first tree_size "
                   "chunks, as JSON {entry_index, leaf_hash, siblings: [[sibling_is_right, hash]...], root}; None "
                   "when the stream holds fewer chunks or leaf_index is not below tree_size.",
                   stream_inclusion_proof_body, checked),
      RODAD_METHOD(Engine, stream_consistency_proof, "$self, stream_id, from_size, to_size",
                   "The RFC 6962 consistency proof between the trees of the stream's first from_size and to_size "
                   "chunks, as JSON {old_tree_size, new_tree_size, proof_hashes}; None when the stream holds fewer "
                   "than to_size chunks. from_size 0 or above to_size raises RuntimeError \"blob_backend\".",
                   stream_consistency_proof_body, checked),
      RODAD_METHOD(Engine, put_stream_sth, "$self, sth_json, producer_key_id",
                   "Store a producer-signed tree head of a stream log (log_id \"stream:<id>\") once the engine's own "
                   "chunks reproduce its root and its hybrid signature verifies under producer_key_id's registered "
                   "key, which must be in force. A timestamp finer than the microsecond is refused. A second head "
                   "at a stored size with the same root changes nothing; with another root it is refused. A head keeps "
                   "at most 32 witness cosignatures, those of keys in the witness role first; a copy carrying more "
                   "is trimmed to them. A cosignature under a witness_id no key can hold (a NUL byte, beyond 512 "
                   "bytes), and an entry that does not decode as a cosignature, are dropped."
                   "\n\nsth_json: a SignedTreeHead object — required: log_id, tree_size, root_hash, timestamp,"
                   " signature; optional: witness_signatures.",
                   put_stream_sth_body, checked),
      RODAD_METHOD(Engine, latest_stream_sth, "$self, stream_id",
                   "The stored tree head of the stream with the largest tree_size (of equal sizes, the one stored "
                   "first) whose producer's key is in force now, as JSON, or None; a stored cosignature whose witness "
                   "is out of force now, or that does not verify under its witness's key now in force, is left out.",
                   latest_stream_sth_body, checked),
      RODAD_METHOD(Engine, put_delivery_receipt, "$self, receipt_json",
                   "Store a subscriber-signed delivery receipt {stream_id, subscriber_key_id, epoch, k, chunk_root, "
                   "signature} once its hybrid signature verifies under the subscriber's registered key and "
                   "chunk_root is the root of a stored tree head of the stream holding chunk k (tree_size > k) whose "
                   "producer's key is in force."
                   "\n\nreceipt_json: a DeliveryReceipt object — required: stream_id, subscriber_key_id, "
                   "epoch, k, chunk_root, signature.",
                   put_delivery_receipt_body, checked),
      RODAD_METHOD(Engine, list_delivery_receipts_for, "$self, stream_id, limit",
                   "The stream's receipts as a JSON array, by k and then subscriber key id, at most limit of them; "
                   "a negative limit raises ValueError.",
                   list_delivery_receipts_for_body, checked),
      RODAD_METHOD(Engine, seal_stream, "$self, stream_id",
                   "Freeze the stream's chunk index into a chunk-DAG blob and return its address (64 hex digits); "
                   "sealing an unchanged stream again returns the same address.",
                   seal_stream_body, checked),
  };
}

}  // namespace rodad::ffi
