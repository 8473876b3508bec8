// Signed tree heads, witness cosignatures and their consistency proofs as JSON (the records are in
// codec/shared_records.h, their writers in codec/writers.h), and the locale records: the inclusion
// proof of a locale leaf, the leaf itself and the ballot of the merge comparator.
//
// Decoding a head leaves out each cosignature entry that does not decode as one (a relay's, not
// the producer's, to answer for) and keeps the others as given, checking neither their signatures
// nor their proofs; the admission of a stream head keeps only those that verify under their
// witness's registered key or whose witness has none (streams/operations.h). A stored list decodes
// whole or not at all.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/shared_records.h"
#include "records/signature_json.h"

namespace rodad::records {

using codec::SignedTreeHead;
using codec::WitnessConsistencyProof;
using codec::WitnessSignature;

// Hashes as 64 hex digits; their decoding and the proof's arithmetic are the inclusion check's.
struct LocaleInclusionProof {
  std::string leaf_hash;
  std::string lang_code;
  std::vector<std::string> sibling_hashes;
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;
  friend bool operator==(const LocaleInclusionProof&, const LocaleInclusionProof&) = default;
};

// Each value is hashed byte for byte into the leaf.
struct LocaleLeaf {
  std::string target;
  std::string lang_code;
  std::string files_root;
  std::string build_id;
  std::string signer_identity;
  friend bool operator==(const LocaleLeaf&, const LocaleLeaf&) = default;
};

// The three tiers of the merge comparator, in tier order.
struct WireBallot {
  std::uint8_t quorum_weight = 0;
  Instant signed_timestamp{};
  std::string canonical_bytes_hash;
  friend bool operator==(const WireBallot&, const WireBallot&) = default;
};

// The stored witness list: JSON text under SQLite, a JSON value column under PostgreSQL.
Decoded<std::vector<WitnessSignature>> witness_signatures_from_json(std::string_view text);
// The first `at_most` of the list's cosignatures, read no further: what a longer list holds past
// them is neither parsed nor checked.
Decoded<std::vector<WitnessSignature>> witness_signatures_from_json(std::string_view text, std::size_t at_most);
// Where the list's first `at_most` elements end in `text`, found by their brackets alone; none
// where the text ends first or holds no list of that shape (then only the whole text answers).
std::optional<std::size_t> witness_list_cut(std::string_view text, std::size_t at_most);
Decoded<std::vector<WitnessSignature>> witness_signatures_from_value(const json::Value& v);
std::string witness_signatures_to_json(const std::vector<WitnessSignature>& sigs);

}  // namespace rodad::records

namespace rodad::federation {
template <>
Decoded<codec::WitnessConsistencyProof> decode<codec::WitnessConsistencyProof>(const json::Value& v, Origin origin);
template <>
Decoded<codec::WitnessSignature> decode<codec::WitnessSignature>(const json::Value& v, Origin origin);
template <>
void encode<codec::WitnessSignature>(json::Writer& w, const codec::WitnessSignature& s);
// `witness_signatures` may be left out (also at the end of the positional form): no witnesses.
template <>
Decoded<codec::SignedTreeHead> decode<codec::SignedTreeHead>(const json::Value& v, Origin origin);
template <>
void encode<codec::SignedTreeHead>(json::Writer& w, const codec::SignedTreeHead& h);
template <>
Decoded<records::LocaleInclusionProof> decode<records::LocaleInclusionProof>(const json::Value& v, Origin origin);
template <>
Decoded<records::LocaleLeaf> decode<records::LocaleLeaf>(const json::Value& v, Origin origin);
template <>
Decoded<records::WireBallot> decode<records::WireBallot>(const json::Value& v, Origin origin);
}  // namespace rodad::federation
