/*
 * Decides whether a skill-import manifest is acceptable. The bytes are decoded through the field
 * tables, then the source, the hash and the timestamps are checked as text, and only then is the
 * preimage rebuilt and the hybrid signature verified over it. The signature covers that rebuilt
 * text and not the received JSON, so the layout of the JSON has no effect on it. Each stage stops
 * at its first failure and returns it as an integrity error.
 */
#include "coordination/skill_import.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "coordination/text.h"
#include "codec/record_json.h"
#include "json/writer.h"
#include "verify_core/bound_hybrid.h"

namespace rodad::coordination {
namespace {

using json::field;
using json::Origin;

VerifyCoreError integrity(std::string detail) { return VerifyCoreError::integrity(std::move(detail)); }

// Maps JSON keys to members. Of these, only classical and pqc are handed to the signature check;
// the keys come from the verifier's arguments, whatever key_id says.
constexpr json::Field<ManifestSignature> SIGNATURE_FIELDS[] = {
    {"classical", true, field<&ManifestSignature::classical, federation::read_text>},
    {"classical_algorithm", true, field<&ManifestSignature::classical_algorithm, federation::read_text>},
    {"pqc", true, field<&ManifestSignature::pqc, federation::read_text>},
    {"pqc_algorithm", true, field<&ManifestSignature::pqc_algorithm, federation::read_text>},
    {"key_id", true, field<&ManifestSignature::key_id, federation::read_text>},
};

// Gives the nested object the same reader form as the scalar fields, so that MANIFEST_FIELDS can
// list it like any other.
federation::Decoded<ManifestSignature> read_signature(const json::Value& v, Origin origin) {
  return json::decode_struct<ManifestSignature>(v, "ManifestSignature", SIGNATURE_FIELDS, origin);
}

// valid_until is the one entry marked false, to go with its std::optional member. A field added
// here is not signed until skill_import_preimage writes it as well.
constexpr json::Field<SkillImportManifest> MANIFEST_FIELDS[] = {
    {"source", true, field<&SkillImportManifest::source, federation::read_text>},
    {"skill_manifest_sha256", true, field<&SkillImportManifest::skill_manifest_sha256, federation::read_text>},
    {"signer_identity", true, field<&SkillImportManifest::signer_identity, federation::read_text>},
    {"import_timestamp", true, field<&SkillImportManifest::import_timestamp, federation::read_text>},
    {"capability_declaration", true,
     field<&SkillImportManifest::capability_declaration, federation::read_texts>},
    {"signature", true, field<&SkillImportManifest::signature, read_signature>},
    {"valid_until", false,
     field<&SkillImportManifest::valid_until, json::optional_of<federation::read_text>>},
};

// A text that fails to parse and a value that fails to decode are brought to one result type, so
// both leave through the same error branch with the same message prefix.
std::expected<SkillImportManifest, VerifyCoreError> parse_manifest(crypto::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto v = federation::parse_record_text(text);
  auto m = v ? json::decode_struct<SkillImportManifest>(*v, "SkillImportManifest", MANIFEST_FIELDS, Origin::text)
             : federation::Decoded<SkillImportManifest>(std::unexpected(v.error()));
  if (!m) return std::unexpected(integrity("SkillImportManifest parse failed: " + m.error().to_string()));
  return std::move(*m);
}

// Stricter than decode_hash32_hex, which takes either case and a prefix: this value enters the
// signed preimage as text, so one hash must have one spelling.
std::expected<void, VerifyCoreError> check_lower_hex_sha256(std::string_view value, std::string_view label) {
  if (value.size() != 64)
    return std::unexpected(integrity(fmt::format("{}: §0.6 violation — expected 64 hex chars, got {} ({})", label,
                                                 value.size(), excerpt(value, 16))));
  // Serves the message more than the verdict, since 'x' would fail the digit test anyway. It is
  // reached only by a text of 64 characters in all; "0x" followed by 64 digits has 66 and is
  // refused above.
  if (value.starts_with("0x") || value.starts_with("0X"))
    return std::unexpected(integrity(fmt::format("{}: §0.6 violation — `0x` prefix not allowed in canonical hex", label)));
  const bool lower_hex = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!lower_hex)
    return std::unexpected(
        integrity(fmt::format("{}: §0.6 violation — non-lowercase-hex char in {}", label, excerpt(value, 16))));
  return {};
}

// The canonical capability list: sorted by bytes, duplicates kept, compact JSON.
std::string canonical_capabilities(std::vector<std::string> capabilities) {
  // The list was taken by value, so sorting leaves the manifest's own order alone. ["b","a","b"]
  // is signed as ["a","b","b"], and a steward may list capabilities in any order without changing
  // the preimage.
  std::sort(capabilities.begin(), capabilities.end());
  json::Writer w;
  w.begin_array();
  for (const auto& c : capabilities) w.string(c);
  w.end_array();
  return w.take();
}

}  // namespace

// There is no default case, so a compiler that checks switches can point out a new enumerator.
// Until it gets a case of its own, such a value would come out as "Local".
std::string_view source_type_name(SkillSourceType t) {
  switch (t) {
    case SkillSourceType::Registry: return "Registry";
    case SkillSourceType::Direct: return "Direct";
    case SkillSourceType::Local: break;
  }
  return "Local";
}

// The prefix alone decides, and its case matters; what follows the colon is not examined here.
std::expected<SkillSourceType, VerifyCoreError> skill_import_source_type(const SkillImportManifest& m) {
  if (m.source.starts_with("registry:")) return SkillSourceType::Registry;
  if (m.source.starts_with("direct:")) return SkillSourceType::Direct;
  if (m.source.starts_with("local:")) return SkillSourceType::Local;
  return std::unexpected(integrity("SkillImportManifest source prefix not in {registry:,direct:,local:}: " +
                                   excerpt(m.source, 32)));
}

// Works in three passes: length, separators, digits. Nothing is checked against a calendar, so a
// month of 99 has the right shape.
std::expected<void, VerifyCoreError> check_canonical_timestamp(std::string_view text, std::string_view label) {
  // Has to precede the indexing below, which reaches position 23.
  if (text.size() != 24)
    return std::unexpected(integrity(fmt::format("{}: §0.5 violation — expected 24-char canonical form, got {} ({})",
                                                 label, text.size(), excerpt(text, 24))));
  struct Separator {
    std::size_t at;
    char c;
    std::string_view shown;
  };
  // Positions count from zero. The seven separators leave 17 of the 24 positions for digits.
  static constexpr std::array<Separator, 7> kSeparators = {{
      {4, '-', "`-`"},
      {7, '-', "`-`"},
      {10, 'T', "`T`"},
      {13, ':', "`:`"},
      {16, ':', "`:`"},
      {19, '.', "`.` (millisecond separator)"},
      {23, 'Z', "`Z` (UTC suffix)"},
  }};
  // Runs before the digit pass so that a blank in place of the 'T' is reported as the separator
  // missing at position 10, not as a stray non-digit.
  for (const auto& s : kSeparators)
    if (text[s.at] != s.c)
      return std::unexpected(integrity(fmt::format("{}: §0.5 violation — expected {} at position {}, got {}", label,
                                                   s.shown, s.at, char_literal(static_cast<unsigned char>(text[s.at])))));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool separator = std::any_of(kSeparators.begin(), kSeparators.end(), [&](const Separator& s) { return s.at == i; });
    if (separator || (text[i] >= '0' && text[i] <= '9')) continue;
    return std::unexpected(integrity(fmt::format("{}: §0.5 violation — non-digit at position {} ({})", label, i,
                                                 char_literal(static_cast<unsigned char>(text[i])))));
  }
  return {};
}

// The signer must produce these bytes exactly: labels, order, newlines, and none at the end. An
// absent valid_until still writes its label with nothing after it. A present but empty one would
// read the same, but the timestamp check refuses it before verification gets here.
crypto::Bytes skill_import_preimage(const SkillImportManifest& m) {
  const std::string text = fmt::format(
      "nuvra.skill_import.v1\nsource={}\nskill_manifest_sha256={}\nsigner_identity={}\nimport_timestamp={}\n"
      "capability_declaration={}\nvalid_until={}",
      m.source, m.skill_manifest_sha256, m.signer_identity, m.import_timestamp,
      canonical_capabilities(m.capability_declaration), m.valid_until.value_or(""));
  return crypto::Bytes(text.begin(), text.end());
}

std::expected<SkillImportManifest, VerifyCoreError> verify_skill_import_manifest(
    crypto::ByteView manifest_bytes, const crypto::Ed25519PublicKey& steward_ed25519,
    crypto::ByteView steward_ml_dsa_65) {
  auto m = parse_manifest(manifest_bytes);
  if (!m) return std::unexpected(std::move(m.error()));
  // Only the validity of the source matters here; the kind is dropped, and a caller who needs it
  // calls skill_import_source_type again.
  if (auto source = skill_import_source_type(*m); !source) return std::unexpected(std::move(source.error()));
  if (auto hash = check_lower_hex_sha256(m->skill_manifest_sha256, "skill_manifest_sha256"); !hash)
    return std::unexpected(std::move(hash.error()));
  if (auto t = check_canonical_timestamp(m->import_timestamp, "import_timestamp"); !t)
    return std::unexpected(std::move(t.error()));
  // An absent expiry is allowed; a present one must have the canonical form.
  if (m->valid_until)
    if (auto t = check_canonical_timestamp(*m->valid_until, "valid_until"); !t)
      return std::unexpected(std::move(t.error()));
  // The result has two layers: an error when the check itself reports one, otherwise a bool with
  // the verdict. Both must be tested, because a signature that does not match arrives as a
  // successful result holding false.
  auto verified = verify_core::verify_hybrid_signature_b64(skill_import_preimage(*m),
                                                           {m->signature.classical, m->signature.pqc},
                                                           steward_ed25519, steward_ml_dsa_65);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (!*verified) return std::unexpected(integrity("SkillImportManifest hybrid signature verification failed"));
  return std::move(*m);
}

}  // namespace rodad::coordination
