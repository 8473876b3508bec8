#include "federation/admission/key_standing.h"

#include <algorithm>
#include <iterator>

#include "common/time.h"
#include "federation/admission/delegation.h"
#include "federation/admission/signed_fields.h"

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
// key count, so a revoked key registered again under another id signs nothing there. `holders`
// are the rows of one Ed25519 key.
FedResult<std::vector<codec::Revocation>> revocations_of(FederationDirectory& dir,
                                                         const std::vector<KeyRecord>& holders) {
  std::vector<codec::Revocation> out;
  for (const auto& row : holders) {
    auto theirs = dir.revocations_for(row.key_id);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    std::move(theirs->begin(), theirs->end(), std::back_inserter(out));
  }
  return out;
}

// `key` and every other row holding its Ed25519 key.
FedResult<std::vector<KeyRecord>> holders_of(FederationDirectory& dir, const KeyRecord& key) {
  std::vector<KeyRecord> holders;
  if (!key.pubkey_ed25519_base64.empty()) {
    auto rows = dir.list_keys_by_ed25519(key.pubkey_ed25519_base64);
    if (!rows) return std::unexpected(std::move(rows.error()));
    holders = std::move(*rows);
  }
  if (std::none_of(holders.begin(), holders.end(), [&](const KeyRecord& r) { return r.key_id == key.key_id; }))
    holders.push_back(key);
  return holders;
}

FedResult<std::vector<codec::Revocation>> revocations_of_the_key(FederationDirectory& dir, const KeyRecord& key) {
  auto holders = holders_of(dir, key);
  if (!holders) return std::unexpected(std::move(holders.error()));
  return revocations_of(dir, *holders);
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
  if (rows->empty()) return std::nullopt;
  auto revocations = revocations_of(dir, *rows);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const auto revoked = revoked_by(*revocations, at);
  // A row inside its window speaks for the key unless the key is revoked; with none, the first
  // row's window says why.
  std::optional<OutOfForce> why;
  for (const auto& row : *rows) {
    if (auto outside = outside_validity(row, at)) {
      if (!why) why = outside;
      continue;
    }
    return revoked;
  }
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
  return revoked(key_id, *record);
}

FedResult<bool> KeyStanding::revoked(std::string_view key_id, const std::optional<KeyRecord>& record) {
  if (const auto it = revoked_.find(key_id); it != revoked_.end()) return it->second;
  // A key the directory does not hold is known by its id alone.
  auto revocations = record ? revocations_of_the_key(dir_, *record) : dir_.revocations_for(key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const bool in_effect = revoked_by(*revocations, now_).has_value();
  revoked_.emplace(std::string(key_id), in_effect);
  return in_effect;
}

FedResult<std::optional<KeyRecord>> KeyStanding::active(std::string_view key_id) {
  auto record = dir_.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || outside_validity(**record, now_)) return std::optional<KeyRecord>();
  auto gone = revoked(key_id, *record);
  if (!gone) return std::unexpected(std::move(gone.error()));
  if (*gone) return std::optional<KeyRecord>();
  return record;
}

FedResult<bool> KeyStanding::out_of_force(std::string_view key_id) {
  auto record = dir_.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record && outside_validity(**record, now_)) return true;
  return revoked(key_id, *record);
}

FedResult<bool> KeyStanding::user_role(std::string_view key_id) {
  auto record = active(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // The power of a user key is its registration's word, not the row's column alone.
  return *record && has_role(stated_identity_type(**record), "user");
}

}  // namespace rodad::federation::admission
