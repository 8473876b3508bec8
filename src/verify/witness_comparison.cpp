/*
 * Groups witnesses by peer, epoch and namespace set, and reports the groups that hold more than
 * one root. Stored rows first have their hexadecimal roots decoded, then go through the same
 * classification as witnesses already in memory. Each finding can then be turned into an event.
 * Ordered maps and sets make the result independent of the input order. No signature is checked
 * here.
 */
#include "verify/witness_comparison.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "crypto/encoding.h"

namespace rodad::verify {

namespace {

// Either case of hexadecimal digit is accepted; anything but 64 of them is not a root.
std::optional<WitnessRoot> decode_root(std::string_view text) {
  // Guards the copy below: 64 digits decode to exactly the 32 bytes that the root array holds, and
  // longer input would write past its end.
  if (text.size() != 64) return std::nullopt;
  const auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::nullopt;
  WitnessRoot root{};
  std::copy(bytes->begin(), bytes->end(), root.begin());
  return root;
}

// Works on its own copy. Sorting must come first, because unique removes only adjacent repeats:
// {"b","a","b"} becomes {"a","b","b"}, then {"a","b"}.
std::vector<std::string> normalised(std::vector<std::string> namespaces) {
  std::sort(namespaces.begin(), namespaces.end());
  namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
  return namespaces;
}

json::Value text_array(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& i : items) a.push_back(json::Value::from_string(i));
  return a;
}

}  // namespace

std::expected<WitnessComparison, WitnessAdmitError> compare_wholeness_witnesses(
    std::span<const WholenessWitnessRecord> rows) {
  std::vector<WholenessWitness> witnesses;
  witnesses.reserve(rows.size());
  for (const auto& row : rows) {
    const auto root = decode_root(row.merkle_root);
    if (!root) return std::unexpected(WitnessAdmitError(errors::witness_admit::MalformedRoot{}));
    witnesses.push_back({row.peer_id, row.epoch_id, row.observed_at_unix_ms, row.claim_namespaces, *root,
                         row.leaf_count, row.witness_version});
  }
  return classify_wholeness_witnesses(witnesses);
}

WitnessComparison classify_wholeness_witnesses(std::span<const WholenessWitness> witnesses) {
  // Keys order by peer (bytes), epoch (number), then the namespace set element by element with
  // a shorter list before its extensions; roots order by their bytes.
  using GroupKey = std::tuple<std::string, std::uint64_t, std::vector<std::string>>;
  // The set keeps a root once however often it was witnessed, so repeating the same statement is
  // never an equivocation.
  std::map<GroupKey, std::set<WitnessRoot>> groups;
  for (const auto& w : witnesses)
    groups[GroupKey{w.peer_id, w.epoch_id, normalised(w.claim_namespaces)}].insert(w.merkle_root);

  WitnessComparison result;
  std::set<WitnessRoot> distinct;
  for (const auto& [key, roots] : groups) {
    // A group exists only because a root was inserted into it, so it is never empty and
    // std::next(roots.begin()) below is valid.
    distinct.insert(roots.begin(), roots.end());
    // k roots give the k - 1 neighbouring pairs, not every pair.
    for (auto it = roots.begin(); std::next(it) != roots.end(); ++it)
      result.equivocations.push_back({std::get<0>(key), std::get<2>(key), std::get<1>(key), *it, *std::next(it)});
  }
  // An equivocation outranks divergence. Two peers with one root each, and those different, give
  // Divergent; no witnesses at all leave the default, Consistent.
  if (!result.equivocations.empty()) result.kind = WitnessComparison::Kind::Equivocations;
  else if (distinct.size() >= 2) result.kind = WitnessComparison::Kind::Divergent;
  return result;
}

// The roots enter the id in the order the finding holds them, so swapping root_a and root_b would
// give another id. The emission time stays out of both the id and the detail.
HardCaseEvent witness_equivocation_hard_case(const WitnessEquivocation& finding, time::Instant emitted_at) {
  const std::string root_a = crypto::hex_encode(finding.root_a);
  const std::string root_b = crypto::hex_encode(finding.root_b);
  json::Value detail = json::Value::object();  // members held in byte order of their names
  detail.set("peer_id", json::Value::from_string(finding.peer_id));
  detail.set("epoch_id", json::Value::from_uint(finding.epoch_id));
  detail.set("claim_namespaces", text_array(finding.claim_namespaces));
  detail.set("root_a", json::Value::from_string(root_a));
  detail.set("root_b", json::Value::from_string(root_b));
  return {fmt::format("{}:{}:{}:{}:{}", WITNESS_EQUIVOCATION_KIND, finding.peer_id, finding.epoch_id, root_a, root_b),
          std::string(WITNESS_EQUIVOCATION_KIND),
          finding.peer_id,
          std::nullopt,
          std::move(detail),
          emitted_at};
}

}  // namespace rodad::verify
