// Method rows of the continuity-awareness store. The entries decode the shutdown record and
// encode the results; everything else is the continuity domain's.
#include "continuity_awareness/continuity.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

namespace ca = continuity_awareness;
using ca::ContinuityError;
using ContinuityFailure = std::variant<ContinuityError, ValueErrorText>;

// There are two ways to fail, held apart by the variant: text that does not decode ends as
// ValueErrorText before the backend is touched, while a refusal by the store is passed on as the
// ContinuityError it came as.
std::expected<std::string, ContinuityFailure> continuity_record_body(const engine::Handle& h, std::string record_json) {
  auto record = ca::deserialize_continuity_awareness(record_json);
  if (!record) return std::unexpected(ValueErrorText{"ContinuityAwareness decode: " + record.error().to_string()});
  auto stored = ca::record_shutdown(h.backend, *record);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The store answers with a pair, and both halves go to the encoder. An id that was taken before
  // therefore comes back as a normal result with its own outcome word, not as an error.
  return ca::continuity_claim_result_json(stored->first, stored->second);
}

// The return type has three answers: an error, an empty optional when the agent has no shutdown,
// and the record's JSON.
std::expected<std::optional<std::string>, ContinuityError> continuity_get_latest_body(const engine::Handle& h,
                                                                                      std::string agent_id) {
  auto latest = ca::get_latest_shutdown(h.backend, agent_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // The first star opens the expected and the second test looks at the optional inside it, so the
  // error check above must come first: reading the value of an expected that holds an error is
  // undefined.
  if (!*latest) return std::nullopt;
  return ca::write_continuity_awareness_json(**latest);
}

// The store's answer is returned unchanged. False is an ordinary value here, so a caller who needs
// a reactivation to be counted has to look at it; no error is raised for it.
std::expected<bool, ContinuityError> continuity_record_reactivation_body(const engine::Handle& h,
                                                                         std::string agent_id) {
  return ca::record_reactivation(h.backend, agent_id);
}

}  // namespace

// All three bodies reach the store through the handle's backend, which is why their rows are
// marked checked.
std::vector<PyMethodDef> engine_continuity_methods() {
  return {
      RODAD_METHOD(Engine, continuity_record, "$self, record_json",
                   "Record an agent's shutdown once; its graph node (preservation_node_id under "
                   "preservation_scope) must exist. Returns {\"outcome\":\"stored\",\"record\":...}, or "
                   "\"already_claimed\" with the row stored under its id before (which is never changed)."
                   "\n\nrecord_json: a ContinuityAwareness object — required: id, agent_id, "
                   "shutdown_timestamp, is_terminal, shutdown_reason, initiated_by, final_thoughts, "
                   "preservation_node_id, preservation_scope, reactivation_count; optional: "
                   "expected_reactivation, unfinished_tasks, reactivation_instructions, deferred_goals.",
                   continuity_record_body, checked),
      RODAD_METHOD(Engine, continuity_get_latest, "$self, agent_id",
                   "The agent's shutdown with the latest shutdown_timestamp, terminal or not; None when it has none.",
                   continuity_get_latest_body, checked),
      RODAD_METHOD(Engine, continuity_record_reactivation, "$self, agent_id",
                   "Count one return of the agent on its latest non-terminal shutdown; False when it has none.",
                   continuity_record_reactivation_body, checked),
  };
}

}  // namespace rodad::ffi
