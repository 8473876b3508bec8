// Trusted-publisher content ratings: see content_ratings.h.
#include "federation/directory/content_ratings.h"

#include <algorithm>
#include <cctype>

#include "federation/admission/envelope.h"
#include "federation/admission/signed_fields.h"

namespace rodad::federation {

namespace {

bool is_hex_hash(std::string_view h) {
  return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// A rating is a scores statement its signed bytes say it is: the same bytes filed under "scores" by
// a relay, the signer having stated no type, rate nothing.
bool rates_content(const codec::Attestation& a, std::string_view hash) {
  if (a.attestation_type != "scores" || !a.attestation_envelope.is_object() || !admission::states_its_type(a))
    return false;
  const auto dimension = admission::envelope_dimension(a.attestation_envelope);
  if (!dimension || !dimension->starts_with("content_rating:")) return false;
  const auto* refs = a.attestation_envelope.find("evidence_refs");
  if (!refs || !refs->is_array()) return false;
  const auto& items = refs->items();
  return std::any_of(items.begin(), items.end(),
                     [&](const json::Value& r) { return r.is_string() && r.as_string() == hash; });
}

}  // namespace

FedResult<std::vector<codec::Attestation>> trusted_publisher_content_ratings(FederationDirectory& dir,
                                                                            std::string_view content_hash) {
  std::vector<codec::Attestation> out;
  if (!is_hex_hash(content_hash)) return out;
  auto publishers = dir.list_keys_by_identity_type("trusted_publisher");
  if (!publishers) return std::unexpected(std::move(publishers.error()));
  for (const auto& p : *publishers) {
    auto by = dir.list_attestations_by(p.key_id);
    if (!by) return std::unexpected(std::move(by.error()));
    for (auto& a : *by)
      if (rates_content(a, content_hash)) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace rodad::federation
