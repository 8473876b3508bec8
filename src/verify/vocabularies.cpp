/*
 * Matches text against fixed token sets, splits and trims lists, and limits how deeply JSON data
 * may nest. The functions keep no state, and failures come back as values: an empty optional,
 * false or an error. Trimming and splitting return views, so the caller's text must outlive the
 * results.
 */
#include "verify/vocabularies.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace rodad::verify {

namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// The Unicode White_Space characters, as UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Each pass tries the table once in its order, so mixed runs can take several passes. For a space,
// a tab and `x`, the tab is tested before the space: pass one strips the space, pass two the tab,
// and pass three changes nothing and ends the loop.
std::string_view trim(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (const auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        again = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return s;
}

}  // namespace

std::optional<MetaDimension> parse_meta_dimension(std::string_view text) {
  // The position becomes the enumerator's value, so this order must follow `MetaDimension`:
  // `coherence` sits at index 2 and casts to 2.
  constexpr std::array<std::string_view, 7> kTokens{"sustainability", "adaptivity", "coherence", "plurality",
                                                    "flourishing",    "justice",    "wonder"};
  const auto it = std::find(kTokens.begin(), kTokens.end(), text);
  if (it == kTokens.end()) return std::nullopt;
  return static_cast<MetaDimension>(it - kTokens.begin());
}

std::expected<void, std::string> parse_consent_role(std::optional<std::string_view> role) {
  // An absent role passes, but a present empty string is not a token and is refused.
  if (!role || one_of(CONSENT_ROLES, *role)) return {};
  return std::unexpected(fmt::format(
      "consent_role '{}' is not a recognized VZ 3.4.7.2 token (expected one of: {})", *role,
      fmt::join(CONSENT_ROLES, ", ")));
}

bool is_consent_stance(std::string_view text) {
  constexpr std::array<std::string_view, 3> kStances{"granted", "revoked", "expired"};
  return one_of(kStances, text);
}

bool is_cadence_bound_legitimacy_source(std::string_view text) {
  constexpr std::array<std::string_view, 3> kSources{"emergency_necessity_expedited", "wa_due_process_quorum",
                                                     "prior_will_proxy"};
  return one_of(kSources, text);
}

std::string_view trim_white_space(std::string_view text) { return trim(text); }

std::vector<std::string_view> split_comma_trimmed(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a further comma, `substr` takes the whole remainder, so the last piece is handled
    // before the loop ends. The text ` a, ,b,` gives `a` and `b`; the blank piece and the empty
    // tail are dropped.
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<void, errors::SchemaError> check_component_depth(const json::Value& value, std::size_t depth) {
  // The test precedes any descent, so recursion stops at depth 33 however deep the value goes.
  // Siblings share a depth, and the first failure ends the walk.
  if (depth > MAX_COMPONENT_DEPTH) return std::unexpected(errors::SchemaError(errors::schema::DataTooDeep{MAX_COMPONENT_DEPTH}));
  if (value.is_array()) {
    for (const auto& item : value.items())
      if (auto r = check_component_depth(item, depth + 1); !r) return r;
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.members())
      if (auto r = check_component_depth(member, depth + 1); !r) return r;
  }
  return {};
}

std::optional<std::string_view> payment_processor_prefix(std::string_view text) {
  // No prefix in the table begins another, so at most one can match and the order is irrelevant.
  // The returned view points into the table, not into `text`.
  for (const auto prefix : PAYMENT_PROCESSOR_PREFIXES)
    if (text.size() > prefix.size() && text.starts_with(prefix)) return prefix;
  return std::nullopt;
}

std::expected<std::string, errors::StoreError> read_symbol_hash_element(const json::Value& element) {
  if (!element.is_string()) return std::unexpected(errors::StoreError(errors::store::Backend{"symbol_hashes element not a string"}));
  return element.as_string();
}

}  // namespace rodad::verify
