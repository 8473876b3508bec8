#include "logging/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

namespace rodad::log {
namespace {

// The level comes from RODAD_OVIZARA_LOG (trace, debug, info, warn, error, off); the default
// keeps routine start-up chatter out of the host's stderr.
std::shared_ptr<spdlog::logger> make_logger() {
  auto logger = std::make_shared<spdlog::logger>(
      "rodad_ovizara", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("[%l] %v");
  auto level = spdlog::level::warn;
  if (const char* env = std::getenv("RODAD_OVIZARA_LOG"); env && *env)
    level = spdlog::level::from_str(env);
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

}  // namespace

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = make_logger();
  return *instance;
}

bool enabled(Level level) { return logger().should_log(to_spd(level)); }

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  auto& l = logger();
  const auto lvl = to_spd(level);
  if (!l.should_log(lvl)) return;
  std::string line;
  line.reserve(target.size() + message.size() + 32);
  line.append(target).append(": ").append(message);
  for (const auto& [key, value] : fields) line.append(" ").append(key).append("=").append(value);
  l.log(lvl, line);
}

}  // namespace rodad::log
