// The engine's side of the federation key directory: what only the engine can add to a directory
// operation — its own identity. Publication with the cold-path completion of the ML-DSA-65 half,
// the strict registration path, adoption and replication, the guarded PQC attach, and the
// registration of the engine's own key.
//
// Every key record is hashed and signed over the RFC 8785 form of its registration envelope, the
// form the registration gate verifies, so whatever the engine signs the gate admits.
//
// Thread-safety: the functions read the immutable handle and call the shared directory and
// signers; any thread, without the Python interpreter lock. The cold-path task runs later on a
// runtime worker with its own references.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cell.h"
#include "federation/directory/directory.h"

namespace rodad::engine {

using federation::FedResult;

std::shared_ptr<federation::FederationDirectory> directory_of(const Handle& h);

// The derived federation key id of the engine's signer, none when it cannot be derived.
std::optional<std::string> own_key_id(const Handle& h);

// Publishes the record; with a local ML-DSA-65 signer, a row this engine scrubbed is completed in
// the background afterwards.
FedResult<void> publish_key(const Handle& h, codec::KeyRecord record);
// The strict gate, then publication without the cold path.
FedResult<void> register_federation_key(const Handle& h, codec::KeyRecord record);
FedResult<federation::AdoptOutcome> adopt_scrub_upgrade(const Handle& h, codec::KeyRecord record);
FedResult<federation::ReplicatedKeyOutcome> apply_replicated_key_record(const Handle& h, codec::KeyRecord record);
// Attaches an ML-DSA-65 half after checking it signs the row's canonical envelope followed by its
// Ed25519 signature, under the key it brings (the engine's own key for the engine's own rows).
FedResult<void> attach_key_pqc_signature(const Handle& h, std::string_view key_id, std::string_view pubkey_b64,
                                         std::string_view signature_b64);

struct SelfRegistration {
  std::string identity_type;
  std::string identity_ref;
  std::optional<codec::Instant> valid_until;
  std::optional<json::Value> registration_envelope;
  std::vector<std::string> roles;
};
// Registers the engine's own key, self-signed; the derived key id. Registering the same inputs
// again returns the same id and writes nothing.
FedResult<std::string> register_self_federation_key(const Handle& h, SelfRegistration in);

// Why the engine may sign nothing into its store: the store's directory row of the engine's own key
// id, a row the engine stands behind (its registration signed with the engine's Ed25519 key), holds
// another Ed25519 or ML-DSA-65 key than those the engine was started with. Whatever the engine signed
// there would be held to the row's keys and break for good, so every door that signs into the store
// (audit appends, trust grants, blob claims, the registration) asks this before it writes anything.
struct OwnKeyRefusal {
  std::string text;
  // The row holds the engine's Ed25519 key beside another ML-DSA-65 key (an ML-DSA-65 seed
  // replaced), which the registration answers as its own conflict.
  bool ml_dsa_65_only = false;
  // The row could not be read: nothing was decided, and nothing is written.
  bool lookup_failed = false;
};
// None where the engine signs nothing as its own identity (no local Ed25519 key), where the store
// holds no row the engine stands behind under its key id, or where that row holds the engine's keys
// (an engine holding its Ed25519 key alone is not held to the row's ML-DSA-65 key). A row a stranger
// filed under the engine's key id is never consulted. One indexed read, and a signature check only
// where the row disagrees, until the store is once found to hold no other key: the engine's
// standing is then settled for its life (only the engine's own registration, which holds its keys,
// or a stranger's row, which is not consulted, can come under its key id later), and an append
// goes on being held to its row as that row stands, in its own transaction. A refusal is not kept:
// a row put back lets the next call through.
std::optional<OwnKeyRefusal> own_key_refusal(const Handle& h);
// The same check made anew, whatever was settled: a door whose signing failed asks it, so that a row
// rewritten under the running engine is refused as a reopened engine refuses it.
std::optional<OwnKeyRefusal> own_key_refusal_anew(const Handle& h);

}  // namespace rodad::engine
