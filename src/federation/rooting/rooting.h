// A key's provenance: the rows met following `scrub_key_id` from its federation_keys row up to a
// self-signed row (`walk_provenance`, read as is by `provenance_chain`), and the rooting of a
// claimed key binding in that chain (`root_binding`): the claimed public key is the directory's,
// every link's registration envelope hashes to its declared hash and carries its signer's scrub
// signature, no link is revoked, and the self-signed terminus is a steward whose Ed25519 key is one
// of the accord's founding stewards. The founders come from the deployment's accord genesis
// setting; without one no binding is confirmed.
//
// A rejection is a value, never an error: rooting answers every failure, a directory failure
// included, with a typed verdict.
//
// Thread-safety: no state outlives a call; each link is its own directory read, with no
// transaction across the walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/federation_records.h"
#include "federation/directory/directory.h"
#include "json/json.h"

namespace rodad::federation::rooting {

inline constexpr std::uint64_t MAX_PROVENANCE_DEPTH = 64;

struct ProvenanceLink {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string identity_type;
  std::string identity_ref;
  std::string original_content_hash;
  json::Value registration_envelope;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Instant scrub_timestamp{};
  bool is_self_signed = false;
};

struct ProvenanceChain {
  std::string key_id;
  std::vector<ProvenanceLink> chain;
  bool terminates_at_steward_bootstrap = false;
};

// Why a chain read or a rooting stopped; the fields of the reason its token names.
struct RootingRejection {
  enum class Reason : std::uint8_t {
    unknown_key_id,
    pubkey_mismatch,
    broken_provenance_link,
    unsigned_provenance_link,
    not_rooted_at_steward,
    terminus_not_in_anchor,
    cycle_detected,
    over_depth,
    directory_error,
  };
  Reason reason = Reason::unknown_key_id;
  // The reason's fields in order, as (name, text); over_depth carries max_depth instead.
  std::vector<std::pair<std::string_view, std::string>> fields;
  std::uint64_t max_depth = 0;

  std::string_view token() const;  // "unknown_key_id", ...
  std::string kind() const;        // "rooting_" + token
};

bool has_steward_role(std::string_view identity_type);
ProvenanceLink provenance_link_from_row(const KeyRecord& row);

using ChainResult = std::variant<ProvenanceChain, RootingRejection>;
ChainResult walk_provenance(FederationDirectory& dir, std::string_view key_id);

// Every link is signed by its chain neighbour over its declared content hash.
std::optional<RootingRejection> verify_chain_links(const std::vector<ProvenanceLink>& chain);

// Confirmed: the chain; rejected: the reason.
using RootingVerdict = std::variant<ProvenanceChain, RootingRejection>;
RootingVerdict root_binding(FederationDirectory& dir, std::string_view key_id,
                            std::string_view claimed_pubkey_ed25519_base64);

std::string write_provenance_chain_json(const ProvenanceChain& chain);
std::string write_rooting_verdict_json(const RootingVerdict& verdict);

}  // namespace rodad::federation::rooting
