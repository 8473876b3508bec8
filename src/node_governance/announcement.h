// The announcement a "federation_announcement" contribution carries in its payload: its shape, and
// the constitutional asymmetry between priority, signing authority and kind (only an accord
// carrier may be signed by the diriziva-ruvuru authority, and that authority signs nothing else).
// Admission stores the priority and authority class in their own columns.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "codec/vocabulary.h"
#include "node_governance/contribution.h"

namespace rodad::node_governance {

enum class AnnouncementPriority : std::uint8_t { informational, advisory, urgent, accord_carrier };
enum class AuthorityClass : std::uint8_t { bootstrap_seed, root_wa, wa_quorum, diriziva_ruvuru };
enum class AnnouncementKindName : std::uint8_t {
  deprecation,
  policy_update,
  mission_update,
  threat_advisory,
  key_rotation,
  pilot_phase_change,
  accord_carrier,
};

// A named kind, or the custom kind with its text.
struct AnnouncementKind {
  std::optional<AnnouncementKindName> name;
  std::string custom;
};

struct FederationAnnouncementPayload {
  AnnouncementPriority priority = AnnouncementPriority::informational;
  AnnouncementKind kind;
  std::string title;
  std::string body;
  AuthorityClass authority_class = AuthorityClass::bootstrap_seed;
  std::optional<records::AccordCarrier> accord_payload;
  std::optional<std::string> supersedes;
  Instant expires_at{};
  std::vector<std::string> evidence_refs;
};

inline constexpr std::string_view FEDERATION_ANNOUNCEMENT = "federation_announcement";

// None for any other subject kind; the decoded announcement, or the refusal.
NodeResult<std::optional<FederationAnnouncementPayload>> check_announcement_payload(std::string_view subject_kind,
                                                                                   const json::Value& payload);

federation::Decoded<AnnouncementKind> read_announcement_kind(const json::Value& v, json::Origin origin);

}  // namespace rodad::node_governance

namespace rodad::codec {
template <>
struct Vocabulary<node_governance::AnnouncementKindName> {
  static constexpr std::string_view type_name = "AnnouncementKind";
  static constexpr std::array<std::string_view, 7> names = {"deprecation",     "policy_update", "mission_update",
                                                            "threat_advisory", "key_rotation",  "pilot_phase_change",
                                                            "accord_carrier"};
};
template <>
struct Vocabulary<node_governance::AnnouncementPriority> {
  static constexpr std::string_view type_name = "AnnouncementPriority";
  static constexpr std::array<std::string_view, 4> names = {"informational", "advisory", "urgent", "accord_carrier"};
};
template <>
struct Vocabulary<node_governance::AuthorityClass> {
  static constexpr std::string_view type_name = "AuthorityClass";
  static constexpr std::array<std::string_view, 4> names = {"bootstrap_seed", "root_wa", "wa_quorum",
                                                            "diriziva_ruvuru"};
};
}  // namespace rodad::codec
