/*
 * Decodes tree heads, witness cosignatures and locale records through constexpr field tables, and
 * leaves the writing of heads and cosignatures to the codec writers. A head's table reaches down
 * through the cosignature table to the consistency proof table. Cosignatures are read under two
 * policies: inside a head a malformed entry is skipped, while a stored list fails as a whole. For
 * long stored lists a bracket scanner finds where the first few elements end, so that only that
 * prefix is parsed, with a full parse as the fallback when the scanner gives no answer.
 */
#include "records/tree_head_json.h"

#include "codec/writers.h"

namespace rodad::federation {

namespace {

using codec::SignedTreeHead;
using codec::WitnessConsistencyProof;
using codec::WitnessSignature;
using json::field;
using records::LocaleInclusionProof;
using records::LocaleLeaf;
using records::WireBallot;

// These keys, and those of the two tables for cosignatures and heads, must stay in step with the
// codec writers, which produce the stored form.
constexpr json::Field<WitnessConsistencyProof> PROOF_FIELDS[] = {
    {"prior_tree_size", true, field<&WitnessConsistencyProof::prior_tree_size, read_u64>},
    {"prior_root_hash", true, field<&WitnessConsistencyProof::prior_root_hash, records::read_hash32>},
    {"consistency_path", true, field<&WitnessConsistencyProof::consistency_path, records::read_hash32_list>},
};

// All three parts are required, so a bad signature or proof makes the whole cosignature
// undecodable, which is what the list reader below acts on.
constexpr json::Field<WitnessSignature> WITNESS_SIGNATURE_FIELDS[] = {
    {"witness_id", true, field<&WitnessSignature::witness_id, read_text>},
    {"signature", true, field<&WitnessSignature::signature, decode<codec::HybridSignature>>},
    {"consistency_proof", true, field<&WitnessSignature::consistency_proof, decode<WitnessConsistencyProof>>},
};

// The producer's signature covers none of a head's cosignatures: any relay may add one. An entry
// that does not decode as a cosignature is no witness's, so it is left out as one that does not
// verify would be, and the head stands on the producer's fields; the list itself is the head's.
Decoded<std::vector<WitnessSignature>> read_witness_signatures(const json::Value& v, Origin origin) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence", origin));
  std::vector<WitnessSignature> out;
  // The error of a skipped entry is dropped and the order of the others is kept: with three
  // entries and a malformed second, the result holds the first and third. The size may therefore
  // be smaller than the list received.
  for (const auto& item : v.items())
    if (auto w = decode<WitnessSignature>(item, origin)) out.push_back(std::move(*w));
  return out;
}

// Only the last key may be missing; the member then keeps its default. A present value that is not
// an array still fails the head.
constexpr json::Field<SignedTreeHead> HEAD_FIELDS[] = {
    {"log_id", true, field<&SignedTreeHead::log_id, read_text>},
    {"tree_size", true, field<&SignedTreeHead::tree_size, read_u64>},
    {"root_hash", true, field<&SignedTreeHead::root_hash, records::read_hash32>},
    {"timestamp", true, field<&SignedTreeHead::timestamp, read_time>},
    {"signature", true, field<&SignedTreeHead::signature, decode<codec::HybridSignature>>},
    {"witness_signatures", false, field<&SignedTreeHead::witness_signatures, read_witness_signatures>},
};

// Checks shape only. The hashes stay text, and the index and size are read independently of each
// other.
constexpr json::Field<LocaleInclusionProof> INCLUSION_FIELDS[] = {
    {"leaf_hash", true, field<&LocaleInclusionProof::leaf_hash, read_text>},
    {"lang_code", true, field<&LocaleInclusionProof::lang_code, read_text>},
    {"sibling_hashes", true, field<&LocaleInclusionProof::sibling_hashes, read_texts>},
    {"leaf_index", true, field<&LocaleInclusionProof::leaf_index, read_u64>},
    {"tree_size", true, field<&LocaleInclusionProof::tree_size, read_u64>},
};

constexpr json::Field<LocaleLeaf> LEAF_FIELDS[] = {
    {"target", true, field<&LocaleLeaf::target, read_text>},
    {"lang_code", true, field<&LocaleLeaf::lang_code, read_text>},
    {"files_root", true, field<&LocaleLeaf::files_root, read_text>},
    {"build_id", true, field<&LocaleLeaf::build_id, read_text>},
    {"signer_identity", true, field<&LocaleLeaf::signer_identity, read_text>},
};

// The weight has to fit in 8 bits, 0 to 255.
constexpr json::Field<WireBallot> BALLOT_FIELDS[] = {
    {"quorum_weight", true, field<&WireBallot::quorum_weight, read_u8>},
    {"signed_timestamp", true, field<&WireBallot::signed_timestamp, read_time>},
    {"canonical_bytes_hash", true, field<&WireBallot::canonical_bytes_hash, read_text>},
};

}  // namespace

template <>
Decoded<WitnessConsistencyProof> decode<WitnessConsistencyProof>(const json::Value& v, Origin origin) {
  return json::decode_struct<WitnessConsistencyProof>(v, "WitnessConsistencyProof", PROOF_FIELDS, origin);
}

template <>
Decoded<WitnessSignature> decode<WitnessSignature>(const json::Value& v, Origin origin) {
  return json::decode_struct<WitnessSignature>(v, "WitnessSignature", WITNESS_SIGNATURE_FIELDS, origin);
}

template <>
void encode<WitnessSignature>(json::Writer& w, const WitnessSignature& s) {
  codec::serialize_witness_signature(w, s);
}

template <>
Decoded<SignedTreeHead> decode<SignedTreeHead>(const json::Value& v, Origin origin) {
  return json::decode_struct<SignedTreeHead>(v, "SignedTreeHead", HEAD_FIELDS, origin);
}

template <>
void encode<SignedTreeHead>(json::Writer& w, const SignedTreeHead& h) {
  codec::serialize_signed_tree_head(w, h);
}

template <>
Decoded<LocaleInclusionProof> decode<LocaleInclusionProof>(const json::Value& v, Origin origin) {
  return json::decode_struct<LocaleInclusionProof>(v, "LocaleInclusionProof", INCLUSION_FIELDS, origin);
}

template <>
Decoded<LocaleLeaf> decode<LocaleLeaf>(const json::Value& v, Origin origin) {
  return json::decode_struct<LocaleLeaf>(v, "LocaleLeaf", LEAF_FIELDS, origin);
}

template <>
Decoded<WireBallot> decode<WireBallot>(const json::Value& v, Origin origin) {
  return json::decode_struct<WireBallot>(v, "WireBallot", BALLOT_FIELDS, origin);
}

}  // namespace rodad::federation

namespace rodad::records {

// Goes through the strict list decoder, not read_witness_signatures, so one malformed entry fails
// the list.
Decoded<std::vector<WitnessSignature>> witness_signatures_from_json(std::string_view text) {
  return decode_json_list<WitnessSignature>(text);
}

namespace {

// The end of the JSON value that starts at `at` (just past it), found by its brackets and strings
// alone; npos where the text ends first.
std::size_t value_end(std::string_view text, std::size_t at) {
  // Counts both bracket kinds together. For `{"a":[1]}` the depth runs 1, 2, 1, 0 and the scan
  // returns just past the last brace. Whether the kinds match is left to the parser that reads the
  // prefix.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      // Ends the value only when the string is itself the element; a string inside an object or
      // array leaves the depth above 0 and the scan goes on.
      if (!in_string && depth == 0) return i + 1;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'))
      return i;
  }
  return std::string_view::npos;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::size_t> witness_list_cut(std::string_view text, std::size_t at_most) {
  // No element ends a list of zero, so there is no cut; the caller reads the whole list and trims
  // it to nothing.
  if (at_most == 0) return std::nullopt;
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return std::nullopt;
  ++i;
  std::size_t taken = 0;
  for (;;) {
    while (i < text.size() && blank(text[i])) ++i;
    // Reached for an empty list, or when no element follows a comma.
    if (i == text.size() || text[i] == ']') return std::nullopt;
    const std::size_t end = value_end(text, i);
    if (end == std::string_view::npos) return std::nullopt;
    i = end;
    // Tested before the separator is looked at, so nothing past the last wanted element matters.
    // For `[{},{}]` a limit of 1 gives 3 and a limit of 2 gives 6; a limit of 3 finds `]` where a
    // comma is needed and gives none.
    if (++taken == at_most) return i;
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size() || text[i] != ',') return std::nullopt;
    ++i;
  }
}

Decoded<std::vector<WitnessSignature>> witness_signatures_from_json(std::string_view text, std::size_t at_most) {
  // The list's first `at_most` elements, cut out by their brackets; a list no longer than that,
  // or one whose shape the cut cannot follow, is read whole and cut after.
  const auto cut = witness_list_cut(text, at_most);
  if (!cut) {
    auto list = witness_signatures_from_json(text);
    // The size test matters because resize on a shorter list would append default cosignatures.
    if (list && list->size() > at_most) list->resize(at_most);
    return list;
  }
  std::string prefix(text.substr(0, *cut));
  // The cut stops before any separator, so one bracket closes the list again: `[{},{}]` cut at 3
  // becomes `[{}]`. The call below takes the overload without a limit.
  prefix += ']';
  return witness_signatures_from_json(prefix);
}

Decoded<std::vector<WitnessSignature>> witness_signatures_from_value(const json::Value& v) {
  // The value is already parsed, hence the tree origin: errors have no text position to report.
  return json::read_list(v, Origin::tree, decode<WitnessSignature>);
}

std::string witness_signatures_to_json(const std::vector<WitnessSignature>& sigs) { return encode_json_list(sigs); }

}  // namespace rodad::records
