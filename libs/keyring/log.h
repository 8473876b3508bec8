// Log events of the keyring: a target (a module path under "nuvra_keyring"), a message and
// ordered key=value fields, written through spdlog as "target: message key=value ...". Kept
// here because the libraries sit below the engine's shared logging; the shape matches it.
//
// Thread-safety: every function may be called from any thread; spdlog serialises the writes.
#pragma once

#include <spdlog/logger.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace rodad::keyring::log {

enum class Level { trace, debug, info, warn, error };

using Field = std::pair<std::string_view, std::string_view>;

// Targets of the keyring's modules.
inline constexpr std::string_view TARGET_ROOT = "nuvra_keyring";
inline constexpr std::string_view TARGET_SOFTWARE = "nuvra_keyring::software";
inline constexpr std::string_view TARGET_FACTORY = "nuvra_keyring::platform::factory";
inline constexpr std::string_view TARGET_STORAGE = "nuvra_keyring::storage";

void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// The logger the events go to (level from RODAD_OVIZARA_LOG, default warn, on stderr). Exposed
// so the host and the tests can add sinks or change the level.
spdlog::logger& logger();

// A field value in double quotes with quotes, backslashes and control characters escaped, for
// texts such as paths that may hold blanks.
std::string quoted(std::string_view text);

}  // namespace rodad::keyring::log
