/*
 * Serves a fixed set of constants as JSON and ranks two ballots given as JSON. The constants are
 * rendered once and shared by later calls; the ranking decodes both ballots, then compares tier by
 * tier and stops at the first difference.
 */
#include "coordination/coordination.h"

#include "json/writer.h"
#include "records/tree_head_json.h"

namespace rodad::coordination {
namespace {

constexpr std::int64_t kTauNormalSecs = 60;
constexpr std::int64_t kTauPartialSecs = 300;
constexpr std::string_view kRegions[] = {"us", "eu", "apac"};
// With three regions the threshold below is (2 * 3 + 2) / 3 = 8 / 3, which integer division makes
// 2.
constexpr std::int64_t kRegionCount = std::size(kRegions);
// Two thirds of the regions, rounded up.
constexpr std::int64_t kQuorumWriteThreshold = (2 * kRegionCount + 2) / 3;

int sign_of(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

}  // namespace

const std::string& coord_constants_json() {
  // Built on the first call, with thread-safe initialization. The keys are written by hand in byte
  // order, so a new one must go in its sorted place.
  static const std::string text = [] {
    json::Writer w;
    w.begin_object();
    w.key("bounded_staleness_secs").integer(kTauPartialSecs);
    w.key("n_regions").integer(kRegionCount);
    w.key("quorum_write_threshold").integer(kQuorumWriteThreshold);
    w.key("regions").begin_array();
    for (const auto region : kRegions) w.string(region);
    w.end_array();
    w.key("revocation_cache_ttl_secs").integer(kTauNormalSecs / 2);
    w.key("tau_normal_secs").integer(kTauNormalSecs);
    w.key("tau_partial_secs").integer(kTauPartialSecs);
    w.end_object();
    return w.take();
  }();
  return text;
}

std::expected<int, std::string> compare_for_merge(std::string_view a_json, std::string_view b_json) {
  auto a = federation::decode_json<records::WireBallot>(a_json);
  if (!a) return std::unexpected("a_json decode: " + a.error().to_string());
  auto b = federation::decode_json<records::WireBallot>(b_json);
  if (!b) return std::unexpected("b_json decode: " + b.error().to_string());
  // Heavier quorum first, then the later signature, then the smaller hash.
  if (int c = sign_of(b->quorum_weight, a->quorum_weight)) return c;
  // b is passed first so that the greater value wins: if a signed later, sign_of gives -1, a's
  // win. The hash tier keeps a first because there the smaller wins.
  if (int c = sign_of(b->signed_timestamp, a->signed_timestamp)) return c;
  return sign_of(std::string_view(a->canonical_bytes_hash), std::string_view(b->canonical_bytes_hash));
}

}  // namespace rodad::coordination
