/*
 * Puts a signer and a payload in front of the federation's admission rules and turns the answers
 * into node errors. The duty gate works in two steps: it resolves who holds the duty over the
 * content or community, then asks whether the signer reaches one of those holders. The key
 * standing test is a single lookup at the current time. Both keep a failed lookup apart from a
 * refusal, so a storage fault is not reported as a missing right.
 */
#include "node_governance/moderation_gate.h"

#include <fmt/format.h>

#include "common/time.h"
#include "federation/admission/key_standing.h"
#include "federation/admission/moderation.h"

namespace rodad::node_governance {
namespace {

namespace nv = errors::nuvranode;

bool is_backend(const errors::FederationError& e) { return e.code() == "federation_backend"; }

// A payload that is not a JSON object gives empty text as well, since the object test comes before
// the lookup.
std::string member_text(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.is_object() ? payload.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

std::pair<std::string, std::string> payload_content_and_community(const json::Value& payload) {
  return {member_text(payload, "content_sha256"), member_text(payload, "community_id")};
}

NodeResult<void> moderation_duty_gate(const DutyGateRequest& r) {
  namespace adm = federation::admission;
  auto holders = adm::duty_holders_for_content(r.directory, r.content_sha256, r.community_id, r.duty);
  if (!holders) {
    if (is_backend(holders.error())) return std::unexpected(nv::Backend{holders.error().message()});
    return std::unexpected(nv::Internal{
        "moderation duty-holder resolution unexpected federation error: " + holders.error().message()});
  }
  auto reached = adm::moderator_duty_reachable(r.directory, r.signer, *holders, r.duty, r.kind, r.community_id);
  if (reached) return {};
  const auto& e = reached.error();
  // This one code is the real refusal; backend faults and unexpected codes are sorted out below
  // it.
  if (e.code() == "federation_delegated_scope_unauthorized")
    return std::unexpected(nv::DelegatedScopeUnauthorized{fmt::format(
        "signer {} holds neither the {} duty as-self over {} nor a live {}-scoped delegates_to chain from an "
        "steward-bound duty-holder (ZDT \u00a711.10)",
        r.signer, r.duty, r.kind, r.duty)});
  if (is_backend(e)) return std::unexpected(nv::Backend{e.message()});
  return std::unexpected(nv::Internal{"moderation gate unexpected federation error: " + e.message()});
}

NodeResult<void> signer_in_force(federation::FederationDirectory& directory, std::string_view signer,
                                 std::string_view role) {
  auto out = federation::admission::public_key_out_of_force(directory, signer, time::now());
  if (!out) return std::unexpected(nv::Backend{fmt::format("{} key lookup: {}", role, out.error().message())});
  // The outer result says whether the lookup worked, the inner optional whether there is a reason
  // against the key. An empty optional lets the signer pass.
  if (*out) return std::unexpected(nv::Signature{fmt::format("{} key is out of force: {}", role, (*out)->reason())});
  return {};
}

}  // namespace rodad::node_governance
