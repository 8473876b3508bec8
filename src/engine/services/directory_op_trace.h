// Opt-in trace of directory capsule operations: with RODAD_OVIZARA_TRACE present in the
// environment (any value, the empty one included), each stage of each operation writes one line
// "[rodad_ovizara directory_op] {stage} {start of the operation text}" to standard error. The
// variable is read once per process, at the first consultation; later changes have no effect.
//
// Thread-safety: the switch is one process-wide atomic; two threads deciding it at once read the
// same environment and reach the same state. Each line goes out in one stdio call, so lines of
// concurrent operations never mix.
#pragma once

#include <string>
#include <string_view>

namespace rodad::engine::services {

inline constexpr std::string_view TRACE_VARIABLE = "RODAD_OVIZARA_TRACE";
// The longest start of an operation text a trace line shows, in bytes.
inline constexpr size_t TRACE_PREFIX_BYTES = 90;

bool directory_trace_on();

// The text as kept for tracing: byte sequences that are not UTF-8 become U+FFFD.
std::string directory_trace_copy(std::string_view op_text);

// The line for one stage; `copy` is shown up to TRACE_PREFIX_BYTES without splitting a character.
std::string directory_trace_line(std::string_view stage, std::string_view copy);

// Writes the line when tracing is on; a line that cannot be written is dropped.
void directory_trace(std::string_view stage, std::string_view copy);

}  // namespace rodad::engine::services
