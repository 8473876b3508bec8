// The canonical-server role beyond the roster listing: whether one key holds it now, the dial set
// a cold node gets from the servers' registration envelopes, and the two destructive operations
// (withdraw, supersede) that only a live quorum of the accord holders can authorise.
//
// Authority is never taken from the caller: the proposal, its participations, the holders' keys
// and the accord family are re-read from the directory, and the standing roster is the accord
// genesis of the deployment. A participation that does not verify against a holder's registered
// keys is left out of the count; it can neither vote nor block. The quorum is a strict majority
// of the whole standing roster, however many holders happen to be registered.
//
// Thread-safety: free functions over the directory interface; each directory call is its own
// unit of work and nothing is held across them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.h"

namespace rodad::federation {

inline constexpr std::string_view WITHDRAW_CANONICAL = "withdraw_canonical";
inline constexpr std::string_view SUPERSEDE_CANONICAL = "supersede_canonical";

// The key ids of the deployment's accord holders, in the genesis family's order. Without an
// accord genesis there is no roster to count against, and the reason is the error.
std::expected<std::vector<std::string>, std::string> static_key_list_snapshot();

// The hex SHA-256 of the RFC 8785 text of {"op", "target_key_id"[, "successor_key_id"]}: what a
// proposal's payload_sha256 must be to authorise exactly this operation.
FedResult<std::string> canonical_withdrawal_commitment(std::string_view operation, std::string_view target_key_id,
                                                       std::optional<std::string_view> successor_key_id);

struct CanonicalTallyRequest {
  std::string_view proposal_digest;
  std::string_view operation;
  std::string_view target_key_id;
  std::optional<std::string_view> successor_key_id;
  std::span<const std::string> roster;
};

// The authority decision digest (the stored proposal's digest) when the proposal's live quorum
// authorises the operation; otherwise `canonical_withdrawal_authority_invalid` with the reason.
FedResult<std::string> verify_canonical_withdrawal_authority(FederationDirectory& dir, const CanonicalTallyRequest& r);

FedResult<void> withdraw_canonical_role(FederationDirectory& dir, std::string_view key_id,
                                        std::string_view proposal_digest);
// The successor enters through the ordinary registration gates, then the old key's tombstone
// names it.
FedResult<void> supersede_canonical(FederationDirectory& dir, std::string_view old_key_id, KeyRecord successor,
                                    std::string_view proposal_digest);

// The record names the role and the key has no withdrawal tombstone.
FedResult<bool> is_canonical(FederationDirectory& dir, std::string_view key_id);

struct BootstrapHint {
  std::string destination;
  std::string key_id;
  std::string kind;
};

// The transport hints of each server's envelope, server by server in roster order; a server
// whose `transport_hints` is malformed anywhere contributes none.
std::vector<BootstrapHint> canonical_bootstrap_hints(std::span<const KeyRecord> servers);

}  // namespace rodad::federation
