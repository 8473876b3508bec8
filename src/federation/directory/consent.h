// Consent read from attestations: the state one key currently declares about another, and the
// watcher pass over every consent revocation that records a hard case for each deletion promise
// broken (no completion by the promised deadline) and for each revocation left too long below the
// federation tier. The caller gives the time; nothing here reads the clock. Event ids depend only
// on the kind, the target and the revocation's second, so a later pass over the same breach
// leaves one row.
//
// Thread-safety: as the directory; a pass is a sequence of separate reads and writes, not atomic.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "federation/directory/directory.h"

namespace rodad::federation {

enum class ConsentState : std::uint8_t { granted, revoked, expired };

struct ConsentSlaScan {
  std::uint64_t revocations_scanned = 0;
  std::uint64_t sla_breaches = 0;
  std::uint64_t promotion_overdue = 0;
  friend bool operator==(const ConsentSlaScan&, const ConsentSlaScan&) = default;
};

// The promotion window as the caller states it: whole seconds and the nanoseconds below one.
struct PromotionWindow {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

FedResult<std::optional<ConsentState>> consent_state_for(FederationDirectory& dir, std::string_view attested_key_id,
                                                         std::string_view attesting_key_id, Instant now);
FedResult<ConsentSlaScan> consent_sla_breaches(FederationDirectory& dir, Instant now, PromotionWindow window);

}  // namespace rodad::federation
