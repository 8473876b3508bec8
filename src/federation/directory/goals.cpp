// Goals: the row a put writes (collapsed text, deliberation JSON, hash), the rules of put and
// retirement, and the decoder both stores' rows go through.
#include <fmt/format.h>

#include "codec/row_hash.h"
#include "crypto/uuid.h"
#include "federation/directory/directory.h"
#include "federation/directory/rows.h"

namespace rodad::federation {

namespace fe = errors::federation;

// A run of blanks is held as a flag and written as one space just before the next other character,
// so leading and trailing runs vanish: "  a \n b " becomes "a b". The five ASCII characters tested
// count as blanks; other Unicode spaces stay in the text.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

// The goal keeps its text as given and the hash is computed from that goal; the collapsed text is
// a separate field of the row.
GoalRow goal_row(const codec::Goal& goal) {
  GoalRow row{goal, collapse_whitespace(goal.goal_text), std::nullopt, codec::node_goal_row_hash(goal)};
  if (const auto& ref = goal.meta_goal_alignment.deliberation_ref) {
    json::Writer w;
    w.begin_object().key("artifact_type").string(ref->artifact_type).key("artifact_id").string(ref->artifact_id);
    w.end_object();
    row.deliberation_json = w.take();
  }
  return row;
}

// Rebuilds a goal from column texts and stops at the first one that does not decode. An unknown
// scope or dimension name is an error, not a default.
RowText<codec::Goal> goal_from_texts(GoalTexts t) {
  codec::Goal g;
  auto id = crypto::uuid_parse(t.goal_id);
  if (!id) return std::unexpected(fmt::format("goal_id: {}", id.error()));
  g.goal_id = *id;
  g.declared_by_key_id = std::move(t.declared_by_key_id);
  g.declared_at = t.declared_at;
  g.goal_text = std::move(t.goal_text);
  auto kind = codec::identify_name<codec::GoalScopeKind>(t.scope_kind);
  if (!kind) return std::unexpected(fmt::format("unknown scope_kind: {}", t.scope_kind));
  g.scope.kind = *kind;
  // The cohort id is required and copied for a cohort scope alone; under another scope kind the
  // column is ignored.
  if (*kind == codec::GoalScopeKind::cohort) {
    if (!t.scope_cohort_id) return std::unexpected(std::string("cohort scope without scope_cohort_id"));
    g.scope.cohort_id = std::move(*t.scope_cohort_id);
  }
  auto dimension = codec::identify_name<codec::GoalDimension>(t.meta_dimension);
  if (!dimension) return std::unexpected(fmt::format("unknown meta_dimension: {}", t.meta_dimension));
  g.meta_goal_alignment.dimension = *dimension;
  g.meta_goal_alignment.rationale = std::move(t.meta_rationale);
  // NULL and an empty text both mean that the goal has no deliberation reference.
  if (t.meta_deliberation && !t.meta_deliberation->empty()) {
    auto v = json::parse(*t.meta_deliberation);
    if (!v) return std::unexpected(fmt::format("meta_deliberation: {}", v.error().to_string()));
    // Looking up members only on an object leaves null pointers otherwise, so the one test below
    // covers a non-object, a missing member and a wrong type.
    const json::Value* type = v->is_object() ? v->find("artifact_type") : nullptr;
    const json::Value* artifact = v->is_object() ? v->find("artifact_id") : nullptr;
    if (!type || !artifact || !type->is_string() || !artifact->is_string())
      return std::unexpected(std::string("meta_deliberation: expected an object with artifact_type and artifact_id"));
    g.meta_goal_alignment.deliberation_ref = codec::DeliberationRef{type->as_string(), artifact->as_string()};
  }
  g.retired_at = t.retired_at;
  return g;
}

FedResult<void> FederationDirectory::put_goal(const codec::Goal& goal) {
  if (auto ok = ids_within_bound({{"declared_by_key_id", goal.declared_by_key_id},
                                  {"scope.cohort_id", goal.scope.cohort_id}});
      !ok)
    return ok;
  // The hash covers the times as given; a store that keeps microseconds would read back another goal.
  if (codec::truncate_to_micros(goal.declared_at) != goal.declared_at)
    return std::unexpected(fe::InvalidArgument{"declared_at must not carry digits below the microsecond"});
  if (goal.retired_at && codec::truncate_to_micros(*goal.retired_at) != *goal.retired_at)
    return std::unexpected(fe::InvalidArgument{"retired_at must not carry digits below the microsecond"});
  const GoalRow row = goal_row(goal);
  auto stored = insert_goal_row(row);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // An empty answer counts as a fresh insert; otherwise it is the row already under the goal_id,
  // and an equal hash makes a repeated put succeed.
  if (!*stored || (*stored)->row_hash == row.row_hash) return {};
  // A retired goal is hashed with its retirement: the goal as first put is still the same goal.
  if ((*stored)->retired_at && !goal.retired_at) {
    // Put a goal, retire it at T, put it again: the hashes differ, so T is copied into the new
    // goal and the hash taken again. If they now agree, the put succeeds without undoing the
    // retirement.
    codec::Goal retired = goal;
    retired.retired_at = (*stored)->retired_at;
    if (codec::node_goal_row_hash(retired) == (*stored)->row_hash) return {};
  }
  return std::unexpected(fe::Conflict{
      fmt::format("goal_id {} already exists with different content", crypto::uuid_to_string(goal.goal_id))});
}

FedResult<void> FederationDirectory::retire_goal(const crypto::Uuid& goal_id, Instant retired_at) {
  auto stored = get_goal(goal_id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("goal_id {} does not exist", crypto::uuid_to_string(goal_id))});
  // The first retirement stands: a second call with another time succeeds and writes nothing.
  if ((*stored)->retired_at) return {};
  codec::Goal retired = std::move(**stored);
  // Truncated before hashing, so the hash covers the very time that is stored: .1234567 s is
  // hashed and written as .123456 s.
  retired.retired_at = codec::truncate_to_micros(retired_at);
  return update_goal_retired(goal_id, *retired.retired_at, codec::node_goal_row_hash(retired));
}

}  // namespace rodad::federation
