// One signed statement, one row. A statement is its signer and the digest of its envelope's
// RFC 8785 bytes (the row's verified `original_content_hash`): the signature covers exactly those
// bytes, so any other row carrying them says nothing its signer did not already say once. Where an
// attestation's bytes identify their type no other is admitted; where they do not, a copy under
// another type is the same statement again, answered as the stored row. The
// signer is its public key, not the key id a sender puts beside it: two key ids holding one key
// are one signer. A second row of the same statement is never stored. Sent again exactly as stored
// (same id, same typed fields) it keeps the answer a repeated write always had (a taken id, or the
// anti-rollback refusal of an equal revocation time).
//
// What the signature leaves out is nobody's word but its sender's, so copies that differ only
// there (another id, another unsigned reason or time, a sender's validity beside the bytes) are
// one statement: whichever came first, a later copy is answered as the stored row, never refused
// for what a relay put beside the signature. It can only weaken the row: a copy that weakens a
// trust-bearing field its envelope does not state (the directions are declared in
// signed_fields.cpp) writes the weaker value back; the row keeps its id and every other field. So
// a relay cannot multiply a weight, revive a withdrawn grant, lift an expiry or put off a
// revocation, and cannot make the signer's own copy a conflict either.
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
#include <string>
#include <vector>

#include "codec/federation_records.h"
#include "federation/directory/directory.h"

namespace rodad::federation::admission {

// `same_statement`: the stored rows whose signer holds the attester's public key and whose
// content hash is the row's. `arrival`: the write's time, at microseconds. The stored rows that
// answer the row as a copy of their statement, weakened where it weakens them (with the row hash of
// what they then hold); empty when the row is to be inserted.
FedResult<std::vector<codec::Attestation>> admit_once(const codec::Attestation& row,
                                                      const std::vector<codec::Attestation>& same_statement,
                                                      Instant arrival);

// `same_key`: every stored revocation of the row's revoked key, and the rows of the row's statement
// stored against another key id of its signer; `signer_key_ids`: the key ids that hold the row's
// signer's public key.
FedResult<RevocationJudgement> admit_once(const codec::Revocation& row, const std::vector<codec::Revocation>& same_key,
                                          const KeyIdSet& signer_key_ids, Instant arrival);

// A holds_bytes claim of bytes whose earlier claim its holder has withdrawn here counts again only
// when the claim signs its own `asserted_at`, later than that withdrawal: a claim's text may be
// fixed, so a copy of an older claim under an id the withdrawal does not name would otherwise
// list the holder again. A copy of the withdrawn claim itself is left to the replay rule. Other
// attestations pass.
FedResult<void> admit_claim_after_withdrawals(FederationDirectory& dir, const codec::Attestation& claim);

// Whether the record's signed envelope states its `scrub_timestamp` (then bound to it).
bool signs_scrub_timestamp(const json::Value& envelope);

}  // namespace rodad::federation::admission
