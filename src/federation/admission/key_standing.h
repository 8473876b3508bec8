// Whether a registered key is in force at an instant: the one test of key standing that every
// vouching, authorising or verifying path asks before it lets a key's signature count. A key
// vouches for, authorises and verifies nothing outside the windows of the rows its holder stands
// behind (from `valid_from` until `valid_until`; a key rotated to another id stands on the old row
// and the new, whichever id a statement names), or from the `effective_at` of any revocation of
// it that the directory holds, under its own key id
// or under another key id holding the same Ed25519 key that its holder stands behind: a row the
// holder signed (scrubbed by the key under some id), a revocation the holder signed, or a row the
// roster anchored. A row another key vouched for with the key's public halves is that key's word:
// its revocation ends that row alone. The revocations are read in one statement, so a check
// costs the same whatever the number of rows a stranger adds for the key.
//
// How to call it:
//   - with the key id, when the caller has not read the row: `key_standing(dir, key_id, at)`
//     gives the row (when registered) and, when the key is out of force, why;
//   - with a row already read: `out_of_force(dir, row, at)`;
//   - within one walk over many keys, `KeyStanding` answers the same test with each key's
//     revocations read at most once.
// `at` is the instant the signature is judged at: the record's own time where the record names
// the instant it speaks for, else now. `OutOfForce` texts ("key is not valid before …", "key
// expired at …", "key is revoked") are the reasons callers put in their refusals.
//
// Thread-safety: the free functions keep no state; each directory read is its own operation, so
// any thread may call them at once. A `KeyStanding` belongs to one caller's walk (not shared).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "federation/admission/signed_fields.h"
#include "federation/directory/directory.h"
#include "verify/threshold.h"

namespace rodad::federation::admission {

// Why a registered key stands out of force, with the instant that puts it there.
struct OutOfForce {
  enum class Why : std::uint8_t { not_yet_valid, expired, revoked, window_unread };
  Why why;
  Instant since{};     // valid_from, valid_until or the revocation's effective_at
  std::string detail;  // window_unread: the end that does not read, and why
  std::string reason() const;
};

// The window alone, for callers that have already settled the revocations.
std::optional<OutOfForce> outside_validity(const KeyRecord& key, Instant at);
// The earliest revocation among `revocations` that has taken effect by `at`.
std::optional<OutOfForce> revoked_by(const std::vector<codec::Revocation>& revocations, Instant at);

// The test itself: the row's window, then the directory's revocations of it: those the key's holder
// stands behind, and where it stands behind no row, the roster's of any row holding the key too.
FedResult<std::optional<OutOfForce>> out_of_force(FederationDirectory& dir, const KeyRecord& key, Instant at);

struct KeyStandingAt {
  std::optional<KeyRecord> record;      // the registered row, none when the key is unknown
  std::optional<OutOfForce> refusal;    // set when the registered key is out of force at `at`
  bool in_force() const { return record && !refusal; }
};
FedResult<KeyStandingAt> key_standing(FederationDirectory& dir, std::string_view key_id, Instant at);

// The directory's word on a signer it knows by its Ed25519 public key (base64), as records that
// name their signer by that key: a revocation its holder stands behind (one the key signed, or of
// a row its holder stands behind) ends the key's force, and at least one row its holder stands
// behind must be inside its window at `at`. Where its holder stands behind no row, every row
// holding it is its standing (an operator's agent, whose operator's row the engine cannot tell
// from a stranger's): the key is in force while any of them is inside its window, whatever order
// they were filed in, and a revocation the key signed or the roster signed of any of them ends it.
// A key no row holds is judged by its signature and the revocations of it the directory keeps.
// Index seeks all: the rows its holder may stand behind (as `holders_own_id` finds them), a row in
// its window or the rows whose windows bound the others, and the revocations in one statement.
FedResult<std::optional<OutOfForce>> public_key_out_of_force(FederationDirectory& dir,
                                                            std::string_view pubkey_ed25519_base64, Instant at);

// Whether `holder` holds the keys of `row`: the same Ed25519 key, and the row's ML-DSA-65 key where
// it holds one. A row holding that Ed25519 key beside another ML-DSA-65 key is another signer, so
// whoever holds the classical key alone speaks for no row of the hybrid signer's.
inline bool holds_the_keys_of(const KeyRecord& holder, const KeyRecord& row) {
  return holder.pubkey_ed25519_base64 == row.pubkey_ed25519_base64 &&
         (!row.pubkey_ml_dsa_65_base64 || holder.pubkey_ml_dsa_65_base64 == row.pubkey_ml_dsa_65_base64);
}

// Who signed the row's registration (`RegistrationSigner`): a row another key vouched for is its
// holder's word where the vouching row holds the same Ed25519 key or the roster anchored it, as
// for its revocations above, or where the row carries the key's own signature over its
// registration beside the anchor (an owner's upgrade of its node's row keeps it).
FedResult<RegistrationSigner> registration_signer(FederationDirectory& dir, const KeyRecord& row);
// A statement counts as its registered signer's: where `named` (the row a sender names as a
// statement's signer) holds its key on another key's word alone, and a row the key's holder stands
// behind holds the key too, that row's key id; else none. Filed under the alias, the statement would
// be the voucher's to withdraw, list and evict, and the holder's own copy answered as that row.
// Found without reading every row holding the key, or stepping over every key that vouched for
// one: the rows whose scrub key's row holds the key, the rows marked `holder_signed_candidate`, and
// the rows under each scrub key the roster may seat (the genesis's founders, the rows marked
// `accord_conferral_candidate`), each an index seek and each row judged again as it is read; its
// cost grows with the rows the key's holder and the roster signed, not with a stranger's.
FedResult<std::optional<std::string>> holders_own_id(FederationDirectory& dir, const KeyRecord& named);
// Whether the row may be its holder's word by a signature of its own rather than its scrub key's:
// it carries no scrub signature (the shape of an operator's peer row), or a co-signature under its
// own key id whose Ed25519 half verifies over its registration under its own Ed25519 key. Each
// write of a key row stores it beside the row (`holder_signed_candidate`), so that
// `holders_own_id` finds such rows through an index; it is wider than the judgement (the
// ML-DSA-65 half, the operator's mark), which every read makes again, and a stranger cannot make it
// true of a row holding another's key, lacking that key's Ed25519 half.
bool holder_signed_candidate(const KeyRecord& row);
// Whether the row may be a holder of the accord's powers, whose anchor speaks for the rows it
// scrubs: it claims "accord_holder" and a founder of the process's accord genesis signed its
// registration, under the founder's seat and with the Ed25519 key the genesis pins for it. Each
// write of a key row stores it beside the row (`accord_conferral_candidate`), so that
// `holders_own_id` reads the scrub keys the roster may seat from an index, not from the keys that
// vouched for rows; it is wider than the conferral (one founder's signature, not a majority of the
// roster in force), which every read judges again, and a stranger's claim, which no founder
// signed, never earns it. Without a genesis to check against, every claim is marked, and a read
// under one takes off the mark a row does not earn.
bool accord_conferral_candidate(const KeyRecord& row);
// Both marks, as every write of a key row stores them.
KeyMarks key_marks(const KeyRecord& row);
// The row's identity type where the key's own holder signed a registration stating it, else
// empty: what every check that grants a power by identity type reads.
FedResult<std::string> signed_identity_type(FederationDirectory& dir, const KeyRecord& row);

// The members of a roster a caller supplies that may still sign at `at`: a member whose key the
// directory holds out of force then is left out; one the directory does not know stays the
// caller's word.
FedResult<std::vector<verify::ThresholdMember>> members_in_force(FederationDirectory& dir,
                                                                 std::span<const verify::ThresholdMember> roster,
                                                                 Instant at);

// The standing of keys within one walk, each key's revocations read at most once.
class KeyStanding {
 public:
  KeyStanding(FederationDirectory& dir, Instant now) : dir_(dir), now_(now) {}
  Instant now() const { return now_; }
  // The key's record while it is in force: registered, inside its validity window, not revoked.
  FedResult<std::optional<KeyRecord>> active(std::string_view key_id);
  FedResult<bool> revoked(std::string_view key_id);
  // Revoked, or registered and outside its validity window: a key whose grants count for nothing.
  // A key the directory does not hold is out of force only once a revocation of it is held.
  FedResult<bool> out_of_force(std::string_view key_id);
  // An active key holding the role "user".
  FedResult<bool> user_role(std::string_view key_id);
  // Out of force by what the key's holder stands behind alone: a revocation of it, or a bound of
  // its window that a registration its holder signed states. A bound only a relay or a voucher
  // wrote beside the signature takes away what the key's signatures confer, never a place the key
  // holds against another key (a binding it made, a node it owns).
  FedResult<bool> out_of_force_by_its_holder(std::string_view key_id);
  // A key holding the role "user" that its holder has not put out of force, as above.
  FedResult<bool> user_place(std::string_view key_id);

 private:
  // `revoked` with the key's row already read (none when the directory does not hold it).
  FedResult<bool> revoked(std::string_view key_id, const std::optional<KeyRecord>& record);
  FedResult<bool> out_of_force_by_its_holder(std::string_view key_id, const std::optional<KeyRecord>& record);

  FederationDirectory& dir_;
  Instant now_;
  std::map<std::string, bool, std::less<>> revoked_;
};

}  // namespace rodad::federation::admission
