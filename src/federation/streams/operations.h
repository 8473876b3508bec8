// The stream operations behind the Python methods, written once for both back-ends over
// StreamStore: proofs over a stream's log, admission and reading of producer-signed tree heads,
// admission and listing of subscriber-signed delivery receipts, and sealing.
//
// A producer's head is admitted only when the engine's own chunks reproduce its root, and its
// signature verifies under the producer's key as the directory holds it while that key is in
// force (registered, inside its validity window, not revoked). Its witness cosignatures are kept
// one per witness: where the witness has a key in force, only one that verifies over the head;
// where the witness has no registered key, the first sent, unverified; a later copy of the same
// head adds cosignatures that verify and drops stored ones that no longer do. A head keeps at most
// 32 cosignatures however many a copy carries: those of keys in the witness role first, then
// other keys that verify, then unverifiable ones; the producer's own signature counts as no
// cosignature, and one under an id no key can hold is dropped. A stored head stands only while its
// producer's key is in force, judged at each read and each receipt: the latest head is the newest
// whose producer is in force, and a receipt for chunk k is admitted only under a stored head of the
// stream with that root whose tree holds leaf k (tree_size > k) and whose producer is in force.
// Keys are looked up before any store work takes the connection or a pooled client.
//
// Thread-safety: any thread, without the Python interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "federation/directory/directory.h"
#include "federation/streams/store.h"

namespace rodad::streams {

// The proof as JSON, none when the stream holds fewer than tree_size chunks or leaf_index is not
// below tree_size.
BlobResult<std::optional<std::string>> stream_inclusion_proof(StreamStore& store, std::string_view stream_id,
                                                              std::uint64_t leaf_index, std::uint64_t tree_size);
// None when the stream holds fewer than to_size chunks; the range error when from_size is 0 or
// above to_size.
BlobResult<std::optional<std::string>> stream_consistency_proof(StreamStore& store, std::string_view stream_id,
                                                                std::uint64_t from_size, std::uint64_t to_size);

// The head must carry no digits below the microsecond (the caller refuses those first).
BlobResult<void> put_stream_sth(StreamStore& store, federation::FederationDirectory& dir,
                                const codec::SignedTreeHead& head, std::string_view producer_key_id);
// The newest head whose producer is in force now; leaves out a stored cosignature whose witness is
// out of force now or now has a key in force that it does not verify under.
BlobResult<std::optional<std::string>> latest_stream_sth(StreamStore& store, federation::FederationDirectory& dir,
                                                         std::string_view stream_id);

BlobResult<void> put_delivery_receipt(StreamStore& store, federation::FederationDirectory& dir,
                                      const DeliveryReceipt& receipt);
// limit >= 0 (the caller refuses a negative one).
BlobResult<std::string> list_delivery_receipts_for(StreamStore& store, std::string_view stream_id, std::int64_t limit);

// The sealed stream's address as 64 lowercase hex digits.
BlobResult<std::string> seal_stream(StreamStore& store, std::string_view stream_id);

}  // namespace rodad::streams
