// Small text helpers of the settings parsers: white-space trimming (Unicode white space, as the
// byte-size grammar asks), ASCII lower-casing, the unsigned decimal integers the environment
// variables carry, and the process environment read as UTF-8.
//
// Thread-safety: pure functions, except `process_env`, which reads the environment under the
// host's lock (logging/environment.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rodad::engine::services {

// Strips Unicode white space (White_Space property) from both ends of a UTF-8 text.
std::string_view trim_unicode(std::string_view s);

std::string ascii_lower(std::string_view s);

// An optional "+", then decimal digits only, at most `max`; white space is trimmed first.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

bool is_valid_utf8(std::string_view s);

// Reads one environment variable; a variable that is unset or not valid UTF-8 is absent.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

}  // namespace rodad::engine::services
