// Structured log events of the engine. Every event has a target (a module path under
// "rodad_ovizara::"), a message and an ordered list of fields; they are written by spdlog to
// standard error as one line each: "[level] target: message key=value ...".
//
// Thread-safety: every function may be called from any thread, with or without the Python
// interpreter lock; spdlog serialises the writes.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

namespace rodad::log {

enum class Level { trace, debug, info, warn, error };

using Field = std::pair<std::string_view, std::string_view>;

// Whether events of `level` are written at all; callers that format expensive fields ask first.
bool enabled(Level level);

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// The logger the events go to (level from RODAD_OVIZARA_LOG, default warn, on stderr); exposed
// so the host and the tests can add sinks or change the level.
spdlog::logger& logger();

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::error, target, message, fields);
}

}  // namespace rodad::log
