// Method rows of governance goals: declaring one write-once, reading it back, retiring it once and
// listing goals under a filter. The entries decode the caller's texts while the interpreter lock
// is held, so a malformed goal never reaches the directory; the directory owns the rules of
// storage (write-once by row hash, first retirement kept).
#include <fmt/format.h>

#include "codec/federation_records.h"
#include "codec/timestamp.h"
#include "codec/vocabulary.h"
#include "common/time.h"
#include "crypto/uuid.h"
#include "engine/key_directory.h"
#include "federation/directory/directory.h"
#include "ffi/errors_py.h"
#include "ffi/json_arguments.h"
#include "ffi/types.h"
#include "json/writer.h"
#include "records/node_json.h"
#include "records/record_forms.h"

namespace rodad::ffi {

namespace {

// The bodies below that hold the interpreter lock refuse invalid input with the domain's own error.
template <class = void>
errors::FederationError held_invalid_input(int);

using errors::FederationError;
using json::field;
using json::optional_of;

// Turns the caller's text into a Goal in two steps, first to a JSON value and then field by field
// through the table. Either step can fail, and put_goal_body reports both the same way.
federation::Decoded<codec::Goal> decode_goal(std::string_view text) {
  using G = codec::Goal;
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  // Each row gives the member's name, whether it is required, and the reader that fills the field.
  // Only retired_at may be missing, and its reader is wrapped in optional_of to match the optional
  // field. The table is static, so it is built once, on the first call.
  static const json::Field<G> fields[] = {
      {"goal_id", true, field<&G::goal_id, records::read_uuid>},
      {"declared_by_key_id", true, field<&G::declared_by_key_id, records::read_text>},
      {"declared_at", true, field<&G::declared_at, records::read_time>},
      {"goal_text", true, field<&G::goal_text, records::read_text>},
      {"scope", true, field<&G::scope, records::decode<codec::GoalScope>>},
      {"meta_goal_alignment", true, field<&G::meta_goal_alignment, records::decode<codec::MetaGoalAlignment>>},
      {"retired_at", false, field<&G::retired_at, optional_of<records::read_time>>},
  };
  return json::decode_struct<G>(*v, "Goal", fields, json::Origin::text);
}

// The goal's JSON form: members in declared order, absent optional ones left out.
void write_goal_json(json::Writer& w, const codec::Goal& g) {
  w.begin_object();
  w.key("goal_id").string(crypto::uuid_to_string(g.goal_id));
  w.key("declared_by_key_id").string(g.declared_by_key_id);
  w.key("declared_at").string(codec::timestamp_text(g.declared_at));
  w.key("goal_text").string(g.goal_text);
  // A key must be followed by exactly one value. For scope and alignment that value is written by
  // the encode call on the next line, so the two lines belong together.
  w.key("scope");
  records::encode(w, g.scope);
  w.key("meta_goal_alignment");
  records::encode(w, g.meta_goal_alignment);
  if (g.retired_at) w.key("retired_at").string(codec::timestamp_text(*g.retired_at));
  w.end_object();
}

// Owns a writer for a single goal. write_goal_json takes the writer from outside so that
// list_goals_body can put many goals into one array.
std::string goal_json(const codec::Goal& g) {
  json::Writer w;
  write_goal_json(w, g);
  return w.take();
}

// A goal's hash covers its times as given, and PostgreSQL keeps only microseconds: a finer time
// would be stored as another goal than the one hashed, so it is refused before any store work.
std::optional<std::string> finer_than_micros(const codec::Goal& g) {
  // A time is too fine when cutting it to microseconds changes it: .1234567 becomes .123456 and is
  // refused, while .1234560 stays equal and passes.
  const auto finer = [](codec::Instant t) { return codec::truncate_to_micros(t) != t; };
  // Returns the name of the first offending member only; if both times are too fine, the caller
  // hears of declared_at.
  if (finer(g.declared_at)) return "declared_at";
  if (g.retired_at && finer(*g.retired_at)) return "retired_at";
  return std::nullopt;
}

// Decoding and the precision check run under the interpreter lock because both raise Python
// exceptions; only the put itself runs without it.
PyObject* put_goal_body(EngineObject* self, std::string goal_json_text) {
  auto goal = decode_goal(goal_json_text);
  // Must come before any use of *goal, which has no value after a failed decode.
  if (!decoded(goal, "Goal JSON")) return nullptr;
  if (auto field_name = finer_than_micros(*goal))
    return raise(PyExc_ValueError,
                 fmt::format("Goal JSON decode: {} has digits below the microsecond, which the store does not keep",
                             *field_name));
  const engine::Handle& h = *self->handle;
  // Whether the goal is new, a repeat or in conflict with a stored one is decided by the
  // directory. A repeat of the same goal also returns None, so a caller may safely retry.
  return run_released(h, [&] { return engine::directory_of(h)->put_goal(*goal); });
}

// Shared by the get and retire bodies. An empty result means the Python exception is already set,
// so the caller just returns nullptr. It must run while the interpreter lock is held.
std::optional<crypto::Uuid> goal_id_argument(const std::string& text) {
  auto id = crypto::uuid_parse(text);
  if (!id) {
    raise(PyExc_ValueError, fmt::format("goal_id is not a valid UUID: {}", id.error()));
    return std::nullopt;
  }
  return *id;
}

PyObject* get_goal_body(EngineObject* self, std::string goal_id) {
  const auto id = goal_id_argument(goal_id);
  if (!id) return nullptr;
  const engine::Handle& h = *self->handle;
  // The return type is written out because the three returns below have different types, from
  // which a lambda cannot deduce one. The goal's JSON is also built in here, without the lock, as
  // it touches no Python object.
  return run_released(h, [&]() -> std::expected<std::optional<std::string>, FederationError> {
    auto goal = engine::directory_of(h)->get_goal(*id);
    // Two layers are told apart: the outer one says whether the lookup worked, the inner one
    // whether the goal exists. A failed lookup raises, a missing goal gives None, and only then is
    // the double dereference below valid.
    if (!goal) return std::unexpected(std::move(goal.error()));
    if (!*goal) return std::nullopt;
    return goal_json(**goal);
  });
}

// Both arguments are parsed before any store work, the id first, so a call with two bad arguments
// reports the goal_id.
PyObject* retire_goal_body(EngineObject* self, std::string goal_id, std::string retired_at_rfc3339) {
  const auto id = goal_id_argument(goal_id);
  if (!id) return nullptr;
  const auto retired_at = time::parse_rfc3339(retired_at_rfc3339);
  if (!retired_at)
    return raise(PyExc_ValueError, "retired_at is not valid RFC3339: expected YYYY-MM-DDTHH:MM:SS[.fraction] with "
                                   "Z or a numeric offset");
  const engine::Handle& h = *self->handle;
  // Retiring twice is no error: the second call returns None and the first time stays. An unknown
  // goal_id does raise, so None means that the goal exists and is retired.
  return run_released(h, [&] { return engine::directory_of(h)->retire_goal(*id, *retired_at); });
}

// The listing's filter as sent: every key optional, positional array accepted, null for "no
// condition" except on include_retired.
struct GoalsFilterWire {
  // An empty optional puts no condition on the listing. These are the texts as sent; only
  // m1_dimension is later checked against a vocabulary in list_goals_body.
  std::optional<std::string> declared_by_key_id;
  std::optional<std::string> m1_dimension;
  std::optional<std::string> scope_kind;
  std::optional<std::string> cohort_id;
  // A plain bool and not an optional, so null has no meaning for it; a missing key leaves false,
  // which lists live goals only.
  bool include_retired = false;
};

federation::Decoded<GoalsFilterWire> decode_goals_filter(std::string_view text) {
  using F = GoalsFilterWire;
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  // No row is required, so "{}" decodes to a filter without conditions. Since this table is all
  // that gives the members an order, moving a row changes what a positional array means: the first
  // place is declared_by_key_id and the fifth include_retired.
  static const json::Field<F> fields[] = {
      {"declared_by_key_id", false, field<&F::declared_by_key_id, optional_of<records::read_text>>},
      {"m1_dimension", false, field<&F::m1_dimension, optional_of<records::read_text>>},
      {"scope_kind", false, field<&F::scope_kind, optional_of<records::read_text>>},
      {"cohort_id", false, field<&F::cohort_id, optional_of<records::read_text>>},
      {"include_retired", false, field<&F::include_retired, records::read_bool>},
  };
  return json::decode_struct<F>(*v, "GoalsFilterWire", fields, json::Origin::text);
}

PyObject* list_goals_body(EngineObject* self, std::string goals_filter_json) {
  auto wire = decode_goals_filter(goals_filter_json);
  if (!decoded(wire, "GoalsFilter JSON")) return nullptr;
  federation::GoalsFilter filter;
  if (wire->m1_dimension) {
    // The filter holds the dimension as a vocabulary value, not as text. A name outside the
    // vocabulary raises here, so a misspelling is not mistaken for a dimension without goals.
    auto dimension = codec::identify_name<codec::GoalDimension>(*wire->m1_dimension);
    if (!dimension) return raise(PyExc_ValueError, fmt::format("unknown m1_dimension: {}", *wire->m1_dimension));
    filter.m1_dimension = *dimension;
  }
  // The texts are moved out of wire, so its string members must not be read after this point.
  filter.declared_by_key_id = std::move(wire->declared_by_key_id);
  filter.scope_kind = std::move(wire->scope_kind);
  filter.cohort_id = std::move(wire->cohort_id);
  filter.include_retired = wire->include_retired;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&]() -> std::expected<std::string, FederationError> {
    auto goals = engine::directory_of(h)->list_goals(filter);
    if (!goals) return std::unexpected(std::move(goals.error()));
    json::Writer w;
    // One writer collects the whole array, in the order the directory returned the goals. With no
    // match the loop adds nothing and the result is "[]", not None.
    w.begin_array();
    for (const auto& g : *goals) write_goal_json(w, g);
    w.end_array();
    return w.take();
  });
}

}  // namespace

// As in the other lists of method rows, there is no closing null entry. A new goal method needs
// its row here as well as its body above.
std::vector<PyMethodDef> engine_node_goal_methods() {
  // All four bodies return a bare PyObject*, so each row states its Python type by hand; "str |
  // None" on the get row reflects the empty result for a goal that is not stored.
  return {
      RODAD_METHOD_RETURNING(Engine, nuvranode_put_goal_json, "$self, goal_json", "None",
                   "Declare a goal once: the same goal again changes nothing, other content under a stored "
                   "goal_id is refused (federation_conflict), and the declarer must be a registered key."
                   "\n\ngoal_json: a Goal object — required: goal_id, declared_by_key_id, declared_at, goal_text, "
                   "scope (kind single_declarer, cohort with cohort_id, or federation), meta_goal_alignment "
                   "(dimension, rationale, deliberation_ref?); optional: retired_at.",
                   put_goal_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_get_goal_json, "$self, goal_id", "str | None",
                   "The goal as compact JSON (absent optional members left out), or None.", get_goal_body,
                   checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_retire_goal_json, "$self, goal_id, retired_at_rfc3339", "None",
                   "Retire a stored goal; a goal already retired keeps its first retirement time. A goal_id that "
                   "no goal has raises ValueError('federation_invalid_argument').",
                   retire_goal_body, checked),
      RODAD_METHOD_RETURNING(Engine, nuvranode_list_goals_json, "$self, goals_filter_json", "str",
                   "The goals matching {declared_by_key_id, m1_dimension, scope_kind, cohort_id, "
                   "include_retired} (every key optional; live goals only unless include_retired), as a JSON "
                   "array ordered by declared_at then goal_id."
                   "\n\ngoals_filter_json: a GoalsFilterWire object — optional: declared_by_key_id, m1_dimension, "
                   "scope_kind, cohort_id, include_retired.",
                   list_goals_body, checked),
  };
}

}  // namespace rodad::ffi
