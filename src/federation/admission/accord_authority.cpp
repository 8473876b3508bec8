#include "federation/admission/accord_authority.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "federation/admission/canonical.h"
#include "federation/admission/delegation.h"
#include "federation/admission/envelope.h"
#include "verify/accord_genesis.h"
#include "verify/vocabularies.h"

namespace rodad::federation::admission {

namespace {

constexpr std::string_view kAccordHolder = "accord_holder";
constexpr std::array<std::string_view, 5> kPowerRoles{kAccordHolder, "witness", "substrate_vazariv",
                                                      "trusted_publisher", "tavimesh_detector"};

bool roster_conferred(FederationDirectory& dir, const KeyRecord& key) { return roster_conferral(dir, key).has_value(); }

}  // namespace

std::expected<void, std::string> roster_conferral(FederationDirectory& dir, const KeyRecord& key,
                                                  std::string_view member) {
  // What the roster signed must say which roles it confers: beside an envelope that does not,
  // the row's claim is only the sender's word.
  if (!envelope_states(key.registration_envelope, member))
    return std::unexpected(
        fmt::format("the registration envelope states no {}, so no signature over it confers a role", member));
  // A process without an accord genesis has no roster, so no claim can reach a majority.
  auto roster = static_key_list_snapshot();
  return accord_m_of_n_authorization(dir, key, roster ? *roster : std::vector<std::string>{});
}

bool is_power_role(std::string_view role) {
  return std::find(kPowerRoles.begin(), kPowerRoles.end(), role) != kPowerRoles.end();
}

bool is_pinned_founder(std::string_view key_id, std::string_view pubkey_ed25519_base64) {
  // The founder's seat, not its key alone: the same public key registered under another id (any
  // key in force may vouch for such a row) would otherwise carry the founder's powers past the
  // founder's own revocation.
  const auto& genesis = verify::accord_genesis();
  if (!genesis) return false;
  auto raw = crypto::base64_decode(pubkey_ed25519_base64);
  if (!raw || raw->size() != 32) return false;
  for (std::size_t i = 0; i < genesis->founders.size() && i < genesis->founder_keys.size(); ++i) {
    const auto& founder = genesis->founder_keys[i];
    if (genesis->founders[i].member_id == key_id && std::equal(founder.begin(), founder.end(), raw->begin(), raw->end()))
      return true;
  }
  return false;
}

bool is_pinned_founder(const KeyRecord& key) { return is_pinned_founder(key.key_id, key.pubkey_ed25519_base64); }

FedResult<bool> holds_accord_powers(FederationDirectory& dir, const KeyRecord& key) {
  if (is_pinned_founder(key)) return true;
  return has_role(key.identity_type, kAccordHolder) && roster_conferred(dir, key);
}

FedResult<bool> holds_role(FederationDirectory& dir, const KeyRecord& key, std::string_view role) {
  if (role == kAccordHolder) return holds_accord_powers(dir, key);
  if (!has_role(key.identity_type, role)) return false;
  return !is_power_role(role) || roster_conferred(dir, key);
}

FedResult<std::string> conferred_identity_type(FederationDirectory& dir, const KeyRecord& key) {
  const auto tokens = verify::split_comma_trimmed(key.identity_type);
  if (std::none_of(tokens.begin(), tokens.end(), [](const auto& t) { return is_power_role(t); }))
    return key.identity_type;
  if (roster_conferred(dir, key)) return key.identity_type;
  // A founder's accord powers come from the genesis, whatever else its row claims.
  const bool founder = is_pinned_founder(key);
  std::string kept;
  for (const auto& token : tokens) {
    if (is_power_role(token) && !(founder && token == kAccordHolder)) continue;
    if (!kept.empty()) kept += ',';
    kept += token;
  }
  return kept;
}

}  // namespace rodad::federation::admission
