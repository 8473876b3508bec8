// Log events of the keyring: the engine's structured events (logging/log.h) under targets of
// the keyring's own modules, "nuvra_keyring" and below.
//
// Thread-safety: every function may be called from any thread; spdlog serialises the writes.
#pragma once

#include <string>
#include <string_view>

#include "logging/log.h"
#include "logging/quote.h"

namespace rodad::keyring::log {

using rodad::log::event;
using rodad::log::Field;
using rodad::log::Level;
using rodad::log::logger;

// Targets of the keyring's modules.
inline constexpr std::string_view TARGET_ROOT = "nuvra_keyring";
inline constexpr std::string_view TARGET_SOFTWARE = "nuvra_keyring::software";
inline constexpr std::string_view TARGET_FACTORY = "nuvra_keyring::platform::factory";
inline constexpr std::string_view TARGET_STORAGE = "nuvra_keyring::storage";

// A field value in double quotes, for texts such as paths that may hold blanks.
inline std::string quoted(std::string_view text) { return rodad::quoted(text); }

}  // namespace rodad::keyring::log
