// The equivocation check: see witness_equivocation.h.
#include "federation/directory/witness_equivocation.h"

namespace rodad::federation {

FedResult<verify::WitnessComparison> check_witness_equivocation(FederationDirectory& dir, std::string_view peer_id,
                                                                Instant at) {
  auto rows = dir.list_wholeness_witnesses_for_peer(peer_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto verdict = verify::compare_wholeness_witnesses(*rows);
  if (!verdict) return std::unexpected(errors::federation::WitnessAdmit{std::move(verdict.error())});
  // The findings are only read here, so the comparison returned at the end still holds the
  // recorded ones. Each event of one call gets the same `at`, and with no finding the loop writes
  // nothing and the call still succeeds.
  for (const auto& finding : verdict->equivocations)
    if (auto r = dir.record_hard_case(verify::witness_equivocation_hard_case(finding, at)); !r)
      return std::unexpected(std::move(r.error()));
  return std::move(*verdict);
}

}  // namespace rodad::federation
