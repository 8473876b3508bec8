/*
 * Turns the JSON payloads of the blob calls into typed inputs. A payload is first decoded into a
 * wire struct, mostly through the field tables below, and then its hex addresses and base64 bodies
 * are converted by shared helpers. The first failure ends the read with a refusal text, so a
 * caller gets either a complete input or none. The chunk reader also applies two size limits, each
 * placed ahead of the work it is meant to spare.
 */
#include "federation/blobs/wire.h"

#include <fmt/format.h>

#include "crypto/encoding.h"

namespace rodad::blobs {
namespace {

using federation::read_text;
using federation::read_u64;
using json::field;
using json::optional_of;
using json::Origin;

// Gives record decoding a plain (value, origin) signature, so that the tables can name it as a
// template argument.
template <class R>
federation::Decoded<R> read_body_wire(const json::Value& v, Origin origin) {
  return federation::decode<R>(v, origin);
}

// Ties each JSON key to the member it fills and the reader that converts it. A member added to the
// wire struct needs an entry here, or this table will not fill it.
constexpr json::Field<PutBlobJsonWire> PUT_BLOB_FIELDS[] = {
    {"sha256", true, field<&PutBlobJsonWire::sha256, read_text>},
    {"body", true, field<&PutBlobJsonWire::body, read_body_wire<records::BlobBodyWire>>},
    {"media_type", false, field<&PutBlobJsonWire::media_type, optional_of<read_text>>},
    {"attestation", true, field<&PutBlobJsonWire::attestation, read_body_wire<records::PutBlobAttestationWire>>},
};

constexpr json::Field<StoreBlobLocalJsonWire> STORE_LOCAL_FIELDS[] = {
    {"sha256", true, field<&StoreBlobLocalJsonWire::sha256, read_text>},
    {"body", true, field<&StoreBlobLocalJsonWire::body, read_body_wire<records::BlobBodyWire>>},
    {"media_type", false, field<&StoreBlobLocalJsonWire::media_type, optional_of<read_text>>},
};

// Wraps the list read in a function the chunks entry below can name; each element is decoded as
// one ChunkBodyWire.
federation::Decoded<std::vector<records::ChunkBodyWire>> read_chunk_bodies(const json::Value& v, Origin origin) {
  return json::read_list(v, origin, federation::decode<records::ChunkBodyWire>);
}

constexpr json::Field<PutBlobChunksJsonWire> CHUNKS_FIELDS[] = {
    {"manifest", true, field<&PutBlobChunksJsonWire::manifest, read_body_wire<records::ChunkManifestWire>>},
    {"chunks", true, field<&PutBlobChunksJsonWire::chunks, read_chunk_bodies>},
};

constexpr json::Field<GroupDekRef> GROUP_DEK_FIELDS[] = {
    {"community_key_id", true, field<&GroupDekRef::community_key_id, read_text>},
    {"epoch", true, field<&GroupDekRef::epoch, read_u64>},
};

// Parse failures and field failures come back through the same error type, so a caller adds its
// own prefix once. The table is taken by reference to array, which lets N be deduced.
template <class R, size_t N>
federation::Decoded<R> read_text_as(std::string_view text, std::string_view type_name, const json::Field<R> (&fields)[N]) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<R>(*v, type_name, fields, Origin::text);
}

// An external reference passes through without any decoding. Everything else is taken to be an
// InlineBody, so a further alternative in BlobBodyWire would make std::get throw. The step text
// only serves to prefix a base64 error.
std::expected<BlobBody, Refusal> body_of(records::BlobBodyWire wire, std::string_view step) {
  if (auto* ref = std::get_if<records::ExternalRef>(&wire)) return BlobBody(std::move(*ref));
  auto bytes = decode_base64_body(std::get<records::InlineBody>(wire).base64, step);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return BlobBody(std::move(*bytes));
}

// The address is decoded first, so a malformed hash is refused before any work on the body. It is
// only parsed here, not compared with the hash of the bytes.
std::expected<SingleBlobInput, Refusal> single_input(std::string_view method, const std::string& sha,
                                                     records::BlobBodyWire body, std::optional<std::string> media) {
  auto address = decode_sha256_hex(sha);
  if (!address) return std::unexpected(std::move(address.error()));
  auto converted = body_of(std::move(body), fmt::format("{} inline base64 decode", method));
  if (!converted) return std::unexpected(std::move(converted.error()));
  return SingleBlobInput{*address, std::move(*converted), std::move(media)};
}

// The decoded length of a padded base64 text, from its length alone.
std::uint64_t base64_decoded_size(std::string_view text) { return text.size() / 4 * 3; }

}  // namespace

// The refusal reads "step: reason", so the step should name the call and the part being decoded.
std::expected<crypto::Bytes, Refusal> decode_base64_body(std::string_view text, std::string_view step) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", step, bytes.error().to_string()));
  return std::move(*bytes);
}

std::expected<PutBlobInput, Refusal> read_put_blob_json(std::string_view payload) {
  auto wire = read_text_as<PutBlobJsonWire>(payload, "PutBlobJsonWire", PUT_BLOB_FIELDS);
  if (!wire) return std::unexpected("put_blob_json decode: " + wire.error().to_string());
  auto blob = single_input("put_blob_json", wire->sha256, std::move(wire->body), std::move(wire->media_type));
  if (!blob) return std::unexpected(std::move(blob.error()));
  // The attestation is moved from only after the blob part has succeeded. The reference points
  // into wire, whose strings are spent after the return.
  auto& a = wire->attestation;
  // Values are placed by position, so their order must follow the declaration of HolderFields. Its
  // last member is left empty here.
  return PutBlobInput{std::move(*blob),
                      HolderFields{std::move(a.attesting_key_id), std::move(a.attestation_id),
                                   std::move(a.original_content_hash_hex), std::move(a.scrub_signature_classical),
                                   std::move(a.scrub_signature_pqc), std::move(a.scrub_key_id), a.scrub_timestamp,
                                   std::nullopt}};
}

std::expected<SingleBlobInput, Refusal> read_store_blob_local_json(std::string_view payload) {
  auto wire = read_text_as<StoreBlobLocalJsonWire>(payload, "StoreBlobLocalJsonWire", STORE_LOCAL_FIELDS);
  if (!wire) return std::unexpected("store_blob_local_json decode: " + wire.error().to_string());
  return single_input("store_blob_local_json", wire->sha256, std::move(wire->body), std::move(wire->media_type));
}

// Only the two size refusals set the second ChunksRefusal member to true; decode failures leave it
// at its default, which lets a caller tell the two kinds apart.
std::expected<ChunksInput, ChunksRefusal> read_put_blob_chunks_json(std::string_view payload) {
  // Base64 is 4/3 of the bytes; anything much longer than the largest acceptable payload is
  // refused before it is parsed.
  if (payload.size() > MAX_CALL_BYTES / 3 * 4 + INLINE_CAP_BYTES * 4)
    return std::unexpected(ChunksRefusal{
        fmt::format("put_blob_chunks: payload of {} bytes is larger than one call may carry", payload.size()), true});
  auto wire = read_text_as<PutBlobChunksJsonWire>(payload, "PutBlobChunksJsonWire", CHUNKS_FIELDS);
  if (!wire) return std::unexpected(ChunksRefusal{"put_blob_chunks_json decode: " + wire.error().to_string()});
  // The sum is an estimate that counts padding as data: "QQ==" adds 3 although it decodes to 1
  // byte. Each padded body can therefore be counted up to 2 bytes too high. External references
  // add nothing.
  std::uint64_t inline_bytes = 0;
  for (const auto& c : wire->chunks)
    if (const auto* body = std::get_if<records::InlineBody>(&c.body)) inline_bytes += base64_decoded_size(body->base64);
  // Tested before the first base64 decode, so an oversized call allocates no decoded bodies. A sum
  // equal to the limit passes.
  if (inline_bytes > MAX_CALL_BYTES)
    return std::unexpected(ChunksRefusal{
        fmt::format("put_blob_chunks: {} inline bytes exceed the {}-byte limit of one call", inline_bytes, MAX_CALL_BYTES),
        true});
  ChunksInput out;
  out.manifest.v = wire->manifest.v;
  out.manifest.total_size = wire->manifest.total_size;
  // Entries must keep their payload order: a range read finds each chunk's offset by adding up the
  // sizes listed before it.
  for (const auto& entry : wire->manifest.chunks) {
    auto sha = decode_sha256_hex(entry.sha);
    if (!sha) return std::unexpected(ChunksRefusal{std::move(sha.error())});
    out.manifest.chunks.push_back(ChunkRef{*sha, entry.size});
  }
  // Each body keeps its own address and its payload order. Nothing here pairs the bodies with the
  // manifest entries, so a caller can't take their agreement for granted.
  for (auto& chunk : wire->chunks) {
    auto sha = decode_sha256_hex(chunk.sha);
    if (!sha) return std::unexpected(ChunksRefusal{std::move(sha.error())});
    auto body = body_of(std::move(chunk.body), "put_blob_chunks_json inline base64 decode");
    if (!body) return std::unexpected(ChunksRefusal{std::move(body.error())});
    out.bodies.push_back(ChunkBody{*sha, std::move(*body)});
  }
  return out;
}

// The refusal names put_blob_signing and its external_ref_json argument, since the text is one
// argument of that call and not a whole payload.
std::expected<ExternalRef, Refusal> read_external_ref_json(std::string_view text) {
  auto ref = federation::decode_json<records::ExternalRef>(text);
  if (!ref) return std::unexpected("put_blob_signing external_ref_json decode: " + ref.error().to_string());
  return std::move(*ref);
}

// Whether the text fails to parse or a field fails to decode, the refusal opens with the expected
// shape and ends with the decoder's own reason.
std::expected<GroupDekRef, Refusal> read_group_dek_ref_json(std::string_view text) {
  auto ref = read_text_as<GroupDekRef>(text, "GroupDekRef", GROUP_DEK_FIELDS);
  if (!ref)
    return std::unexpected(R"(group_dek_ref must be JSON {"community_key_id": str, "epoch": int}: )" +
                           ref.error().to_string());
  return std::move(*ref);
}

}  // namespace rodad::blobs
