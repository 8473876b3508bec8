// The one-hop trust topology around a key, read from the attestations and keys the directory
// holds, through the interface only.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/time.h"
#include "federation/admission/delegation.h"
#include "federation/admission/signed_fields.h"
#include "federation/directory/topology.h"
#include "verify/vocabularies.h"

namespace rodad::federation {

namespace fe = errors::federation;
using codec::Attestation;

namespace {

// The one kind of statement an edge is folded from.
constexpr std::string_view kScores = "scores";

// A member of the envelope when the envelope is an object and the member a string.
std::optional<std::string> envelope_text(const Attestation& a, std::string_view member) {
  if (!a.attestation_envelope.is_object()) return std::nullopt;
  const json::Value* v = a.attestation_envelope.find(member);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A retraction whose signed reference names a kind of statement no edge here is folded from (a
// holder's claim, an eviction's; a delegation) takes back that statement alone: the signer's scores
// of the key it is about stand, whichever statement of the signer's holds the id it names.
bool names_no_edge(const Attestation& retraction) {
  const auto named_type = envelope_text(retraction, "references_attestation_type");
  return named_type && *named_type != kScores;
}

}  // namespace

FedResult<TrustTopology> trust_topology_walk(FederationDirectory& dir, const FederationDirectoryFilter& filter) {
  std::vector<Attestation> primary;
  if (filter.granter_key) {
    // Whichever key id a statement sent under the granter's id was filed under first.
    auto by = attestations_sent_under(dir, *filter.granter_key);
    if (!by) return std::unexpected(std::move(by.error()));
    primary = std::move(*by);
    if (filter.grantee_key)
      std::erase_if(primary, [&](const Attestation& a) { return a.attested_key_id != *filter.grantee_key; });
  } else if (filter.grantee_key) {
    auto about = dir.list_attestations_for(*filter.grantee_key);
    if (!about) return std::unexpected(std::move(about.error()));
    primary = std::move(*about);
  } else {
    return std::unexpected(
        fe::InvalidArgument{"FederationDirectoryFilter must set at least one of granter_key or grantee_key"});
  }
  if (filter.purpose)
    std::erase_if(primary, [&](const Attestation& a) { return envelope_text(a, "dimension") != filter.purpose; });

  std::vector<const Attestation*> scoring;
  std::vector<const Attestation*> retractions;
  std::map<std::pair<std::string, std::string>, Instant> revoked;
  std::set<std::string> delegates;
  for (const auto& a : primary) {
    // A scores row weighs only where its signed bytes say it is one: the same bytes under a type a
    // relay chose would otherwise add an edge its signer never drew.
    if (a.attestation_type == kScores) {
      if (admission::states_its_type(a)) scoring.push_back(&a);
    }
    else if (a.attestation_type == "withdraws" || a.attestation_type == "recants")
      retractions.push_back(&a);
    else if (a.attestation_type == "delegates_to") delegates.insert(a.attested_key_id);
  }
  // The pairs are a signer's, whichever of its key ids each statement was filed under.
  std::set<std::string> scoring_keys;
  std::set<std::string> scoring_signers;
  for (const auto* a : scoring) {
    scoring_keys.insert(a->attesting_key_id);
    scoring_signers.insert(admission::signer_of(*a));
  }
  // A retraction revokes the pair of its signer and the key it is about. One by reference whose
  // envelope names no subject is about what its signer's statement under that id is about: the key
  // beside it is a sender's word, or that of another key's row under the id it was bound to (one
  // its signer may withdraw, or one it waits beside for its own), and either would turn a
  // withdrawal of one statement against the signer's others about that key. Until the signer's
  // statement is stored it revokes nothing. Read only for a signer with an edge here, one seek.
  for (const auto* r : retractions) {
    if (names_no_edge(*r)) continue;
    std::string_view about = r->attested_key_id;
    std::optional<Attestation> own;
    if (const auto named = admission::reference_without_subject(*r)) {
      if (!scoring_signers.contains(admission::signer_of(*r))) continue;
      auto found = dir.attestation_of_signer(*named, r->attesting_key_id);
      if (!found) return std::unexpected(std::move(found.error()));
      own = std::move(*found);
      // Nor does it revoke anything by the signer's row of another type under the id, one whose
      // bytes do not sign it: it waits for the statement it names.
      if (!own || admission::names_another_of_its_signers_rows(*r, *own)) continue;
      about = own->attested_key_id;
    }
    revoked.try_emplace({admission::signer_of(*r), std::string(about)}, r->asserted_at);
  }
  // A withdrawal by reference whose envelope names no subject takes back the statement it names,
  // whatever key a sender filed its row about (another key's row under the same id, perhaps).
  for (const auto* a : scoring) {
    if (revoked.contains({admission::signer_of(*a), a->attested_key_id})) continue;
    auto naming = admission::retractions_naming(dir, *a);
    if (!naming) return std::unexpected(std::move(naming.error()));
    // Those name the signer's statement that signs the id, where this one beside it does not.
    if (naming->outranked) continue;
    for (const auto& r : naming->retractions)
      if (!names_no_edge(r) && admission::retraction_cancels(r, *a)) {
        revoked.try_emplace({admission::signer_of(*a), a->attested_key_id}, r.asserted_at);
        break;
      }
  }
  for (const auto& k : scoring_keys) {
    auto received = dir.list_attestations_for(k);
    if (!received) return std::unexpected(std::move(received.error()));
    for (const auto& a : *received)
      if (a.attestation_type == "delegates_to") delegates.insert(a.attested_key_id);
  }
  // One signer's edge is one, listed under the key id its statement was filed under.
  struct Entry {
    double weight = 0.0;
    std::optional<Instant> earliest;
    std::string key_id;
  };
  std::map<std::tuple<std::string, std::string, std::string>, Entry> aggregate;
  for (const auto* a : scoring) {
    Entry& e = aggregate[{admission::signer_of(*a), a->attested_key_id, envelope_text(*a, "dimension").value_or("")}];
    if (e.key_id.empty()) e.key_id = a->attesting_key_id;
    e.weight += a->weight.value_or(1.0);
    if (!e.earliest || a->asserted_at < *e.earliest) e.earliest = a->asserted_at;
  }
  TrustTopology out;
  std::set<std::string> node_keys;
  for (const auto& [key, entry] : aggregate) {
    const auto& [signer, b, d] = key;
    const std::string& a = entry.key_id;
    const auto revocation = revoked.find({signer, b});
    codec::TrustEdgeType type = codec::TrustEdgeType::direct;
    if (revocation != revoked.end()) {
      if (!filter.include_revoked) continue;
      type = codec::TrustEdgeType::adversarial;
    } else if (delegates.contains(a)) {
      type = codec::TrustEdgeType::delegated;
    }
    TrustTopologyEdge edge{b, a, d, d, entry.weight, type, *entry.earliest, std::nullopt};
    if (revocation != revoked.end()) edge.revoked_at = revocation->second;
    out.edges.push_back(std::move(edge));
    node_keys.insert(a);
    node_keys.insert(b);
  }
  for (const auto& k : node_keys) {
    auto record = dir.lookup_public_key(k);
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) out.nodes.push_back({(*record)->key_id, (*record)->identity_type, (*record)->identity_ref});
    else out.nodes.push_back({k, "", std::nullopt});
  }
  std::sort(out.nodes.begin(), out.nodes.end(), [](const auto& x, const auto& y) { return x.key_id < y.key_id; });
  std::sort(out.edges.begin(), out.edges.end(), [](const auto& x, const auto& y) {
    return std::tie(x.from_key, x.to_key, x.purpose) < std::tie(y.from_key, y.to_key, y.purpose);
  });
  return out;
}

}  // namespace rodad::federation
