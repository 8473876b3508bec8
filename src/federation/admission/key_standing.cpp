#include "federation/admission/key_standing.h"

#include <algorithm>
#include <iterator>

#include "common/time.h"
#include "federation/admission/delegation.h"

namespace rodad::federation::admission {

std::string OutOfForce::reason() const {
  switch (why) {
    case Why::not_yet_valid: return "key is not valid before " + time::format_rfc3339(since);
    case Why::expired: return "key expired at " + time::format_rfc3339(since);
    case Why::revoked: return "key is revoked";
  }
  return "key is revoked";
}

std::optional<OutOfForce> outside_validity(const KeyRecord& key, Instant at) {
  if (key.valid_from > at) return OutOfForce{OutOfForce::Why::not_yet_valid, key.valid_from};
  if (key.valid_until && *key.valid_until <= at) return OutOfForce{OutOfForce::Why::expired, *key.valid_until};
  return std::nullopt;
}

std::optional<OutOfForce> revoked_by(const std::vector<codec::Revocation>& revocations, Instant at) {
  std::optional<OutOfForce> earliest;
  for (const auto& r : revocations)
    if (r.effective_at <= at && (!earliest || r.effective_at < earliest->since))
      earliest = OutOfForce{OutOfForce::Why::revoked, r.effective_at};
  return earliest;
}

namespace {

// A revocation ends the key, not one of its names: the revocations of every row that holds the
// row's Ed25519 key count, so a revoked key registered again under another id signs nothing there.
FedResult<std::vector<codec::Revocation>> revocations_of_the_key(FederationDirectory& dir, const KeyRecord& key) {
  auto revocations = dir.revocations_for(key.key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  if (key.pubkey_ed25519_base64.empty()) return revocations;
  auto holders = dir.list_keys_by_ed25519(key.pubkey_ed25519_base64);
  if (!holders) return std::unexpected(std::move(holders.error()));
  for (const auto& other : *holders) {
    if (other.key_id == key.key_id) continue;
    auto theirs = dir.revocations_for(other.key_id);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    std::move(theirs->begin(), theirs->end(), std::back_inserter(*revocations));
  }
  return revocations;
}

}  // namespace

FedResult<std::optional<OutOfForce>> out_of_force(FederationDirectory& dir, const KeyRecord& key, Instant at) {
  if (auto outside = outside_validity(key, at)) return outside;
  auto revocations = revocations_of_the_key(dir, key);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  return revoked_by(*revocations, at);
}

FedResult<KeyStandingAt> key_standing(FederationDirectory& dir, std::string_view key_id, Instant at) {
  auto record = dir.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  KeyStandingAt standing;
  if (!*record) return standing;
  auto refusal = out_of_force(dir, **record, at);
  if (!refusal) return std::unexpected(std::move(refusal.error()));
  standing.record = std::move(**record);
  standing.refusal = std::move(*refusal);
  return standing;
}

FedResult<std::optional<OutOfForce>> public_key_out_of_force(FederationDirectory& dir,
                                                            std::string_view pubkey_ed25519_base64, Instant at) {
  auto rows = dir.list_keys_by_ed25519(pubkey_ed25519_base64);
  if (!rows) return std::unexpected(std::move(rows.error()));
  bool in_force = rows->empty();
  std::optional<OutOfForce> why;
  for (const auto& row : *rows) {
    auto out = out_of_force(dir, row, at);
    if (!out) return std::unexpected(std::move(out.error()));
    if (!*out) in_force = true;
    else if ((*out)->why == OutOfForce::Why::revoked) return *out;
    else if (!why) why = *out;
  }
  if (in_force) return std::nullopt;
  return why;
}

FedResult<std::vector<verify::ThresholdMember>> members_in_force(FederationDirectory& dir,
                                                                 std::span<const verify::ThresholdMember> roster,
                                                                 Instant at) {
  std::vector<verify::ThresholdMember> out;
  for (const auto& member : roster) {
    auto standing = key_standing(dir, member.member_id, at);
    if (!standing) return std::unexpected(std::move(standing.error()));
    if (!standing->refusal) out.push_back(member);
  }
  return out;
}

FedResult<bool> KeyStanding::revoked(std::string_view key_id) {
  if (const auto it = revoked_.find(key_id); it != revoked_.end()) return it->second;
  auto record = dir_.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // A key the directory does not hold is known by its id alone.
  auto revocations = *record ? revocations_of_the_key(dir_, **record) : dir_.revocations_for(key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const bool in_effect = revoked_by(*revocations, now_).has_value();
  revoked_.emplace(std::string(key_id), in_effect);
  return in_effect;
}

FedResult<std::optional<KeyRecord>> KeyStanding::active(std::string_view key_id) {
  auto record = dir_.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || outside_validity(**record, now_)) return std::optional<KeyRecord>();
  auto gone = revoked(key_id);
  if (!gone) return std::unexpected(std::move(gone.error()));
  if (*gone) return std::optional<KeyRecord>();
  return record;
}

FedResult<bool> KeyStanding::out_of_force(std::string_view key_id) {
  auto record = dir_.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record && outside_validity(**record, now_)) return true;
  return revoked(key_id);
}

FedResult<bool> KeyStanding::user_role(std::string_view key_id) {
  auto record = active(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  return *record && has_role((*record)->identity_type, "user");
}

}  // namespace rodad::federation::admission
