/*
 * Parses colon-separated attestation types and dimensions and decides which attester may emit
 * which dimension. classify_attestation_type is the gate: it trims the dimension, then applies
 * emitter rules, wording rules and the version rule in that order, and the first rule broken gives
 * the refusal. The policy it is handed supplies the reserved prefixes, the stems and the version
 * switches, so the defaults here bind only callers that pass them. The other parsers pick one fact
 * out of a text and answer none when it is not there.
 */
#include "federation/admission/grammar.h"

#include <algorithm>
#include <charconv>

#include "verify/vocabularies.h"

namespace rodad::federation::admission {

namespace fe = errors::federation;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// "v" followed only by digits, at least one.
bool is_version_word(std::string_view segment) { return segment.size() > 1 && segment[0] == 'v' && all_digits(segment.substr(1)); }

// Gives at least one piece, even for empty text, and keeps empty ones: "a::b" yields "a", "" and
// "b". The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto colon = text.find(':');
    out.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    text.remove_prefix(colon + 1);
  }
}

// "minor" states no exact age and shares band 0 with "under_13", the lowest one.
std::uint8_t band_of(std::string_view segment) {
  if (segment == "under_13" || segment == "minor") return 0;
  if (segment == "13_15") return 1;
  if (segment == "16_17") return 2;
  if (segment == "adult") return 3;
  return AGE_BAND_NONE;
}

// Needs digits after the "l", a colon, and something after it: "attestation:l3:x" is exempt,
// "attestation:l3:" and "attestation:l3" are not.
bool is_level_exempt(std::string_view text) {
  constexpr std::string_view head = "attestation:l";
  if (!text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  const auto colon = text.find(':');
  return colon != std::string_view::npos && all_digits(text.substr(0, colon)) && colon + 1 < text.size();
}

FederationError dimension_rejected(std::string_view dimension, errors::StaticText reason) {
  return fe::DimensionRejected{std::string(dimension), reason};
}

}  // namespace

// Order matters, because first_reserved_prefix stops at the first entry that matches. The longer
// "detection:" prefixes must stay above the plain one, or it would answer for them and a role
// given to them alone would have no effect.
std::vector<ReservedPrefix> reserved_prefix_table() {
  return {
      {"system:", {"substrate_vazariv"}},
      {"audit_chain:", {"substrate_vazariv"}},
      {"corpus_health:", {"substrate_vazariv"}},
      {"identity_continuity:", {"substrate_vazariv"}},
      {"federation_directory:", {"substrate_vazariv"}},
      {"transparency_log:cosigned:", {"witness"}},
      {"content_rating:", {"trusted_publisher"}},
      {"content_class:", {"substrate_vazariv"}},
      {"cw_class:", {"substrate_vazariv"}},
      {"age_assurance:", {"witness"}},
      {"capacity_assurance:", {"witness"}},
      {"detection:correlated_action:", {"tavimesh_detector"}},
      {"detection:distributive:access:", {"tavimesh_detector"}},
      {"detection:", {"tavimesh_detector"}},
  };
}

// The stems must be lower case: classification lowers the dimension but not the stems, so one with
// a capital would match nothing.
AdmissionPolicy default_admission_policy() {
  return AdmissionPolicy{
      {"deception", "harm", "evil", "bad_actor", "trustworthiness", "malicious", "lies"},
      reserved_prefix_table(),
      true,
      false,
  };
}

// The pointer leads into `table`, so the table must outlive its use and stay unchanged meanwhile.
const ReservedPrefix* first_reserved_prefix(const std::vector<ReservedPrefix>& table, std::string_view text) {
  for (const auto& entry : table)
    if (text.starts_with(entry.prefix)) return &entry;
  return nullptr;
}

// The identity type may list several roles separated by commas; one allowed role among them is
// enough. Whole roles are compared, so "witnesses" does not pass for "witness".
bool identity_type_allowed(const ReservedPrefix& entry, std::string_view identity_type) {
  const auto roles = verify::split_comma_trimmed(identity_type);
  for (const auto allowed : entry.allowed_identity_types)
    if (std::find(roles.begin(), roles.end(), allowed) != roles.end()) return true;
  return false;
}

// The roles are sorted so that the refusal reads the same whatever order the table lists them in.
FederationError reserved_prefix_mismatch(std::string_view text, const ReservedPrefix& entry,
                                         std::string_view identity_type) {
  std::vector<std::string> required(entry.allowed_identity_types.begin(), entry.allowed_identity_types.end());
  std::sort(required.begin(), required.end());
  return fe::ReservedPrefixEmitterMismatch{std::string(text), std::string(entry.prefix), std::move(required),
                                           std::string(identity_type)};
}

// Looks for ":v", at least one digit, and then a colon or the end. "a:v1" and "a:v12:b" have such
// a segment; "v1:a", "a:v" and "a:v1x" do not.
bool has_version_segment(std::string_view text) {
  // The segment needs its colon, so it can never open the text.
  for (std::size_t at = text.find(":v"); at != std::string_view::npos; at = text.find(":v", at + 1)) {
    std::size_t end = at + 2;
    while (end < text.size() && is_digit(text[end])) ++end;
    // The digit run has to end the segment; otherwise the search goes on from the next ":v".
    if (end > at + 2 && (end == text.size() || text[end] == ':')) return true;
  }
  return false;
}

// The fixed names are exempt whatever the flag says; `forbid_level_exemption` turns off only the
// numbered "attestation:l" form.
bool is_exempt_from_version_segment(std::string_view text, bool forbid_level_exemption) {
  static constexpr std::array<std::string_view, 5> exact{"attestation:self_verify", "attestation:hardware_rooted",
                                                         "attestation:agent_integrity", "attestation:license_validity",
                                                         "attestation:registry_consensus"};
  if (std::find(exact.begin(), exact.end(), text) != exact.end()) return true;
  return !forbid_level_exemption && is_level_exempt(text);
}

// Walks from the last segment back, passing over empty and version segments: "x:scores:v1" gives
// "scores". Text made of nothing else, such as "v1" or "", gives none.
std::optional<std::string> attestation_type_stem(std::string_view text) {
  const auto segments = split_colons(verify::trim_white_space(text));
  for (auto it = segments.rbegin(); it != segments.rend(); ++it)
    if (!it->empty() && !is_version_word(*it)) return std::string(*it);
  return std::nullopt;
}

bool is_retraction_type(std::string_view attestation_type) {
  return attestation_type == "recants" || attestation_type == "withdraws" || attestation_type == "supersedes";
}

// Segments that name no band are passed over, and segments that agree are fine: "minor:under_13"
// gives 0. Two different bands, as in "13_15:adult", give AGE_BAND_NONE, the same answer as for no
// band at all.
std::uint8_t parse_age_band(std::string_view text) {
  std::uint8_t found = AGE_BAND_NONE;
  for (const auto segment : split_colons(text)) {
    const auto band = band_of(segment);
    if (band == AGE_BAND_NONE) continue;
    if (found != AGE_BAND_NONE && found != band) return AGE_BAND_NONE;
    found = band;
  }
  return found;
}

// The position of the segments counts: source, qualifier, status. Segments after the third are
// ignored, so "capacity_assurance:panel:x:capacitated:v1" parses, while an empty qualifier gives
// none.
std::optional<CapacityAssurance> parse_capacity_assurance(std::string_view text) {
  constexpr std::string_view head = "capacity_assurance:";
  if (!text.starts_with(head)) return std::nullopt;
  const auto segments = split_colons(text.substr(head.size()));
  if (segments.size() < 3) return std::nullopt;
  const auto source = segments[0], qualifier = segments[1], status = segments[2];
  if (source != "panel" && source != "provider" && source != "government") return std::nullopt;
  if (qualifier.empty()) return std::nullopt;
  if (status != "capacitated" && status != "incapacitated") return std::nullopt;
  return CapacityAssurance{std::string(source), std::string(qualifier), std::string(status)};
}

// Takes the first segment that is a whole number of days: "consent:deletion_sla:v1:+30" gives 30,
// as "v1" is not all digits.
std::optional<std::uint32_t> parse_deletion_sla(std::string_view text) {
  constexpr std::string_view head = "consent:deletion_sla:";
  if (!text.starts_with(head)) return std::nullopt;
  for (auto segment : split_colons(text.substr(head.size()))) {
    // std::from_chars takes no leading plus, and neither does the digit test, so one is removed
    // first.
    if (segment.starts_with('+')) segment.remove_prefix(1);
    if (!all_digits(segment)) continue;
    std::uint32_t days = 0;
    const auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), days);
    // A number too large for 32 bits, such as 4294967296, fails here and the search moves on to
    // the next segment.
    if (ec == std::errc{} && end == segment.data() + segment.size()) return days;
  }
  return std::nullopt;
}

std::expected<void, FederationError> classify_attestation_type(const AdmissionPolicy& policy,
                                                               std::string_view attestation_type,
                                                               std::optional<std::string_view> dimension_in,
                                                               std::string_view attester_identity_type) {
  // Types other than "scores" are not judged here at all, so success for them says nothing about
  // their dimension.
  if (attestation_type != "scores") return {};
  // The rules below and the text in a refusal use the trimmed dimension. A missing one becomes
  // empty and is refused like one of white space alone.
  const std::string_view dimension = verify::trim_white_space(dimension_in.value_or(""));
  if (dimension.empty()) return std::unexpected(dimension_rejected(dimension, "empty_or_missing_dimension"));
  if (dimension.starts_with("accord:") && attester_identity_type != "accord_holder")
    return std::unexpected(
        fe::AccordDimensionRequiresAccordHolder{std::string(dimension), std::string(attester_identity_type)});
  if (const auto* entry = first_reserved_prefix(policy.reserved_prefixes, dimension);
      entry && !identity_type_allowed(*entry, attester_identity_type))
    return std::unexpected(reserved_prefix_mismatch(dimension, *entry, attester_identity_type));
  // Refused for every attester, whatever its role; the version rule further down cannot admit it.
  if (dimension == "age_self_declared:level" || dimension.starts_with("age_self_declared:level:"))
    return std::unexpected(dimension_rejected(dimension, "self_declared_level_reserved"));
  // Only ASCII letters are lowered, on a copy, so the refusal still quotes the dimension as it was
  // sent.
  std::string lowered(dimension);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // A stem counts anywhere in the text, not just as a whole segment: "score:Harm_level:v1" is
  // refused for "harm".
  for (const auto stem : policy.morally_charged_stems)
    if (lowered.find(stem) != std::string::npos)
      return std::unexpected(dimension_rejected(dimension, "morally_charged_stem"));
  // Any one of three ways passes: a version segment, an exempt name, or a canonical binding with
  // at least one character after its prefix. The bare prefix "identity:canonical_binding:" is
  // refused.
  if (policy.require_version_segment) {
    constexpr std::string_view binding = "identity:canonical_binding:";
    const bool passes = has_version_segment(dimension) ||
                        is_exempt_from_version_segment(dimension, policy.forbid_level_exemption) ||
                        (dimension.starts_with(binding) && dimension.size() > binding.size());
    if (!passes) return std::unexpected(dimension_rejected(dimension, "missing_version_segment"));
  }
  return {};
}

}  // namespace rodad::federation::admission
