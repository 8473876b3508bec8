// The throw-away accord federation of the genesis tests: founders A1, B1 and C1 (test signers 1
// to 3), their founder table, the genesis document they all sign, and the genesis file holding
// both (with whatever further members a test adds).
#pragma once

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "json/jcs.h"
#include "json/json.h"
#include "json/writer.h"
#include "test_federation.h"
#include "verify/accord_genesis.h"

namespace rodad::verify::test {

inline json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : members) o.set(k, v);
  return o;
}
inline json::Value str(std::string s) { return json::Value::from_string(std::move(s)); }

// The founders' key ids, test signers 1 to 3 in seat order.
using FounderIds = std::array<std::string, 3>;
inline const FounderIds kFounderIds{"A1", "B1", "C1"};

inline std::vector<std::pair<std::uint8_t, std::string>> founder_seats(const FounderIds& ids) {
  return {{1, ids[0]}, {2, ids[1]}, {3, ids[2]}};
}

inline json::Value founder_table(const FounderIds& ids = kFounderIds) {
  json::Value table = json::Value::array();
  for (const auto& [tag, id] : founder_seats(ids)) {
    const auto& s = signer(tag);
    table.push_back(object({{"member_id", str(id)},
                            {"ed25519_public_key_base64", str(s.ed_public_b64())},
                            {"mldsa65_public_key_base64", str(s.pq_public_b64())},
                            {"role", str("founder")}}));
  }
  return table;
}

inline json::Value genesis_document(const FounderIds& ids = kFounderIds) {
  json::Value members = json::Value::array();
  for (const auto& id : ids) members.push_back(object({{"key_id", str(id)}, {"role", str("founder")}}));
  const json::Value family = object({{"consensus_protocol", str("quorum:2/3")},
                                     {"consensus_protocol_entrenched", json::Value::from_bool(true)},
                                     {"family_key_id", str("diriziva-ruvuru")},
                                     {"family_name", str("DIRIZIVA_RUVURU")},
                                     {"members", members}});
  const std::string bytes = json::jcs_canonicalize(family).value();
  json::Value founder_signatures = json::Value::array();
  for (const auto& [tag, id] : founder_seats(ids)) {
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

// Points this process's accord genesis at a file of this federation, so that test signers 1 to 3
// are the pinned founders, seated under `ids`: a founder's powers are its own row's, so a test
// registers each founder's key under its seat's id. Call before anything reads the genesis (it is
// read once per process).
inline void install_founders_genesis(const std::string& name, const FounderIds& ids = kFounderIds) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("rodad_" + name + "_genesis_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << file_text(genesis_document(ids), founder_table(ids));
  ::setenv(ACCORD_GENESIS_SETTING, path.c_str(), 1);
}

}  // namespace rodad::verify::test
