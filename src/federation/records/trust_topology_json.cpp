/*
 * Serialises the topology in a single pass into the caller's writer, nodes before edges, straight
 * from the two vectors: nothing is sorted, merged or checked, so an edge may name a key absent
 * from `nodes`.
 */
#include "federation/records/trust_topology_json.h"

namespace rodad::federation {

template <>
void encode<TrustTopology>(json::Writer& w, const TrustTopology& t) {
  w.begin_object();
  w.key("nodes").begin_array();
  for (const auto& n : t.nodes) {
    w.begin_object();
    w.key("key_id").string(n.key_id);
    w.key("identity_type").string(n.identity_type);
    // An absent optional drops its key from the object instead of writing null, as `revoked_at`
    // does below.
    if (n.identity_ref) w.key("identity_ref").string(*n.identity_ref);
    w.end_object();
  }
  w.end_array();
  w.key("edges").begin_array();
  for (const auto& e : t.edges) {
    w.begin_object();
    w.key("from_key").string(e.from_key);
    w.key("to_key").string(e.to_key);
    w.key("purpose").string(e.purpose);
    w.key("scope").string(e.scope);
    w.key("weight").number(e.weight);
    w.key("edge_type").string(codec::token(e.edge_type));
    w.key("granted_at");
    write_time(w, e.granted_at);
    if (e.revoked_at) {
      w.key("revoked_at");
      write_time(w, *e.revoked_at);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace rodad::federation
