/*
 * Decides whether a key holds a role in an organisation by following signed memberships back to a
 * root steward. check_role_authority turns the envelopes into grants, picks those that name the
 * actor, and has AnchorSearch climb from each one's attesting key through active org_admin grants
 * held by that key. A grant on the climb counts only if its own signature verifies against the
 * directory. The grants and the search point into the caller's arguments, which must stay alive
 * and unchanged during the call.
 */
#include "verify/role_authority.h"

#include <algorithm>
#include <vector>

#include "json/jcs.h"

namespace rodad::verify {

namespace {

// A role grant read from a membership's envelope.
struct Grant {
  OrgRole role;
  bool active;
  std::string user_id;
  std::string org_id;
  std::string attesting_key_id;
  // Points into the caller's span; the signature check needs the full envelope and both signature
  // halves, not just the fields copied above.
  const SignedOrgMembership* membership;
};

// Null stands for both an absent key and a value that is not text, so callers need one test. The
// pointer refers into the envelope.
const std::string* text_of(const json::Value& envelope, std::string_view key) {
  const json::Value* v = envelope.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::vector<Grant> extract_grants(std::span<const SignedOrgMembership> memberships) {
  std::vector<Grant> out;
  for (const auto& m : memberships) {
    const json::Value& e = m.signed_envelope;
    if (!e.is_object()) continue;
    const std::string* role = text_of(e, "role");
    const std::string* status = text_of(e, "status");
    const std::string* user = text_of(e, "user_id");
    const std::string* org = text_of(e, "org_id");
    const std::string* attester = text_of(e, "attesting_key_id");
    // An incomplete envelope or an unknown role drops only that membership; the others are still
    // considered.
    if (!role || !status || !user || !org || !attester) continue;
    const auto parsed = parse_org_role(*role);
    if (!parsed) continue;
    // A withdrawn membership grants nothing, whatever status it still names.
    const json::Value* withdrawn = e.find("withdrawn_at");
    // An explicit null withdrawn_at counts as not withdrawn; any other value, of whatever type,
    // makes the grant inactive.
    const bool active = *status == "active" && (!withdrawn || withdrawn->is_null());
    out.push_back({*parsed, active, *user, *org, *attester, &m});
  }
  return out;
}

class AnchorSearch {
 public:
  AnchorSearch(std::span<const Grant> grants, std::string_view org_id, std::span<const ThresholdMember> directory,
               std::span<const std::string> root_stewards)
      : grants_(grants), org_id_(org_id), directory_(directory), root_stewards_(root_stewards) {}

  // `visited` is shared by the whole search for one candidate and never shrinks, so each
  // attesting key is expanded once and cycles of admins end.
  bool anchored(const Grant& g, std::vector<std::string>& visited) const {
    // The signature comes before the root test: naming a root steward as attester proves nothing
    // until that key's signature verifies, so a root steward needs a directory entry too.
    if (!signature_verifies(g)) return false;
    const std::string& key = g.attesting_key_id;
    if (std::find(root_stewards_.begin(), root_stewards_.end(), key) != root_stewards_.end()) return true;
    if (std::find(visited.begin(), visited.end(), key) != visited.end()) return false;
    // Marked before the climb, or a cycle would recurse without end. If B attests the candidate, A
    // attests B and B attests A, the search visits B, then A, then meets B again and returns
    // false.
    visited.push_back(key);
    // Only an org_admin of the same organisation can pass authority on; a key_manager's
    // attestation ends the climb unless that key is a root steward.
    for (const auto& parent : grants_)
      if (parent.active && parent.role == OrgRole::org_admin && parent.user_id == key && parent.org_id == org_id_ &&
          anchored(parent, visited))
        return true;
    return false;
  }

 private:
  // Both halves are required: a grant counts only as the attesting key's whole hybrid signature.
  bool signature_verifies(const Grant& g) const {
    const auto bytes = json::jcs_canonicalize(g.membership->signed_envelope);
    if (!bytes) return false;
    // The first entry with the attester's id decides; a later duplicate is not tried.
    const auto entry = std::find_if(directory_.begin(), directory_.end(),
                                    [&](const ThresholdMember& m) { return m.member_id == g.attesting_key_id; });
    if (entry == directory_.end()) return false;
    const ThresholdSignature sig{g.attesting_key_id, g.membership->ed25519_signature_base64,
                                 g.membership->mldsa65_signature_base64};
    // With one member, one signature and a threshold of 1, success can only come from the
    // attesting key itself.
    return verify_threshold(crypto::as_bytes(*bytes), std::span(&*entry, 1), std::span(&sig, 1), 1).has_value();
  }

  std::span<const Grant> grants_;
  std::string_view org_id_;
  std::span<const ThresholdMember> directory_;
  std::span<const std::string> root_stewards_;
};

}  // namespace

std::optional<OrgRole> parse_org_role(std::string_view text) {
  if (text == "org_admin") return OrgRole::org_admin;
  if (text == "key_manager") return OrgRole::key_manager;
  if (text == "operator") return OrgRole::operator_;
  if (text == "viewer") return OrgRole::viewer;
  return std::nullopt;
}

std::string_view role_authority_reason_name(RoleAuthorityReason reason) {
  switch (reason) {
    case RoleAuthorityReason::Authorized: return "Authorized";
    case RoleAuthorityReason::NoQualifyingGrant: return "NoQualifyingGrant";
    case RoleAuthorityReason::ChainNotAnchored: return "ChainNotAnchored";
  }
  return "";
}

RoleAuthorityVerdict check_role_authority(std::string_view actor_key_id, std::string_view org_id, OrgRole required,
                                          std::span<const SignedOrgMembership> memberships,
                                          std::span<const ThresholdMember> directory,
                                          std::span<const std::string> root_stewards) {
  const std::vector<Grant> grants = extract_grants(memberships);
  const AnchorSearch search(grants, org_id, directory, root_stewards);
  RoleAuthorityVerdict verdict;
  for (const auto& g : grants) {
    // org_admin satisfies every required role, but the other roles are not ranked: a key_manager
    // grant does not cover operator.
    const bool candidate = g.user_id == actor_key_id && g.org_id == org_id && g.active &&
                           (g.role == OrgRole::org_admin || g.role == required);
    if (!candidate) continue;
    std::vector<std::string> visited;
    if (search.anchored(g, visited)) return {true, RoleAuthorityReason::Authorized, g.attesting_key_id};
    // Provisional: a later candidate may still be anchored and return Authorized. Without any
    // candidate the verdict keeps its default reason.
    verdict.reason = RoleAuthorityReason::ChainNotAnchored;
  }
  return verdict;
}

}  // namespace rodad::verify
