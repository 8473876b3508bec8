/*
 * Builds the byte and JSON forms that stream logs exchange and checks the values read back from
 * storage. The signing bytes and the JSON of a receipt are separate encodings with different field
 * orders, and the signature appears in the JSON alone. Hash, log id and Merkle node helpers return
 * typed errors that separate bad caller input (InvalidArgument) from bad stored data (Backend).
 * Sealing turns the ordered chunk list into manifest text and then hashes that text for its
 * address. The federation part at the end plugs receipts into the generic record codec.
 */
#include "federation/streams/streams.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/hash.h"
#include "json/writer.h"
#include "logging/quote.h"
#include "records/record_forms.h"
#include "records/signature_json.h"

namespace rodad::streams {

namespace be = errors::blob;

namespace {

// Emits the low byte first, whatever the host's byte order: v = 0x0102 with width 4 gives 02 01 00
// 00. Width must stay at 8 or below, because a shift by 64 or more is undefined.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length prefix keeps neighbouring texts apart: "ab","c" and "a","bc" would otherwise give the
// same bytes.
void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  constexpr std::uint64_t kCap = std::numeric_limits<std::uint32_t>::max();
  put_le(out, std::min<std::uint64_t>(s.size(), kCap), 4);
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

// Signer and verifier must build these bytes identically, so a change in order, width or tag
// invalidates existing signatures. The signature is left out, since it is computed over this
// result.
std::vector<std::uint8_t> receipt_signing_bytes(const DeliveryReceipt& r) {
  static constexpr std::string_view kTag = "nuvra-delivery-receipt/v1";
  std::vector<std::uint8_t> out(kTag.begin(), kTag.end());
  // The fixed part is 25 (tag) + 4 + 4 (lengths) + 8 (epoch) + 32 (root) + 8 (k) = 81. A 3-byte
  // key id and a 5-byte stream id give 89 bytes.
  out.reserve(81 + r.subscriber_key_id.size() + r.stream_id.size());
  put_text(out, r.subscriber_key_id);
  put_text(out, r.stream_id);
  put_le(out, r.epoch, 8);
  out.insert(out.end(), r.chunk_root.begin(), r.chunk_root.end());
  put_le(out, r.k, 8);
  return out;
}

std::string receipts_to_json(const std::vector<DeliveryReceipt>& receipts) {
  return federation::encode_json_list(receipts);
}

std::string inclusion_proof_to_json(const StreamInclusionProof& p) {
  json::Writer w;
  w.begin_object();
  w.key("entry_index").unsigned_integer(p.entry_index);
  w.key("leaf_hash").bytes(p.leaf_hash);
  w.key("siblings").begin_array();
  for (const auto& s : p.siblings) {
    w.begin_array();
    // The flag tells a verifier the hashing order: true puts the sibling to the right of the
    // running hash, false to the left.
    w.boolean(s.side == verify::AuditStep::SIBLING_RIGHT);
    w.bytes(s.sibling);
    w.end_array();
  }
  w.end_array();
  w.key("root").bytes(p.root);
  w.end_object();
  return w.take();
}

// The zero byte is RFC 6962's leaf prefix; interior nodes use 0x01, so a leaf can't pass for a
// node. The input is the chunk's digest, not its content.
Hash32 chunk_leaf_hash(const Hash32& chunk_sha) {
  std::array<std::uint8_t, 33> buf{};
  buf[0] = 0x00;
  std::memcpy(buf.data() + 1, chunk_sha.data(), 32);
  return crypto::sha256(buf);
}

BlobResult<Hash32> hash_from_column(const crypto::Bytes& b) {
  // The length must be checked before the copy, which would overrun the 32-byte array on a longer
  // value.
  if (b.size() != 32)
    return std::unexpected(be::Backend{fmt::format("stream-sth root_hash column expected 32 bytes, got {}", b.size())});
  Hash32 out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

BlobResult<std::string> stream_id_of_log(std::string_view log_id) {
  static constexpr std::string_view kPrefix = "stream:";
  if (!log_id.starts_with(kPrefix))
    return std::unexpected(be::InvalidArgument{fmt::format(
        "put_stream_sth: log_id {} is not a stream log (expected `stream:<id>`)", rodad::quoted(log_id))});
  // "stream:" alone passes the prefix test, so the empty rest needs its own refusal. "stream:a:b"
  // is accepted and yields "a:b".
  if (log_id.size() == kPrefix.size())
    return std::unexpected(be::InvalidArgument{"put_stream_sth: empty stream_id in log_id"});
  return std::string(log_id.substr(kPrefix.size()));
}

// NodeReads::run calls this for the first absent node. It discards the computed result, which was
// built with a zero hash in that place.
errors::BlobError NodeReads::missing_node(std::string_view stream_id, const NodeKey& key) {
  return be::Backend{fmt::format("stream merkle cache of {} lacks node {} at level {}", rodad::quoted(stream_id),
                                 key.index, key.level)};
}

std::optional<verify::MerkleFrontier> frontier_from_bytes(std::uint64_t leaves, const crypto::Bytes& bytes) {
  return verify::MerkleFrontier::from_bytes(leaves, bytes);
}

// The leaf count is not part of the output, so it must be kept beside these bytes for
// frontier_from_bytes to read them.
crypto::Bytes frontier_to_bytes(const verify::MerkleFrontier& f) {
  crypto::Bytes out;
  for (const auto& s : f.subtrees()) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Chunk order is significant: the same chunks in another order list differently in the manifest,
// so callers must pass them in seq order.
BlobResult<StreamManifest> build_stream_manifest(std::string_view stream_id, const std::vector<SealChunk>& chunks,
                                                 std::uint64_t inline_cap) {
  if (chunks.empty()) return std::unexpected(be::InvalidArgument{fmt::format("stream {} has no chunks", stream_id)});
  blobs::ChunkManifest manifest;
  manifest.v = 1;
  std::uint64_t total = 0;
  for (const SealChunk& c : chunks) {
    // Zero is an accepted size. The check also makes the later narrowing to u32 lossless.
    if (c.size < 0 || static_cast<std::uint64_t>(c.size) > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(
          be::InvalidArgument{fmt::format("seal_stream: chunk size {} does not fit u32 (one-chunk cap)", c.size)});
    const auto size = static_cast<std::uint64_t>(c.size);
    // Compares against the room left instead of adding first, because an unsigned sum would wrap
    // silently and look small.
    if (total > std::numeric_limits<std::uint64_t>::max() - size)
      return std::unexpected(be::InvalidArgument{"seal_stream: total_size overflow"});
    total += size;
    manifest.chunks.push_back({c.sha, static_cast<std::uint32_t>(size)});
  }
  manifest.total_size = total;
  StreamManifest out;
  out.text = blobs::serialize_chunk_dag_manifest(manifest);
  // Text of exactly inline_cap bytes passes. This check precedes the i64 check, so a stream that
  // breaks both limits reports InlineSizeExceeded.
  if (out.text.size() > inline_cap) return std::unexpected(be::InlineSizeExceeded{out.text.size(), inline_cap});
  // The address covers the exact text, so the text must be stored byte for byte for the address to
  // keep matching.
  out.address = crypto::sha256(crypto::as_bytes(out.text));
  if (total > blobs::I64_MAX) return std::unexpected(be::InvalidArgument{"seal_stream: total_size exceeds i64"});
  out.total_size = total;
  return out;
}

}  // namespace rodad::streams

namespace rodad::federation {

namespace {

using streams::DeliveryReceipt;

// Names and order match what encode writes below, so the two must change together.
constexpr json::Field<DeliveryReceipt> RECEIPT_FIELDS[] = {
    {"stream_id", true, json::field<&DeliveryReceipt::stream_id, read_text>},
    {"subscriber_key_id", true, json::field<&DeliveryReceipt::subscriber_key_id, read_text>},
    {"epoch", true, json::field<&DeliveryReceipt::epoch, read_u64>},
    {"k", true, json::field<&DeliveryReceipt::k, read_u64>},
    {"chunk_root", true, json::field<&DeliveryReceipt::chunk_root, records::read_hash32>},
    {"signature", true, json::field<&DeliveryReceipt::signature, decode<codec::HybridSignature>>},
};

}  // namespace

template <>
Decoded<DeliveryReceipt> decode<DeliveryReceipt>(const json::Value& v, Origin origin) {
  return json::decode_struct<DeliveryReceipt>(v, "DeliveryReceipt", RECEIPT_FIELDS, origin);
}

// Member order here is independent of receipt_signing_bytes, which puts the key id before the
// stream id and chunk_root before k.
template <>
void encode<DeliveryReceipt>(json::Writer& w, const DeliveryReceipt& r) {
  w.begin_object();
  w.key("stream_id").string(r.stream_id);
  w.key("subscriber_key_id").string(r.subscriber_key_id);
  w.key("epoch").unsigned_integer(r.epoch);
  w.key("k").unsigned_integer(r.k);
  w.key("chunk_root").bytes(r.chunk_root);
  codec::serialize_hybrid_signature_member(w, r.signature);
  w.end_object();
}

}  // namespace rodad::federation
