// Method rows of delegations and steward bindings: the engine's grants, steward binds and their
// withdrawal, and the reads over the edges (listing, graph, scoped reachability, stewards, owner,
// provenance and rooting of a key). The reads run the same walks on either back-end's directory.
#include <set>

#include <fmt/format.h>

#include "engine/delegations.h"
#include "engine/key_directory.h"
#include "federation/admission/delegation.h"
#include "federation/records/attestation_json.h"
#include "federation/rooting/rooting.h"
#include "ffi/emit_ceremony.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"

namespace rodad::ffi {
namespace {

using errors::FederationError;
using FedFailure = EmitFailure;
namespace adm = federation::admission;
namespace rooting = federation::rooting;

// A chain read that stopped: raised as VidiQueryError with the method and the rejection's kind.
struct VidiQueryText {
  // Holds the complete exception text, method prefix included; the converter adds nothing to it.
  std::string message;
};
using ProvenanceFailure = std::variant<ValueErrorText, VidiQueryText>;

}  // namespace

// The unnamed namespace is closed around this specialization because C++ accepts one only in a
// namespace that encloses the primary template. It also has to stand before the first use that
// would instantiate ErrorConverter for this type, which means before the method table.
template <>
struct ErrorConverter<VidiQueryText> {
  // The call is qualified because, inside this struct, a plain raise would find the member
  // function itself and not the namespace's function.
  static PyObject* raise(VidiQueryText e) { return ffi::raise(Exc::VidiQueryError, e.message); }
};

namespace {


// The grant is emitted inside ceremony, which also gives the call its result and failure type. The
// scopes, the sub-delegation flag and the purpose go to emit_delegates_to as received, so this
// body holds no rule of its own about how they combine.
std::expected<std::string, FedFailure> grant_delegation_body(const engine::Handle& h, IdText delegate_key_id,
                                                             std::vector<std::string> scopes, bool sub_delegation,
                                                             std::optional<std::string> delegation_purpose) {
  // The lambda refers to this function's parameters, so it has to run before ceremony returns; it
  // must not be kept for later.
  return ceremony(h, [&] {
    return engine::emit_delegates_to(h, delegate_key_id.value, scopes, sub_delegation, delegation_purpose);
  });
}

// Takes the same path as grant_delegation_body and differs in one argument: sub-delegation is
// fixed to false. The Python method offers no parameter for it, so a caller who wants the delegate
// to pass scopes on has to use grant_delegation.
std::expected<std::string, FedFailure> steward_bind_body(const engine::Handle& h, IdText node_or_agent_key_id,
                                                         std::vector<std::string> infra_scopes,
                                                         std::optional<std::string> delegation_purpose) {
  return ceremony(h, [&] {
    return engine::emit_delegates_to(h, node_or_agent_key_id.value, infra_scopes, false, delegation_purpose);
  });
}

// Nothing is deleted here. The withdrawal is a further signed attestation, emitted through the
// same ceremony as the grants, which is why the listing below can still return a grant after it
// was withdrawn.
std::expected<std::string, FedFailure> revoke_delegation_body(const engine::Handle& h, IdText target_attestation_id,
                                                              IdText delegate_key_id) {
  return ceremony(h, [&] { return engine::emit_withdraws(h, target_attestation_id.value, delegate_key_id.value); });
}

// Reads all attestations about the key, then keeps the delegates_to ones, one for each statement
// key. Rows stay in the order in which the directory lists them, and neither withdrawal nor expiry
// is looked at. A key without grants gives an empty list, not an error.
std::expected<std::string, FederationError> delegations_to_json_body(const engine::Handle& h, std::string key_id) {
  const auto dir = engine::directory_of(h);
  auto about = dir->list_attestations_for(key_id);
  if (!about) return std::unexpected(std::move(about.error()));
  // A row is its signer's statement: another key's grant under the same id is another row, and
  // one seen by its id alone would hide the signer's grant from its delegate's listing.
  std::vector<codec::Attestation> kept;
  // Holds the statement keys already listed; insert reports through .second whether the key is
  // new. With rows G1 from signer A, G1 from A again and G1 from signer B, the first and the third
  // are kept.
  std::set<federation::StatementKey> seen;
  // The type is tested first, so attestations of other types do not enter the set. The statement
  // key is computed before the row is moved into kept, and the moved-from entry is not read
  // afterwards.
  for (auto& a : *about)
    if (a.attestation_type == "delegates_to" && seen.insert(federation::statement_of(a)).second)
      kept.push_back(std::move(a));
  json::Writer w;
  federation::encode_list(w, kept);
  return w.take();
}

// The depth is passed to the walk unchanged, and so is the starting key. A failed walk is returned
// as an error, so the caller does not receive a partial graph as if it were complete.
std::expected<std::string, FederationError> delegates_to_graph_body(const engine::Handle& h, std::string from_key,
                                                                    std::uint64_t max_depth) {
  const auto dir = engine::directory_of(h);
  auto graph = adm::delegates_to_graph_walk(*dir, from_key, max_depth);
  if (!graph) return std::unexpected(std::move(graph.error()));
  return adm::write_delegation_graph_json(*graph);
}

// A false here means that the walk ended without a qualifying chain, while a directory that failed
// is an error. Callers that need to know why the answer is no use the variant with reasons.
std::expected<bool, FederationError> reachable_under_scope_body(const engine::Handle& h, std::string issuer_key_id,
                                                                std::string target_key_id, std::string scope,
                                                                std::uint64_t max_depth) {
  const auto dir = engine::directory_of(h);
  return adm::reachable_under_scope(*dir, issuer_key_id, target_key_id, scope, max_depth);
}

// Unlike reachable_under_scope_body it has no error result: the walk's outcome is always turned
// into a token. A caller has to compare the text with "reachable" and must not take a returned
// string as consent, since substrate_unavailable arrives in the same way.
std::string reachable_under_scope_with_reasons_body(const engine::Handle& h, std::string issuer_key_id,
                                                    std::string target_key_id, std::string scope,
                                                    std::uint64_t max_depth) {
  const auto dir = engine::directory_of(h);
  return std::string(
      adm::verdict_token(adm::reachable_under_scope_with_reasons(*dir, issuer_key_id, target_key_id, scope, max_depth)));
}

// Keeps the order of the vector, which carries meaning for a binding chain (anchor first, the key
// last). An empty vector gives "[]".
std::string key_list_json(const std::vector<std::string>& keys) {
  json::Writer w;
  w.begin_array();
  for (const auto& k : keys) w.string(k);
  w.end_array();
  return w.take();
}

// One body for the reads that turn a key id into a list of keys. The query is a template argument,
// not a run-time one, so each instantiation is a separate function with the plain (handle, key_id)
// parameters that a method row can name. A query used here must accept the directory and the key,
// and return either a list of strings or a FederationError.
template <auto Query>
std::expected<std::string, FederationError> key_list_body(const engine::Handle& h, std::string key_id) {
  const auto dir = engine::directory_of(h);
  auto keys = Query(*dir, key_id);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return key_list_json(*keys);
}

// Returns JSON text, so Python receives the string "false", which is truthy there; callers have to
// parse or compare it. reachable_under_scope, in contrast, returns a bool.
std::expected<std::string, FederationError> is_steward_bound_json_body(const engine::Handle& h, std::string key_id) {
  const auto dir = engine::directory_of(h);
  auto bound = adm::is_steward_bound(*dir, key_id);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return std::string(*bound ? "true" : "false");
}

// Three outcomes have to be kept apart: a failed lookup, several live owners included, is an
// error; no owner is the JSON text null; and an owner is a JSON string.
std::expected<std::string, FederationError> owner_of_json_body(const engine::Handle& h, std::string key_id) {
  const auto dir = engine::directory_of(h);
  auto owner = federation::owner_of(*dir, key_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // The outer test above asked whether the lookup worked; this one asks whether it found an owner.
  // Without it the dereference below would read an empty optional.
  if (!*owner) return std::string("null");
  json::Writer w;
  // The writer adds the quotes and escapes, so the owner k1 comes back as the four characters "k1"
  // with its quotes, and cannot be confused with the bare null above.
  w.string(**owner);
  return w.take();
}

// A key the directory does not hold is the caller's mistake; a chain that breaks on the way is the
// stored directory's.
std::expected<std::string, ProvenanceFailure> provenance_chain_body(const engine::Handle& h, std::string key_id) {
  const auto dir = engine::directory_of(h);
  // The walk returns either a chain or a rejection in one variant, not an expected, so the
  // rejection is looked for first.
  auto walked = rooting::walk_provenance(*dir, key_id);
  if (const auto* r = std::get_if<rooting::RootingRejection>(&walked)) {
    std::string message = fmt::format("provenance_chain: {}", r->kind());
    // Both branches carry the same text and differ only in the exception type. An unknown starting
    // key gives ValueError "provenance_chain: rooting_unknown_key_id"; each other reason becomes a
    // VidiQueryError with its own kind after the prefix.
    if (r->reason == rooting::RootingRejection::Reason::unknown_key_id)
      return std::unexpected(ValueErrorText{std::move(message)});
    return std::unexpected(VidiQueryText{std::move(message)});
  }
  // With the rejection excluded, the chain is what remains. If the variant gained a third
  // alternative, std::get would throw here, so such a change needs its own branch above.
  return rooting::write_provenance_chain_json(std::get<rooting::ProvenanceChain>(walked));
}

// A rejected binding is a result, not an exception: the verdict is written as JSON either way, and
// the caller has to read it. The claimed public key is passed on as base64 text without being
// decoded here.
std::string root_binding_body(const engine::Handle& h, std::string key_id, std::string claimed_pubkey_ed25519_base64) {
  const auto dir = engine::directory_of(h);
  return rooting::write_rooting_verdict_json(rooting::root_binding(*dir, key_id, claimed_pubkey_ed25519_base64));
}

}  // namespace

// The rows for steward_bindings_of_json, nodes_stewarded_by_json and steward_binding_chain_json
// share key_list_body and differ only in the query given as its template argument. A further read
// that maps a key to a list of keys needs just a row, not a new body.
std::vector<PyMethodDef> engine_delegation_methods() {
  return {
      RODAD_METHOD(Engine, grant_delegation, "$self, delegate_key_id, scopes, sub_delegation, delegation_purpose=None",
                   "Delegate the scopes to delegate_key_id as the engine's local identity (a signed delegates_to "
                   "attestation); delegation_purpose \"responsible_for\" makes it the node's owner binding, without "
                   "sub-delegation. Returns the new attestation_id.",
                   grant_delegation_body, checked),
      RODAD_METHOD(Engine, steward_bind, "$self, node_or_agent_key_id, infra_scopes, delegation_purpose=None",
                   "grant_delegation of infrastructure scopes to a node or agent key, never with sub-delegation. "
                   "Returns the new attestation_id.",
                   steward_bind_body, checked),
      RODAD_METHOD(Engine, revoke_delegation, "$self, target_attestation_id, delegate_key_id",
                   "Withdraw the delegation target_attestation_id with a signed withdraws attestation naming the "
                   "delegate; the grant's row stays. Returns the withdrawal's attestation_id: the one already "
                   "stored (or kept until the grant comes) when the engine withdrew the grant before.",
                   revoke_delegation_body, checked),
      RODAD_METHOD(Engine, delegations_to_json, "$self, key_id",
                   "The delegates_to attestations naming key_id as delegate, newest first, as a JSON array; "
                   "withdrawn and expired grants included.",
                   delegations_to_json_body, checked),
      RODAD_METHOD(Engine, delegates_to_graph, "$self, from_key, max_depth",
                   "The delegation edges reached breadth first from from_key within max_depth hops (at most 16) as "
                   "a JSON DelegationGraph; withdrawn edges are annotated, not dropped.",
                   delegates_to_graph_body, checked),
      RODAD_METHOD(Engine, reachable_under_scope, "$self, issuer_key_id, target_key_id, scope, max_depth",
                   "Whether a chain of live delegations carrying scope, narrowing and allowing sub-delegation on "
                   "the way, leads from the issuer to the target within max_depth edges (at most 16).",
                   reachable_under_scope_body, checked),
      RODAD_METHOD(Engine, reachable_under_scope_with_reasons, "$self, issuer_key_id, target_key_id, scope, max_depth",
                   "reachable_under_scope as a verdict token: reachable, retracted_at_root, missing_scope, "
                   "signer_unreached, substrate_unavailable or no_trust_roots.",
                   reachable_under_scope_with_reasons_body, checked),
      RODAD_METHOD(Engine, is_steward_bound_json, "$self, key_id",
                   "\"true\" when the key resolves to a user key (itself, its identity or a live delegation from "
                   "one), else \"false\".",
                   is_steward_bound_json_body, checked),
      RODAD_METHOD(Engine, steward_bindings_of_json, "$self, key_id",
                   "The user keys that steward key_id, as a JSON array in byte order.",
                   key_list_body<&adm::steward_bindings_of>, checked),
      RODAD_METHOD(Engine, nodes_stewarded_by_json, "$self, steward_user_key_id",
                   "The keys that steward_user_key_id stewards, as a JSON array in byte order.",
                   key_list_body<&adm::nodes_stewarded_by>, checked),
      RODAD_METHOD(Engine, steward_binding_chain_json, "$self, key_id",
                   "The binding of key_id to a user key as a JSON array, anchor first and the key last; [] when it "
                   "is not steward-bound.",
                   key_list_body<&adm::steward_binding_chain>, checked),
      RODAD_METHOD(Engine, owner_of_json, "$self, key_id",
                   "The node's one live owner as a JSON string, or null; several live owners are ValueError "
                   "\"federation_ambiguous_node_owner\".",
                   owner_of_json_body, checked),
      RODAD_METHOD(Engine, provenance_chain, "$self, key_id",
                   "The key's provenance chain along scrub_key_id up to a self-signed row, as JSON, unverified; "
                   "ValueError \"provenance_chain: rooting_unknown_key_id\" for a key the directory does not hold, "
                   "VidiQueryError \"provenance_chain: rooting_...\" when the stored chain cannot be read.",
                   provenance_chain_body, checked),
      RODAD_METHOD(Engine, root_binding, "$self, key_id, claimed_pubkey_ed25519_base64",
                   "Whether the claimed key binding roots in a verified provenance chain up to a founding steward "
                   "of the deployment's accord: a JSON RootingVerdict, confirmed or rejected with its reason.",
                   root_binding_body, checked),
  };
}

}  // namespace rodad::ffi
