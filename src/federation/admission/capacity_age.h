// Facts a subject may not assert about itself: the emitter gate on attestation types (no
// self-emitted capacity or age assurance, no self-declared age level, reserved prefixes only from
// their identity types) and a key's age verdict from the attestations about it.
//
// Thread-safety: the functions keep no state; each directory read is a self-contained operation,
// so any thread may call them at once.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "codec/federation_records.h"
#include "federation/directory/directory.h"

namespace rodad::federation::admission {

enum class AgeVerdict : std::uint8_t { Minor = 0, Adult = 1, Unverified = 2 };

FedResult<void> admit_capacity_or_age_attestation(FederationDirectory& dir, const codec::Attestation& attestation);

// The verdict over attestations already in newest-first order: an unexpired assurance by another
// party decides; a self-declared minor band can only lower an undecided verdict to Minor.
AgeVerdict age_verdict_of(std::span<const codec::Attestation> newest_first, codec::Instant now);
// The verdict over the federation-tier attestations about the key.
FedResult<AgeVerdict> resolve_age_band(FederationDirectory& dir, std::string_view key_id, codec::Instant now);

}  // namespace rodad::federation::admission
