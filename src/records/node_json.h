// The node-governance records exchanged with the host and with peers, as JSON: key-grant payloads,
// witness sets with their node signatures, governance cells, goal scopes and meta-goal alignments,
// accord carriers, list cursors and delivery attestations.
//
// Witness sets are carried and stored as given: their signatures do not cover their own
// `signed_at` and are not verified here, so nothing may rest a decision on a witness set without
// verifying each witness first. Delivery attestations and key grants are checked for shape only;
// their base64, lengths, UUIDs and signatures are the node-governance domains' checks.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/agent_record.h"
#include "codec/federation_records.h"
#include "codec/vocabulary.h"
#include "crypto/bytes.h"
#include "records/record_forms.h"

namespace rodad::records {

// ---------------------------------------------------------------------------------------------
// Key grants

enum class WrapAlgorithm : std::uint8_t { hpke_rfc9180_base_x25519_aes_gcm, x25519_mlkem768_aes256_gcm_hkdf_sha256 };
enum class KeyGrantScope : std::uint8_t { single_content, group_member, subscription_tier, stream_epoch };

struct KeyValidityWindow {
  Instant not_before{};
  Instant not_after{};
  friend bool operator==(const KeyValidityWindow&, const KeyValidityWindow&) = default;
};

struct KeyGrantPayload {
  std::string recipient_key_id;
  std::optional<std::string> content_sha256;
  std::optional<std::string> stream_id;
  std::optional<std::uint64_t> stream_epoch;
  std::string wrapped_dek_base64;
  WrapAlgorithm wrap_algorithm = WrapAlgorithm::hpke_rfc9180_base_x25519_aes_gcm;
  std::uint32_t ratchet_version = 0;
  KeyValidityWindow key_validity_window;
  KeyGrantScope scope = KeyGrantScope::single_content;
  std::string scope_id;
  std::vector<std::string> rotation_chain;
  friend bool operator==(const KeyGrantPayload&, const KeyGrantPayload&) = default;
};

// ---------------------------------------------------------------------------------------------
// Witness sets and governance signatures

// The signature of node-governance envelopes: it covers the envelope without its `signature`
// member, so not its own `signed_at`.
struct NodeHybridSignature {
  std::string ed25519;
  std::optional<std::string> ml_dsa_65;
  Instant signed_at{};
  friend bool operator==(const NodeHybridSignature&, const NodeHybridSignature&) = default;
};

struct Witness {
  std::string witness_id;
  std::string jurisdiction;
  std::string operator_;  // key `operator`
  std::string software_stack;
  double cell_expertise = 0;
  NodeHybridSignature signature;  // carried, not verified here
  friend bool operator==(const Witness&, const Witness&) = default;
};

struct DiversityProof {
  std::vector<std::string> jurisdictions;
  std::uint32_t operators_distinct = 0;
  std::uint32_t software_stacks_distinct = 0;
  bool cell_expertise_floor_met = false;
  friend bool operator==(const DiversityProof&, const DiversityProof&) = default;
};

// Claims only: the proof is not compared with the witnesses, nor the witnesses' signatures checked.
struct WitnessSet {
  std::vector<Witness> witnesses;
  DiversityProof diversity_proof;
  friend bool operator==(const WitnessSet&, const WitnessSet&) = default;
};

struct Cell {
  std::string domain;
  std::string language;
  std::optional<std::string> subject;
  friend bool operator==(const Cell&, const Cell&) = default;
};

std::optional<std::string_view> non_finite_field(const WitnessSet& s);

// The `witness_set` member of a contribution's canonical form: the set's value, or `null`.
void set_witness_set_member(json::Value& object, const std::optional<WitnessSet>& set);
// `signature` and a caller-named cell member of the object being written.
void write_signature_member(json::Writer& w, const NodeHybridSignature& s);
void write_cell_member(json::Writer& w, std::string_view key, const Cell& c);

// ---------------------------------------------------------------------------------------------
// Goals (codec::GoalScope, codec::MetaGoalAlignment)

using codec::GoalScope;
using codec::MetaGoalAlignment;

// ---------------------------------------------------------------------------------------------
// Accord carriers, list cursors, delivery attestations

struct AccordCarrier {
  crypto::Bytes payload_bytes;
  std::optional<std::string> rationale;
  friend bool operator==(const AccordCarrier&, const AccordCarrier&) = default;
};

// An announcement's `accord_payload`, read from the parsed contribution: `null` is no carrier.
Decoded<std::optional<AccordCarrier>> accord_carrier_from_value(const json::Value& v);

// The keyset cursor of the node-governance lists; the same record as every other listing's.
using ListCursor = codec::agent::RecordCursor;
Decoded<ListCursor> list_cursor_from_json(std::string_view text);
// Every list takes only "v1": "ListCursor version {} unsupported", followed by " (expected v1)"
// where the list names the version it takes (contributions, takedown notices, key grants).
std::optional<std::string> list_cursor_refusal(const ListCursor& cursor, bool names_expected_version);
// `next_cursor`: the cursor, or `null` on the last page.
void write_next_cursor(json::Writer& w, const std::optional<ListCursor>& cursor);

enum class DeliveryTransport : std::uint8_t { reticulum, tcp_tls, http_over_tls, other };

struct DeliveryAttestation {
  std::string announcement_id;
  std::string announcement_canonical_hash_base64;
  std::string peer_key_id;
  std::string peer_pubkey_ed25519_base64;
  Instant received_at{};
  DeliveryTransport transport_id = DeliveryTransport::reticulum;
  std::string signature_classical_base64;
  std::optional<std::string> signature_pqc_base64;
  friend bool operator==(const DeliveryAttestation&, const DeliveryAttestation&) = default;
};

}  // namespace rodad::records

namespace rodad::codec {
template <>
struct Vocabulary<records::WrapAlgorithm> {
  static constexpr std::string_view type_name = "WrapAlgorithm";
  static constexpr std::array<std::string_view, 2> names = {"hpke_rfc9180_base_x25519_aes_gcm",
                                                            "x25519_mlkem768_aes256_gcm_hkdf_sha256"};
};
template <>
struct Vocabulary<records::KeyGrantScope> {
  static constexpr std::string_view type_name = "KeyGrantScope";
  static constexpr std::array<std::string_view, 4> names = {"single_content", "group_member", "subscription_tier",
                                                            "stream_epoch"};
};
template <>
struct Vocabulary<records::DeliveryTransport> {
  static constexpr std::string_view type_name = "DeliveryTransport";
  static constexpr std::array<std::string_view, 4> names = {"reticulum", "tcp_tls", "http_over_tls", "other"};
};
}  // namespace rodad::codec

namespace rodad::federation {
template <>
Decoded<records::KeyValidityWindow> decode<records::KeyValidityWindow>(const json::Value& v, Origin origin);
template <>
Decoded<records::KeyGrantPayload> decode<records::KeyGrantPayload>(const json::Value& v, Origin origin);
template <>
void encode<records::KeyGrantPayload>(json::Writer& w, const records::KeyGrantPayload& p);
template <>
Decoded<records::NodeHybridSignature> decode<records::NodeHybridSignature>(const json::Value& v, Origin origin);
template <>
void encode<records::NodeHybridSignature>(json::Writer& w, const records::NodeHybridSignature& s);
template <>
Decoded<records::Witness> decode<records::Witness>(const json::Value& v, Origin origin);
template <>
void encode<records::Witness>(json::Writer& w, const records::Witness& x);
template <>
Decoded<records::DiversityProof> decode<records::DiversityProof>(const json::Value& v, Origin origin);
template <>
void encode<records::DiversityProof>(json::Writer& w, const records::DiversityProof& p);
template <>
Decoded<records::WitnessSet> decode<records::WitnessSet>(const json::Value& v, Origin origin);
template <>
void encode<records::WitnessSet>(json::Writer& w, const records::WitnessSet& s);
template <>
Decoded<records::Cell> decode<records::Cell>(const json::Value& v, Origin origin);
template <>
void encode<records::Cell>(json::Writer& w, const records::Cell& c);
template <>
Decoded<codec::GoalScope> decode<codec::GoalScope>(const json::Value& v, Origin origin);
template <>
void encode<codec::GoalScope>(json::Writer& w, const codec::GoalScope& s);
template <>
Decoded<codec::MetaGoalAlignment> decode<codec::MetaGoalAlignment>(const json::Value& v, Origin origin);
template <>
void encode<codec::MetaGoalAlignment>(json::Writer& w, const codec::MetaGoalAlignment& a);
template <>
Decoded<records::AccordCarrier> decode<records::AccordCarrier>(const json::Value& v, Origin origin);
template <>
Decoded<records::DeliveryAttestation> decode<records::DeliveryAttestation>(const json::Value& v, Origin origin);
template <>
void encode<records::DeliveryAttestation>(json::Writer& w, const records::DeliveryAttestation& a);
}  // namespace rodad::federation
