// Fountain manifests and symbols, the signed inputs of an aggregation check, and the blob wire
// forms, as JSON. Symbol bytes are opaque here; hex, base64, hashes, sizes and ranges between
// fields are checked where the content is admitted.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/bytes.h"
#include "records/record_forms.h"

namespace rodad::records {

// Declares value records and the JSON conversions for them, each a specialisation of the `decode`
// and `encode` templates in `rodad::federation`. `decode` takes a parsed `json::Value` and its
// `Origin` and gives back a record or an error, while `encode` puts a record into the caller's
// `json::Writer`. `fountain_symbols_from_json` instead starts from raw text and yields a whole
// list of symbols. Hashes, keys and signatures stay as the strings they arrived in, so the
// defaulted comparisons compare spelling, not decoded bytes.
struct FountainManifestV1 {
  std::string content_id;
  std::string corpus_kind;
  std::uint16_t manifest_version = 0;
  // Widen before adding this to `k_repair`: in 32 bits, 4294967295 + 1 wraps to 0.
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t symbol_size = 0;
  std::uint64_t original_content_length = 0;
  std::uint32_t min_viable_symbols = 0;
  std::vector<std::string> symbol_hashes;
  json::Value envelope;  // held: keys in byte order, number text kept
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;
  friend bool operator==(const FountainManifestV1&, const FountainManifestV1&) = default;
};

struct FountainSymbolV1 {
  std::string content_id;
  std::uint32_t symbol_id = 0;
  std::uint8_t retention_priority = 0;
  crypto::Bytes symbol_bytes;
  friend bool operator==(const FountainSymbolV1&, const FountainSymbolV1&) = default;
};

// Read only through the `decode` below; no matching `encode` is declared, so this record is an
// input and not an output form.
struct AggregationMetaVerifyInputsV1 {
  std::uint32_t version = 0;
  std::string content_id;
  std::string corpus_kind;
  std::uint32_t tier = 0;
  std::string aggregation_algorithm_id;
  std::uint32_t source_count = 0;
  // A given 0 cannot be told from a missing member once decoded, and the two records compare
  // equal.
  std::uint32_t n_eff = 0;  // 0 when absent
  std::string member_commitment_hex;
  std::string noise_floor_descriptor;
  std::string sig_ed25519_b64;
  std::string sig_ml_dsa_65_b64;
  friend bool operator==(const AggregationMetaVerifyInputsV1&, const AggregationMetaVerifyInputsV1&) = default;
};

// ---------------------------------------------------------------------------------------------
// Blob wire forms

struct ExternalRef {
  std::string uri;  // "s3://..." is S3 storage, anything else an external URL
  std::uint64_t size_bytes = 0;
  // Unset and an empty string are different values here and compare unequal.
  std::optional<std::string> media_type;
  friend bool operator==(const ExternalRef&, const ExternalRef&) = default;
};

// `{"inline": "<base64>"}` or `{"external": ExternalRef}`.
struct InlineBody {
  std::string base64;
  friend bool operator==(const InlineBody&, const InlineBody&) = default;
};
using BlobBodyWire = std::variant<InlineBody, ExternalRef>;

struct ChunkRefWire {
  std::string sha;
  std::uint32_t size = 0;
  friend bool operator==(const ChunkRefWire&, const ChunkRefWire&) = default;
};

struct ChunkBodyWire {
  std::string sha;
  // A default-constructed body holds the first alternative, an `InlineBody` with empty text, so an
  // unfilled chunk looks like an inline one.
  BlobBodyWire body;
  friend bool operator==(const ChunkBodyWire&, const ChunkBodyWire&) = default;
};

struct ChunkManifestWire {
  std::uint32_t v = 0;
  // Wider than a chunk's `size` because the sum can pass 32 bits: two chunks of 3000000000 bytes
  // make 6000000000, above the 4294967295 limit. Add the sizes up in 64 bits when comparing them
  // with this total.
  std::uint64_t total_size = 0;
  std::vector<ChunkRefWire> chunks;
  friend bool operator==(const ChunkManifestWire&, const ChunkManifestWire&) = default;
};

struct PutBlobAttestationWire {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Instant scrub_timestamp{};
  friend bool operator==(const PutBlobAttestationWire&, const PutBlobAttestationWire&) = default;
};

// `symbols_json`: one array of symbols, nothing after it.
Decoded<std::vector<FountainSymbolV1>> fountain_symbols_from_json(std::string_view text);

}  // namespace rodad::records

namespace rodad::federation {
// These specialisations must be visible before any use of `decode` or `encode` with these types;
// otherwise the general template would be instantiated for them, which makes the program
// ill-formed. Include this header wherever the records are converted.
template <>
Decoded<records::FountainManifestV1> decode<records::FountainManifestV1>(const json::Value& v, Origin origin);
template <>
void encode<records::FountainManifestV1>(json::Writer& w, const records::FountainManifestV1& m);
template <>
Decoded<records::FountainSymbolV1> decode<records::FountainSymbolV1>(const json::Value& v, Origin origin);
template <>
void encode<records::FountainSymbolV1>(json::Writer& w, const records::FountainSymbolV1& s);
template <>
Decoded<records::AggregationMetaVerifyInputsV1> decode<records::AggregationMetaVerifyInputsV1>(const json::Value& v,
                                                                                               Origin origin);
template <>
Decoded<records::ExternalRef> decode<records::ExternalRef>(const json::Value& v, Origin origin);
template <>
void encode<records::ExternalRef>(json::Writer& w, const records::ExternalRef& r);
// `BlobBodyWire` is an alias, so this specialises on `std::variant<InlineBody, ExternalRef>`
// itself; any other alias of the same variant would get this decoder too.
template <>
Decoded<records::BlobBodyWire> decode<records::BlobBodyWire>(const json::Value& v, Origin origin);
template <>
Decoded<records::ChunkRefWire> decode<records::ChunkRefWire>(const json::Value& v, Origin origin);
template <>
Decoded<records::ChunkBodyWire> decode<records::ChunkBodyWire>(const json::Value& v, Origin origin);
template <>
Decoded<records::ChunkManifestWire> decode<records::ChunkManifestWire>(const json::Value& v, Origin origin);
template <>
Decoded<records::PutBlobAttestationWire> decode<records::PutBlobAttestationWire>(const json::Value& v, Origin origin);
}  // namespace rodad::federation
