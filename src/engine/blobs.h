// The blob store's operations as the engine runs them: the gates in front of federation puts
// (disk pressure, trust score), the holder claim checked where it enters, the engine signing a
// claim itself, and the reads.
//
// A holder claim that enters with a put must be what it says: its content hash is the SHA-256 of
// the claim for the blob's address, and its signature verifies under the registered keys of its
// scrub key. The signed put signs only as an identity the engine holds.
//
// Thread-safety: any thread, without the Python interpreter lock (the Python matcher takes it for
// its own call). The disk-pressure gate waits for ENGINE_SINGLETON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/uuid.h"
#include "engine/cell.h"
#include "federation/blobs/store.h"

namespace rodad::engine {

using blobs::BlobResult;

// Refuses content attested by another key while the disk is at "stop" or "host_at_risk"; the
// engine's own signing key id passes. No engine, or no monitor: admitted.
BlobResult<void> disk_pressure_accept_gate(std::string_view key_id);

BlobResult<void> put_blob(const Handle& h, const blobs::Hash32& address, blobs::BlobBody body,
                          std::optional<std::string> media_type, const blobs::HolderFields& fields);

struct SignedPut {
  blobs::Hash32 address{};
  blobs::BlobBody body;
  std::optional<std::string> media_type;
  std::string attesting_key_id;
  codec::Instant now{};
  crypto::Uuid attestation_id{};
};
BlobResult<void> put_blob_signing(const Handle& h, SignedPut put);

BlobResult<void> store_blob_local(const Handle& h, const blobs::Hash32& address, blobs::BlobBody body,
                                  std::optional<std::string> media_type);
BlobResult<void> put_blob_chunks(const Handle& h, const blobs::ChunkManifest& manifest,
                                 std::vector<blobs::ChunkBody> bodies);
// The chunk's address.
BlobResult<blobs::Hash32> put_blob_chunk(const Handle& h, std::string_view stream_id, std::uint64_t seq,
                                         blobs::BlobBody body, std::uint64_t epoch);

}  // namespace rodad::engine
