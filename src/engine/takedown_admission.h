// Acting on a takedown notice: the holders' claims on the content are withdrawn under this
// engine's local identity, the content's bytes are evicted when the legal basis calls for it,
// and the end of a counter-notice window is reported, never scheduled.
//
// The admission acts only on what it can verify and only as far as the notice reaches: the notice
// must be a takedown_notice contribution already admitted and stored with the same payload (the
// write path checked its author's takedown duty), the withdraws are signed by this engine's local
// identity, which `signer_key_id` must name, a holder's claim counts only when it names the full
// content hash, and only that one blob is evicted, never the rest of what a holder holds. Stream
// content stays.
//
// Thread-safety: any thread, without the Python interpreter lock; each store operation takes its
// own connection or pool client, nothing spans the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/cell.h"
#include "node_governance/payload_checks.h"

namespace rodad::engine {

struct TakedownReport {
  std::uint64_t holders_seen = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  std::uint64_t holders_evicted = 0;
  std::uint64_t holders_evict_failed = 0;
  std::optional<codec::Instant> scheduled_eviction_at;
  bool age_gate_applied = false;
};

// Compact, members in byte order of their names, the due time with "+00:00".
std::string takedown_report_json(const TakedownReport& report);

node_governance::NodeResult<TakedownReport> process_takedown_admission(
    const Handle& h, const node_governance::TakedownNoticePayload& notice, const std::string& signer_key_id,
    std::shared_ptr<const detection::MultimediaConfig> config, codec::Instant now);

}  // namespace rodad::engine
