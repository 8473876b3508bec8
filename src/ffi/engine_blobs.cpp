// Method rows of the blob store: attested, signed, local and chunked puts, stream chunk appends,
// whole, existence and range reads, and the caller-encrypted scope blobs.
#include <fmt/format.h>

#include <type_traits>

#include "common/rfc3339_error.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "engine/blobs.h"
#include "federation/blobs/wire.h"
#include "ffi/errors_py.h"
#include "ffi/own_key_py.h"
#include "ffi/types.h"

namespace rodad::ffi {

// A range read's answer: None, bytes, or the external reference with the clamped range.
struct BlobRangeResult {
  // Empty when the blob is absent. An empty byte string is a different answer: the blob exists and
  // the range holds no bytes.
  std::optional<blobs::BlobRange> range;
};

template <>
struct PyType<BlobRangeResult> {
  // The annotation text for the Python signature. It has to name the same three shapes that to_py
  // below returns, so change both together.
  static std::string name() { return "bytes | dict[str, Any] | None"; }
};
// Returns a new reference, or null with a Python exception set when an allocation or conversion
// fails.
PyObject* to_py(const BlobRangeResult& r) {
  if (!r.range) Py_RETURN_NONE;
  // The length is passed explicitly, so zero bytes inside the body survive. The pointer from
  // get_if is null when the variant holds the other alternative, which sends control on to the
  // external case.
  if (const auto* bytes = std::get_if<crypto::Bytes>(&*r.range))
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size()));
  // With bytes ruled out, the external reference is what remains; std::get would throw if the
  // variant ever gained a third alternative that reached this line.
  const auto& ext = std::get<blobs::ExternalRange>(*r.range);
  // "s#" takes a pointer and a Py_ssize_t length, and "K" an unsigned long long. The values pass
  // through C varargs, where nothing converts them to the expected width, hence the explicit
  // casts.
  return Py_BuildValue("{s:s#,s:K,s:K}", "external_uri", ext.external_ref.data(),
                       static_cast<Py_ssize_t>(ext.external_ref.size()), "range_start",
                       static_cast<unsigned long long>(ext.range_start), "range_end_inclusive",
                       static_cast<unsigned long long>(ext.range_end_inclusive));
}

// A scope blob's answer: None, or (nonce, ciphertext, tag).
struct ScopeBlobResult {
  // Empty when no symbol is kept under the pair asked for; a record whose ciphertext is empty is
  // still a record.
  std::optional<blobs::ScopeBlobRecord> record;
};

template <>
struct PyType<ScopeBlobResult> {
  static std::string name() { return "tuple[bytes, bytes, bytes] | None"; }
};
// The tuple order is nonce, ciphertext, tag. Python callers unpack by position, so the order is
// part of the interface.
PyObject* to_py(const ScopeBlobResult& r) {
  if (!r.record) Py_RETURN_NONE;
  const auto& s = *r.record;
  // Built part by part: "y#" would give None for an empty ciphertext, whose buffer may be null.
  const auto bytes = [](const std::uint8_t* data, size_t size) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  };
  // Each part is owned by a PyRef from the moment it is made, so an early return releases the
  // parts already built.
  PyRef nonce = PyRef::steal(bytes(s.nonce.data(), s.nonce.size()));
  PyRef ciphertext = PyRef::steal(bytes(s.ciphertext.data(), s.ciphertext.size()));
  PyRef tag = PyRef::steal(bytes(s.tag.data(), s.tag.size()));
  // One check serves all three parts: a failed allocation has already set the Python exception,
  // and null passes it on.
  if (!nonce || !ciphertext || !tag) return nullptr;
  // PyTuple_Pack takes its own references to the parts, so the PyRefs may drop theirs on return.
  return PyTuple_Pack(3, nonce.get(), ciphertext.get(), tag.get());
}

namespace {

// The blob error first: the binding's refusal of an argument (a NUL, an over-long id) is then the
// blob store's invalid argument, answered with its kind as the store's own checks answer theirs.
using BlobFailure = std::variant<errors::BlobError, ValueErrorText, engine::OwnKeyRefusal>;
// The order of alternatives in the failure type matters, as stated above it; adding one means
// placing it with care and not merely appending it.
template <class T>
using BlobCall = std::expected<T, BlobFailure>;

// For arguments this layer could not read. The text reaches Python as the ValueError message, in
// contrast to failed(), whose error is answered by its kind.
std::unexpected<BlobFailure> refused(std::string text) { return std::unexpected(BlobFailure(ValueErrorText{std::move(text)})); }
std::unexpected<BlobFailure> failed(errors::BlobError e) { return std::unexpected(BlobFailure(std::move(e))); }

// Carries a store result into this layer's failure type. Used where the store's success value is
// already the method's answer; bodies that still have to convert the value test the result
// themselves.
template <class T>
BlobCall<T> lift(blobs::BlobResult<T> r) {
  if (!r) return failed(std::move(r.error()));
  // A void result has no value to move, so that case must be split off at compile time; an
  // ordinary if would still compile the other branch and fail.
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Shared by the methods that take a hash as an argument of its own. Payload methods get their
// addresses from the JSON readers instead.
BlobCall<blobs::Hash32> address_of(const std::string& hex) {
  auto address = blobs::decode_sha256_hex(hex);
  if (!address) return refused(std::move(address.error()));
  return *address;
}

// Three steps in fixed order: read the payload, ask the disk-pressure gate, store. A payload that
// does not read is therefore reported as such even under disk pressure.
BlobCall<void> put_blob_json_body(const engine::Handle& h, std::string payload_json) {
  auto in = blobs::read_put_blob_json(payload_json);
  if (!in) return refused(std::move(in.error()));
  // The gate is asked about the key that makes the claim, and before the put, so a refused blob is
  // never written.
  if (auto gate = engine::disk_pressure_accept_gate(in->holder.attesting_key_id); !gate) return failed(std::move(gate.error()));
  // Body and media type are moved out of the payload while address and holder stay put. They are
  // separate members, so the order in which the arguments are evaluated does not matter.
  return lift(engine::put_blob(h, in->blob.address, std::move(in->blob.body), std::move(in->blob.media_type), in->holder));
}

// Two layers wrap the answer: the outer one tells success from failure, the inner one tells a
// stored blob from an absent one.
BlobCall<std::optional<std::string>> get_blob_json_body(const engine::Handle& h, std::string sha256_hex) {
  auto address = address_of(sha256_hex);
  if (!address) return std::unexpected(std::move(address.error()));
  auto body = blobs::blob_storage(h.backend)->get_blob(*address);
  if (!body) return failed(std::move(body.error()));
  // Absence is a success with an empty optional, which Python sees as None; returning a failure
  // here would raise instead.
  if (!*body) return std::optional<std::string>();
  // The first star opens the expected and the second the optional; both were tested above.
  return std::optional<std::string>(blobs::blob_body_to_json(**body));
}

BlobCall<bool> has_blob_json_body(const engine::Handle& h, std::string sha256_hex) {
  auto address = address_of(sha256_hex);
  if (!address) return std::unexpected(std::move(address.error()));
  // Nothing is converted here: a bool answers the question, and False for an unknown hash is
  // distinct from a store failure, which lift keeps as an error.
  return lift(blobs::blob_storage(h.backend)->has_blob(*address));
}

// All arguments are decoded before the key and pressure checks, and those come before the put, so
// each refusal up to that point leaves nothing stored or signed.
BlobCall<void> put_blob_signing_body(const engine::Handle& h, std::string sha256_hex,
                                     std::optional<std::string> body_inline_b64,
                                     std::optional<std::string> external_ref_json, std::optional<std::string> media_type,
                                     std::string attesting_key_id, std::string now_iso, std::string attestation_id_uuid) {
  auto address = address_of(sha256_hex);
  if (!address) return std::unexpected(std::move(address.error()));
  // Presence is tested, not content. Both given is refused here and neither given in the last
  // branch below, which leaves exactly one source for the body.
  if (body_inline_b64 && external_ref_json)
    return refused("put_blob_signing: pass either body_inline_b64 or external_ref_json, not both");
  // Filled by exactly one of the two branches below; the remaining branch returns, so an unfilled
  // body never reaches the put.
  blobs::BlobBody body;
  if (external_ref_json) {
    auto ref = blobs::read_external_ref_json(*external_ref_json);
    if (!ref) return refused(std::move(ref.error()));
    body = std::move(*ref);
  } else if (body_inline_b64) {
    // The label passed to the decoder names the method and step, so that the refusal text tells
    // the caller which argument was bad.
    auto bytes = blobs::decode_base64_body(*body_inline_b64, "put_blob_signing inline base64 decode");
    if (!bytes) return refused(std::move(bytes.error()));
    body = std::move(*bytes);
  } else {
    return refused("put_blob_signing: one of body_inline_b64 / external_ref_json required");
  }
  // The time comes from the caller and is written into the claim. The parse result only says that
  // it failed; the reason is worked out from the text again for the message.
  auto now = time::parse_rfc3339(now_iso);
  if (!now) return refused("put_blob_signing now_iso parse: " + time::rfc3339_error_text(now_iso));
  // The caller also chooses the attestation id, which must parse as a UUID; the parser's reason is
  // appended to the message.
  auto id = crypto::uuid_parse(attestation_id_uuid);
  if (!id) return refused("put_blob_signing attestation_id_uuid parse: " + id.error());
  // The claim is the engine's signed word: not made with keys the store holds another key id's row for.
  if (auto refused = engine::own_key_refusal(h)) return std::unexpected(BlobFailure(std::move(*refused)));
  // Reads attesting_key_id before the next statement moves it into the put, so the two must not
  // change places.
  if (auto gate = engine::disk_pressure_accept_gate(attesting_key_id); !gate) return failed(std::move(gate.error()));
  // The body, media type and key id are given away here, and the steps after this one must not
  // read them. Address, time and id are copied in.
  auto put = engine::put_blob_signing(
      h, engine::SignedPut{*address, std::move(body), std::move(media_type), std::move(attesting_key_id), *now, *id});
  // The key check is made anew after a failed put, since the answer may have changed since the
  // first check. If it now refuses, that refusal replaces the put's error; otherwise the put's own
  // error is returned below.
  if (!put)
    if (auto refused = engine::own_key_refusal_anew(h)) return std::unexpected(BlobFailure(std::move(*refused)));
  return lift(std::move(put));
}

// No holder and no gate take part, unlike put_blob_json: the payload carries no claim, so there is
// no attesting key to ask the gate about.
BlobCall<void> store_blob_local_json_body(const engine::Handle& h, std::string payload_json) {
  auto in = blobs::read_store_blob_local_json(payload_json);
  if (!in) return refused(std::move(in.error()));
  return lift(engine::store_blob_local(h, in->address, std::move(in->body), std::move(in->media_type)));
}

// Manifest and bodies go to the engine in one call, which is what lets them be stored in one
// transaction; splitting the call would give that up.
BlobCall<void> put_blob_chunks_json_body(const engine::Handle& h, std::string payload_json) {
  auto in = blobs::read_put_blob_chunks_json(payload_json);
  if (!in) {
    // A payload over the size limit was readable, so it is answered as the store's invalid
    // argument, with its kind token. Other reader errors fall through to a plain ValueError with
    // the reader's text.
    if (in.error().too_large) return failed(errors::blob::InvalidArgument{std::move(in.error().text)});
    return refused(std::move(in.error().text));
  }
  return lift(engine::put_blob_chunks(h, in->manifest, std::move(in->bodies)));
}

// The stream id arrives as IdText, the binding's checked id type, and is unwrapped only when
// handed to the engine.
BlobCall<std::string> put_blob_chunk_body(const engine::Handle& h, IdText stream_id, std::uint64_t seq,
                                          std::string body_b64, std::uint64_t epoch) {
  // Decoding comes first, so bad base64 does not use up the sequence number.
  auto bytes = blobs::decode_base64_body(body_b64, "put_blob_chunk body base64 decode");
  if (!bytes) return refused(std::move(bytes.error()));
  auto sha = engine::put_blob_chunk(h, stream_id.value, seq, std::move(*bytes), epoch);
  if (!sha) return failed(std::move(sha.error()));
  // The engine returns a binary hash; the hex form can be passed straight back to methods that
  // take sha256_hex.
  return blobs::hex(*sha);
}

// The end is inclusive: start 0 and end_inclusive 9 ask for ten bytes, and for a blob of 4 bytes
// the clamped end is 3.
BlobCall<BlobRangeResult> get_blob_range_body(const engine::Handle& h, std::string sha256_hex, std::uint64_t start,
                                              std::uint64_t end_inclusive) {
  auto address = address_of(sha256_hex);
  if (!address) return std::unexpected(std::move(address.error()));
  // Held in a local because the range helper takes the store by reference and may read several
  // chunks through it.
  auto storage = blobs::blob_storage(h.backend);
  auto range = blobs::get_blob_range(*storage, *address, start, end_inclusive);
  if (!range) return failed(std::move(range.error()));
  // An absent blob passes through as an empty optional inside the wrapper, which to_py turns into
  // None.
  return BlobRangeResult{std::move(*range)};
}

// Turns a Python bytes argument of any length into a fixed array, or refuses it by name. A nonce
// of 12 bytes with N = 24 gives "nonce must be exactly 24 bytes, got 12".
template <size_t N>
BlobCall<std::array<std::uint8_t, N>> exact(const Bytes& b, std::string_view name) {
  if (b.data.size() != N) return refused(fmt::format("{} must be exactly {} bytes, got {}", name, N, b.data.size()));
  std::array<std::uint8_t, N> out{};
  // The length test above is what keeps this copy within the array; it must stay in front.
  std::copy(b.data.begin(), b.data.end(), out.begin());
  return out;
}

// The three fixed-size parts are checked in argument order, then the key reference is read, so the
// first bad argument is the one reported. The ciphertext may have any length as far as this layer
// is concerned.
BlobCall<void> put_scope_blob_body(const engine::Handle& h, Bytes record_id, std::uint16_t symbol_index, Bytes nonce,
                                   Bytes ciphertext, Bytes tag, std::string group_dek_ref_json) {
  auto id = exact<32>(record_id, "record_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto n = exact<24>(nonce, "nonce");
  if (!n) return std::unexpected(std::move(n.error()));
  auto t = exact<16>(tag, "tag");
  if (!t) return std::unexpected(std::move(t.error()));
  auto ref = blobs::read_group_dek_ref_json(group_dek_ref_json);
  if (!ref) return refused(std::move(ref.error()));
  // Aggregate initialisation goes by position, so this list must follow the field order of
  // ScopeBlobWrite. From the key reference, the epoch is what goes into the row.
  blobs::ScopeBlobWrite row{*id, symbol_index, *n, crypto::Bytes(ciphertext.data.begin(), ciphertext.data.end()), *t,
                            ref->epoch};
  return lift(blobs::blob_storage(h.backend)->put_scope_blob(row));
}

// symbol_index is 16 bits wide here as in the put, so both address symbols 0 to 65535 within a
// record.
BlobCall<ScopeBlobResult> get_scope_blob_body(const engine::Handle& h, Bytes record_id, std::uint16_t symbol_index) {
  auto id = exact<32>(record_id, "record_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto found = blobs::blob_storage(h.backend)->get_scope_blob(*id, symbol_index);
  if (!found) return failed(std::move(found.error()));
  // An unknown pair is a success with an empty record, not a failure; to_py answers None for it.
  return ScopeBlobResult{std::move(*found)};
}

}  // namespace

// In each row the signature text lists the arguments in the order of the body's parameters after
// the handle. Reordering one without the other would make the documented names disagree with what
// the body receives.
std::vector<PyMethodDef> engine_blob_methods() {
  return {
      RODAD_METHOD(Engine, put_blob_json, "$self, payload_json",
                   "Store one content-addressed blob ({\"sha256\", \"body\": {\"inline\": b64} | {\"external\": "
                   "{uri, size_bytes, media_type?}}, \"media_type\"?, \"attestation\"}) together with its holds_bytes "
                   "attestation, in one transaction. The claim's original_content_hash_hex must be the SHA-256 of the "
                   "claim and its signature must verify under scrub_key_id's registered keys. The first row of an "
                   "address is kept, except that checked bytes replace an external reference. A payload that does "
                   "not read raises ValueError with the reader's text; other refusals raise ValueError whose first "
                   "argument is the blob_* kind token (a NUL or an over-long id with the field as the second); "
                   "store failures RuntimeError \"blob_backend\"."
                   "\n\npayload_json: a PutBlobJsonWire object — required: sha256, body (an object whose one member is "
                   "inline, the bytes as base64, or external, an ExternalRef: uri, size_bytes, media_type?), "
                   "attestation (a PutBlobAttestationWire: attesting_key_id, attestation_id, "
                   "original_content_hash_hex, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
                   "scrub_signature_pqc?); optional: media_type.",
                   put_blob_json_body, checked),
      RODAD_METHOD(Engine, put_blob_signing,
                   "$self, sha256_hex, body_inline_b64, external_ref_json, media_type, attesting_key_id, now_iso, "
                   "attestation_id_uuid",
                   "Store a blob with a holds_bytes attestation that the engine builds and signs itself, after "
                   "screening an inline body through the perceptual-hash matcher. attesting_key_id must be a key the "
                   "engine holds (its signing key id or local key id, or their derived federation ids); any other is "
                   "refused with ValueError \"blob_invalid_argument\". Where the signer is the engine's own key and "
                   "its row holds the engine's ML-DSA-65 key, the claim is written with both halves. Give exactly "
                   "one of body_inline_b64 and external_ref_json."
                   "\n\nexternal_ref_json: an ExternalRef object — required: uri, size_bytes; optional: media_type.",
                   put_blob_signing_body, checked),
      RODAD_METHOD(Engine, store_blob_local_json, "$self, payload_json",
                   "Store a blob for self or family scope without announcing it: {\"sha256\", \"body\", "
                   "\"media_type\"?}; no attestation, trust gate or disk-pressure gate."
                   "\n\npayload_json: a StoreBlobLocalJsonWire object — required: sha256, body (an object whose one "
                   "member is inline, the bytes as base64, or external, an ExternalRef: uri, size_bytes, media_type?); "
                   "optional: media_type.",
                   store_blob_local_json_body, checked),
      RODAD_METHOD(Engine, put_blob_chunks_json, "$self, payload_json",
                   "Store chunked content in one transaction: {\"manifest\": {v, total_size, chunks: [{sha, size}]}, "
                   "\"chunks\": [{sha, body}]}. The content's address is the SHA-256 of the canonical manifest. One "
                   "call carries at most 64 MiB of inline chunk bytes; more raises ValueError "
                   "\"blob_invalid_argument\"."
                   "\n\npayload_json: a PutBlobChunksJsonWire object — required: manifest (a ChunkManifestWire: v, "
                   "total_size, chunks, each a ChunkRefWire: sha, size), chunks (a JSON array of ChunkBodyWire: sha, "
                   "body, whose one member is inline or external).",
                   put_blob_chunks_json_body, checked),
      RODAD_METHOD(Engine, put_blob_chunk, "$self, stream_id, seq, body_b64, epoch",
                   "Append one chunk (at most 1 MiB) to a live stream under a sequence number used once per stream; "
                   "at most 16777216 chunks per (stream, epoch). Returns the chunk's SHA-256 as hex.",
                   put_blob_chunk_body, checked),
      RODAD_METHOD(Engine, get_blob_json, "$self, sha256_hex",
                   "The stored body as JSON ({\"inline\"}, {\"external\"} or {\"chunk_dag\"}), or None; a hit counts as "
                   "an access.",
                   get_blob_json_body, checked),
      RODAD_METHOD(Engine, has_blob_json, "$self, sha256_hex",
                   "Whether a blob is stored, False when none has the hash; a hit counts as an access.",
                   has_blob_json_body, checked),
      RODAD_METHOD(Engine, get_blob_range, "$self, sha256_hex, start, end_inclusive",
                   "Bytes start..end_inclusive of a blob (the end clamped to its size), assembled across the chunks of "
                   "a chunk DAG; for an external blob a dict {external_uri, range_start, range_end_inclusive}; None "
                   "when absent. One read returns at most 64 MiB; a longer range raises ValueError "
                   "\"blob_invalid_argument\".",
                   get_blob_range_body, checked),
      RODAD_METHOD(Engine, put_scope_blob, "$self, record_id, symbol_index, nonce, ciphertext, tag, group_dek_ref_json",
                   "Keep one caller-encrypted symbol under (record_id, symbol_index); the first write wins."
                   "\n\ngroup_dek_ref_json: a GroupDekRef object — required: community_key_id, epoch.",
                   put_scope_blob_body, checked),
      RODAD_METHOD(Engine, get_scope_blob, "$self, record_id, symbol_index",
                   "The symbol's (nonce, ciphertext, tag), or None; a read refreshes its access time.",
                   get_scope_blob_body, checked),
  };
}

}  // namespace rodad::ffi
