// Genesis seeding: every open of a back-end puts the federation's roots of trust into the
// directory (the accord holders, the accord family whose founders they are, the canonical
// servers) and then checks that the directory holds exactly those roots, so no engine runs over
// a directory whose anchors differ from the pinned ones.
//
// The roots are deployment data, not part of the program: the genesis file named by
// RODAD_OVIZARA_ACCORD_GENESIS (verify/accord_genesis.h) carries, beside the genesis document and
// the founder table, `accord_holder_seed` (one `SignedKeyRecord` per founder, in the family's
// order) and optionally `canonical_seed` (the canonical servers' `SignedKeyRecord`s). Nothing is
// taken on the file's word: every founder must have signed the genesis family, each holder
// record must carry its founder's pinned keys and verify under them, and each canonical record
// enters through the ordinary registration gate. Without the setting nothing is seeded.
//
// Thread-safety: runs inside the open, before the engine exists; the functions share nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.h"
#include "verify/accord_genesis.h"

namespace rodad::federation {

inline constexpr std::string_view ACCORD_FAMILY_NAME = "DIRIZIVA_RUVURU";
inline constexpr std::string_view ACCORD_FAMILY_FOUNDED_AT = "2026-05-01T00:00:00Z";
inline constexpr std::string_view ACCORD_FAMILY_PROTOCOL = "quorum:2/3";
inline constexpr std::string_view GENESIS_LOG_TARGET = "rodad_ovizara::federation::genesis";

struct GenesisSeeds {
  std::vector<KeyRecord> accord_holders;     // in the family's member order
  std::vector<KeyRecord> canonical_servers;  // in the file's order
  std::vector<crypto::Ed25519PublicKey> anchors;
  std::string file;  // the genesis file they were read from, named in a refused seed
};

// The seeds of a deployment's genesis, once the founder signatures over the genesis family and
// the holders' keys have been checked against the founder table; the error says what is wrong.
std::expected<GenesisSeeds, std::string> genesis_seeds(const verify::AccordGenesis& genesis);

// The accord family over the seeded holders, every one a founder.
codec::Family accord_family_record(const GenesisSeeds& seeds);

// Seeds what is missing and checks everything; the failure text without the open's prefix.
std::expected<void, std::string> seed_genesis(FederationDirectory& dir, const GenesisSeeds& seeds);

// The open's last step: without the setting it says at INFO that nothing is seeded; otherwise a
// genesis that does not read or a seeding that fails is "genesis seed: {}".
// Why the genesis file the setting names cannot serve ("genesis seed: …", the file named), read once
// per process; nullopt without the setting or when it holds. The constructor asks before it creates
// or migrates a store.
std::optional<std::string> genesis_file_refusal();

std::expected<void, std::string> seed_genesis_at_open(FederationDirectory& dir);

}  // namespace rodad::federation
