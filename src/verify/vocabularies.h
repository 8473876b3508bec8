// Small vocabularies and checks that several domains share: the keyset cursor of a full page,
// closed token sets with their parsers and messages, a comma-list splitter, the nesting limit of
// trace component data, the payment-processor identifier test and the reading of stored
// `symbol_hashes` elements. (The store error's kind tokens are `store_error_kind`, with the
// store error itself.) Token comparisons are exact: case-sensitive, untrimmed, no prefixes.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "errors/schema_error.h"
#include "errors/store_error.h"
#include "json/json.h"

namespace rodad::verify {

// --- Page cursors: the last row of a full page, in each list's own field names ---------------

struct TaskCursor {
  std::string version;
  time::Instant last_earliest_at;
  std::string last_task_id;
};
struct RevocationCursor {
  std::string version;
  time::Instant last_revoked_at;
  std::string last_revocation_id;
};
struct AttestationCursor {
  std::string version;
  time::Instant last_asserted_at;
  std::string last_attestation_id;
  friend bool operator==(const AttestationCursor&, const AttestationCursor&) = default;
};
struct FederationKeyCursor {
  std::string version;
  time::Instant last_valid_from;
  std::string last_key_id;
};

template <class Cursor>
Cursor page_cursor_v1(time::Instant last_time, std::string last_id) {
  return Cursor{"v1", last_time, std::move(last_id)};
}

// --- Closed token sets ---------------------------------------------------------------------

enum class MetaDimension : std::uint8_t {
  sustainability = 0,
  adaptivity = 1,
  coherence = 2,
  plurality = 3,
  flourishing = 4,
  justice = 5,
  wonder = 6,
};
std::optional<MetaDimension> parse_meta_dimension(std::string_view text);

inline constexpr std::array<std::string_view, 6> CONSENT_ROLES{"unregistered", "temporary",         "partnered",
                                                               "anonymous",    "authorized_review", "peer"};
// No value is accepted; a value must be one of CONSENT_ROLES, else the invalid-argument message.
std::expected<void, std::string> parse_consent_role(std::optional<std::string_view> role);

bool is_consent_stance(std::string_view text);                   // granted, revoked, expired
bool is_cadence_bound_legitimacy_source(std::string_view text);  // the three cadence-bound sources

// --- Small checks --------------------------------------------------------------------------

// The text without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The non-empty pieces between commas, each trimmed of Unicode white space, as views into `text`.
std::vector<std::string_view> split_comma_trimmed(std::string_view text);

inline constexpr std::size_t MAX_COMPONENT_DEPTH = 32;

// `depth` is 1 for a top-level member value of a component's data; anything, a scalar included,
// at depth 33 is refused with DataTooDeep carrying 32.
std::expected<void, errors::SchemaError> check_component_depth(const json::Value& value, std::size_t depth);

inline constexpr std::array<std::string_view, 17> PAYMENT_PROCESSOR_PREFIXES{
    "cus_", "sub_", "ch_", "pi_", "card_", "in_", "pm_", "seti_", "price_",
    "prod_", "ba_", "src_", "tok_", "re_", "py_", "txn_", "ii_"};

// The prefix a payment processor's identifier starts with, when the text is such an identifier
// (the prefix and at least one more character).
std::optional<std::string_view> payment_processor_prefix(std::string_view text);

// One element of a stored `symbol_hashes` array: its text, or Backend "symbol_hashes element not
// a string".
std::expected<std::string, errors::StoreError> read_symbol_hash_element(const json::Value& element);

}  // namespace rodad::verify
