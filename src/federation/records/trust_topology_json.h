// The answer of the directory's trust-topology query as JSON: the keys involved, resolved through
// the key directory, and the trust edges between them. Output only; the engine never reads it
// back. Nodes and edges come out in the order the query produced them.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "codec/record_json.h"

namespace rodad::federation {

struct TrustTopologyNode {
  std::string key_id;
  std::string identity_type;                // from the key's record
  std::optional<std::string> identity_ref;  // from the key's record
};

struct TrustTopologyEdge {
  std::string from_key;  // the trusting key
  std::string to_key;    // the trusted key
  std::string purpose;   // free text
  std::string scope;
  double weight = 0;  // accumulated over the attestations that make up the edge
  codec::TrustEdgeType edge_type = codec::TrustEdgeType::direct;
  codec::Instant granted_at{};
  std::optional<codec::Instant> revoked_at;
};

struct TrustTopology {
  std::vector<TrustTopologyNode> nodes;
  std::vector<TrustTopologyEdge> edges;
};

// `nodes` and `edges` always (`[]` when empty); a weight that is not finite as `null`.
template <>
void encode<TrustTopology>(json::Writer& w, const TrustTopology& t);

}  // namespace rodad::federation
