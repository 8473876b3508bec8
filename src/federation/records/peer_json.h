// A peer's metadata row as JSON, and the form in which a peer's policy value is held. The Python
// methods and the directory capsule write the row alike, so a consumer sees the same bytes
// whichever road it took.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "codec/federation_records.h"
#include "json/json.h"
#include "json/writer.h"

namespace rodad::federation {

// The row's members in their declared order, absent ones left out, the policy as it is held.
void encode_peer_row(json::Writer& w, const codec::PeerMetadataRow& row);
std::string peer_row_json(const codec::PeerMetadataRow& row);

// A free-form policy value as the peer row holds it: object members in byte order of their keys,
// the last of a repeated key kept, numbers as written.
json::Value held_policy(const json::Value& v);

}  // namespace rodad::federation
