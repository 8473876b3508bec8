// One signed statement, one row. A statement is its signer and the digest of its envelope's
// RFC 8785 bytes (the row's verified `original_content_hash`): the signature covers exactly those
// bytes, so any other row carrying them says nothing its signer did not already say once. A second
// row of the same statement is a replay. Sent again exactly as stored (same id, same typed fields)
// it keeps the answer a repeated write always had (a taken id, or the anti-rollback refusal of an
// equal revocation time); under another id or with other unsigned fields it is refused, so a relay
// cannot multiply a weight, revive a withdrawn grant, or move a revocation's times.
//
// Anti-rollback orders a key's revocations by `scrub_timestamp`. Where the envelope states that
// time the signature covers it; where it does not, it is the sender's word, and such a time never
// refuses a revocation whose time is signed. A relay holding a genuine revocation can therefore not
// date it ahead to hold back the owner's own signed revocation.
//
// The stores run these checks inside the write's transaction, over the rows they hand in.
//
// Thread-safety: pure functions; any thread, any number at once.
#pragma once

#include <optional>
#include <vector>

#include "codec/federation_records.h"
#include "federation/directory/directory.h"

namespace rodad::federation::admission {

// `same_signer`: the stored rows of this attester whose content hash is the row's.
FedResult<void> admit_once(const codec::Attestation& row, const std::vector<codec::Attestation>& same_signer);

// `same_key`: every stored revocation of the row's revoked key. A replay is refused; otherwise the
// stored time that the anti-rollback rule holds against the row, none when it passes.
FedResult<std::optional<Instant>> admit_once(const codec::Revocation& row, const std::vector<codec::Revocation>& same_key);

// Whether the record's signed envelope states its `scrub_timestamp` (then bound to it).
bool signs_scrub_timestamp(const json::Value& envelope);

}  // namespace rodad::federation::admission
