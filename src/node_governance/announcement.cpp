/*
 * Reads the payload of a federation_announcement contribution from JSON and holds it to the
 * pairing of priority, authority class and kind. The check passes over any other subject kind,
 * decodes the members through the FIELDS table, whose kind entry uses read_announcement_kind, and
 * then compares the three values with one another. A malformed payload comes back as
 * InvalidArgument and a broken pairing as FederationAnnouncementAuthorityMismatch, so a caller can
 * tell the two apart.
 */
#include "node_governance/announcement.h"

#include <fmt/format.h>

#include "json/decode.h"


namespace rodad::node_governance {
namespace {

namespace nv = errors::nuvranode;
using federation::Decoded;
using json::field;
using json::optional_of;
using json::Origin;
using AP = FederationAnnouncementPayload;

// The kind's names as a reader lists them when refusing one: the seven names and `custom`.
constexpr std::array<std::string_view, 8> kKindNames = {"deprecation",     "policy_update", "mission_update",
                                                        "threat_advisory", "key_rotation",  "pilot_phase_change",
                                                        "accord_carrier",  "custom"};

// Drops the Origin, which the accord reader does not take, to fit the reader signature the field
// table uses.
Decoded<std::optional<records::AccordCarrier>> read_accord(const json::Value& v, Origin) {
  return records::accord_carrier_from_value(v);
}

constexpr json::Field<AP> FIELDS[] = {
    {"priority", true, field<&AP::priority, records::read_name<AnnouncementPriority>>},
    {"kind", true, field<&AP::kind, read_announcement_kind>},
    {"title", true, field<&AP::title, federation::read_text>},
    {"body", true, field<&AP::body, federation::read_text>},
    {"authority_class", true, field<&AP::authority_class, records::read_name<AuthorityClass>>},
    {"accord_payload", false, field<&AP::accord_payload, read_accord>},
    {"supersedes", false, field<&AP::supersedes, optional_of<federation::read_text>>},
    {"expires_at", true, field<&AP::expires_at, federation::read_time>},
    {"evidence_refs", false, field<&AP::evidence_refs, federation::read_texts>},
};

// A custom kind has an empty name, which equals no enumerator, so {"custom": "accord_carrier"}
// does not count as the accord kind.
bool is_accord_kind(const AnnouncementKind& k) { return k.name == AnnouncementKindName::accord_carrier; }

}  // namespace

Decoded<AnnouncementKind> read_announcement_kind(const json::Value& v, Origin origin) {
  if (v.is_string()) {
    const auto& names = codec::Vocabulary<AnnouncementKindName>::names;
    // The index is cast straight to the enumerator, so the names must stay in the order of the
    // enum: "key_rotation" sits at index 4 and becomes AnnouncementKindName::key_rotation.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == v.as_string()) return AnnouncementKind{static_cast<AnnouncementKindName>(i), {}};
    // The bare word is a known kind that lacks its text, so it is refused for its shape, not as an
    // unknown name.
    if (v.as_string() == "custom")
      return std::unexpected(json::invalid_type(v, "custom kind as {\"custom\": text}", origin));
    return std::unexpected(json::unknown_variant(v.as_string(), kKindNames, json::type_error_position(v, origin)));
  }
  // Exactly one member is accepted, so {"custom": "x", "note": "y"} is refused; an empty custom
  // text is accepted.
  if (v.is_object() && v.members().size() == 1) {
    const json::Value* text = v.find("custom");
    if (text && text->is_string()) return AnnouncementKind{std::nullopt, text->as_string()};
  }
  return std::unexpected(json::invalid_type(v, "string or map", origin));
}

NodeResult<std::optional<FederationAnnouncementPayload>> check_announcement_payload(std::string_view subject_kind,
                                                                                   const json::Value& payload) {
  if (subject_kind != FEDERATION_ANNOUNCEMENT) return std::nullopt;
  auto a = json::decode_struct<AP>(payload, "FederationAnnouncementPayload", FIELDS, Origin::tree);
  if (!a) return std::unexpected(nv::InvalidArgument{"federation_announcement payload shape: " + a.error().to_string()});
  using Mismatch = nv::FederationAnnouncementAuthorityMismatch;
  const bool accord_priority = a->priority == AnnouncementPriority::accord_carrier;
  const bool diriziva = a->authority_class == AuthorityClass::diriziva_ruvuru;
  // Together the four tests let through two cases: all three values name the accord, or none does.
  // Their order picks the message: priority accord_carrier with root_wa and kind policy_update is
  // refused for its authority class, before the kind is looked at.
  if (accord_priority && !diriziva)
    return std::unexpected(Mismatch{fmt::format("priority=accord_carrier requires authority_class=diriziva_ruvuru (got {})",
                                                codec::token(a->authority_class))});
  if (accord_priority && !is_accord_kind(a->kind))
    return std::unexpected(Mismatch{"priority=accord_carrier requires kind=accord_carrier"});
  if (!accord_priority && diriziva)
    return std::unexpected(Mismatch{fmt::format("authority_class=diriziva_ruvuru may only sign priority=accord_carrier (got {})",
                                                codec::token(a->priority))});
  if (!accord_priority && is_accord_kind(a->kind))
    return std::unexpected(Mismatch{"kind=accord_carrier requires priority=accord_carrier"});
  return std::move(*a);
}

}  // namespace rodad::node_governance
