// Where the powers of the power-bearing identity types come from. The accord's powers (revoking
// any key, emitting accord:* statements) are held by a founder's own row (the key id and Ed25519
// key the process's accord genesis pins for a seat), or by a key whose row claims "accord_holder"
// and whose registration the accord's roster co-signed by a strict majority. The emitter roles
// ("witness", "substrate_vazariv", "trusted_publisher", "tavimesh_detector") have no conferrer of
// their own, so they come from the same roster only: a row holds one when the roster's majority
// co-signed its registration. Either way the co-signed envelope must state the identity type, so
// the roles are what the roster signed, not what a sender put beside it.
//
// A row's own `identity_type` is the key's word about itself, and hardware evidence is checked for
// shape and freshness only, so neither alone confers anything: such a row is stored, and holds no
// power. Every check that grants a power from an identity type reads it through here.
//
// Thread-safety: no state; each call reads the directory through its own operations.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "federation/directory/directory.h"

namespace rodad::federation::admission {

// The roster's conferral of what `key`'s row claims in `member` (its identity type, or its
// `roles`): a strict majority of the roster signed its registration envelope, and that envelope
// states the member; else why not.
std::expected<void, std::string> roster_conferral(FederationDirectory& dir, const KeyRecord& key,
                                                  std::string_view member = "identity_type");

// Whether `role` is one of the identity types above that carry a power.
bool is_power_role(std::string_view role);

// Whether `key` is a pinned founder's row: the founder's key id with the founder's Ed25519 key.
bool is_pinned_founder(const KeyRecord& key);
bool is_pinned_founder(std::string_view key_id, std::string_view pubkey_ed25519_base64);

// Whether `key` holds the accord's powers (see above). Directory failures are errors, never a yes.
FedResult<bool> holds_accord_powers(FederationDirectory& dir, const KeyRecord& key);

// Whether `key` holds `role`: the row names it and, for a power-bearing role, holds it as above.
FedResult<bool> holds_role(FederationDirectory& dir, const KeyRecord& key, std::string_view role);

// The identity type as the power-bearing checks must read it: the stored text, with every
// power-bearing role the row does not hold removed.
FedResult<std::string> conferred_identity_type(FederationDirectory& dir, const KeyRecord& key);

}  // namespace rodad::federation::admission
