// Organisations, memberships and partner records: admission and the feeds' paging, once for both
// stores; the stores supply the inserts and the selects.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "codec/row_hash.h"
#include "codec/writers.h"
#include "common/time.h"
#include "json/jcs.h"
#include "verify/partner_record.h"
#include "verify/role_authority.h"
#include "verify/vocabularies.h"

#include "federation/admission/envelope.h"
#include "federation/admission/key_standing.h"
#include "federation/directory/directory.h"

namespace rodad::federation {

namespace fe = errors::federation;
using admission::EnvelopeMatch;

namespace {

constexpr auto kMaxSkew = std::chrono::seconds(300);

// The refusal carries its prefix as a static text.
template <std::size_t... I>
consteval auto static_prefixes(std::index_sequence<I...>) {
  return std::array<errors::StaticText, sizeof...(I)>{errors::StaticText(verify::PAYMENT_PROCESSOR_PREFIXES[I])...};
}
constexpr auto kPrefixTexts = static_prefixes(std::make_index_sequence<verify::PAYMENT_PROCESSOR_PREFIXES.size()>{});

std::optional<std::string_view> payment_prefix_in(const json::Value& v) {
  if (v.is_string()) return verify::payment_processor_prefix(v.as_string());
  if (v.is_array()) {
    for (const auto& item : v.items())
      if (auto p = payment_prefix_in(item)) return p;
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.members()) {
      if (auto p = verify::payment_processor_prefix(key)) return p;
      if (auto p = payment_prefix_in(value)) return p;
    }
  }
  return std::nullopt;
}

FedResult<void> admit_operational_envelope(Instant asserted_at, Instant now, const json::Value& envelope) {
  if (asserted_at > now + kMaxSkew)
    return std::unexpected(fe::ClockSkewViolation{time::format_rfc3339(asserted_at, time::Suffix::plus_zero),
                                                  time::format_rfc3339(now, time::Suffix::plus_zero)});
  if (auto prefix = payment_prefix_in(envelope)) {
    for (std::size_t i = 0; i < kPrefixTexts.size(); ++i)
      if (verify::PAYMENT_PROCESSOR_PREFIXES[i] == *prefix)
        return std::unexpected(fe::PaymentProcessorIdentifier{kPrefixTexts[i]});
  }
  return {};
}

// The signer's hybrid signature over the envelope's RFC 8785 bytes, with the signer's keys as the
// directory holds them.
FedResult<void> verify_signer(FederationDirectory& dir, std::string_view record, const json::Value& envelope,
                              const std::string& signer, const std::string& ed_sig,
                              const std::optional<std::string>& ml_sig) {
  auto canonical = json::jcs_canonicalize(envelope);
  if (!canonical)
    return std::unexpected(fe::InvalidArgument{fmt::format("{} canonicalize: {}", record, canonical.error().to_string())});
  auto ok = verify_hybrid_with_directory(dir, crypto::as_bytes(*canonical), signer, ed_sig,
                                         ml_sig ? std::optional<std::string_view>(*ml_sig) : std::nullopt,
                                         verify::StrictPolicy{}, std::nullopt);
  if (!ok) {
    // A store that could not answer says nothing of the signer: the record may be sent again.
    if (const auto* failed = store_failure(ok.error()))
      return std::unexpected(fe::Backend{fmt::format("{} signer lookup: {}", record, failed->detail)});
    return std::unexpected(fe::SignatureInvalid{fmt::format("{} signed by {} not authentic: {}", record, signer,
                                                            verify_refusal(std::move(ok.error())).message())});
  }
  return {};
}

// The grants that still speak for their user: per (user, organisation) only the latest one counts,
// so a later revoking grant overrides an earlier one, and it counts only while it is neither
// withdrawn nor past its valid_until, and while its granter is in force: a grant confers no more
// authority than its granter still holds. Between two grants asserted at the same instant the one
// that revokes wins, so a tie never widens a right. The granter's standing is asked of the latest
// grant only, after the choice, so a revoked granter's later grant never brings back an earlier one.
FedResult<std::vector<verify::SignedOrgMembership>> live_grants(FederationDirectory& dir,
                                                                const std::vector<codec::OrgMembership>& rows,
                                                                Instant now) {
  const auto revokes = [](const codec::OrgMembership& m) { return m.status != "active" || m.withdrawn_at.has_value(); };
  const auto later = [&](const codec::OrgMembership& a, const codec::OrgMembership& b) {
    if (a.asserted_at != b.asserted_at) return a.asserted_at > b.asserted_at;
    if (revokes(a) != revokes(b)) return revokes(a);
    return a.attestation_id > b.attestation_id;
  };
  std::map<std::pair<std::string_view, std::string_view>, const codec::OrgMembership*> latest;
  for (const auto& m : rows) {
    auto& slot = latest[{m.user_id, m.org_id}];
    if (!slot || later(m, *slot)) slot = &m;
  }
  admission::KeyStanding granters(dir, now);
  std::vector<verify::SignedOrgMembership> out;
  for (const auto& [who, m] : latest) {
    if (m->withdrawn_at && *m->withdrawn_at <= now) continue;
    if (m->valid_until && *m->valid_until <= now) continue;
    auto granter = granters.active(m->attesting_key_id);
    if (!granter) return std::unexpected(std::move(granter.error()));
    if (!*granter) continue;
    out.push_back({m->signed_envelope, m->ed25519_signature_base64, m->mldsa65_signature_base64});
  }
  return out;
}

// The acting key must be a root steward or hold a live, anchored org_admin grant in the
// organisation; the grants are verified with the caller's key directory.
FedResult<void> require_org_admin(FederationDirectory& dir, const std::string& actor, const std::string& org_id,
                                  std::span<const verify::ThresholdMember> key_directory,
                                  std::span<const std::string> root_stewards) {
  if (std::find(root_stewards.begin(), root_stewards.end(), actor) != root_stewards.end()) return {};
  auto memberships = dir.list_org_memberships_for(org_id);
  if (!memberships) return std::unexpected(std::move(memberships.error()));
  const auto grants = live_grants(dir, *memberships, time::now());
  if (!grants) return std::unexpected(std::move(grants.error()));
  const auto verdict =
      verify::check_role_authority(actor, org_id, verify::OrgRole::org_admin, *grants, key_directory, root_stewards);
  if (verdict.authorised) return {};
  return std::unexpected(fe::OperationalAuthority{fmt::format("actor {} lacks OrgAdmin in org {} (reason: {})", actor,
                                                              org_id, verify::role_authority_reason_name(verdict.reason))});
}

FedResult<void> stored_same(std::string_view label, const std::string& id, const std::string& hash,
                            const FedResult<std::optional<std::string>>& inserted) {
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted && **inserted != hash)
    return std::unexpected(
        fe::Conflict{fmt::format("{} {} already exists with different content", label, id)});
  return {};
}

// An organisation or membership: the envelope's admission, the typed fields against it (the
// shared ones here, the record's own from `own_fields`), its signer's signature, the signer's
// authority in the organisation, then the row under the recomputed hash. The ids the tables index
// (the shared ones, then the record's own from `own_ids`) are held to the id bound first.
template <class R, class OwnIds, class OwnFields, class Insert>
FedResult<void> admit_signed_record(FederationDirectory& dir, std::string_view label, R& r, OwnIds own_ids,
                                    OwnFields own_fields,
                                    std::string (*row_hash)(const R&), std::span<const verify::ThresholdMember> keys,
                                    std::span<const std::string> roots, Insert insert) {
  if (auto ok = ids_within_bound({{"attestation_id", r.attestation_id}, {"org_id", r.org_id}}); !ok) return ok;
  if (auto ok = own_ids(r); !ok) return ok;
  if (auto ok = admit_operational_envelope(r.asserted_at, time::now(), r.signed_envelope); !ok) return ok;
  EnvelopeMatch match(r.signed_envelope, label);
  match.text("attestation_id", r.attestation_id);
  match.text("org_id", r.org_id);
  own_fields(r, match);
  match.text("status", r.status);
  match.time("asserted_at", r.asserted_at);
  match.opt_time("valid_until", r.valid_until);
  match.text("attesting_key_id", r.attesting_key_id);
  match.opt_time("withdrawn_at", r.withdrawn_at);
  if (auto ok = match.result(); !ok) return ok;
  if (auto ok = verify_signer(dir, label, r.signed_envelope, r.attesting_key_id, r.ed25519_signature_base64,
                              r.mldsa65_signature_base64);
      !ok)
    return ok;
  if (auto ok = require_org_admin(dir, r.attesting_key_id, r.org_id, keys, roots); !ok) return ok;
  r.vazariv_row_hash = row_hash(r);
  return stored_same(label, r.attestation_id, r.vazariv_row_hash, insert(compact_json(r.signed_envelope)));
}

// One page of a feed from the store's select (see the header for the rule on groups).
template <class R, class Select, class AssertedAt>
FedResult<std::vector<R>> feed_page(std::optional<Instant> since, std::uint32_t limit, Select select,
                                    AssertedAt asserted_at) {
  if (limit == 0) return std::vector<R>{};
  auto rows = select(FeedWindow{since, std::nullopt, static_cast<std::int64_t>(limit) + 1});
  if (!rows || rows->size() <= limit) return rows;
  const Instant cut = asserted_at(rows->back());
  rows->pop_back();
  if (asserted_at(rows->back()) != cut) return rows;
  std::erase_if(*rows, [&](const R& r) { return asserted_at(r) == cut; });
  if (!rows->empty()) return rows;
  return select(FeedWindow{std::nullopt, cut, 0});
}

}  // namespace

FedResult<void> FederationDirectory::put_organization(codec::Organization r,
                                                      std::span<const verify::ThresholdMember> key_directory,
                                                      std::span<const std::string> root_stewards) {
  return admit_signed_record(*this, "organization", r, [](const codec::Organization&) { return FedResult<void>{}; },
                             [](const codec::Organization& o, EnvelopeMatch& match) {
    match.text("name", o.name);
    match.text("org_type", o.org_type);
    match.opt_text("parent_org_id", o.parent_org_id);
    match.opt_text("partner_id", o.partner_id);
  }, codec::organization_row_hash, key_directory, root_stewards, [&](const std::string& envelope) { return insert_organization(r, envelope); });
}

FedResult<void> FederationDirectory::put_org_membership(codec::OrgMembership r,
                                                        std::span<const verify::ThresholdMember> key_directory,
                                                        std::span<const std::string> root_stewards) {
  return admit_signed_record(*this, "org_membership", r,
                             [](const codec::OrgMembership& m) { return ids_within_bound({{"user_id", m.user_id}}); },
                             [](const codec::OrgMembership& m, EnvelopeMatch& match) {
    match.text("user_id", m.user_id);
    match.text("role", m.role);
  }, codec::org_membership_row_hash, key_directory, root_stewards, [&](const std::string& envelope) { return insert_org_membership(r, envelope); });
}

FedResult<void> FederationDirectory::put_partner_record(SignedPartnerRecord s,
                                                        std::span<const verify::ThresholdMember> steward_roster) {
  constexpr std::string_view label = "partner_record";
  auto& r = s.partner_record;
  if (auto ok = ids_within_bound({{"attestation_id", r.attestation_id}, {"license_id", r.license_id}}); !ok) return ok;
  if (auto ok = admit_operational_envelope(r.asserted_at, time::now(), r.signed_envelope); !ok) return ok;
  EnvelopeMatch match(r.signed_envelope, label);
  match.text("attestation_id", r.attestation_id);
  match.text("license_id", r.license_id);
  match.text("partner_id", r.partner_id);
  match.text("org_id", r.org_id);
  match.text("license_type", r.license_type);
  match.text("max_autonomy_tier", r.max_autonomy_tier);
  match.boolean("requires_supervisor", r.requires_supervisor);
  match.integer("deployment_limit", r.deployment_limit);
  match.integer("offline_grace_hours", r.offline_grace_hours);
  match.text("status", r.status);
  match.integer("revision", r.revision);
  match.time("issued_at", r.issued_at);
  match.time("expires_at", r.expires_at);
  match.time("asserted_at", r.asserted_at);
  match.opt_time("withdrawn_at", r.withdrawn_at);
  if (auto ok = match.result(); !ok) return ok;

  if (auto sorted = verify::check_set_semantics_sorted(r.signed_envelope, verify::PARTNER_RECORD_SET_FIELDS); !sorted)
    return std::unexpected(fe::SetSemanticsUnsorted{sorted.error().detail});
  // A steward out of force signs for nothing, whatever roster the caller holds.
  auto stewards = admission::members_in_force(*this, steward_roster, time::now());
  if (!stewards) return std::unexpected(std::move(stewards.error()));
  if (auto q = verify::verify_steward_quorum(r.signed_envelope, *stewards, s.steward_signatures, s.threshold); !q)
    return std::unexpected(fe::OperationalAuthority{fmt::format("partner_record quorum: {}", q.error().detail)});

  auto existing = list_partner_records_for(r.license_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!existing->empty()) {
    std::uint64_t top = 0;
    for (const auto& e : *existing) top = std::max(top, e.revision);
    if (r.revision <= top) return std::unexpected(fe::PartnerRecordRollback{r.license_id, r.revision, top});
  }
  json::Writer sigs;
  sigs.begin_array();
  for (const auto& sig : s.steward_signatures) codec::serialize_threshold_signature(sigs, sig);
  sigs.end_array();
  r.vazariv_row_hash = codec::partner_record_row_hash(r);
  return stored_same(label, r.attestation_id, r.vazariv_row_hash,
                     insert_partner_record(s, compact_json(r.signed_envelope), sigs.take()));
}

FedResult<std::vector<codec::Organization>> FederationDirectory::list_organizations_since(std::optional<Instant> since,
                                                                                         std::uint32_t limit) {
  return feed_page<codec::Organization>(
      since, limit, [&](const FeedWindow& w) { return select_organizations(w); },
      [](const codec::Organization& r) { return r.asserted_at; });
}

FedResult<std::vector<codec::OrgMembership>> FederationDirectory::list_org_memberships_since(
    std::optional<Instant> since, std::uint32_t limit) {
  return feed_page<codec::OrgMembership>(
      since, limit, [&](const FeedWindow& w) { return select_org_memberships(w); },
      [](const codec::OrgMembership& r) { return r.asserted_at; });
}

FedResult<std::vector<SignedPartnerRecord>> FederationDirectory::list_signed_partner_records_since(
    std::optional<Instant> since, std::uint32_t limit) {
  return feed_page<SignedPartnerRecord>(
      since, limit, [&](const FeedWindow& w) { return select_partner_records(w); },
      [](const SignedPartnerRecord& r) { return r.partner_record.asserted_at; });
}

FedResult<std::vector<codec::PartnerRecord>> FederationDirectory::list_partner_records_since(
    std::optional<Instant> since, std::uint32_t limit) {
  auto signed_rows = list_signed_partner_records_since(since, limit);
  if (!signed_rows) return std::unexpected(std::move(signed_rows.error()));
  std::vector<codec::PartnerRecord> out;
  out.reserve(signed_rows->size());
  for (auto& s : *signed_rows) out.push_back(std::move(s.partner_record));
  return out;
}

}  // namespace rodad::federation
