// Whether an actor holds a role in an organisation, decided from signed organisation memberships
// alone: the actor needs an active grant of the role (or of `org_admin`) in that organisation,
// and the grant must be anchored: its signature verifies under the attesting key pinned in the
// supplied directory, and that key is a root steward or itself holds an anchored, active
// `org_admin` grant in the same organisation, and so on up the chain. Only `org_admin` grants
// carry authority up the chain. Malformed memberships, unknown keys and bad signatures never
// raise an error; they only fail to anchor.
//
// Thread-safety: a pure function over its arguments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "verify/threshold.h"

namespace rodad::verify {

enum class OrgRole { org_admin, key_manager, operator_, viewer };

// "org_admin", "key_manager", "operator", "viewer"; nothing for any other text.
std::optional<OrgRole> parse_org_role(std::string_view text);

// One stored organisation membership, as far as the check reads it: the envelope as signed and
// the attesting key's hybrid signature over its RFC 8785 bytes.
struct SignedOrgMembership {
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
};

enum class RoleAuthorityReason { Authorized, NoQualifyingGrant, ChainNotAnchored };

// The names callers show.
std::string_view role_authority_reason_name(RoleAuthorityReason reason);

struct RoleAuthorityVerdict {
  bool authorised = false;
  RoleAuthorityReason reason = RoleAuthorityReason::NoQualifyingGrant;
  std::optional<std::string> granted_by;  // the attesting key of the grant that qualified
};

RoleAuthorityVerdict check_role_authority(std::string_view actor_key_id, std::string_view org_id, OrgRole required,
                                          std::span<const SignedOrgMembership> memberships,
                                          std::span<const ThresholdMember> directory,
                                          std::span<const std::string> root_stewards);

}  // namespace rodad::verify
