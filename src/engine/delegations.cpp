#include "engine/delegations.h"

#include "engine/attestation_emit.h"
#include "engine/blob_eviction.h"
#include "engine/key_directory.h"
#include "federation/admission/envelope.h"

namespace rodad::engine {

std::optional<std::string> require_pqc_local_signer(const Handle& h) {
  // The Ed25519 key alone cannot sign a federation-tier statement: refused before any work, as an
  // engine without a local key is.
  if (h.local_signer && h.local_signer->pqc_signer) return std::nullopt;
  return "this emit ceremony requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
         "local_pqc_key_path)";
}

federation::FedResult<std::string> emit_delegates_to(const Handle& h, const std::string& delegate_key_id,
                                                     const std::vector<std::string>& scopes, bool sub_delegation,
                                                     const std::optional<std::string>& delegation_purpose,
                                                     const std::optional<std::string>& community_id) {
  const bool owner_binding = delegation_purpose == "responsible_for";
  json::Value::Items scope_items;
  for (const auto& s : scopes) scope_items.push_back(json::Value::from_string(s));
  // Members in key order, as the envelope's text lists them.
  json::Value::Members m;
  if (community_id) m.emplace_back("community_id", json::Value::from_string(*community_id));
  m.emplace_back("delegate_key_id", json::Value::from_string(delegate_key_id));
  if (owner_binding) m.emplace_back("delegation_purpose", json::Value::from_string("responsible_for"));
  m.emplace_back("dimension", json::Value::from_string(owner_binding ? "ownership:responsible_party:node:v1"
                                                                     : "self:delegates_to:v1"));
  m.emplace_back("kind", json::Value::from_string("delegates_to"));
  m.emplace_back("scope", json::Value::array(std::move(scope_items)));
  m.emplace_back("sub_delegation", json::Value::from_bool(!owner_binding && sub_delegation));
  federation::EmitAttestationInput in;
  in.attestation_type = "delegates_to";
  in.attestation_envelope = json::Value::object(std::move(m));
  in.attested_key_id = delegate_key_id;
  return emit_attestation(h, std::move(in));
}

namespace {

// The id under which the engine's withdrawal of the target already stands: its stored row, or the
// one kept until the target comes. A withdrawal is one statement however often it is sent, so a
// repeat answers that id rather than a fresh one no read would ever list.
federation::FedResult<std::optional<std::string>> stored_withdrawal(const Handle& h, std::string_view target,
                                                                     const json::Value& envelope) {
  const std::string own = own_holder_key_id(h);
  const auto dir = directory_of(h);
  const auto same = [&](const codec::Attestation& a) {
    return a.attestation_type == "withdraws" && a.attesting_key_id == own && a.attestation_envelope == envelope;
  };
  auto listed = dir->list_attestations_by(own);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const auto& a : *listed)
    if (same(a)) return std::optional<std::string>(a.attestation_id);
  return dir->kept_retraction_id(target, own, same);
}

}  // namespace

federation::FedResult<std::string> emit_withdraws(const Handle& h, std::string_view target_attestation_id,
                                                  const std::string& delegate_key_id) {
  federation::EmitAttestationInput in;
  in.attestation_type = "withdraws";
  in.attestation_envelope = federation::admission::attestation_reference(target_attestation_id, "delegates_to");
  in.attested_key_id = delegate_key_id;
  auto stored = stored_withdrawal(h, target_attestation_id, in.attestation_envelope);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return std::move(**stored);
  return emit_attestation(h, std::move(in));
}

}  // namespace rodad::engine
