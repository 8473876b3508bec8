// The payloads of the blob methods as they arrive from Python, and their conversion into the
// store's values: the JSON wire records, the base64 of inline bodies, the hex addresses. Every
// failure is the whole ValueError text, prefixed with the method's own step ("put_blob_json
// decode: {}", "put_blob_json inline base64 decode: {}", ...).
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/blobs/blobs.h"
#include "records/fountain_json.h"

namespace rodad::blobs {

struct PutBlobJsonWire {
  std::string sha256;
  records::BlobBodyWire body;
  std::optional<std::string> media_type;
  records::PutBlobAttestationWire attestation;
};

struct StoreBlobLocalJsonWire {
  std::string sha256;
  records::BlobBodyWire body;
  std::optional<std::string> media_type;
};

struct PutBlobChunksJsonWire {
  records::ChunkManifestWire manifest;
  std::vector<records::ChunkBodyWire> chunks;
};

struct GroupDekRef {
  std::string community_key_id;
  std::uint64_t epoch = 0;
};

// A failure the method raises as ValueError with this text.
using Refusal = std::string;

struct SingleBlobInput {
  Hash32 address{};
  BlobBody body;
  std::optional<std::string> media_type;
};

struct PutBlobInput {
  SingleBlobInput blob;
  HolderFields holder;
};
std::expected<PutBlobInput, Refusal> read_put_blob_json(std::string_view payload);
std::expected<SingleBlobInput, Refusal> read_store_blob_local_json(std::string_view payload);

struct ChunksInput {
  ChunkManifest manifest;
  std::vector<ChunkBody> bodies;
};
// A payload whose inline chunks would hold more than MAX_CALL_BYTES is refused before its base64
// is decoded, as is a text longer than any such payload can be (`too_large` says which happened:
// those two refusals are the store's invalid argument, not a decoding failure).
struct ChunksRefusal {
  Refusal text;
  bool too_large = false;
};
std::expected<ChunksInput, ChunksRefusal> read_put_blob_chunks_json(std::string_view payload);

// "{method} inline base64 decode: {}" style prefix given as `step`.
std::expected<crypto::Bytes, Refusal> decode_base64_body(std::string_view text, std::string_view step);

// The ExternalRef of put_blob_signing, with its own error prefix.
std::expected<ExternalRef, Refusal> read_external_ref_json(std::string_view text);

std::expected<GroupDekRef, Refusal> read_group_dek_ref_json(std::string_view text);

}  // namespace rodad::blobs
