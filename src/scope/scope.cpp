/*
 * Works out what a caller may read and turns it into a SQL condition with its parameters. An
 * occurrence key is resolved through the directory to an identity, then to that identity's
 * families and communities. One renderer builds the condition for both dialects, and two binding
 * functions renumber its placeholders so it can follow the parameters of a larger query.
 * Placeholders and parameters are produced in the same order throughout, and binding relies on
 * that.
 */
#include "scope/scope.h"

#include <fmt/format.h>

#include <cctype>

namespace rodad::scope {

namespace {

// The scope of a caller who names no occurrence; the index of a key's public statements in page
// order (federation_attestations_about_in_page_order) states the same list as its condition.
constexpr std::string_view kPublicList = "'affiliations','species','biosphere','federation'";

std::string resolution_failure(const errors::FederationError& e) {
  return fmt::format("caller admission resolution failed: {}", e.message());
}

}  // namespace

// Any directory read that fails ends the resolution with an error, so a caller never gets a scope
// built from partial answers.
std::expected<CallerScope, std::string> resolve_caller_scope(federation::FederationDirectory& dir,
                                                             const std::optional<std::string>& occurrence_key_id,
                                                             codec::Instant now) {
  if (!occurrence_key_id) return Unauthenticated{};
  const std::string& k = *occurrence_key_id;
  // Starts with the key as its own identity, which stands if the directory knows no occurrence for
  // it.
  Authenticated out{k, k, {}, {}};
  auto occurrence = dir.lookup_identity_for_occurrence(k);
  if (!occurrence) return std::unexpected(resolution_failure(occurrence.error()));
  if (*occurrence) {
    const std::string& j = (*occurrence)->identity_key_id;
    auto revocations = dir.list_identity_occurrence_revocations_for(j);
    if (!revocations) return std::unexpected(resolution_failure(revocations.error()));
    bool revoked = false;
    // The list covers all occurrences of the identity, so entries for other keys are passed over.
    // A revocation counts from its effective_at onwards, that instant included; a later one has no
    // effect yet.
    for (const auto& r : *revocations)
      if (r.occurrence_key_id == k && r.effective_at <= now) revoked = true;
    // A revoked key isn't refused: it falls back to being its own identity and loses the rows and
    // groups of j. This must be settled before the group lookups below, which use the result.
    out.identity_key_id = revoked ? k : j;
  }
  auto families = dir.list_families_for_member_active(out.identity_key_id);
  if (!families) return std::unexpected(resolution_failure(families.error()));
  for (const auto& f : *families) out.family_key_ids.insert(f.family_key_id);
  auto communities = dir.list_communities_for_member_active(out.identity_key_id);
  if (!communities) return std::unexpected(resolution_failure(communities.error()));
  for (const auto& c : *communities) out.community_key_ids.insert(c.community_key_id);
  return out;
}

// The column name goes into the SQL as it stands, so it must come from code and not from input.
std::string public_scope_sql(std::string_view column) { return fmt::format("({} IN ({}))", column, kPublicList); }

// For identity "a" with families {"f", "g"} and no community, PostgreSQL gets $1 = "a" and $2 =
// the array of both families, while SQLite gets three "?" for "a", "f" and "g". The condition
// names cohort_scope unqualified, so that name must be unambiguous in the query around it.
ScopeSql render_read_scope_sql(Dialect dialect, std::string_view target, const CallerScope& scope) {
  ScopeSql out;
  const auto* auth = std::get_if<Authenticated>(&scope);
  if (!auth) {
    out.fragment = public_scope_sql("cohort_scope");
    return out;
  }
  int counter = 1;
  auto placeholder = [&] { return dialect == Dialect::sqlite ? std::string("?") : fmt::format("${}", counter++); };
  const std::string self_placeholder = placeholder();
  out.params.emplace_back(auth->identity_key_id);
  const std::string self_clause =
      fmt::format("({} = 'self' AND {} = {})", "cohort_scope", target, self_placeholder);
  auto group_clause = [&](const std::set<std::string>& members, std::string_view label) {
    // An empty set still gives a valid clause that is always false, and uses no placeholder or
    // parameter.
    if (members.empty()) return fmt::format("({} = '{}' AND 1=0)", "cohort_scope", label);
    std::string inner;
    if (dialect == Dialect::sqlite) {
      std::string joined;
      for (const auto& m : members) {
        if (!joined.empty()) joined += ",";
        joined += placeholder();
        out.params.emplace_back(m);
      }
      inner = fmt::format("{} IN ({})", target, joined);
    } else {
      // The whole set is one array parameter, so the PostgreSQL numbering doesn't depend on how
      // many members there are.
      inner = fmt::format("{} = ANY({})", target, placeholder());
      out.params.emplace_back(std::vector<std::string>(members.begin(), members.end()));
    }
    return fmt::format("({} = '{}' AND {})", "cohort_scope", label, inner);
  };
  const std::string family = group_clause(auth->family_key_ids, "family");
  const std::string community = group_clause(auth->community_key_ids, "community");
  // The outer parentheses let a query join this to its own conditions with AND.
  out.fragment = fmt::format("({} IN ({}) OR {} OR {} OR {})", "cohort_scope", kPublicList, self_clause, family,
                             community);
  return out;
}

// With offset 2, $1 becomes $3 and $2 becomes $4.
ScopeSql bind_read_scope_pg(const CallerScope& scope, std::string_view target, int offset) {
  ScopeSql out = render_read_scope_sql(Dialect::postgres, target, scope);
  if (offset == 0) return out;
  std::string text;
  const std::string& in = out.fragment;
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '$' && i + 1 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 1]))) {
      // Reads the whole number before adding: with offset 3, $12 becomes $15. The result goes to a
      // separate string, so a new number isn't scanned again.
      size_t j = i + 1;
      long n = 0;
      while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j]))) n = n * 10 + (in[j++] - '0');
      text += fmt::format("${}", n + offset);
      i = j;
    } else {
      text += in[i++];
    }
  }
  out.fragment = std::move(text);
  return out;
}

ScopeSqlText bind_read_scope_sqlite(const CallerScope& scope, std::string_view target, int offset) {
  ScopeSql rendered = render_read_scope_sql(Dialect::sqlite, target, scope);
  ScopeSqlText out;
  int k = 0;
  for (char c : rendered.fragment) {
    // Every '?' counts as a placeholder, so the target column must not contain one. With offset 2
    // the first becomes ?3.
    if (c == '?') out.fragment += fmt::format("?{}", ++k + offset);
    else out.fragment += c;
  }
  for (auto& p : rendered.params) {
    if (auto* s = std::get_if<std::string>(&p)) {
      out.params.push_back(std::move(*s));
    } else {
      std::string joined;
      for (const auto& m : std::get<std::vector<std::string>>(p)) joined += (joined.empty() ? "" : ",") + m;
      out.params.push_back(std::move(joined));
    }
  }
  return out;
}

}  // namespace rodad::scope
