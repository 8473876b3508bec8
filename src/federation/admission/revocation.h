// Admission of a revocation, run by the store's put_revocation after its trust and region gates
// and before its anti-rollback insert: the record must be what its signer signed and its signer
// must have authority over the revoked key.
//
// The signer is `scrub_key_id`. It verifies with its registered keys, strictly (both halves),
// over the RFC 8785 bytes of the envelope, whose SHA-256 must be the declared
// `original_content_hash`. A key's revocation of itself only takes power away, so where the key's
// row holds no ML-DSA-65 key (a registration that named none can never be completed) it is
// admitted on the Ed25519 half that row verifies; an ML-DSA-65 half beside it has nothing to be
// checked against and is not kept. It must be the revoked key itself, a key holding the accord's powers
// (accord_authority.h: a pinned founder, or a holder the accord's roster conferred; a row's own
// identity_type "accord_holder" confers nothing), or the revoked key's single live owner; a revoker
// of another key must be in force at the revocation's time (its signed `scrub_timestamp` or
// `revoked_at`, else its arrival). A revocation dated more than five minutes ahead of now is refused, so
// nobody can pre-date a revocation that later ones could never overtake.
//
// Thread-safety: as pipeline.h.
#pragma once

#include "codec/federation_records.h"
#include "federation/directory/directory.h"

namespace rodad::federation::admission {

inline constexpr std::chrono::seconds MAX_REVOCATION_CLOCK_SKEW{300};

// What admission settled beside its verdict.
struct RevocationAdmission {
  // The record's ML-DSA-65 half was not checked (a key without one revoking itself): the store
  // keeps the row without it, as a row that verified on its Ed25519 half.
  bool drop_pqc_half = false;
};

// `allow_pending`: a row may still lack its ML-DSA-65 half when its Ed25519 half verifies (the
// engine's own rows, which its cold path completes).
FedResult<RevocationAdmission> admit_revocation(FederationDirectory& dir, const codec::Revocation& revocation,
                                                codec::Instant now, bool allow_pending = false);

}  // namespace rodad::federation::admission
