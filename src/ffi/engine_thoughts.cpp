// Method rows of the thought store. The entries decode what the caller sent (the thought, the
// list's filter and cursor, the new status and final action) and encode the results; everything
// else is the thought domain's.
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "thoughts/thoughts.h"

namespace rodad::ffi {
namespace {

using thoughts::ThoughtError;
using ThoughtFailure = std::variant<ThoughtError, ValueErrorText>;

// Success carries no value, unlike the task store's upsert, which answers with JSON. The caller
// learns only that nothing failed.
std::expected<void, ThoughtFailure> thought_upsert_body(const engine::Handle& h, std::string thought_json) {
  auto thought = thoughts::thought_from_json(thought_json);
  if (!thought) return std::unexpected(ValueErrorText{"Thought decode: " + thought.error().to_string()});
  // stored exists only inside this if statement, and the branch is taken on failure. The error is
  // moved into the ThoughtFailure as a ThoughtError, so a missing task or parent thought is not
  // confused with JSON that did not decode.
  if (auto stored = thoughts::upsert_thought(h.backend, *thought); !stored)
    return std::unexpected(std::move(stored.error()));
  // The empty braces build an expected that holds success with nothing in it.
  return {};
}

// Status first, then final action, then the store: a call that fails either decoding step leaves
// the thought and its updated_at as they were.
std::expected<bool, ThoughtFailure> thought_update_status_body(const engine::Handle& h, std::string thought_id,
                                                               std::string new_status,
                                                               std::optional<std::string> final_action_json) {
  const auto status = thoughts::parse_thought_status(new_status);
  // The parser gives no reason for a refusal, so the message is made from the word itself:
  // "active", a task status that thoughts do not list, gives "unknown ThoughtStatus: active".
  if (!status) return std::unexpected(ValueErrorText{"unknown ThoughtStatus: " + new_status});
  // Empty means that the caller gave no final action and the stored one stays. The text "null"
  // parses to a JSON null and fills the optional, so it replaces the stored action with null.
  std::optional<json::Value> final_action;
  if (final_action_json) {
    auto value = json::parse(*final_action_json);
    // The message names the argument and not a type, because any JSON value is accepted here. Only
    // text that is not JSON at all is refused; the shape of the action is not looked at.
    if (!value) return std::unexpected(ValueErrorText{"final_action_json decode: " + value.error().to_string()});
    final_action = std::move(*value);
  }
  auto updated = thoughts::update_thought_status(h.backend, thought_id, *status, final_action);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // The bool inside the result is returned, not the result's own success flag. False is the
  // ordinary answer for an unknown thought_id.
  return *updated;
}

// An unknown id and a failed lookup stay apart: the first is a success with an empty optional, the
// second an error.
std::expected<std::optional<std::string>, ThoughtError> thought_get_body(const engine::Handle& h,
                                                                         std::string thought_id) {
  auto thought = thoughts::get_thought(h.backend, thought_id);
  if (!thought) return std::unexpected(std::move(thought.error()));
  // The single star opens the expected and gives the optional, which may be empty. Only after this
  // test may the double star below reach the thought itself.
  if (!*thought) return std::nullopt;
  return thoughts::thought_json(**thought);
}

// Neither decoding step talks to the store. The prefixes "ThoughtFilter decode: " and
// "ThoughtCursor decode: " tell the caller which of the two JSON arguments was wrong.
std::expected<std::string, ThoughtFailure> thought_list_body(const engine::Handle& h, std::string filter_json,
                                                             std::optional<std::string> cursor_json, int64_t limit) {
  auto filter = thoughts::thought_filter_from_json(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"ThoughtFilter decode: " + filter.error().to_string()});
  // Declared before the if so that it outlives the block that fills it. Left empty, it makes
  // list_thoughts start at the newest thought.
  std::optional<thoughts::ThoughtCursor> cursor;
  if (cursor_json) {
    auto decoded = thoughts::thought_cursor_from_json(*cursor_json);
    if (!decoded) return std::unexpected(ValueErrorText{"ThoughtCursor decode: " + decoded.error().to_string()});
    cursor = std::move(*decoded);
  }
  // A cursor marks a place in the listing, while the filter is sent anew with each call. To walk
  // through one listing, a caller passes the same filter with every next_cursor. limit goes on
  // unchanged and is not range-checked in this body.
  auto page = thoughts::list_thoughts(h.backend, *filter, cursor, limit);
  if (!page) return std::unexpected(std::move(page.error()));
  return thoughts::thought_page_json(*page);
}

// One id, no decoding and one store call, so the domain's result is returned as it stands. A
// refusal because child thoughts still name this one is an error, whereas false says only that
// there was nothing to delete.
std::expected<bool, ThoughtError> thought_delete_body(const engine::Handle& h, std::string thought_id) {
  return thoughts::delete_thought(h.backend, thought_id);
}

// The starting thought is part of the answer, so a stored thought without children gives an array
// of one element.
std::expected<std::string, ThoughtError> thought_get_descendants_body(const engine::Handle& h,
                                                                      std::string thought_id) {
  auto found = thoughts::get_descendants(h.backend, thought_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // The result is a plain list with no optional around it. An id that is not stored therefore
  // yields "[]", where thought_get_body would yield None; callers that need to tell whether the
  // thought exists can test for the empty array.
  return thoughts::thoughts_json(*found);
}

}  // namespace

// Every parameter appears in its row without a default, including cursor_json and
// final_action_json, which the bodies take as optional. In these rows None is thus written as a
// value to pass, not as an argument to leave out. The order of names in a row must stay that of
// the body's parameters.
std::vector<PyMethodDef> engine_thought_methods() {
  return {
      RODAD_METHOD(Engine, thought_upsert, "$self, thought_json",
                   "Store a thought, overwriting every column of the row with its thought_id. Its task and its "
                   "parent thought must already be stored."
                   "\n\nthought_json: a Thought object — required: thought_id, source_task_id, status, "
                   "created_at, updated_at, content, agent_occurrence_id; optional: channel_id, thought_type, "
                   "round_number, context, thought_depth, ponder_notes, parent_thought_id, final_action. "
                   "status is pending, processing, completed, failed or deferred.",
                   thought_upsert_body, checked),
      RODAD_METHOD(Engine, thought_update_status, "$self, thought_id, new_status, final_action_json",
                   "Set a thought's status and stamp updated_at with the engine's clock; a given "
                   "final_action_json replaces the stored final action, None keeps it. False when no thought has "
                   "the id."
                   "\n\nfinal_action_json: any JSON value, stored as the thought's final action.",
                   thought_update_status_body, checked),
      RODAD_METHOD(Engine, thought_get, "$self, thought_id", "The thought's JSON, or None when no thought has the id.",
                   thought_get_body, checked),
      RODAD_METHOD(Engine, thought_list, "$self, filter_json, cursor_json, limit",
                   "One page of thoughts, newest updated_at first (ties by thought_id, descending), under a filter "
                   "(\"{}\" for none). A page holding `limit` thoughts carries next_cursor; pass it back for the "
                   "next page. limit must lie in [1, 10000]."
                   "\n\nfilter_json: a ThoughtFilter object — optional: source_task_id, status, "
                   "agent_occurrence_id, parent_thought_id, updated_after, updated_before, created_after, "
                   "created_before. Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   thought_list_body, checked),
      RODAD_METHOD(Engine, thought_delete, "$self, thought_id",
                   "Delete one thought; True when it was deleted, False when no thought has the id. Refused while "
                   "child thoughts or other records still name it.",
                   thought_delete_body, checked),
      RODAD_METHOD(Engine, thought_get_descendants, "$self, thought_id",
                   "The thought and every thought below it in the parent/child tree, as a JSON array ordered by "
                   "stored thought_depth, then thought_id; [] when the thought is not stored.",
                   thought_get_descendants_body, checked),
  };
}

}  // namespace rodad::ffi
