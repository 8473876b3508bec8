// The cohort view over the directory's operations: see cohort.h.
#include "federation/directory/cohort.h"

#include <fmt/format.h>

#include <unordered_set>

#include "codec/timestamp.h"
#include "common/time.h"

namespace rodad::federation::cohort {

namespace fe = errors::federation;

namespace {

// Marks that combine with the character before them; shown escaped so a quoted text cannot
// visually merge with its quotes.
bool is_combining_mark(char32_t cp) {
  // These are blocks of Unicode combining marks. U+0301, the combining acute accent, falls in the
  // first range and would otherwise be drawn on top of the opening quote.
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) || (cp >= 0x0591 && cp <= 0x05BD) ||
         (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

// Covers the control characters, the soft hyphen, the zero-width and direction marks, the line and
// paragraph separators and the byte order mark. Printed raw, they would be invisible, break the
// line or reorder the text around them.
bool is_unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// Decodes one UTF-8 sequence at `i` (the text came from a Python str, so it is valid UTF-8).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length of the sequence. For the bytes C3 A9 the length is 2, the lead
  // keeps 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is read as a single byte, so the loop below never
  // reads past the view.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The text in double quotes, escaped so that the refusal stays one readable line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The loop has no step of its own: next_code_point moves `i` past the whole sequence, and
  // `start` remembers where it began. The `continue` in each case goes on to the next character.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(cp) || is_combining_mark(cp)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    else out.append(text.substr(start, i - start));
  }
  return out + "\"";
}

codec::GroupRef group_ref_from_family(codec::Family f) {
  codec::GroupRef g;
  g.cohort = Cohort::family;
  g.group_key_id = std::move(f.family_key_id);
  g.name = std::move(f.family_name);
  // An empty protocol text is a family stored without one.
  if (!f.consensus_protocol.empty()) g.consensus_protocol = std::move(f.consensus_protocol);
  g.founded_at = f.founded_at;
  return g;
}

codec::GroupRef community_ref(codec::Community c) {
  auto g = codec::group_ref_from_community(std::move(c));
  // Brings a community in line with group_ref_from_family: an empty protocol counts as none, so
  // write_group_ref_json leaves the field out for both kinds.
  if (g.consensus_protocol && g.consensus_protocol->empty()) g.consensus_protocol.reset();
  return g;
}

// A self group has no name, protocol or founding time of its own; these stay unset and are absent
// from its JSON.
codec::GroupRef self_ref(std::string key_id) {
  codec::GroupRef g;
  g.cohort = Cohort::self_;
  g.group_key_id = std::move(key_id);
  return g;
}

// Shared by the family and community lists. A failed read passes through unchanged, and the
// converted groups keep the order of the read.
template <class Group, class Convert>
FedResult<std::vector<codec::GroupRef>> refs_of(FedResult<std::vector<Group>> groups, Convert convert) {
  if (!groups) return std::unexpected(std::move(groups.error()));
  std::vector<codec::GroupRef> out;
  out.reserve(groups->size());
  for (auto& g : *groups) out.push_back(convert(std::move(g)));
  return out;
}

}  // namespace

std::expected<Cohort, std::string> parse_cohort(std::string_view text) {
  const auto& names = codec::Vocabulary<Cohort>::names;
  // The index of the matching name is turned into the enumerator, so the name table and variant_at
  // have to agree on one order.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return codec::variant_at<Cohort>(i);
  return std::unexpected(
      fmt::format("unknown cohort {} (expected one of: self | family | community | affiliations)", quoted(text)));
}

std::string_view cohort_token(Cohort c) { return codec::token(c); }

std::string_view crypto_tier(std::string_view cohort_scope, std::optional<std::string_view> cohort_subkind) {
  if (cohort_scope == "self" || cohort_scope == "family") return "invisible_encrypted";
  // An absent subkind never equals a present one, so a community without a subkind gets
  // "community_dek" and only "infrastructure" gives "plaintext". For self and family the subkind
  // is not looked at.
  if (cohort_scope == "community" || cohort_scope == "affiliations")
    return cohort_subkind == std::optional<std::string_view>("infrastructure") ? "plaintext" : "community_dek";
  return "plaintext";
}

// The answer has two levels: the outer error means that the read failed, the inner none that it
// succeeded and found no such group. Callers must check them in that order.
FedResult<std::optional<codec::GroupRef>> lookup_group(FederationDirectory& dir, Cohort cohort,
                                                       std::string_view group_key_id) {
  switch (cohort) {
    case Cohort::self_: {
      // A self group has no row of its own to fetch. A stored public key under this id is enough
      // for it to exist, and the reference is built from the id alone.
      auto key = dir.lookup_public_key(group_key_id);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return std::nullopt;
      return self_ref(std::string(group_key_id));
    }
    case Cohort::family: {
      auto f = dir.lookup_family(group_key_id);
      if (!f) return std::unexpected(std::move(f.error()));
      if (!*f) return std::nullopt;
      return group_ref_from_family(std::move(**f));
    }
    case Cohort::community:
    case Cohort::affiliations: {
      auto c = dir.lookup_community(group_key_id);
      if (!c) return std::unexpected(std::move(c.error()));
      if (!*c) return std::nullopt;
      return community_ref(std::move(**c));
    }
  }
  return std::nullopt;
}

FedResult<std::vector<codec::GroupRef>> groups_of(FederationDirectory& dir, Cohort cohort,
                                                  std::string_view member_key_id) {
  switch (cohort) {
    case Cohort::self_: {
      auto occurrence = dir.lookup_identity_for_occurrence(member_key_id);
      if (!occurrence) return std::unexpected(std::move(occurrence.error()));
      std::vector<codec::GroupRef> out;
      // Gives at most one group, since the lookup yields a single identity; a key that is nobody's
      // occurrence gives an empty list, not an error.
      if (*occurrence) out.push_back(self_ref(std::move((*occurrence)->identity_key_id)));
      return out;
    }
    case Cohort::family:
      return refs_of(dir.list_families_for_member_active(member_key_id), group_ref_from_family);
    case Cohort::community:
    case Cohort::affiliations:
      return refs_of(dir.list_communities_for_member_active(member_key_id), community_ref);
  }
  return std::vector<codec::GroupRef>{};
}

FedResult<std::vector<codec::IdentityOccurrence>> list_identity_occurrences_for_active(
    FederationDirectory& dir, std::string_view identity_key_id) {
  auto revocations = dir.list_identity_occurrence_revocations_for(identity_key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  // The clock is read once, so that every revocation is judged at the same instant. One that takes
  // effect exactly now already counts, while one dated later leaves its occurrence in the list
  // until then.
  const Instant now = time::now();
  std::unordered_set<std::string> revoked;
  for (const auto& r : *revocations)
    if (r.effective_at <= now) revoked.insert(r.occurrence_key_id);
  auto occurrences = dir.list_identity_occurrences_for(identity_key_id);
  if (!occurrences) return std::unexpected(std::move(occurrences.error()));
  std::erase_if(*occurrences, [&](const codec::IdentityOccurrence& o) { return revoked.contains(o.occurrence_key_id); });
  return std::move(*occurrences);
}

FedResult<std::optional<codec::EncryptionPubkeys>> lookup_identity_for_occurrence_active(
    FederationDirectory& dir, std::string_view occurrence_key_id) {
  const Instant now = time::now();
  auto occurrence = dir.lookup_identity_for_occurrence(occurrence_key_id);
  if (!occurrence) return std::unexpected(std::move(occurrence.error()));
  if (!*occurrence) return std::nullopt;
  // The end of validity is exclusive: an occurrence whose valid_until equals the current instant
  // is no longer live. One without valid_until does not expire.
  if ((*occurrence)->valid_until && *(*occurrence)->valid_until <= now) return std::nullopt;
  // Revocations are listed by identity, so the list can also name sibling occurrences. The loop
  // therefore compares the occurrence key as well as the effective time.
  auto revocations = dir.list_identity_occurrence_revocations_for((*occurrence)->identity_key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  for (const auto& r : *revocations)
    if (r.occurrence_key_id == occurrence_key_id && r.effective_at <= now) return std::nullopt;
  return std::move((*occurrence)->encryption_pubkeys);
}

FedResult<std::vector<RosterMember>> active_members(FederationDirectory& dir, Cohort cohort,
                                                    std::string_view group_key_id) {
  switch (cohort) {
    case Cohort::self_: {
      auto occurrences = list_identity_occurrences_for_active(dir, group_key_id);
      if (!occurrences) return std::unexpected(std::move(occurrences.error()));
      std::vector<RosterMember> out;
      out.reserve(occurrences->size());
      // An occurrence is recast as a roster member by position: its key, its assertion time and
      // its device class. The order must follow the fields of the member type.
      for (auto& o : *occurrences)
        out.push_back(RosterMember{std::move(o.occurrence_key_id), o.asserted_at, std::move(o.device_class)});
      return out;
    }
    case Cohort::family: return dir.active_family_members(group_key_id);
    case Cohort::community:
    case Cohort::affiliations: return dir.active_community_members(group_key_id);
  }
  return std::vector<RosterMember>{};
}

FedResult<std::vector<codec::KeyRecord>> active_member_keys(FederationDirectory& dir, Cohort cohort,
                                                            std::string_view group_key_id) {
  auto members = active_members(dir, cohort, group_key_id);
  if (!members) return std::unexpected(std::move(members.error()));
  std::vector<codec::KeyRecord> keys;
  keys.reserve(members->size());
  for (const auto& m : *members) {
    // Takes the key record as stored. Whether the key is still in force is not asked here;
    // active_entry in cohort_governance.cpp does that for quorum seats.
    auto key = dir.lookup_public_key(m.key_id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key)
      return std::unexpected(fe::InvalidArgument{fmt::format(
          "active_member_keys: roster member {} of {} {} has no federation_keys row (broken roster — refusing to "
          "undercount a quorum)",
          m.key_id, cohort_token(cohort), group_key_id)});
    keys.push_back(std::move(**key));
  }
  return keys;
}

void write_field_cohort(json::Writer& w, Cohort c) { w.key("cohort").string(cohort_token(c)); }

void write_group_ref_json(json::Writer& w, const codec::GroupRef& g) {
  w.begin_object();
  write_field_cohort(w, g.cohort);
  w.key("group_key_id").string(g.group_key_id);
  // Unset optional fields are left out rather than written as null, so a self group shows only its
  // cohort and key id.
  if (g.name) w.key("name").string(*g.name);
  if (g.consensus_protocol) w.key("consensus_protocol").string(*g.consensus_protocol);
  if (g.founded_at) w.key("founded_at").string(codec::timestamp_text(*g.founded_at));
  w.end_object();
}

}  // namespace rodad::federation::cohort
