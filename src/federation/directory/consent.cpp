// Consent state and the deletion-SLA watcher pass: see consent.h.
#include "federation/directory/consent.h"

#include <fmt/format.h>

#include <limits>

#include "federation/admission/envelope.h"
#include "federation/admission/grammar.h"
#include "federation/directory/rows.h"

namespace rodad::federation {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t SECONDS_PER_DAY = 86'400;

std::optional<std::string_view> dimension_of(const codec::Attestation& a) {
  return admission::envelope_dimension(a.attestation_envelope);
}

bool dimension_starts(const codec::Attestation& a, std::string_view prefix) {
  // An attestation without a dimension matches no prefix, so callers need no separate check.
  const auto d = dimension_of(a);
  return d && d->starts_with(prefix);
}

// The latest by asserted_at of those passing `keep`; among equals the one listed last.
template <class Keep>
const codec::Attestation* latest(const std::vector<codec::Attestation>& list, Keep keep) {
  // The result points into `list`, which must outlive it, and is null when nothing passes `keep`.
  const codec::Attestation* best = nullptr;
  for (const auto& a : list)
    if (keep(a) && (!best || a.asserted_at >= best->asserted_at)) best = &a;
  return best;
}

// Floor rounds towards the past, also before the epoch: half a second before it gives -1, where a
// plain cast would give 0.
std::int64_t unix_seconds(Instant t) { return std::chrono::floor<seconds>(t).time_since_epoch().count(); }

// The window as a span of this clock; one too large to hold is read as one day, so an oversized
// window never means that nothing is overdue.
nanoseconds settled_window(PromotionWindow w) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // The signed 64-bit nanosecond limit splits into 9'223'372'036 seconds and 854'775'807
  // nanoseconds. A window of exactly that size still fits; one nanosecond more takes the one-day
  // branch. The check relies on `w.nanoseconds` staying below one second.
  constexpr std::uint64_t max_seconds = max / 1'000'000'000;
  constexpr std::uint32_t max_nanos = max % 1'000'000'000;
  if (w.seconds > max_seconds || (w.seconds == max_seconds && w.nanoseconds > max_nanos))
    return seconds(SECONDS_PER_DAY);
  return seconds(static_cast<std::int64_t>(w.seconds)) + nanoseconds(w.nanoseconds);
}

// `now` is stored with the event but kept out of the id; otherwise each pass would give the same
// breach a new id.
verify::HardCaseEvent consent_event(std::string_view kind, const codec::Attestation& r, json::Value detail, Instant now) {
  return {fmt::format("{}:{}:{}", kind, r.attested_key_id, unix_seconds(r.asserted_at)), std::string(kind),
          r.attested_key_id, r.attesting_key_id, std::move(detail), now};
}

}  // namespace

FedResult<std::optional<ConsentState>> consent_state_for(FederationDirectory& dir, std::string_view attested_key_id,
                                                         std::string_view attesting_key_id, Instant now) {
  auto about = dir.list_attestations_for(attested_key_id);
  if (!about) return std::unexpected(std::move(about.error()));
  // An attestation whose expiry equals `now` is already out, and an older one that still holds can
  // then be chosen.
  const auto* chosen = latest(*about, [&](const codec::Attestation& a) {
    return a.attesting_key_id == attesting_key_id && dimension_starts(a, "consent:state:") &&
           (!a.expires_at || *a.expires_at > now);
  });
  if (!chosen) return std::nullopt;
  if (dimension_starts(*chosen, "consent:state:granted")) return ConsentState::granted;
  if (dimension_starts(*chosen, "consent:state:revoked")) return ConsentState::revoked;
  if (dimension_starts(*chosen, "consent:state:expired")) return ConsentState::expired;
  // The latest statement decides even when its state is none of these three; there is no fall back
  // to an earlier one.
  return std::nullopt;
}

// The first failed read or write ends the pass with its error and no counts; events recorded
// before it are not undone here.
FedResult<ConsentSlaScan> consent_sla_breaches(FederationDirectory& dir, Instant now, PromotionWindow window) {
  const nanoseconds span = settled_window(window);
  auto revocations = dir.list_consent_revocations(std::nullopt);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  ConsentSlaScan scan;
  scan.revocations_scanned = revocations->size();
  for (const auto& r : *revocations) {
    auto about = dir.list_attestations_for(r.attested_key_id);
    if (!about) return std::unexpected(std::move(about.error()));
    // Deletion terms that do not parse are passed over, so they cannot hide an earlier one that
    // does.
    const auto* sla = latest(*about, [](const codec::Attestation& a) {
      const auto d = dimension_of(a);
      return d && admission::parse_deletion_sla(*d).has_value();
    });
    if (sla) {
      // Both dereferences hold because the filter above accepted only attestations with a
      // parseable dimension.
      const std::uint32_t days = *admission::parse_deletion_sla(*dimension_of(*sla));
      // A deadline past the clock's range cannot have passed.
      const auto room = std::chrono::duration_cast<seconds>(Instant::max() - r.asserted_at).count();
      // Comparing in whole seconds before adding keeps the deadline from overflowing the clock.
      // The product itself fits: the largest 32-bit day count gives about 3.7e14 seconds.
      const std::int64_t due = static_cast<std::int64_t>(days) * SECONDS_PER_DAY;
      if (due <= room) {
        const Instant deadline = r.asserted_at + seconds(due);
        // Only a completion strictly later than the revocation counts, so one left from an earlier
        // cycle does not settle this one.
        const bool completed = std::any_of(about->begin(), about->end(), [&](const codec::Attestation& a) {
          return dimension_starts(a, "consent:deletion_complete") && a.asserted_at > r.asserted_at;
        });
        // The deadline instant itself is still in time: with 30 days, the breach starts just after
        // 2'592'000 seconds.
        if (!completed && now > deadline) {
          auto detail = json::Value::object({{"deadline", json::Value::from_string(store_time_text(deadline))},
                                             {"revocation_at", json::Value::from_string(store_time_text(r.asserted_at))},
                                             {"sla_days", json::Value::from_uint(days)}});
          if (auto w = dir.record_hard_case(consent_event("consent_sla_breach", r, std::move(detail), now)); !w)
            return std::unexpected(std::move(w.error()));
          // This counts breaches found in this pass, so a repeated pass counts the same one again.
          ++scan.sla_breaches;
        }
      }
    }
    // Judged apart from the deletion deadline, so one revocation can add to both counts; the kind
    // keeps the two event ids distinct. An age equal to the window is not yet overdue.
    if (r.tier != "federation" && !r.promoted_at && now - r.asserted_at > span) {
      // The detail carries the caller's whole seconds, even where `span` was replaced by one day.
      auto detail = json::Value::object({{"promotion_window_secs", json::Value::from_uint(window.seconds)},
                                         {"revocation_at", json::Value::from_string(store_time_text(r.asserted_at))}});
      if (auto w = dir.record_hard_case(consent_event("consent_revocation_promotion_overdue", r, std::move(detail), now));
          !w)
        return std::unexpected(std::move(w.error()));
      ++scan.promotion_overdue;
    }
  }
  return scan;
}

}  // namespace rodad::federation
