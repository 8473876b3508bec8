/*
 * Turns the three accord records into JSON and back. Decoding is driven by constant tables: a row
 * gives a JSON key, whether the key is required, and the reader bound to the struct member that
 * takes the value, and each `decode` specialization hands its table and record name to
 * `json::decode_struct`. A decision nests a proposal, so its table leads back into
 * `decode<AccordProposal>`. Encoding does not use the tables but goes to the serializers in codec,
 * so a change to a record's fields has to be made on both sides.
 */
#include "federation/records/accord_json.h"

#include "codec/vocabulary.h"
#include "codec/writers.h"
#include "federation/records/group_member_json.h"

namespace rodad::federation {

namespace {

using codec::AccordDecision;
using codec::AccordParticipation;
using codec::AccordProposal;
using json::field;

// Only `action` becomes an enum here. The other five members go through `read_text`, not
// `read_time`, so a switch to a time reader for `window_until` would lose the received spelling.
constexpr json::Field<AccordProposal> PROPOSAL_FIELDS[] = {
    {"family_key_id", true, field<&AccordProposal::family_key_id, read_text>},
    {"action", true, field<&AccordProposal::action, codec::read_enum<codec::AccordAction>>},
    {"nonce", true, field<&AccordProposal::nonce, read_text>},
    {"window_until", true, field<&AccordProposal::window_until, read_text>},
    {"prior_family_digest", true, field<&AccordProposal::prior_family_digest, read_text>},
    {"payload_sha256", true, field<&AccordProposal::payload_sha256, read_text>},
};

// `signature` is read by the `ThresholdSignature` specialization of `decode`, which
// group_member_json.h declares. The declaration has to come before this use, so that include must
// stay even though no other name from it appears here.
constexpr json::Field<AccordParticipation> PARTICIPATION_FIELDS[] = {
    {"family_key_id", true, field<&AccordParticipation::family_key_id, read_text>},
    {"proposal_digest", true, field<&AccordParticipation::proposal_digest, read_text>},
    {"member_id", true, field<&AccordParticipation::member_id, read_text>},
    {"vote", true, field<&AccordParticipation::vote, codec::read_enum<codec::AccordVote>>},
    {"window_until", true, field<&AccordParticipation::window_until, read_text>},
    {"signed_at", true, field<&AccordParticipation::signed_at, read_text>},
    {"signature", true, field<&AccordParticipation::signature, decode<codec::ThresholdSignature>>},
};

// Each key is read by itself: the three counts and `authorized` are taken as given, not recomputed
// from one another or from `live_set`.
constexpr json::Field<AccordDecision> DECISION_FIELDS[] = {
    {"proposal", true, field<&AccordDecision::proposal, decode<AccordProposal>>},
    {"live_set", true, field<&AccordDecision::live_set, read_texts>},
    {"yes", true, field<&AccordDecision::yes, read_u64>},
    {"no", true, field<&AccordDecision::no, read_u64>},
    {"abstain", true, field<&AccordDecision::abstain, read_u64>},
    {"authorized", true, field<&AccordDecision::authorized, json::read_bool>},
};

}  // namespace

template <>
Decoded<AccordProposal> decode<AccordProposal>(const json::Value& v, Origin origin) {
  return json::decode_struct<AccordProposal>(v, "AccordProposal", PROPOSAL_FIELDS, origin);
}

template <>
Decoded<AccordParticipation> decode<AccordParticipation>(const json::Value& v, Origin origin) {
  return json::decode_struct<AccordParticipation>(v, "AccordParticipation", PARTICIPATION_FIELDS, origin);
}

template <>
Decoded<AccordDecision> decode<AccordDecision>(const json::Value& v, Origin origin) {
  return json::decode_struct<AccordDecision>(v, "AccordDecision", DECISION_FIELDS, origin);
}

Decoded<AccordProposal> deserialize_accord_proposal(std::string_view text) { return decode_json<AccordProposal>(text); }

// `Origin::tree` says that the value was parsed earlier and has no text positions for an error to
// point at.
Decoded<AccordProposal> accord_proposal_from_value(const json::Value& v) { return decode<AccordProposal>(v, Origin::tree); }

Decoded<AccordParticipation> accord_participation_from_value(const json::Value& v) {
  return decode<AccordParticipation>(v, Origin::tree);
}

Decoded<AccordDecision> accord_decision_from_value(const json::Value& v) {
  return decode<AccordDecision>(v, Origin::tree);
}

template <>
void encode<AccordProposal>(json::Writer& w, const AccordProposal& p) {
  codec::serialize_accord_proposal(w, p);
}

template <>
void encode<AccordParticipation>(json::Writer& w, const AccordParticipation& p) {
  codec::serialize_accord_participation(w, p);
}

template <>
void encode<AccordDecision>(json::Writer& w, const AccordDecision& d) {
  codec::serialize_accord_decision(w, d);
}

}  // namespace rodad::federation
