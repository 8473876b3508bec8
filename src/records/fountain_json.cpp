/*
 * Reads fountain manifests and symbols, aggregation inputs, blob bodies, chunk records and
 * attestations from JSON, and writes the manifests, symbols and external references. Records are
 * decoded by a field table and a json helper; blob bodies are the exception, since they come in
 * two shapes and are told apart by their tag first. Decoders nest: a chunk body uses the blob body
 * decoder, which may use the one for external references, and a chunk manifest uses the chunk
 * reference decoder for its list.
 */
#include "records/fountain_json.h"

namespace rodad::federation {

namespace {

using json::field;
using json::optional_of;
using records::AggregationMetaVerifyInputsV1;
using records::BlobBodyWire;
using records::ChunkBodyWire;
using records::ChunkManifestWire;
using records::ChunkRefWire;
using records::ExternalRef;
using records::FountainManifestV1;
using records::FountainSymbolV1;
using records::PutBlobAttestationWire;

using FM = FountainManifestV1;
// Integer widths are set by the readers: 16 bits for `manifest_version`, 64 for
// `original_content_length`, 32 for the other numbers. The table reads each key on its own, so it
// does not relate the counts to each other or to the length of `symbol_hashes`.
constexpr json::Field<FM> MANIFEST_FIELDS[] = {
    {"content_id", true, field<&FM::content_id, read_text>},
    {"corpus_kind", true, field<&FM::corpus_kind, read_text>},
    {"manifest_version", true, field<&FM::manifest_version, records::read_u16>},
    {"n_source", true, field<&FM::n_source, read_u32>},
    {"k_repair", true, field<&FM::k_repair, read_u32>},
    {"symbol_size", true, field<&FM::symbol_size, read_u32>},
    {"original_content_length", true, field<&FM::original_content_length, read_u64>},
    {"min_viable_symbols", true, field<&FM::min_viable_symbols, read_u32>},
    {"symbol_hashes", true, field<&FM::symbol_hashes, read_texts>},
    {"envelope", true, field<&FM::envelope, read_held_value>},
    {"signature", true, field<&FM::signature, read_text>},
    {"signature_ml_dsa_65", true, field<&FM::signature_ml_dsa_65, read_text>},
    {"pqc_key_id", true, field<&FM::pqc_key_id, read_text>},
};

using FS = FountainSymbolV1;
// `retention_priority` is read as one byte, so its range is 0 to 255.
constexpr json::Field<FS> SYMBOL_FIELDS[] = {
    {"content_id", true, field<&FS::content_id, read_text>},
    {"symbol_id", true, field<&FS::symbol_id, read_u32>},
    {"retention_priority", true, field<&FS::retention_priority, read_u8>},
    {"symbol_bytes", true, field<&FS::symbol_bytes, records::read_byte_array>},
};

using AM = AggregationMetaVerifyInputsV1;
// `n_eff` may be missing, yet it is read by plain read_u32 and not through optional_of. An absent
// `n_eff` and a written 0 therefore look alike after decoding.
constexpr json::Field<AM> AGGREGATION_FIELDS[] = {
    {"version", true, field<&AM::version, read_u32>},
    {"content_id", true, field<&AM::content_id, read_text>},
    {"corpus_kind", true, field<&AM::corpus_kind, read_text>},
    {"tier", true, field<&AM::tier, read_u32>},
    {"aggregation_algorithm_id", true, field<&AM::aggregation_algorithm_id, read_text>},
    {"source_count", true, field<&AM::source_count, read_u32>},
    {"n_eff", false, field<&AM::n_eff, read_u32>},
    {"member_commitment_hex", true, field<&AM::member_commitment_hex, read_text>},
    {"noise_floor_descriptor", true, field<&AM::noise_floor_descriptor, read_text>},
    {"sig_ed25519_b64", true, field<&AM::sig_ed25519_b64, read_text>},
    {"sig_ml_dsa_65_b64", true, field<&AM::sig_ml_dsa_65_b64, read_text>},
};

constexpr json::Field<ExternalRef> EXTERNAL_REF_FIELDS[] = {
    {"uri", true, field<&ExternalRef::uri, read_text>},
    {"size_bytes", true, field<&ExternalRef::size_bytes, read_u64>},
    {"media_type", false, field<&ExternalRef::media_type, optional_of<read_text>>},
};

constexpr json::Field<ChunkRefWire> CHUNK_REF_FIELDS[] = {
    {"sha", true, field<&ChunkRefWire::sha, read_text>},
    {"size", true, field<&ChunkRefWire::size, read_u32>},
};

// The blob body decoder is defined further down, but its specialization must already be declared
// at this point, since naming it in the table uses it.
constexpr json::Field<ChunkBodyWire> CHUNK_BODY_FIELDS[] = {
    {"sha", true, field<&ChunkBodyWire::sha, read_text>},
    {"body", true, field<&ChunkBodyWire::body, decode<BlobBodyWire>>},
};

// A field entry takes its reader as a template argument, so the list reader and its element
// decoder are bound together in a named function.
Decoded<std::vector<ChunkRefWire>> read_chunk_refs(const json::Value& v, Origin origin) {
  return json::read_list(v, origin, decode<ChunkRefWire>);
}

// `total_size` and the chunk sizes are read independently. Code that relies on the total being
// their sum has to compare them itself: sizes 4 and 6 belong with a total of 10.
constexpr json::Field<ChunkManifestWire> CHUNK_MANIFEST_FIELDS[] = {
    {"v", true, field<&ChunkManifestWire::v, read_u32>},
    {"total_size", true, field<&ChunkManifestWire::total_size, read_u64>},
    {"chunks", true, field<&ChunkManifestWire::chunks, read_chunk_refs>},
};

using PA = PutBlobAttestationWire;
// `scrub_signature_pqc` is the one key that may be missing; the classical signature has to be
// there. Both are kept as text and not verified here.
constexpr json::Field<PA> ATTESTATION_FIELDS[] = {
    {"attesting_key_id", true, field<&PA::attesting_key_id, read_text>},
    {"attestation_id", true, field<&PA::attestation_id, read_text>},
    {"original_content_hash_hex", true, field<&PA::original_content_hash_hex, read_text>},
    {"scrub_signature_classical", true, field<&PA::scrub_signature_classical, read_text>},
    {"scrub_signature_pqc", false, field<&PA::scrub_signature_pqc, optional_of<read_text>>},
    {"scrub_key_id", true, field<&PA::scrub_key_id, read_text>},
    {"scrub_timestamp", true, field<&PA::scrub_timestamp, read_time>},
};

}  // namespace

template <>
Decoded<FountainManifestV1> decode<FountainManifestV1>(const json::Value& v, Origin origin) {
  return json::decode_struct<FountainManifestV1>(v, "FountainManifestV1", MANIFEST_FIELDS, origin);
}

template <>
void encode<FountainManifestV1>(json::Writer& w, const FountainManifestV1& m) {
  w.begin_object();
  w.key("content_id").string(m.content_id);
  w.key("corpus_kind").string(m.corpus_kind);
  w.key("manifest_version").unsigned_integer(m.manifest_version);
  w.key("n_source").unsigned_integer(m.n_source);
  w.key("k_repair").unsigned_integer(m.k_repair);
  w.key("symbol_size").unsigned_integer(m.symbol_size);
  w.key("original_content_length").unsigned_integer(m.original_content_length);
  w.key("min_viable_symbols").unsigned_integer(m.min_viable_symbols);
  // Written in vector order. An empty vector still gives `[]`, which matters because the key is
  // required on reading.
  w.key("symbol_hashes").begin_array();
  for (const auto& h : m.symbol_hashes) w.string(h);
  w.end_array();
  w.key("envelope");
  write_held_value(w, m.envelope);
  w.key("signature").string(m.signature);
  w.key("signature_ml_dsa_65").string(m.signature_ml_dsa_65);
  w.key("pqc_key_id").string(m.pqc_key_id);
  w.end_object();
}

template <>
Decoded<FountainSymbolV1> decode<FountainSymbolV1>(const json::Value& v, Origin origin) {
  return json::decode_struct<FountainSymbolV1>(v, "FountainSymbolV1", SYMBOL_FIELDS, origin);
}

template <>
void encode<FountainSymbolV1>(json::Writer& w, const FountainSymbolV1& s) {
  w.begin_object();
  w.key("content_id").string(s.content_id);
  w.key("symbol_id").unsigned_integer(s.symbol_id);
  w.key("retention_priority").unsigned_integer(s.retention_priority);
  w.key("symbol_bytes").bytes(s.symbol_bytes);
  w.end_object();
}

template <>
Decoded<AggregationMetaVerifyInputsV1> decode<AggregationMetaVerifyInputsV1>(const json::Value& v, Origin origin) {
  // A positional form that stops at `n_eff` leaves it 0, but what follows it is still required.
  return json::decode_struct<AM>(v, "AggregationMetaVerifyInputsV1", AGGREGATION_FIELDS, origin);
}

template <>
Decoded<ExternalRef> decode<ExternalRef>(const json::Value& v, Origin origin) {
  return json::decode_struct<ExternalRef>(v, "ExternalRef", EXTERNAL_REF_FIELDS, origin);
}

template <>
void encode<ExternalRef>(json::Writer& w, const ExternalRef& r) {
  w.begin_object();
  w.key("uri").string(r.uri);
  w.key("size_bytes").unsigned_integer(r.size_bytes);
  // An absent `media_type` drops the key instead of writing null; EXTERNAL_REF_FIELDS lets it be
  // missing.
  if (r.media_type) w.key("media_type").string(*r.media_type);
  w.end_object();
}

// One name selects the shape: `{"inline":"abc"}` becomes an InlineBody holding "abc", and
// `{"external":{...}}` becomes an ExternalRef. The inline text is kept as read, with no further
// decoding.
template <>
Decoded<BlobBodyWire> decode<BlobBodyWire>(const json::Value& v, Origin origin) {
  static constexpr std::string_view NAMES[] = {"inline", "external"};
  auto tag = records::read_external_tag(v, NAMES, origin);
  if (!tag) return std::unexpected(tag.error());
  // A known name without a payload has nothing to build a body from, so it is refused before
  // `payload` is dereferenced below.
  if (!tag->payload) return std::unexpected(records::unit_variant_given(v, "newtype variant", origin));
  // Index 0 is `inline` in NAMES, and whatever is left is taken as `external`. A third name added
  // to the array would fall into that last branch unless it gets a test of its own.
  if (tag->index == 0) {
    auto text = read_text(*tag->payload, origin);
    if (!text) return std::unexpected(text.error());
    return records::InlineBody{std::move(*text)};
  }
  auto ref = decode<ExternalRef>(*tag->payload, origin);
  if (!ref) return std::unexpected(ref.error());
  // `ref` wraps an ExternalRef while the function returns a BlobBodyWire, so the move is spelled
  // out: returning `*ref` alone would copy the strings.
  return std::move(*ref);
}

template <>
Decoded<ChunkRefWire> decode<ChunkRefWire>(const json::Value& v, Origin origin) {
  return json::decode_struct<ChunkRefWire>(v, "ChunkRefWire", CHUNK_REF_FIELDS, origin);
}

template <>
Decoded<ChunkBodyWire> decode<ChunkBodyWire>(const json::Value& v, Origin origin) {
  return json::decode_struct<ChunkBodyWire>(v, "ChunkBodyWire", CHUNK_BODY_FIELDS, origin);
}

template <>
Decoded<ChunkManifestWire> decode<ChunkManifestWire>(const json::Value& v, Origin origin) {
  return json::decode_struct<ChunkManifestWire>(v, "ChunkManifestWire", CHUNK_MANIFEST_FIELDS, origin);
}

template <>
Decoded<PutBlobAttestationWire> decode<PutBlobAttestationWire>(const json::Value& v, Origin origin) {
  return json::decode_struct_every_element<PA>(v, "PutBlobAttestationWire", ATTESTATION_FIELDS, origin);
}

}  // namespace rodad::federation

namespace rodad::records {

// Each symbol is decoded on its own by SYMBOL_FIELDS, so a repeated `symbol_id` or differing
// `content_id`s in one list are left for the caller to notice.
Decoded<std::vector<FountainSymbolV1>> fountain_symbols_from_json(std::string_view text) {
  return decode_json_list<FountainSymbolV1>(text);
}

}  // namespace rodad::records
