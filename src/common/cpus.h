// How many processors this process may use, which sizes the engine's worker threads and the
// PostgreSQL pool: the affinity mask (taskset, a container's CPU set) capped by a cgroup v2 CPU
// quota, not the machine's processor count, so a process confined to 3 cores starts 3 workers.
//
// Thread-safety: pure reads of the process's own state; any thread, any number at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace rodad::common {

// At least 1.
std::size_t available_processors();

// The worker count an override text asks for: a whole number from 1 to 1024 (surrounding blanks
// allowed); none for anything else, so an unset or mistyped override leaves the default.
std::optional<std::size_t> parse_worker_override(std::string_view text);

// The runtime's worker threads: RODAD_OVIZARA_WORKER_THREADS when it holds a valid count (a
// mistyped one is logged once and ignored), else one per available processor.
std::size_t default_worker_threads();

}  // namespace rodad::common
