// Authority handed on by "delegates_to" attestations, and the questions asked of it: scoped
// reachability (as a bool and with a verdict), whether a key is rooted in a human user, its
// stewards and the keys a user stewards, the single owner of a node, and the admission rules that
// walk delegations (withdrawals, owner bindings, steward bindings over user keys).
//
// Authority that has lapsed never counts, in any of these: an edge past its `expires_at` or its
// envelope's `valid_until`, an edge whose granter or delegate key is revoked or outside its
// validity window, and an edge its granter retracted. A retraction ("withdraws" or "recants" by the
// granter, naming the delegate) cancels the one delegation its envelope references (one whose
// envelope names no subject, whatever key its row names); one that references none cancels the
// granter's delegations to that key asserted up to its own time, so a later re-grant stands.
//
// Thread-safety: the functions keep no state beyond one call; every directory read is its own
// operation, so any thread may call them at once. No transaction spans a walk.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/federation_records.h"
#include "federation/admission/key_standing.h"
#include "federation/directory/directory.h"
#include "store/signer_identity.h"

namespace rodad::federation::admission {

inline constexpr std::uint64_t MAX_DELEGATION_DEPTH = 16;

// --- Liveness ------------------------------------------------------------------------------------

// A piece of the comma-separated role list equal to `role` after trimming.
bool has_role(std::string_view identity_type, std::string_view role);
bool is_retraction(const codec::Attestation& a);
// Whether two statements are one signer's: the same key id, or the same keys that verified each
// (a signer may be named by several key ids: an alias, an anchored row, one another key
// vouched for holding its keys). A record whose signer no store has recorded is known by its id.
bool same_signer(const codec::Attestation& a, const codec::Attestation& b);
// The signer as the store recorded it on the row, or the key id of a record none recorded.
inline const std::string& signer_of(const codec::Attestation& a) {
  return a.signer_key.empty() ? a.attesting_key_id : a.signer_key;
}
// The signer a key row names: its Ed25519 key, with its ML-DSA-65 key where it holds one, as the
// store records it beside the rows that key verified.
inline std::string signer_of(const codec::KeyRecord& k) {
  std::optional<std::string_view> ml_dsa;
  if (k.pubkey_ml_dsa_65_base64) ml_dsa = *k.pubkey_ml_dsa_65_base64;
  return store::signer_identity(k.pubkey_ed25519_base64, ml_dsa);
}
// Whether `a` is a holder's claim of bytes (a "holds_bytes:sha256:" type): about its signer alone.
bool is_holder_claim(const codec::Attestation& a);
// Whether two key ids name one signer (the same keys), as the directory's rows of them say.
FedResult<bool> same_key_holder(FederationDirectory& dir, std::string_view a, std::string_view b);
// One kind of statement a read about a key asks for, by the directory's index of type.
using TypeRead = std::pair<std::string_view, FederationDirectory::TypeMatch>;
// Past its expires_at, or past an envelope "valid_until" that parses as RFC 3339.
bool attestation_lapsed(const codec::Attestation& a, Instant now);
// Whether the signed envelope names the key the statement is about (`attested_key_id`, or the
// delegate of a delegation): the row's subject is then the signer's word, not a sender's.
bool names_its_subject(const codec::Attestation& a);
// The id a retraction names by reference where its envelope names no subject: its signer's word
// about its own statement under that id, whatever key a sender filed the retraction's row about.
std::optional<std::string_view> reference_without_subject(const codec::Attestation& retraction);
// Whether the retraction's signed bytes name a holder's claim by reference (an eviction's form).
bool names_a_holders_claim(const codec::Attestation& retraction);
// Whether `row`, a row of the retraction's signer under the id it names, is none it names: the
// row's bytes do not sign that id (a relay may have filed it there, under the id of the statement
// that signs it) and the type the retraction's signed reference names is another. A holder's
// claim of one blob is another statement than its claim of another: a relay that files one under
// the id of the other gains no withdrawal of it. Such a retraction waits for the statement it
// names and ends nothing else, whichever arrived first.
bool names_another_of_its_signers_rows(const codec::Attestation& retraction, const codec::Attestation& row);
// Whether `retraction` (by the edge's granter, naming its delegate) cancels `edge`.
bool retraction_cancels(const codec::Attestation& retraction, const codec::Attestation& edge);
bool retracted_in(const std::vector<codec::Attestation>& granter_listing, const codec::Attestation& edge);
// A statement whose bytes do not sign its id, filed under it beside its signer's statement that
// does: its signer's references to that id name the other one, which outranks it. Looked for among
// rows at hand (a listing of the signer's, or of statements about one key); `retractions_naming`
// asks the directory.
bool outranked_in(std::span<const codec::Attestation> rows, const codec::Attestation& edge);
// `retraction_cancels`, except that a reference to the id of an outranked edge names the other.
bool cancels_unless_outranked(const codec::Attestation& retraction, const codec::Attestation& edge, bool outranked);
// The signer's retractions that name `statement` by its id, whatever key their rows are about, and
// whether the signer's statement that signs the id outranks it (none of them names it then).
// A statement is named by every attestation id a copy of it came under that its signer's withdrawal
// reached it by as that was written (`sent_as`, besides its row's): its signer's retraction naming
// another of them is answered as naming the row's.
struct RetractionsNaming {
  std::vector<codec::Attestation> retractions;
  // How many of `retractions`, from the first, name the row's own id; the rest name another id the
  // statement was sent under.
  std::size_t under_its_own_id = 0;
  bool outranked = false;
  std::vector<std::string> sent_as;
};
FedResult<RetractionsNaming> retractions_naming(FederationDirectory& dir, const codec::Attestation& statement);
// The retractions that can take `statement` back: its signer's about the key it is about, and its
// signer's that name it by reference whatever key their rows say they are about.
FedResult<std::vector<codec::Attestation>> retractions_of_statement(FederationDirectory& dir,
                                                                    const codec::Attestation& statement);

// The edge's envelope and times are live and neither end's key is out of force (revoked, or past its
// validity window): a delegation confers no more than its granter still holds.
FedResult<bool> edge_live(KeyStanding& keys, const codec::Attestation& edge);

// --- Scoped reachability -------------------------------------------------------------------------

enum class ReachabilityVerdict : std::uint8_t {
  Reachable,
  RetractedAtRoot,
  MissingScope,
  SignerUnreached,
  SubstrateUnavailable,
  NoTrustRoots,
};
std::string_view verdict_token(ReachabilityVerdict v);

// Breadth first from the start key along live "delegates_to" edges carrying `scope`; true as soon
// as one leads into a target. `attenuate`: from the second edge on a scope set may only narrow,
// and a key reached without sub-delegation is not expanded. `withdraws_aware`: retracted edges do
// not count.
FedResult<bool> reachable_under_scope_step(FederationDirectory& dir, std::string_view start_key_id,
                                           std::string_view scope, std::uint64_t max_depth,
                                           const std::set<std::string, std::less<>>& targets, bool attenuate,
                                           bool withdraws_aware);
// The walk of a moderation duty over one community: reachable_under_scope_step with the duty as
// scope and both switches on, following only the edges that serve the community (an edge whose
// envelope names another "community_id" was granted for that community alone). Each key a
// counting edge leads into is added to `reached` when given; the walk ends early only at a target.
FedResult<bool> reachable_under_duty(FederationDirectory& dir, std::string_view start_key_id, std::string_view duty,
                                     std::string_view community_id, std::uint64_t max_depth,
                                     const std::set<std::string, std::less<>>& targets,
                                     std::set<std::string, std::less<>>* reached = nullptr);
// The walk of the withdrawal rules: scope "consent_revocation", no attenuation, depth 16, and only
// the edges into a key whose own signed registration states "user" count.
// Each key a counting edge leads into is added to `reached` when given.
FedResult<bool> reachable_under_consent_revocation(FederationDirectory& dir, std::string_view start_key_id,
                                                   std::uint64_t max_depth,
                                                   const std::set<std::string, std::less<>>& targets,
                                                   std::set<std::string, std::less<>>* reached = nullptr);
FedResult<bool> reachable_under_scope(FederationDirectory& dir, std::string_view issuer, std::string_view target,
                                      std::string_view scope, std::uint64_t max_depth);
ReachabilityVerdict reachable_under_scope_with_reasons(FederationDirectory& dir, std::string_view issuer,
                                                       std::string_view target, std::string_view scope,
                                                       std::uint64_t max_depth);

// --- Delegation graph ----------------------------------------------------------------------------

struct WithdrawalEntry {
  std::string key_id;
  std::string kind;
  Instant withdrawn_at{};
};
struct DelegationEdge {
  std::string from_key;
  std::string to_key;
  std::string scope;
  Instant granted_at{};
  std::vector<std::string> evidence_refs;
  std::optional<WithdrawalEntry> withdrawn_by;
  std::uint64_t depth = 0;
};
struct DelegationGraph {
  std::string root_key;
  std::uint64_t max_depth = 0;
  std::vector<DelegationEdge> edges;
};

// Every "delegates_to" edge met breadth first from the key, retracted ones annotated, not dropped.
FedResult<DelegationGraph> delegates_to_graph_walk(FederationDirectory& dir, std::string_view from_key,
                                                   std::uint64_t max_depth);
std::string write_delegation_graph_json(const DelegationGraph& graph);

// --- Users and stewards --------------------------------------------------------------------------

// The key is a user's, belongs to a user's identity, or a user delegated to it live.
FedResult<bool> resolve_key_user_role(FederationDirectory& dir, std::string_view key_id);
// The user-role keys that steward the key, byte order.
FedResult<std::vector<std::string>> steward_bindings_of(FederationDirectory& dir, std::string_view key_id);
FedResult<bool> is_steward_bound(FederationDirectory& dir, std::string_view key_id);
// Every key the user key is a steward of, byte order.
FedResult<std::vector<std::string>> nodes_stewarded_by(FederationDirectory& dir, std::string_view user_key_id);
// Anchor first, the key last; empty when the key is not steward-bound.
FedResult<std::vector<std::string>> steward_binding_chain(FederationDirectory& dir, std::string_view key_id);

// --- Owners --------------------------------------------------------------------------------------

bool is_owner_binding(const json::Value& envelope);
FedResult<std::set<std::string>> live_owner_keys(FederationDirectory& dir, std::string_view node_key_id);

// --- Admission rules -----------------------------------------------------------------------------

// A second owner may not bind a node that has a live owner.
FedResult<void> admit_delegation_attestation(FederationDirectory& dir, const codec::Attestation& a);
// A delegation over a user key: minor guardianship or a bounded incapacity proxy only.
FedResult<void> binding_admission_reasons(FederationDirectory& dir, const codec::Attestation& a);
// The statement a retraction's reference by id reaches: its signer's own under that id, whatever
// other keys filed under it; else the row first stored under it, unless that is one its signer has
// no power over and a key its consent-revocation chain reaches filed a row under the id, or another
// key filed one under it about such a key that the signer may withdraw, or the key it is about
// filed a holder's claim under it, which it reaches then.
FedResult<std::optional<codec::Attestation>> referenced_statement(FederationDirectory& dir,
                                                                  const codec::Attestation& retraction);
// The keys other than `targets` from which a live consent-revocation delegation chain leads into
// one of them (the keys the withdrawal rules let retract a statement of a target or about one),
// found backwards along the edges into each key, granter by granter.
FedResult<std::set<std::string, std::less<>>> consent_revocation_holders(
    FederationDirectory& dir, const std::set<std::string, std::less<>>& targets);
// The rule (1 to 4) that lets the issuer of a "withdraws" retract its target; none when the rules
// do not apply.
FedResult<std::optional<std::uint8_t>> admit_canonical_binding_attestation(FederationDirectory& dir,
                                                                           const codec::Attestation& a);

}  // namespace rodad::federation::admission
