/*
 * Turns a group's JSON into the two inputs of a threshold check: a pinned roster and the M of its
 * quorum policy. parse_group_members chains the smaller steps, from reading key ids through the
 * directory lookup to comparing the seats' keys, and the first step that fails ends the chain with
 * its error. group_quorum_threshold reads the ids again on its own, so it needs no directory and
 * does not look for repeats. Nothing is kept between calls.
 */
#include "verify/group_quorum.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "logging/quote.h"

namespace rodad::verify {

namespace {

namespace af = errors::accord_family;

// Returns a bare unexpected, which converts to the expected type of whichever function returns it.
std::unexpected<AccordFamilyError> malformed(std::string message) {
  return std::unexpected(AccordFamilyError(af::Malformed{std::move(message)}));
}

// A count of the policy: one optional '+', then ASCII digits only, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  // Only one sign is dropped: "+3" gives 3, "++3" fails in the loop on its second '+', and a lone
  // "+" is caught as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so value cannot wrap. With value 1844674407370955161 a
    // next digit 5 still fits and gives 2^64 - 1, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool seen_before(const std::vector<std::string_view>& seen, std::string_view x) {
  return std::find(seen.begin(), seen.end(), x) != seen.end();
}

}  // namespace

std::expected<std::vector<std::string>, AccordFamilyError> group_member_key_ids(const json::Value& group) {
  const json::Value* members = group.find("members");
  if (members == nullptr || !members->is_array()) return malformed("missing or non-array `members`");
  std::vector<std::string> out;
  out.reserve(members->items().size());
  for (const auto& m : members->items()) {
    const json::Value* key_id = m.find("key_id");
    // One bad member fails the whole group; skipping it would make the count that N is compared
    // with too small.
    if (key_id == nullptr || !key_id->is_string()) return malformed("a member has no string `key_id`");
    out.push_back(key_id->as_string());
  }
  return out;
}

std::expected<void, AccordFamilyError> check_distinct_key_ids(std::span<const std::string> key_ids) {
  // The views borrow from key_ids, which outlives this vector, so no text is copied.
  std::vector<std::string_view> seen;
  for (const auto& id : key_ids) {
    if (seen_before(seen, id)) return std::unexpected(AccordFamilyError(af::DuplicateKeyId{id}));
    seen.push_back(id);
  }
  return {};
}

std::expected<std::vector<ThresholdMember>, AccordFamilyError> resolve_pinned_entries(
    std::span<const std::string> key_ids, std::span<const ThresholdMember> directory) {
  std::vector<ThresholdMember> roster;
  roster.reserve(key_ids.size());
  for (const auto& id : key_ids) {
    const auto entry = std::find_if(directory.begin(), directory.end(),
                                    [&](const ThresholdMember& m) { return m.member_id == id; });
    if (entry == directory.end()) return std::unexpected(AccordFamilyError(af::NoPinnedEntry{id}));
    roster.push_back(*entry);
  }
  return roster;
}

std::expected<void, AccordFamilyError> check_one_key_per_seat(std::span<const ThresholdMember> roster) {
  std::vector<std::string_view> ed_keys;
  std::vector<std::string_view> pq_keys;
  for (const auto& seat : roster) {
    const bool reused_ed = seen_before(ed_keys, seat.ed25519_public_key_base64);
    // A seat without an ML-DSA-65 key is left out of this comparison, so two such seats do not
    // count as sharing one.
    const bool reused_pq = seat.mldsa65_public_key_base64 && seen_before(pq_keys, *seat.mldsa65_public_key_base64);
    if (reused_ed || reused_pq) return std::unexpected(AccordFamilyError(af::ReusedPublicKey{seat.member_id}));
    ed_keys.push_back(seat.ed25519_public_key_base64);
    if (seat.mldsa65_public_key_base64) pq_keys.push_back(*seat.mldsa65_public_key_base64);
  }
  return {};
}

std::expected<std::vector<ThresholdMember>, AccordFamilyError> parse_group_members(
    const json::Value& group, std::span<const ThresholdMember> directory) {
  auto key_ids = group_member_key_ids(group);
  if (!key_ids) return std::unexpected(key_ids.error());
  // group_member_key_ids lets an empty array through, so it is refused here.
  if (key_ids->empty()) return malformed("group has no members");
  // Must precede the key comparison: an id listed twice resolves to the same entry twice and would
  // otherwise be reported as ReusedPublicKey instead of DuplicateKeyId.
  if (auto r = check_distinct_key_ids(*key_ids); !r) return std::unexpected(r.error());
  auto roster = resolve_pinned_entries(*key_ids, directory);
  if (!roster) return roster;
  if (auto r = check_one_key_per_seat(*roster); !r) return std::unexpected(r.error());
  return roster;
}

std::expected<std::uint64_t, AccordFamilyError> group_quorum_threshold(const json::Value& group) {
  const auto key_ids = group_member_key_ids(group);
  if (!key_ids) return std::unexpected(key_ids.error());
  // Repeated ids are counted too; refusing them is left to check_distinct_key_ids.
  const std::uint64_t count = key_ids->size();

  const json::Value* protocol = group.find("consensus_protocol");
  if (protocol == nullptr || !protocol->is_string()) return malformed("missing `consensus_protocol`");
  const std::string& text = protocol->as_string();
  // Qualified: with <iomanip> in sight, argument lookup on std::string would pick std::quoted.
  const auto not_quorum = [&] {
    return malformed(fmt::format("consensus_protocol {} is not quorum:M/N", rodad::quoted(text)));
  };

  constexpr std::string_view kPrefix = "quorum:";
  if (!text.starts_with(kPrefix)) return not_quorum();
  const std::string_view rest = std::string_view(text).substr(kPrefix.size());
  // Splits at the first slash. "quorum:2/3/4" leaves "3/4" as N, which parse_count refuses at the
  // second slash.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return not_quorum();
  const auto m = parse_count(rest.substr(0, slash));
  const auto n = parse_count(rest.substr(slash + 1));
  if (!m || !n) return not_quorum();

  if (*n != count) return malformed(fmt::format("consensus_protocol N={} != member count {}", *n, count));
  // 2·M must be formable in 64 bits before it can be compared.
  if (*m == 0 || *m >= (std::uint64_t{1} << 63) || 2 * *m <= *n)
    return std::unexpected(AccordFamilyError(af::NotStrictMajority{*m, *n}));
  // With three members "quorum:2/3" gets here and yields 2, since 4 > 3. With four members
  // "quorum:2/4" does not, since 4 > 4 is false.
  return *m;
}

}  // namespace rodad::verify
