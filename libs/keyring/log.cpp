/*
 * Writes the keyring's log events to stderr as single lines of text. An event is first checked
 * against the level of a logger built on first use, then joined from target, message and fields
 * and handed to spdlog. Field values are not escaped on the way, so callers pass text that may
 * hold blanks or control characters through the quoting helper first.
 */
#include "keyring/log.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

namespace rodad::keyring::log {
namespace {

std::shared_ptr<spdlog::logger> make_logger() {
  auto l = std::make_shared<spdlog::logger>(
      "nuvra_keyring", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  l->set_pattern("[%l] %v");
  auto level = spdlog::level::warn;
  // An unset or empty variable keeps the warn level. A name that spdlog does not know is parsed as
  // off, which silences the logger.
  if (const char* env = std::getenv("RODAD_OVIZARA_LOG"); env && *env)
    level = spdlog::level::from_str(env);
  l->set_level(level);
  // Trace is the lowest level, so each written event is flushed at once and is not lost if the
  // process dies.
  l->flush_on(spdlog::level::trace);
  return l;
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
  // Initialisation of a local static runs once even when several threads log first together, so
  // they all share one logger.
  static const std::shared_ptr<spdlog::logger> instance = make_logger();
  return *instance;
}

void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  auto& l = logger();
  const auto lvl = to_spd(level);
  // Filtering comes before the line is built, so a suppressed event costs no allocation here.
  if (!l.should_log(lvl)) return;
  std::string line;
  line.reserve(target.size() + message.size() + 64);
  line.append(target).append(": ").append(message);
  for (const auto& [key, value] : fields) line.append(" ").append(key).append("=").append(value);
  // The line is passed as a plain message, not as a format string, so braces in a path or error
  // text are printed unchanged.
  l.log(lvl, line);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace rodad::keyring::log
