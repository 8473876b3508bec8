// The migration timing log: with RODAD_OVIZARA_MIGRATION_TIMING_LOG set, every successful
// migration run appends one JSON line to a per-process file. It never influences start-up:
// every failure to write is silent, except that a file the engine may not write into (another
// user's, a link, a FIFO, one with a second name, or one on a path another user controls) is
// skipped with one warning naming it.
//
// Thread-safety: appends of one process are serialised by a process-wide lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace rodad::store {

void migration_timing_log(std::string_view backend, std::chrono::nanoseconds elapsed,
                          size_t applied_count, std::string_view applied_versions);

// The file the log goes to for `value` in process `pid`: "{pid}" replaced, else ".{pid}" appended.
std::string timing_log_path(std::string_view value, long pid);

}  // namespace rodad::store
