/*
 * Converts hybrid signatures and the hybrid verification policy from JSON, and writes signatures,
 * time windows and a session key as JSON. A signature is read through nested field tables: the
 * outer one calls the decoders of its classical and post-quantum halves. The policy is an
 * enumeration whose variant name is resolved first and whose payload is then judged per variant.
 * Decoding checks form alone; no signature is verified here.
 */
#include "records/signature_json.h"

#include "codec/vocabulary.h"
#include "crypto/encoding.h"

namespace rodad::federation {

namespace {

using codec::HybridSignature;
using codec::SigningMode;
using codec::TaggedClassicalSignature;
using codec::TaggedPqcSignature;
using json::field;
using records::read_byte_array;
using records::read_name;

// The key and signature are byte arrays of any length, so a length that does not suit the
// algorithm still decodes and has to be caught by whoever uses them.
constexpr json::Field<TaggedClassicalSignature> CLASSICAL_FIELDS[] = {
    {"algorithm", true, field<&TaggedClassicalSignature::algorithm, read_name<crypto::ClassicalAlgorithm>>},
    {"signature", true, field<&TaggedClassicalSignature::signature, read_byte_array>},
    {"public_key", true, field<&TaggedClassicalSignature::public_key, read_byte_array>},
};

constexpr json::Field<TaggedPqcSignature> PQC_FIELDS[] = {
    {"algorithm", true, field<&TaggedPqcSignature::algorithm, read_name<crypto::PqcAlgorithm>>},
    {"signature", true, field<&TaggedPqcSignature::signature, read_byte_array>},
    {"public_key", true, field<&TaggedPqcSignature::public_key, read_byte_array>},
};

// All four keys are required, so a signature with just one half is refused. crypto_kind must have
// exactly 4 bytes.
constexpr json::Field<HybridSignature> SIGNATURE_FIELDS[] = {
    {"crypto_kind", true, field<&HybridSignature::crypto_kind, records::read_fixed_bytes<4>>},
    {"classical", true, field<&HybridSignature::classical, decode<TaggedClassicalSignature>>},
    {"pqc", true, field<&HybridSignature::pqc, decode<TaggedPqcSignature>>},
    {"mode", true, field<&HybridSignature::mode, read_name<SigningMode>>},
};

// Gives the generic struct decoder a target for the one-key payload; the window is then copied
// into the policy type.
struct SoftFreshnessFields {
  records::Duration window;
};
constexpr json::Field<SoftFreshnessFields> SOFT_FRESHNESS_FIELDS[] = {
    {"window", true, field<&SoftFreshnessFields::window, records::read_duration>},
};

}  // namespace

template <>
Decoded<TaggedClassicalSignature> decode<TaggedClassicalSignature>(const json::Value& v, Origin origin) {
  return json::decode_struct<TaggedClassicalSignature>(v, "TaggedClassicalSignature", CLASSICAL_FIELDS, origin);
}

template <>
Decoded<TaggedPqcSignature> decode<TaggedPqcSignature>(const json::Value& v, Origin origin) {
  return json::decode_struct<TaggedPqcSignature>(v, "TaggedPqcSignature", PQC_FIELDS, origin);
}

template <>
Decoded<HybridSignature> decode<HybridSignature>(const json::Value& v, Origin origin) {
  return json::decode_struct<HybridSignature>(v, "HybridSignature", SIGNATURE_FIELDS, origin);
}

// Writing is left to the codec's serializer, so the keys written are not taken from
// SIGNATURE_FIELDS. A change to the form has to be made on both sides to keep signatures readable.
template <>
void encode<HybridSignature>(json::Writer& w, const HybridSignature& s) {
  codec::serialize_hybrid_signature(w, s);
}

// Accepts "Strict", {"Strict": null} or {"SoftFreshness": {"window": {"secs": 30, "nanos": 0}}},
// for example. SoftFreshness needs its payload; the other two variants must have none or null.
template <>
Decoded<verify::HybridPolicy> decode<verify::HybridPolicy>(const json::Value& v, Origin origin) {
  // The checks below use fixed indexes into this list: 0, 1, and whatever remains for the last
  // name. Reordering or extending it without changing them would select the wrong policy.
  static constexpr std::string_view NAMES[] = {"Strict", "SoftFreshness", "Ed25519Fallback"};
  auto tag = records::read_external_tag(v, NAMES, origin);
  if (!tag) return std::unexpected(tag.error());
  if (tag->index == 1) {
    if (!tag->payload) return std::unexpected(records::unit_variant_given(v, "struct variant", origin));
    auto fields = json::decode_struct<SoftFreshnessFields>(*tag->payload, "variant HybridPolicy::SoftFreshness",
                                                           SOFT_FRESHNESS_FIELDS, origin);
    if (!fields) return std::unexpected(fields.error());
    return verify::SoftFreshnessPolicy{fields->window};
  }
  // The bare name gives a null pointer and {"Strict": null} a pointer to a JSON null; both pass.
  // Anything else, even {}, is refused.
  if (tag->payload && !tag->payload->is_null())
    return std::unexpected(json::invalid_type(*tag->payload, "unit variant", origin));
  if (tag->index == 0) return verify::StrictPolicy{};
  return verify::Ed25519FallbackPolicy{};
}

// Writes both bounds as given, without checking that since comes before until.
template <>
void encode<records::TimeWindow>(json::Writer& w, const records::TimeWindow& t) {
  w.begin_object();
  w.key("since");
  write_time(w, t.since);
  w.key("until");
  write_time(w, t.until);
  w.end_object();
}

}  // namespace rodad::federation

namespace rodad::records {

// Builds a one-key object holding the key in base64. That is an encoding, not encryption, so the
// returned text reveals the key to anyone who reads it.
std::string session_key_b64_json(crypto::ByteView session_key) {
  json::Writer w;
  w.begin_object().key("session_key_b64").string(crypto::base64_encode(session_key)).end_object();
  return w.take();
}

Decoded<HybridSignature> hybrid_signature_from_json(std::string_view text) { return decode_json<HybridSignature>(text); }

std::string hybrid_signature_to_json(const HybridSignature& s) { return encode_json(s); }

}  // namespace rodad::records
