// The throw-away accord federation of the genesis tests: founders A1, B1 and C1 (test signers 1
// to 3), their founder table, the genesis document they all sign, and the genesis file holding
// both (with whatever further members a test adds).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "json/jcs.h"
#include "json/json.h"
#include "json/writer.h"
#include "test_federation.h"

namespace rodad::verify::test {

inline json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : members) o.set(k, v);
  return o;
}
inline json::Value str(std::string s) { return json::Value::from_string(std::move(s)); }

inline json::Value founder_table() {
  json::Value table = json::Value::array();
  for (const auto& [tag, id] : std::vector<std::pair<std::uint8_t, std::string>>{{1, "A1"}, {2, "B1"}, {3, "C1"}}) {
    const auto& s = signer(tag);
    table.push_back(object({{"member_id", str(id)},
                            {"ed25519_public_key_base64", str(s.ed_public_b64())},
                            {"mldsa65_public_key_base64", str(s.pq_public_b64())},
                            {"role", str("founder")}}));
  }
  return table;
}

inline json::Value genesis_document() {
  json::Value members = json::Value::array();
  for (const char* id : {"A1", "B1", "C1"}) members.push_back(object({{"key_id", str(id)}, {"role", str("founder")}}));
  const json::Value family = object({{"consensus_protocol", str("quorum:2/3")},
                                     {"consensus_protocol_entrenched", json::Value::from_bool(true)},
                                     {"family_key_id", str("diriziva-ruvuru")},
                                     {"family_name", str("DIRIZIVA_RUVURU")},
                                     {"members", members}});
  const std::string bytes = json::jcs_canonicalize(family).value();
  json::Value founder_signatures = json::Value::array();
  for (const auto& [tag, id] : std::vector<std::pair<std::uint8_t, std::string>>{{1, "A1"}, {2, "B1"}, {3, "C1"}}) {
    const auto sig = signer(tag).sign(id, bytes);
    founder_signatures.push_back(object({{"ed25519_signature_base64", str(sig.ed25519_signature_base64)},
                                         {"member_id", str(id)},
                                         {"mldsa65_signature_base64", str(*sig.mldsa65_signature_base64)}}));
  }
  return object({{"schema", str("nuvra.zdt.signed-object.v1")},
                 {"kind", str("accord_family_genesis")},
                 {"key_id", str("diriziva-ruvuru")},
                 {"created_at", str("2026-06-23T03:49:12.759189721+00:00")},
                 {"body", object({{"family", family}, {"founder_signatures", founder_signatures}})}});
}

inline std::string file_text(const json::Value& document, const json::Value& table,
                             std::initializer_list<std::pair<std::string, json::Value>> more = {}) {
  json::Value file = object({{"genesis_document", document}, {"founder_table", table}});
  for (const auto& [k, v] : more) file.set(k, v);
  json::Writer w;
  w.value(file);
  return w.take();
}

}  // namespace rodad::verify::test
