// A stand-in for the process environment, so settings tests never touch the real one.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "engine/services/text.h"

namespace rodad::engine::services::testing {

inline EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace rodad::engine::services::testing
