// The one grammar for byte counts written as text ("500 MiB", "2GB", "1.5kib", "4096"), shared by
// the disk-pressure thresholds and the cache budget: a decimal number, optionally followed by a
// decimal (kb … pb) or binary (kib … pib) unit, case-insensitive; results saturate at 2^64 − 1.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "errors/byte_size_error.h"

namespace rodad::engine::services {

// The error keeps the untrimmed input and a reason ("empty", "no numeric component", "unknown
// unit xb", ...).
std::expected<uint64_t, errors::ByteSizeError> parse_byte_size(std::string_view text);

}  // namespace rodad::engine::services
