/*
 * Turns blob bodies (inline bytes, an external reference or a manifest of chunks) into the rows a
 * store keeps, refusing a body that breaks a size or hash rule. Inline bytes are hashed and
 * compared with the address they are given under, or get their address from that hash; an external
 * body is not fetched, so its size is the one its reference states. A chunked blob becomes its
 * chunk rows plus one row for the manifest text, whose hash is the address of the whole. The
 * functions hold no shared state and write to no database, so a refusal leaves nothing to undo.
 */
#include "federation/blobs/blobs.h"

#include <fmt/format.h>

#include <algorithm>

#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/uuid.h"
#include "json/json.h"
#include "json/writer.h"

namespace rodad::blobs {

namespace be = errors::blob;

namespace {

// Serves the refusal text alone: the 64-bit limit is the same for both dialects, and only the
// column type named differs.
std::string_view column_type(Dialect dialect) { return dialect == Dialect::postgres ? "BIGINT" : "INTEGER"; }

Hash32 digest_of(crypto::ByteView bytes) { return crypto::sha256(bytes); }

}  // namespace

std::string_view external_storage_kind(const ExternalRef& ref) {
  return std::string_view(ref.uri).starts_with("s3://") ? "s3" : "external_url";
}

// The last return is reached only by a ChunkManifest. These names go into the rows as they are,
// and the row builders below also write "inline" and "chunk_dag" as literals, so a renamed kind
// must change there too.
std::string_view storage_kind(const BlobBody& body) {
  if (std::holds_alternative<crypto::Bytes>(body)) return "inline";
  if (const auto* ref = std::get_if<ExternalRef>(&body)) return external_storage_kind(*ref);
  return "chunk_dag";
}

std::string hex(const Hash32& address) { return crypto::hex_encode(address); }

std::expected<Hash32, std::string> decode_sha256_hex(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::unexpected("sha256 hex decode: " + bytes.error().to_string());
  // Hex of another length can still decode, and copying more than 32 bytes would run past the
  // array. For example, 62 digits give 31 bytes and are refused.
  if (bytes->size() != 32)
    return std::unexpected(fmt::format("sha256 must be 32 bytes (64 hex chars), got {} bytes", bytes->size()));
  Hash32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

BlobResult<void> verify_blob_hash(crypto::ByteView bytes, const Hash32& address) {
  const Hash32 computed = digest_of(bytes);
  if (computed != address) return std::unexpected(be::HashMismatch{hex(address), hex(computed)});
  return {};
}

// The object has exactly one member, whose name tells which kind of body it is. Members inside it
// are written in alphabetical order.
std::string blob_body_to_json(const BlobBody& body) {
  json::Writer w;
  w.begin_object();
  if (const auto* bytes = std::get_if<crypto::Bytes>(&body)) {
    w.key("inline").string(crypto::base64_encode(*bytes));
  } else if (const auto* ref = std::get_if<ExternalRef>(&body)) {
    w.key("external").begin_object();
    // An absent media type is left out, not written as null.
    if (ref->media_type) w.key("media_type").string(*ref->media_type);
    w.key("size_bytes").unsigned_integer(ref->size_bytes);
    w.key("uri").string(ref->uri);
    w.end_object();
  } else {
    const auto& m = std::get<ChunkManifest>(body);
    w.key("chunk_dag").begin_object();
    w.key("chunks").begin_array();
    for (const auto& c : m.chunks) {
      w.begin_object();
      w.key("sha").string(hex(c.sha));
      w.key("size").unsigned_integer(c.size);
      w.end_object();
    }
    w.end_array();
    w.key("total_size").unsigned_integer(m.total_size);
    w.key("v").unsigned_integer(m.v);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// Fixed text without spaces, so one address always gives the same bytes. Another member order or
// spacing would be a different text for the same claim. The doubled braces are how fmt writes a
// literal brace.
std::string holds_bytes_claim_text(const Hash32& address) {
  return fmt::format(R"({{"evidence_refs":["{}"],"kind":"holds_bytes"}})", hex(address));
}

// Eight hex digits cover only the first four bytes, so different addresses can share a tag; the
// full hash is in the claim's `evidence_refs`.
std::string holds_bytes_tag(const Hash32& address) { return "holds_bytes:sha256:" + hex(address).substr(0, 8); }

// The SHA-256 of this text is the address of the chunked blob, so member order, spacing and chunk
// order are part of its identity. Changing any of them would give the same content a new address.
std::string serialize_chunk_dag_manifest(const ChunkManifest& manifest) {
  std::string out = R"({"chunks":[)";
  // An estimate, not a limit: an entry takes 83 characters besides the digits of its size, so 90
  // leaves room for seven digits. Longer text only makes the string grow again.
  out.reserve(34 + manifest.chunks.size() * 90);
  for (size_t i = 0; i < manifest.chunks.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), R"({{"sha":"{}","size":{}}})", hex(manifest.chunks[i].sha),
                   manifest.chunks[i].size);
  }
  fmt::format_to(std::back_inserter(out), R"(],"total_size":{},"v":{}}})", manifest.total_size, manifest.v);
  return out;
}

// Reads the text `serialize_chunk_dag_manifest` writes, keeping the chunk order. Each failure is a
// Backend error, unlike the InvalidArgument a caller's own body gets in the row builders.
BlobResult<ChunkManifest> parse_chunk_dag_manifest(std::string_view bytes) {
  auto wire = federation::decode_json<records::ChunkManifestWire>(bytes);
  if (!wire) return std::unexpected(be::Backend{"chunk_dag manifest JSON parse: " + wire.error().to_string()});
  ChunkManifest out{wire->v, wire->total_size, {}};
  out.chunks.reserve(wire->chunks.size());
  for (const auto& c : wire->chunks) {
    auto sha = crypto::hex_decode(c.sha);
    if (!sha) return std::unexpected(be::Backend{"chunk_dag manifest chunk sha hex: " + sha.error().to_string()});
    if (sha->size() != 32)
      return std::unexpected(be::Backend{fmt::format("chunk_dag manifest chunk sha is {} bytes, expected 32", sha->size())});
    ChunkRef ref{{}, c.size};
    std::copy(sha->begin(), sha->end(), ref.sha.begin());
    out.chunks.push_back(ref);
  }
  return out;
}

BlobResult<BlobRow> single_blob_row(const Hash32& address, BlobBody body, std::optional<std::string> media_type,
                                    std::string_view operation, Dialect dialect) {
  // The kind is read here, before the body is moved from below. The zero size is a placeholder
  // that both accepted branches replace.
  BlobRow row{address, std::string(storage_kind(body)), std::nullopt, std::nullopt, 0, std::move(media_type)};
  if (std::holds_alternative<ChunkManifest>(body))
    return std::unexpected(
        be::InvalidArgument{fmt::format("{} does not accept a ChunkDag body — use put_blob_chunks", operation)});
  if (auto* bytes = std::get_if<crypto::Bytes>(&body)) {
    // The cap comes first, so an oversized body is refused without being hashed.
    if (bytes->size() > INLINE_CAP_BYTES) return std::unexpected(be::InlineSizeExceeded{bytes->size(), INLINE_CAP_BYTES});
    if (auto ok = verify_blob_hash(*bytes, address); !ok) return std::unexpected(std::move(ok.error()));
    // The size must be taken before the next line moves the bytes away.
    row.size_bytes = static_cast<std::int64_t>(bytes->size());
    row.bytes_inline = std::move(*bytes);
    return row;
  }
  auto& ref = std::get<ExternalRef>(body);
  // The column is signed: a size of 2^63 would turn into a negative number in the cast below.
  if (ref.size_bytes > I64_MAX)
    return std::unexpected(be::InvalidArgument{
        fmt::format("size_bytes exceeds i64 — federation_blobs.size_bytes is {}", column_type(dialect))});
  row.size_bytes = static_cast<std::int64_t>(ref.size_bytes);
  row.external_ref = std::move(ref.uri);
  return row;
}

// Gives one row per chunk in manifest order, then the manifest's own row last, so three chunks
// give four rows. A chunk named twice gives two rows with the same address. The first fault found
// refuses the whole set.
BlobResult<std::vector<BlobRow>> build_chunk_dag_rows(const ChunkManifest& manifest, std::vector<ChunkBody> bodies) {
  std::uint64_t sum = 0;
  for (const auto& c : manifest.chunks) sum += c.size;
  if (sum != manifest.total_size)
    return std::unexpected(be::InvalidArgument{
        fmt::format("chunk_dag manifest total_size {} != sum of chunk sizes {}", manifest.total_size, sum)});
  // The loop below indexes the manifest by the position of each body, so the counts must agree
  // first.
  if (bodies.size() != manifest.chunks.size())
    return std::unexpected(be::InvalidArgument{fmt::format(
        "put_blob_chunks: {} chunk bodies supplied but manifest names {} chunks", bodies.size(), manifest.chunks.size())});
  std::vector<BlobRow> rows;
  rows.reserve(bodies.size() + 1);
  for (size_t i = 0; i < bodies.size(); ++i) {
    const ChunkRef& entry = manifest.chunks[i];
    ChunkBody& chunk = bodies[i];
    // Bodies pair with entries by position: the right chunks in another order are refused.
    if (chunk.sha != entry.sha)
      return std::unexpected(be::InvalidArgument{fmt::format("put_blob_chunks: chunk[{}] sha {} does not match manifest entry {}",
                                                             i, hex(chunk.sha), hex(entry.sha))});
    BlobRow row{entry.sha, std::string(storage_kind(chunk.body)), std::nullopt, std::nullopt, 0, std::nullopt};
    if (auto* bytes = std::get_if<crypto::Bytes>(&chunk.body)) {
      if (bytes->size() > INLINE_CAP_BYTES)
        return std::unexpected(be::InlineSizeExceeded{bytes->size(), INLINE_CAP_BYTES});
      if (auto ok = verify_blob_hash(*bytes, entry.sha); !ok) return std::unexpected(std::move(ok.error()));
      // The hash proves the content but not the size the manifest states, which needs its own
      // comparison.
      if (bytes->size() != entry.size)
        return std::unexpected(be::InvalidArgument{fmt::format("put_blob_chunks: chunk[{}] is {} bytes but manifest size is {}",
                                                               i, bytes->size(), entry.size)});
      row.size_bytes = static_cast<std::int64_t>(bytes->size());
      row.bytes_inline = std::move(*bytes);
    } else if (auto* ref = std::get_if<ExternalRef>(&chunk.body)) {
      if (ref->size_bytes > I64_MAX)
        return std::unexpected(be::InvalidArgument{"put_blob_chunks: chunk size_bytes exceeds i64"});
      row.size_bytes = static_cast<std::int64_t>(ref->size_bytes);
      row.external_ref = std::move(ref->uri);
    } else {
      return std::unexpected(be::InvalidArgument{
          fmt::format("put_blob_chunks: chunk[{}] is itself a ChunkDag — one-level DAG only (no nesting)", i)});
    }
    rows.push_back(std::move(row));
  }
  std::string text = serialize_chunk_dag_manifest(manifest);
  // The manifest is itself stored inline, so the cap bounds its text, and through it the number of
  // chunks, not the total size of the content.
  if (text.size() > INLINE_CAP_BYTES) return std::unexpected(be::InlineSizeExceeded{text.size(), INLINE_CAP_BYTES});
  crypto::Bytes bytes(text.begin(), text.end());
  // The address comes from the manifest text, not from the chunks' bytes joined together, so the
  // same content stored as one blob has a different address.
  const Hash32 address = digest_of(bytes);
  if (manifest.total_size > I64_MAX)
    return std::unexpected(be::InvalidArgument{"put_blob_chunks: total_size exceeds i64"});
  // The inline column holds the manifest text, while the size is that of the content: chunks of
  // 100 and 50 bytes give 150, however long the text is.
  rows.push_back(BlobRow{address, "chunk_dag", std::move(bytes), std::nullopt,
                         static_cast<std::int64_t>(manifest.total_size), std::nullopt});
  return rows;
}

// Takes no address, since the chunk's is computed from its bytes; there is nothing to mismatch,
// and only inline bytes will do.
BlobResult<BlobRow> chunk_blob_row(BlobBody body) {
  if (std::holds_alternative<ExternalRef>(body))
    return std::unexpected(be::InvalidArgument{
        "put_blob_chunk: External chunk body not supported in this cut — a live chunk's SHA is computed from its "
        "inline bytes (Cut C1a)"});
  if (std::holds_alternative<ChunkManifest>(body))
    return std::unexpected(be::InvalidArgument{"put_blob_chunk: chunk body is itself a ChunkDag — you cannot chunk a chunk"});
  auto& bytes = std::get<crypto::Bytes>(body);
  if (bytes.size() > INLINE_CAP_BYTES) return std::unexpected(be::InlineSizeExceeded{bytes.size(), INLINE_CAP_BYTES});
  // The digest and the size are taken before the bytes are moved into the row.
  BlobRow row{digest_of(bytes), "inline", std::nullopt, std::nullopt, static_cast<std::int64_t>(bytes.size()), std::nullopt};
  row.bytes_inline = std::move(bytes);
  return row;
}

// Builds the attestation by which a key states that it holds the bytes at `address`. The id and
// the content hash are parsed before anything is filled in, so malformed input is refused early.
// The signatures are copied, not verified here.
BlobResult<HolderRow> holder_row(const Hash32& address, const HolderFields& f) {
  auto id = crypto::uuid_parse(f.attestation_id);
  if (!id) return std::unexpected(be::InvalidArgument{"attestation_id is not a valid UUID: " + id.error()});
  auto content_hash = crypto::hex_decode(f.original_content_hash_hex);
  if (!content_hash)
    return std::unexpected(be::InvalidArgument{"original_content_hash hex decode: " + content_hash.error().to_string()});
  HolderRow out;
  out.envelope_text = holds_bytes_claim_text(address);
  out.original_content_hash = std::move(*content_hash);
  // The envelope is parsed from the very text that is stored, so the two cannot disagree.
  auto envelope = json::parse(out.envelope_text);
  if (!envelope) return std::unexpected(be::Backend{"vazariv_row_hash: " + envelope.error().to_string()});
  codec::Attestation& a = out.record;
  // Written back from the parsed id, so the row hash does not depend on how the caller spelled it.
  a.attestation_id = crypto::uuid_to_string(*id);
  a.attesting_key_id = f.attesting_key_id;
  // The holder speaks about itself, so it is both the attesting and the attested key.
  a.attested_key_id = f.attesting_key_id;
  a.attestation_type = holds_bytes_tag(address);
  // Both stores keep microseconds; a finer time would hash differently once read back.
  a.asserted_at = codec::truncate_to_micros(f.scrub_timestamp);
  a.attestation_envelope = std::move(*envelope);
  // As the stores give it back: lower-case hex of the stored bytes.
  a.original_content_hash = crypto::hex_encode(out.original_content_hash);
  a.scrub_signature_classical = f.scrub_signature_classical;
  a.scrub_signature_pqc = f.scrub_signature_pqc;
  a.scrub_key_id = f.scrub_key_id;
  a.scrub_timestamp = a.asserted_at;
  if (f.pqc_completed_at) a.pqc_completed_at = codec::truncate_to_micros(*f.pqc_completed_at);
  // Has to come last: it is computed from the record as filled in above, and a field changed
  // afterwards would no longer match it.
  a.vazariv_row_hash = codec::attestation_row_hash(a);
  return out;
}

// Returns the last byte to read, inclusive. With a size of 100, a range from 10 to 999 gives 99, a
// length of 90. A start of 100 is refused, as is any start in an empty blob, so `size - 1` below
// cannot wrap.
BlobResult<std::uint64_t> clamp_range(std::uint64_t start, std::uint64_t end_inclusive, std::uint64_t size, bool capped) {
  if (start >= size) return std::unexpected(be::RangeNotSatisfiable{start, size});
  const std::uint64_t last = std::min(end_inclusive, size - 1);
  const std::uint64_t length = last - start + 1;
  // The limit applies to the clamped length, so a very large end is no reason to refuse a read of
  // a small blob.
  if (capped && length > MAX_CALL_BYTES)
    return std::unexpected(be::InvalidArgument{
        fmt::format("range of {} bytes exceeds the {}-byte limit of one read", length, MAX_CALL_BYTES)});
  return last;
}

// SQLite has no time type of its own, so the time is given as text, with suffix and fraction style
// fixed here for all callers.
std::string sqlite_now_text() {
  return time::format_rfc3339(time::now(), time::Suffix::plus_zero, time::Fraction::grouped);
}

}  // namespace rodad::blobs
