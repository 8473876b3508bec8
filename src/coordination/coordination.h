// The federation's coordination rules for key revocations across regions: the fixed constants
// peers pin their timers and caches to, and the order in which competing revocations merge
// (quorum weight, then the later signing time, then the smaller canonical-bytes hash). The
// region check itself is the revocation store's (federation/admission/envelope.h).
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace rodad::coordination {

// The seven constants as compact JSON, keys in byte order; the same text on every call.
const std::string& coord_constants_json();

// -1 when ballot a wins, 1 when b wins, 0 when they tie on all three tiers. The error is the
// ValueError text "a_json decode: {}" or "b_json decode: {}" (a is decoded first).
std::expected<int, std::string> compare_for_merge(std::string_view a_json, std::string_view b_json);

}  // namespace rodad::coordination
