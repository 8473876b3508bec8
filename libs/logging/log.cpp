#include "logging/log.h"

#include "logging/environment.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <iterator>
#include <memory>

#include <fmt/format.h>

namespace rodad::log {
namespace {


// A logged value longer than this is cut, so that a caller's megabyte-long id costs the log a
// few KiB rather than its whole length.
constexpr std::size_t kMaxLoggedValue = 4096;

// Appends caller-influenced text so that it stays on its line: control characters (C0, DEL and
// the C1 range, whose two-byte form some terminals act on) become visible escapes, and an
// overlong value is cut at a character boundary with a marker of its full length.
void append_logged(std::string& line, std::string_view text) {
  std::string_view kept = text;
  if (text.size() > kMaxLoggedValue) {
    std::size_t end = kMaxLoggedValue;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    kept = text.substr(0, end);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(kept[i]);
    switch (c) {
      case '\n': line += "\\n"; continue;
      case '\r': line += "\\r"; continue;
      case '\t': line += "\\t"; continue;
      case '\0': line += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(line), "\\u{{{:x}}}", c);
      continue;
    }
    if (c == 0xC2 && i + 1 < kept.size()) {
      const unsigned char d = static_cast<unsigned char>(kept[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        fmt::format_to(std::back_inserter(line), "\\u{{{:x}}}", d);
        ++i;
        continue;
      }
    }
    line += static_cast<char>(c);
  }
  if (kept.size() < text.size()) fmt::format_to(std::back_inserter(line), "…[cut, {} bytes]", text.size());
}

// The level names of RODAD_OVIZARA_LOG, in any case. spdlog's own parser answers "off" for a name
// it does not know, which would silence the warnings too over a typo or "INFO".
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kNames[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"err", spdlog::level::err},
      {"error", spdlog::level::err},   {"critical", spdlog::level::critical},
      {"off", spdlog::level::off},
  };
  for (const auto& [known, level] : kNames)
    if (lower == known) return level;
  return std::nullopt;
}

// The level comes from RODAD_OVIZARA_LOG; the default keeps routine start-up chatter out of the
// host's stderr, and a name that is no level keeps the default, saying so once.
std::shared_ptr<spdlog::logger> make_logger() {
  auto logger = std::make_shared<spdlog::logger>(
      "rodad_ovizara", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("[%l] %v");
  logger->set_level(spdlog::level::warn);
  logger->flush_on(spdlog::level::trace);
  if (const auto env = environment::read("RODAD_OVIZARA_LOG"); env && !env->empty()) {
    if (const auto level = level_named(*env)) {
      logger->set_level(*level);
    } else {
      std::string line = "rodad_ovizara::log: RODAD_OVIZARA_LOG names no level, the default (warn) stays: value=";
      append_logged(line, *env);
      line += " levels=trace,debug,info,warn,error,critical,off";
      logger->log(spdlog::level::warn, spdlog::string_view_t(line));
    }
  }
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

// Never destroyed: the engine's teardown at process exit runs after this would be, and its
// workers log until it has joined them. Made without a static's guard: making it reads the
// environment under the host's lock, which a thread that holds that lock and logs meanwhile
// would otherwise wait behind for good. Threads that race to make it keep the first one made.
spdlog::logger& logger() {
  static std::atomic<std::shared_ptr<spdlog::logger>*> instance{nullptr};
  if (auto* made = instance.load(std::memory_order_acquire)) return **made;
  auto* mine = new std::shared_ptr<spdlog::logger>(make_logger());
  std::shared_ptr<spdlog::logger>* expected = nullptr;
  if (instance.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return **mine;
  delete mine;
  return **expected;
}

bool enabled(Level level) { return logger().should_log(to_spd(level)); }

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  auto& l = logger();
  const auto lvl = to_spd(level);
  if (!l.should_log(lvl)) return;
  std::string line;
  line.reserve(target.size() + std::min(message.size(), kMaxLoggedValue) + 32);
  line.append(target).append(": ");
  append_logged(line, message);
  for (const auto& [key, value] : fields) {
    line.append(" ").append(key).append("=");
    append_logged(line, value);
  }
  l.log(lvl, line);
}

}  // namespace rodad::log
