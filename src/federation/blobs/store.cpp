/*
 * Answers blob range reads and holds the checks and refusals that the SQLite and PostgreSQL
 * back-ends share. A range read makes one range_head call, whose result is cut bytes, an external
 * reference or a manifest. Only a manifest goes on to walk_chunks, which fetches the overlapping
 * chunks through get_blob and joins their slices. No state is kept here between calls, and
 * failures travel back as BlobResult errors.
 */
#include "federation/blobs/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/hash.h"

namespace rodad::blobs {

namespace be = errors::blob;

// The pointer that matches backend.kind must be set, because it is dereferenced here. Every kind
// other than postgres takes the SQLite path.
std::unique_ptr<BlobStorage> blob_storage(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_blob_storage(*backend.postgres);
  return sqlite_blob_storage(*backend.sqlite);
}

errors::BlobError claim_id_taken(std::string_view attestation_id) {
  return errors::blob::AttestationEmissionFailed{
      fmt::format("attestation_id collision: attestation_id {} is already stored (federation_conflict)", attestation_id)};
}

BlobResult<std::int64_t> fits_i64(std::uint64_t value, std::string_view what, std::string_view column, Dialect dialect) {
  // I64_MAX itself passes. One more would turn negative in the cast below, so it is refused first.
  if (value > I64_MAX)
    return std::unexpected(be::InvalidArgument{fmt::format("{} exceeds i64 — {} is {}", what, column,
                                                           dialect == Dialect::postgres ? "BIGINT" : "INTEGER")});
  return static_cast<std::int64_t>(value);
}

BlobResult<ScopeBlobRecord> checked_scope_row(std::int64_t symbol_index, const crypto::Bytes& nonce,
                                              crypto::Bytes ciphertext, const crypto::Bytes& tag, std::int64_t epoch) {
  // Checked before the narrowing cast, which would turn 65536 into 0 and pass the row off as
  // another symbol.
  if (symbol_index < 0 || symbol_index > 65535)
    return std::unexpected(
        be::Backend{fmt::format("federation_scope_blobs.symbol_index out of u16 range: {}", symbol_index)});
  // The copies below write into fixed arrays of 24 and 16 bytes, so both lengths must be exact
  // before they run.
  if (nonce.size() != 24)
    return std::unexpected(be::Backend{fmt::format("federation_scope_blobs.nonce is {} bytes, expected 24", nonce.size())});
  if (tag.size() != 16)
    return std::unexpected(be::Backend{fmt::format("federation_scope_blobs.tag is {} bytes, expected 16", tag.size())});
  ScopeBlobRecord out;
  out.symbol_index = static_cast<std::uint16_t>(symbol_index);
  std::copy(nonce.begin(), nonce.end(), out.nonce.begin());
  std::copy(tag.begin(), tag.end(), out.tag.begin());
  out.ciphertext = std::move(ciphertext);
  // A negative epoch reads as 0; a bare cast would make -1 the largest 64-bit value.
  out.group_dek_epoch = epoch < 0 ? 0 : static_cast<std::uint64_t>(epoch);
  return out;
}

namespace {

// Gathers bytes start..last of the content a manifest lists, reading only the chunks that overlap.
BlobResult<crypto::Bytes> walk_chunks(BlobStorage& storage, const ManifestRange& range) {
  crypto::Bytes out;
  out.reserve(range.last - range.start + 1);
  std::uint64_t offset = 0;
  for (const ChunkRef& entry : range.manifest.chunks) {
    // An empty entry covers no byte, and size - 1 would wrap around.
    if (entry.size == 0) continue;
    const std::uint64_t entry_last = offset + entry.size - 1;
    if (entry_last < range.start) {
      offset += entry.size;
      continue;
    }
    if (offset > range.last) break;
    auto chunk = storage.get_blob(entry.sha);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    // A missing chunk fails the whole read, so a caller never receives bytes with a gap in them.
    if (!*chunk)
      return std::unexpected(
          be::Backend{fmt::format("chunk_dag covering chunk {} is missing from federation_blobs", hex(entry.sha))});
    if (std::holds_alternative<ExternalRef>(**chunk)) return std::unexpected(be::RangeSpansExternalChunk{hex(entry.sha)});
    if (std::holds_alternative<ChunkManifest>(**chunk))
      return std::unexpected(
          be::Backend{fmt::format("chunk_dag covering chunk {} is itself a ChunkDag (nested DAG)", hex(entry.sha))});
    const auto& bytes = std::get<crypto::Bytes>(**chunk);
    // The hash first: a changed chunk is reported as such whatever its length.
    if (auto ok = verify_blob_hash(bytes, entry.sha); !ok) return std::unexpected(std::move(ok.error()));
    // The slice below is computed from entry.size, so a shorter chunk would be read past its end.
    if (bytes.size() != entry.size)
      return std::unexpected(be::Backend{fmt::format("chunk_dag chunk {} is {} bytes but manifest size is {}",
                                                     hex(entry.sha), bytes.size(), entry.size)});
    const std::uint64_t first = range.start >= offset ? range.start - offset : 0;
    // Both bounds are relative to the chunk. With three chunks of 10 bytes and range 5..24, the
    // slices are 5..9, 0..9 and 0..4, together 20 bytes.
    const std::uint64_t final = range.last < entry_last ? range.last - offset : entry.size - 1;
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(first),
               bytes.begin() + static_cast<std::ptrdiff_t>(final) + 1);
    offset = entry_last + 1;
  }
  return out;
}

}  // namespace

BlobResult<std::optional<BlobRange>> get_blob_range(BlobStorage& storage, const Hash32& address, std::uint64_t start,
                                                    std::uint64_t end_inclusive) {
  // range_head requires an ordered range, so this check must come before it.
  if (start > end_inclusive) return std::unexpected(be::InvalidArgument{"range_start > range_end"});
  auto head = storage.range_head(address, start, end_inclusive);
  if (!head) return std::unexpected(std::move(head.error()));
  // An empty head is a successful answer without a value, kept apart from an error.
  if (!*head) return std::optional<BlobRange>();
  if (auto* bytes = std::get_if<crypto::Bytes>(&**head)) return std::optional<BlobRange>(std::move(*bytes));
  if (auto* ext = std::get_if<ExternalRange>(&**head)) return std::optional<BlobRange>(std::move(*ext));
  auto walked = walk_chunks(storage, std::get<ManifestRange>(**head));
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::optional<BlobRange>(std::move(*walked));
}

}  // namespace rodad::blobs
