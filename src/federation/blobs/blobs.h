// The content-addressed blob store's shared vocabulary: bodies and their storage kinds, the
// chunk-DAG manifest and its one byte form, the hex address, the `holds_bytes` claim, the rows the
// puts plan, and the checks every put runs before it touches a database.
//
// A blob is addressed by the SHA-256 of its bytes. Inline bytes and chunk-DAG manifests are
// checked against their address (the manifest's address is computed here); an external reference
// only carries an address its writer asserts, so a checked body may later take its place.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/federation_records.h"
#include "crypto/bytes.h"
#include "errors/blob_error.h"
#include "records/fountain_json.h"

namespace rodad::blobs {

template <class T>
using BlobResult = std::expected<T, errors::BlobError>;

using Hash32 = std::array<std::uint8_t, 32>;
using records::ExternalRef;

// The largest inline body (and chunk-DAG manifest) a store keeps, on both back-ends.
inline constexpr std::uint64_t INLINE_CAP_BYTES = 1048576;
// The most index rows one (stream, epoch) pair may hold.
inline constexpr std::uint64_t MAX_CHUNKS_PER_EPOCH = 16777216;
// What one call may gather in memory: the inline bytes of one chunked put, the bytes of one range.
inline constexpr std::uint64_t MAX_CALL_BYTES = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t I64_MAX = 9223372036854775807ULL;

struct ChunkRef {
  Hash32 sha{};
  std::uint32_t size = 0;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct ChunkManifest {
  std::uint32_t v = 0;
  std::uint64_t total_size = 0;
  std::vector<ChunkRef> chunks;
  friend bool operator==(const ChunkManifest&, const ChunkManifest&) = default;
};

// Exactly one of: inline bytes, an external reference, a chunk-DAG manifest.
using BlobBody = std::variant<crypto::Bytes, ExternalRef, ChunkManifest>;

// "inline", "s3" (a uri beginning with the exact bytes "s3://"), "external_url" or "chunk_dag".
std::string_view storage_kind(const BlobBody& body);
std::string_view external_storage_kind(const ExternalRef& ref);

std::string hex(const Hash32& address);

// 64 hex digits of either case. The error is the whole ValueError text: "sha256 hex decode: {}"
// or "sha256 must be 32 bytes (64 hex chars), got {} bytes".
std::expected<Hash32, std::string> decode_sha256_hex(std::string_view text);

// HashMismatch (expected = the address) unless the bytes hash to the address.
BlobResult<void> verify_blob_hash(crypto::ByteView bytes, const Hash32& address);

// The JSON text a read hands back: {"inline":b64}, {"external":{media_type?,size_bytes,uri}} or
// {"chunk_dag":{"chunks":[{"sha","size"}],"total_size","v"}}.
std::string blob_body_to_json(const BlobBody& body);

// The claim a `holds_bytes` attestation carries, in its canonical bytes (107 ASCII bytes, keys
// sorted, no whitespace), which are what the holder signs and what its content hash covers.
std::string holds_bytes_claim_text(const Hash32& address);
// "holds_bytes:sha256:" and the first 8 hex digits of the address.
std::string holds_bytes_tag(const Hash32& address);

// The manifest's one byte form; its SHA-256 is the address of the whole content.
std::string serialize_chunk_dag_manifest(const ChunkManifest& manifest);
// Stored manifest bytes back into the record; every failure is a back-end error, the bytes being
// the store's own.
BlobResult<ChunkManifest> parse_chunk_dag_manifest(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Rows

// One planned `federation_blobs` row. `checked`: the bytes were hashed to the address here, so the
// row may take the place of an external reference stored under the same address.
struct BlobRow {
  Hash32 sha256{};
  std::string storage_kind;
  std::optional<crypto::Bytes> bytes_inline;
  std::optional<std::string> external_ref;
  std::int64_t size_bytes = 0;
  std::optional<std::string> media_type;
  bool checked() const { return storage_kind == "inline" || storage_kind == "chunk_dag"; }
};

enum class Dialect { postgres, sqlite };

// The single-blob row rule: a ChunkDag body is refused (`operation` names the caller), an inline
// body is capped and hashed, an external size must fit a signed 64-bit column.
BlobResult<BlobRow> single_blob_row(const Hash32& address, BlobBody body, std::optional<std::string> media_type,
                                    std::string_view operation, Dialect dialect);

// The chunk rows in manifest order, then the manifest row; every consistency check of a chunked
// put, in order, before anything is written.
struct ChunkBody {
  Hash32 sha{};
  BlobBody body;
};
BlobResult<std::vector<BlobRow>> build_chunk_dag_rows(const ChunkManifest& manifest, std::vector<ChunkBody> bodies);

// A live stream chunk's blob row: inline only, capped, hashed.
BlobResult<BlobRow> chunk_blob_row(BlobBody body);

// The holder row a put writes beside its blob row.
struct HolderRow {
  codec::Attestation record;       // with its row hash
  crypto::Bytes original_content_hash;
  std::string envelope_text;       // the claim text
  // A claim the engine signed itself: a new act the engine vouches for, so its holder row is stored
  // again beside rows of the same statement that its key has withdrawn, and where such a row still
  // stands the put stores the bytes and keeps that row. A peer's claim stored under another id is
  // refused as a replay.
  bool signed_here = false;
};

// What a put's caller says about its holder claim.
struct HolderFields {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  codec::Instant scrub_timestamp{};
  // Set only on the engine's own claim that it completed with its ML-DSA-65 half as it wrote it; a
  // received claim's row is written without one, whatever halves it carries.
  std::optional<codec::Instant> pqc_completed_at;
};

// The holder row for an address: the attestation id in its lowercase hyphenated form and the
// time cut to microseconds, so the row hashes the same after either store gives it back.
BlobResult<HolderRow> holder_row(const Hash32& address, const HolderFields& fields);

// ---------------------------------------------------------------------------------------------
// Range reads

// The clamped end of a satisfiable range; RangeNotSatisfiable when start is at or past the size,
// InvalidArgument when the range is longer than one call may gather (`capped`).
BlobResult<std::uint64_t> clamp_range(std::uint64_t start, std::uint64_t end_inclusive, std::uint64_t size, bool capped);

// The time text SQLite rows carry: RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string sqlite_now_text();

}  // namespace rodad::blobs
