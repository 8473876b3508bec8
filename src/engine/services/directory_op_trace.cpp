#include "engine/services/directory_op_trace.h"
#include "logging/environment.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/vocabulary.h"

namespace rodad::engine::services {
namespace {

enum class TraceState : int { undecided, off, on };
std::atomic<TraceState> g_trace{TraceState::undecided};

}  // namespace

bool directory_trace_on() {
  TraceState s = g_trace.load(std::memory_order_relaxed);
  if (s == TraceState::undecided) {
    s = environment::read(std::string(TRACE_VARIABLE).c_str()) ? TraceState::on : TraceState::off;
    g_trace.store(s, std::memory_order_relaxed);
  }
  return s == TraceState::on;
}

std::string directory_trace_copy(std::string_view op_text) { return codec::lossy_utf8(op_text); }

std::string directory_trace_line(std::string_view stage, std::string_view copy) {
  size_t cut = copy.size();
  if (cut > TRACE_PREFIX_BYTES) {
    cut = TRACE_PREFIX_BYTES;
    // Back off to the first byte of the character the bound falls inside.
    while (cut > 0 && (static_cast<unsigned char>(copy[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string line = "[rodad_ovizara directory_op] ";
  line.append(stage).append(" ").append(copy.substr(0, cut)).append("\n");
  return line;
}

void directory_trace(std::string_view stage, std::string_view copy) {
  if (!directory_trace_on()) return;
  const std::string line = directory_trace_line(stage, copy);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace rodad::engine::services
