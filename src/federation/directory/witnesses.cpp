// Hard cases and wholeness witnesses: the admission of a witness under the directory's keys for
// its peer, once for both stores, and the column readers the two stores' decoders share.
#include <fmt/format.h>

#include "codec/timestamp.h"
#include "common/time.h"
#include "federation/directory/directory.h"
#include "federation/directory/rows.h"

namespace rodad::federation {

namespace fe = errors::federation;
namespace wa = errors::witness_admit;

namespace {

// How far after the admitting node's clock an observation may lie.
constexpr std::chrono::minutes kWitnessSkew{5};
constexpr std::uint64_t kSigned64 = std::uint64_t{1} << 63;

// g++ 12 takes the moved-from alternatives of the wrapped variant for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
FederationError refused(errors::WitnessAdmitError e) { return fe::WitnessAdmit{std::move(e)}; }
#pragma GCC diagnostic pop

}  // namespace

RowText<std::vector<std::string>> claim_namespaces_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return std::unexpected(std::string("claim_namespaces: not a JSON array of strings"));
  std::vector<std::string> out;
  for (const auto& item : v->items()) {
    if (!item.is_string()) return std::unexpected(std::string("claim_namespaces: not a JSON array of strings"));
    out.push_back(item.as_string());
  }
  return out;
}

json::Value hard_case_detail_from_text(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value::object();
}

FedResult<void> FederationDirectory::put_wholeness_witness(
    const verify::WholenessWitness& w, std::string_view signature_base64,
    const std::optional<std::string>& signature_ml_dsa_65_base64, std::string_view pqc_key_id,
    std::optional<std::span<const std::string>> disclosed_leaves, Instant now) {
  auto key = lookup_public_key(w.peer_id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key)
    return std::unexpected(
        refused(wa::HybridVerify{fmt::format("no key is registered for peer_id {}", w.peer_id)}));
  auto row = verify::decode_hybrid_keys_and_sigs(w, signature_base64, signature_ml_dsa_65_base64, pqc_key_id,
                                                 (*key)->pubkey_ed25519_base64, (*key)->pubkey_ml_dsa_65_base64,
                                                 disclosed_leaves);
  if (!row) return std::unexpected(refused(std::move(row.error())));
  if (w.epoch_id >= kSigned64)
    return std::unexpected(fe::Backend{"witness epoch_id exceeds the signed 64-bit range"});
  if (w.observed_at_unix_ms >= kSigned64)
    return std::unexpected(fe::Backend{"witness observed_at_unix_ms exceeds the signed 64-bit range"});
  const Instant observed{std::chrono::milliseconds(static_cast<std::int64_t>(w.observed_at_unix_ms))};
  if (observed > now + kWitnessSkew)
    return std::unexpected(fe::ClockSkewViolation{time::format_rfc3339(observed), time::format_rfc3339(now)});
  return insert_witness_row(*row, codec::truncate_to_micros(now));
}

}  // namespace rodad::federation
