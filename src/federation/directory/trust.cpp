// The rules every back-end shares for the per-key trust columns: what a grant and a revocation
// refuse before any row is touched, and the exact domain filter of the listing.
#include <fmt/format.h>

#include <algorithm>

#include "federation/directory/directory.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

// A grant whose update changed no row and a check whose lookup found none both answer with this
// text, so the two paths refuse a missing key in the same words.
std::unexpected<FederationError> no_key_row(std::string_view key) {
  return std::unexpected(FederationError(
      fe::InvalidArgument{fmt::format("federation_keys row {} does not exist — call put_public_key first", key)}));
}

}  // namespace

// Judges the grant by its own fields and reads nothing from the directory, so it can run before
// any lookup or update. The first broken rule is the one reported.
FedResult<void> validate_trust_grant(const TrustGrant& g, Truster truster) {
  if (g.key.empty()) return std::unexpected(fe::InvalidArgument{"grant.key must be non-empty"});
  if (truster == Truster::required && g.trusted_by.empty())
    return std::unexpected(fe::InvalidArgument{"grant.trusted_by must be non-empty"});
  // Under Truster::optional an empty trusted_by gets this far and passes: the key is known to be
  // non-empty by now, so the two cannot be equal.
  if (g.trusted_by == g.key)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("grant.trusted_by must differ from grant.key (no self-trust); got {}", g.key)});
  // For a registry grant an absent list and an empty one are refused alike.
  if (g.trust_relationship == codec::TrustRelationship::registry) {
    if (!g.trust_domains || g.trust_domains->empty())
      return std::unexpected(fe::InvalidArgument{"Registry-relationship grants require a non-empty trust_domains list"});
  } else if (direct_grant_names_domains(g)) {
    return std::unexpected(fe::InvalidArgument{std::string(kDirectGrantNamesNoDomains)});
  }
  return {};
}

// Asks whether a list is present, not whether it holds anything: a direct grant with an empty list
// counts as naming domains and is refused.
bool direct_grant_names_domains(const TrustGrant& g) {
  return g.trust_relationship == codec::TrustRelationship::direct && g.trust_domains.has_value();
}

FedResult<void> FederationDirectory::grant_trust(TrustGrant grant) {
  if (auto ok = validate_trust_grant(grant); !ok) return ok;
  auto changed = update_trust_grant(grant);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The update doubles as the existence test. With no lookup before it, there is no gap in which
  // the row could vanish between test and write.
  if (*changed == 0) return no_key_row(grant.key);
  return {};
}

// A dry run of a grant that may not name its truster yet. It writes nothing, and a pass does not
// promise that grant_trust succeeds, since that call also demands trusted_by.
FedResult<void> FederationDirectory::check_trust_grant(const TrustGrant& grant) {
  if (auto ok = validate_trust_grant(grant, Truster::optional); !ok) return ok;
  auto row = lookup_public_key(grant.key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return no_key_row(grant.key);
  return {};
}

FedResult<void> FederationDirectory::revoke_trust(std::string_view key, std::string_view revoked_by) {
  if (key.empty()) return std::unexpected(fe::InvalidArgument{"key must be non-empty"});
  if (revoked_by.empty()) return std::unexpected(fe::InvalidArgument{"revoked_by must be non-empty"});
  auto changed = update_trust_revoke(key);
  // Only a failed update is an error. The count is not looked at, so revoking trust in a key
  // without a row succeeds, where granting it is refused.
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

FedResult<std::vector<TrustRow>> FederationDirectory::list_trusted_keys(TrustFilter filter) {
  auto rows = select_trusted_keys(filter);
  if (!rows) return rows;
  // Exact, case-sensitive membership on both back-ends; a grant without domains never matches.
  if (filter.domain)
    std::erase_if(*rows, [&](const TrustRow& r) {
      // The absent list is tested first because the search after it dereferences the optional.
      return !r.trust_domains ||
             std::find(r.trust_domains->begin(), r.trust_domains->end(), *filter.domain) == r.trust_domains->end();
    });
  return rows;
}

}  // namespace rodad::federation
