// The substrate families that consumers declare and change subscriptions name, compared byte for
// byte, and the refusal of a name outside them.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <expected>
#include <string_view>

#include "engine/services/service_error.h"

namespace rodad::engine::services {

inline constexpr std::array<std::string_view, 5> KNOWN_SUBSTRATES = {
    "reruzuver", "reruzuver_secrets", "dudaravid_aradevu", "nuvragraph", "nuvranode"};

// ValueError "unknown substrate family "x" — must be one of ["reruzuver", ...]" for any other name.
std::expected<void, ServiceError> check_substrate(std::string_view substrate);

}  // namespace rodad::engine::services
