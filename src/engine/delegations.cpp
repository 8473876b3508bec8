#include "engine/delegations.h"

#include "engine/attestation_emit.h"
#include "federation/admission/envelope.h"

namespace rodad::engine {

std::optional<std::string> require_pqc_local_signer(const Handle& h) {
  if (h.local_signer) return std::nullopt;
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

federation::FedResult<std::string> emit_withdraws(const Handle& h, std::string_view target_attestation_id,
                                                  const std::string& delegate_key_id) {
  federation::EmitAttestationInput in;
  in.attestation_type = "withdraws";
  in.attestation_envelope = federation::admission::attestation_reference(target_attestation_id, "delegates_to");
  in.attested_key_id = delegate_key_id;
  return emit_attestation(h, std::move(in));
}

}  // namespace rodad::engine
