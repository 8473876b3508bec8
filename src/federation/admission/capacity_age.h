// Facts a subject may not assert about itself: the emitter gate on attestation types (no
// self-emitted capacity or age assurance, no self-declared age level, reserved prefixes only from
// their identity types), and what the attestations about a key say of its holder: the age band
// (coarse and fine) and the capacity state for one decision domain.
//
// A key's own assurances about itself never count in either reading, even where an older row
// slipped past the emitter gate: one self-attestation must not undo a witness's or a panel's
// finding.
//
// Thread-safety: the functions keep no state; each directory read is a self-contained operation,
// so any thread may call them at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "codec/federation_records.h"
#include "federation/admission/delegation.h"
#include "federation/directory/directory.h"

namespace rodad::federation::admission {

enum class AgeVerdict : std::uint8_t { Minor = 0, Adult = 1, Unverified = 2 };

// The statements each reading below needs about a key: nothing else a stranger files about the
// key is read.
inline constexpr std::array<TypeRead, 2> AGE_TYPES{{{"age_assurance:", FederationDirectory::TypeMatch::prefix},
                                                    {"age_self_declared:", FederationDirectory::TypeMatch::prefix}}};
inline constexpr std::array<TypeRead, 1> CAPACITY_TYPES{{{"capacity_assurance:", FederationDirectory::TypeMatch::prefix}}};

// The statements of `types` about the key, and beside them the retractions their signers filed
// about it (the only ones that can take them back), newest asserted_at first. Nobody else's
// retractions are read, so a stranger's pile of them costs these reads nothing.
FedResult<std::vector<codec::Attestation>> statements_with_their_retractions(FederationDirectory& dir,
                                                                             std::string_view key_id,
                                                                             std::span<const TypeRead> types);

// Whether `a`, one of the statements `about` a key, still counts: not past its end, and not
// retracted by its own signer among them.
bool counts_about_its_subject(std::span<const codec::Attestation> about, const codec::Attestation& a,
                              codec::Instant now);

FedResult<void> admit_capacity_or_age_attestation(FederationDirectory& dir, const codec::Attestation& attestation);

// The verdict over attestations already in newest-first order: an unexpired assurance by another
// party decides; a self-declared minor band can only lower an undecided verdict to Minor.
AgeVerdict age_verdict_of(std::span<const codec::Attestation> newest_first, codec::Instant now);
// The verdict over the federation-tier attestations about the key.
FedResult<AgeVerdict> resolve_age_band(FederationDirectory& dir, std::string_view key_id, codec::Instant now);

// The fine band: 0 (under 13), 1 (13 to 15), 2 (16 to 17), 3 (adult), or AGE_BAND_NONE when no
// live witness assurance names a band and no live self-declaration names one below adult. The
// coarse verdict is this band with the three bands below adult read as Minor.
std::uint8_t age_band_fine_of(std::span<const codec::Attestation> newest_first, codec::Instant now);
FedResult<std::uint8_t> resolve_age_band_fine(FederationDirectory& dir, std::string_view key_id, codec::Instant now);
// "under_13", "13_15", "16_17", "adult" or "unknown"; "minor", "adult" or "unknown".
std::string_view age_band_fine_name(std::uint8_t band);
std::string_view age_verdict_name(AgeVerdict verdict);

enum class CapacityState : std::uint8_t { Capacitated, Incapacitated, Unknown };
// The newest live assurance for `domain` decides; Unknown when there is none.
CapacityState capacity_state_of(std::span<const codec::Attestation> newest_first, std::string_view domain,
                                codec::Instant now);
FedResult<CapacityState> resolve_capacity_state(FederationDirectory& dir, std::string_view key_id,
                                                std::string_view domain, codec::Instant now);
std::string_view capacity_state_name(CapacityState state);

}  // namespace rodad::federation::admission
