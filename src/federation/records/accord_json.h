// The accord's records as JSON: a proposal to fire a halt, change the roster or resume, a member's
// signed participation in it, and the server's frozen decision over the members who took part.
// The store keeps them with their field values unchanged, so every text is held exactly as
// received: times are not rewritten (the proposal digest covers `window_until` byte for byte) and
// digests and nonces are compared as texts. Every field is required; none has a default.
//
// The value readers take what the put methods parsed from their payloads and what the stores
// read back (no positions; a repeated key has already kept its last value); the proposal is also
// read straight from a stored text.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "codec/shared_records.h"
#include "codec/record_json.h"

namespace rodad::federation {

Decoded<codec::AccordProposal> deserialize_accord_proposal(std::string_view text);
Decoded<codec::AccordProposal> accord_proposal_from_value(const json::Value& v);
Decoded<codec::AccordParticipation> accord_participation_from_value(const json::Value& v);
Decoded<codec::AccordDecision> accord_decision_from_value(const json::Value& v);

template <>
Decoded<codec::AccordProposal> decode<codec::AccordProposal>(const json::Value& v, Origin origin);
template <>
Decoded<codec::AccordParticipation> decode<codec::AccordParticipation>(const json::Value& v, Origin origin);
template <>
Decoded<codec::AccordDecision> decode<codec::AccordDecision>(const json::Value& v, Origin origin);

// Keys in declared order, tokens as strings, `live_set` in its stored order, counts in decimal.
template <>
void encode<codec::AccordProposal>(json::Writer& w, const codec::AccordProposal& p);
template <>
void encode<codec::AccordParticipation>(json::Writer& w, const codec::AccordParticipation& p);
template <>
void encode<codec::AccordDecision>(json::Writer& w, const codec::AccordDecision& d);

}  // namespace rodad::federation
