/*
 * Reads cursors and task filters from JSON text, writes trace and task pages back as JSON, and
 * builds the SQL text that pages through traces and erases an agent's or a key's rows. It opens no
 * database statement itself: callers run the text, then hand rows or counts back to the functions
 * that attach traces, set the next cursor or word a refusal. The key-erasure functions share one
 * table of references, so the counting query, the refusal message and the choice of further key
 * rows agree on what blocks a key. Several erasure statements read rows that others delete, so the
 * order in which a caller runs them matters.
 */
#include "traces/reads.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "codec/record_json.h"
#include "codec/row_hash.h"
#include "federation/admission/delegation.h"
#include "federation/admission/envelope.h"
#include "federation/admission/grammar.h"
#include "federation/admission/key_standing.h"
#include "traces/filters.h"
#include "traces/store.h"
#include "json/writer.h"
#include "logging/log.h"
#include "logging/quote.h"

namespace rodad::traces {

namespace {

using json::DecodeError;
using json::Field;
using json::Origin;
using json::Value;

// The names here must match what write_cursor emits for a trace page, since a client sends back
// the object it was given. The version is read as plain text and judged later by
// check_trace_page_request, so an unsupported one gets a cursor error and not a decode error.
const Field<TraceCursor> TRACE_CURSOR_FIELDS[] = {
    {"version", true, json::read_text_into<&TraceCursor::version, TraceCursor>},
    {"last_started_at", true, json::field<&TraceCursor::last_started_at, &codec::read_timestamp>},
    {"last_trace_id", true, json::read_text_into<&TraceCursor::last_trace_id, TraceCursor>},
};

// Mirrors the keys write_cursor is given for a task page; renaming one on either side breaks
// paging for clients that return the cursor they received.
const Field<TaskCursor> TASK_CURSOR_FIELDS[] = {
    {"version", true, json::read_text_into<&TaskCursor::version, TaskCursor>},
    {"last_earliest_at", true, json::field<&TaskCursor::last_earliest_at, &codec::read_timestamp>},
    {"last_task_id", true, json::read_text_into<&TaskCursor::last_task_id, TaskCursor>},
};

// Saves repeating the optional-text reader for the three string members of the filter; a JSON null
// leaves the member empty, which means no condition on that column.
template <auto Member>
std::expected<void, DecodeError> task_text(const Value& v, Origin o, TaskFilter& f) {
  return json::field<Member, &json::optional_of<&json::read_string>>(v, o, f);
}

const Field<TaskFilter> TASK_FILTER_FIELDS[] = {
    {"time_window", false, json::field<&TaskFilter::time_window, &json::optional_of<&time_window_from_value>>},
    {"agent_id_hash", false, task_text<&TaskFilter::agent_id_hash>},
    {"agent_name", false, task_text<&TaskFilter::agent_name>},
    {"deployment_domain", false, task_text<&TaskFilter::deployment_domain>},
    {"task_class", false, json::field<&TaskFilter::task_class, &json::optional_of<&codec::read_enum<TaskClass>>>},
};

// Parses the text once and runs the given reader only on a good parse, so syntax errors and shape
// errors reach the caller as the same error type. The parsed value lives in this frame, so what
// the reader returns must not point into it.
template <class R, class Read>
std::expected<R, DecodeError> whole(std::string_view text, Read read) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return read(*v);
}

// An absent value is written as null and not left out, so the key the caller has just written
// always gets a value.
void write_opt_text(json::Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}

// The one place both cursor shapes are written; the two pages differ in their key names alone. The
// version is fixed here and must stay the one check_trace_page_request accepts.
void write_cursor(json::Writer& w, std::string_view time_key, Instant t, std::string_view id_key,
                  const std::string& id) {
  w.begin_object();
  w.key("version").string("v1");
  w.key(time_key).string(codec::timestamp_text(t));
  w.key(id_key).string(id);
  w.end_object();
}

}  // namespace

std::expected<TraceCursor, DecodeError> deserialize_trace_cursor(std::string_view text) {
  return whole<TraceCursor>(text, [](const Value& v) {
    return json::decode_struct<TraceCursor>(v, "TraceCursor", TRACE_CURSOR_FIELDS, Origin::text);
  });
}

std::expected<TaskCursor, DecodeError> deserialize_task_cursor(std::string_view text) {
  return whole<TaskCursor>(text, [](const Value& v) {
    return json::decode_struct<TaskCursor>(v, "TaskCursor", TASK_CURSOR_FIELDS, Origin::text);
  });
}

std::expected<TaskFilter, DecodeError> deserialize_task_filter(std::string_view text) {
  return whole<TaskFilter>(text, [](const Value& v) {
    return json::decode_struct_every_element<TaskFilter>(v, "TaskFilter", TASK_FILTER_FIELDS, Origin::text);
  });
}

// The next_cursor key is present on the last page too, as null, so a client tests its value and
// not its presence.
std::string write_trace_list_page_json(const TraceListPage& page) {
  json::Writer w(128 + page.items.size() * 1024);
  w.begin_object().key("items").begin_array();
  for (const auto& s : page.items) write_trace_summary_json(w, s);
  w.end_array().key("next_cursor");
  if (page.next_cursor)
    write_cursor(w, "last_started_at", page.next_cursor->last_started_at, "last_trace_id",
                 page.next_cursor->last_trace_id);
  else w.null();
  w.end_object();
  return w.take();
}

// The limit is tested before the cursor, so a request wrong in both ways reports the limit. An
// absent cursor means the first page and passes.
std::expected<void, errors::ReadError> check_trace_page_request(const std::optional<TraceCursor>& cursor,
                                                                std::int64_t limit) {
  if (limit < 1 || limit > MAX_PAGE_LIMIT)
    return std::unexpected(errors::read::InvalidArgument{fmt::format("limit must be in 1..=10000, got {}", limit)});
  if (cursor && cursor->version != "v1")
    return std::unexpected(
        errors::read::InvalidCursor{fmt::format("cursor version {} not supported (expected v1)", cursor->version)});
  return {};
}

std::expected<void, errors::ReadError> check_task_page_limit(std::int64_t limit) {
  if (limit < 1 || limit > MAX_PAGE_LIMIT)
    return std::unexpected(errors::read::InvalidArgument{fmt::format("limit must be in [1, 10000], got {}", limit)});
  return {};
}

// Walks the events that match the conditions, keeps the first one of each trace by time and then
// event id, pages over those, and folds the matching events of the chosen traces into summaries.
// The conditions are spliced between ANDs, so they must hold at least one condition, and a
// top-level OR needs its own parentheses. They appear three times, so placeholders must be
// numbered, letting one bound value serve every copy.
std::string trace_page_sql(std::string_view table, std::string_view projection, std::string_view where,
                           std::optional<std::pair<std::string, std::string>> after, std::string_view limit) {
  // Unqualified columns in the conditions name the innermost table, so one text serves the
  // events walked (e), the earlier events of their trace (f) and the events folded.
  std::string_view conditions = where;
  // Drops the six characters of the keyword: "WHERE agent_name = $1" becomes "agent_name = $1",
  // which can then follow an AND.
  if (conditions.starts_with("WHERE ")) conditions.remove_prefix(6);
  // The row comparison matches the descending order of the walk, with the trace id breaking ties
  // in time. After a cursor of time 10 and id b, the rows (10, a) and (9, z) still come, while
  // (10, b) and (10, c) do not. The cursor's time is the last summary's started_at, so that field
  // has to equal the trace's first matching ts, or pages would skip or repeat traces.
  const std::string cursor =
      after ? fmt::format(" AND (e.ts, e.trace_id) < ({}, {})", after->first, after->second) : std::string();
  return fmt::format(
      "SELECT {1} FROM {0} WHERE trace_id IN (SELECT e.trace_id FROM {0} e WHERE {2}{3} AND NOT EXISTS (SELECT 1 "
      "FROM {0} f WHERE f.trace_id = e.trace_id AND (f.ts < e.ts OR (f.ts = e.ts AND f.event_id < e.event_id)) AND "
      "{2}) ORDER BY e.ts DESC, e.trace_id DESC LIMIT {4}) AND {2} GROUP BY trace_id ORDER BY started_at DESC, "
      "trace_id DESC",
      table, projection, conditions, cursor, limit);
}

// A full page is taken as a sign that more may follow. With a limit of 50, 50 items give a cursor
// and 49 give none; when exactly 50 traces exist, the cursor leads to one further, empty page. The
// cursor copies the last item, so items must already be in page order.
void set_trace_next_cursor(TraceListPage& page, std::int64_t limit) {
  if (!page.items.empty() && static_cast<std::int64_t>(page.items.size()) == limit)
    page.next_cursor = TraceCursor{"v1", page.items.back().started_at, page.items.back().trace_id};
}

std::string write_trace_detail_json(const TraceDetail& d) {
  json::Writer w(128);
  w.begin_object().key("summary");
  write_trace_summary_json(w, d.summary);
  w.key("components").begin_array();
  for (const auto& e : d.components) {
    w.begin_object();
    w.key("step_point");
    write_opt_text(w, e.step_point);
    serialize_parent_event_type(w, "event_type", e.event_type);
    w.key("attempt_index").integer(e.attempt_index);
    w.key("ts").string(codec::timestamp_text(e.ts));
    w.key("payload").value(e.payload);
    w.end_object();
  }
  w.end_array();
  serialize_llm_call_summaries(w, "llm_calls", d.llm_calls);
  w.key("envelope").begin_object();
  // The envelope is taken from the first component alone, so the order in which the caller loads
  // the components decides which signature is shown. With no components the envelope is still
  // written, as an empty object.
  if (!d.components.empty()) {
    const auto& first = d.components.front();
    w.key("signature").string(first.signature);
    w.key("signature_key_id").string(first.signing_key_id);
    w.key("original_content_hash");
    write_opt_text(w, first.original_content_hash);
    w.key("scrub_signature");
    write_opt_text(w, first.scrub_signature);
    w.key("scrub_key_id");
    write_opt_text(w, first.scrub_key_id);
    w.key("scrub_timestamp");
    if (first.scrub_timestamp) w.string(codec::timestamp_text(*first.scrub_timestamp));
    else w.null();
    w.key("pii_scrubbed").boolean(first.pii_scrubbed);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

// The order of the tests decides ids that fit more than one class. The id qa_wakeup_1 is qa_eval
// because its prefix is tested before the search for wakeup, whereas discord_wakeup_1 is
// wakeup_ritual because that search comes before the discord prefix. An id starting
// real_user_discord_ cannot reach the plain discord test as a match, since that one looks at the
// start of the id.
TaskClass task_class_from_task_id(std::string_view id) {
  if (id.starts_with("qa_") || id.starts_with("qa-eval")) return TaskClass::qa_eval;
  if (id.starts_with("real_user_discord_")) return TaskClass::real_user_discord;
  if (id.starts_with("real_user_cli_")) return TaskClass::real_user_cli;
  if (id.starts_with("real_user_api_")) return TaskClass::real_user_api;
  if (id.find("wakeup") != std::string_view::npos) return TaskClass::wakeup_ritual;
  if (id.starts_with("discord_")) return TaskClass::discord;
  return TaskClass::other;
}

std::string write_task_list_page_json(const TaskListPage& page) {
  json::Writer w(128);
  w.begin_object().key("items").begin_array();
  for (const auto& item : page.items) {
    w.begin_object();
    w.key("task_id").string(item.task_id);
    w.key("initial_observation");
    write_opt_text(w, item.initial_observation);
    w.key("task_class").string(codec::token(item.task_class));
    w.key("earliest_at").string(codec::timestamp_text(item.earliest_at));
    w.key("latest_at").string(codec::timestamp_text(item.latest_at));
    w.key("traces").begin_array();
    for (const auto& s : item.traces) write_trace_summary_json(w, s);
    w.end_array();
    w.end_object();
  }
  w.end_array().key("next_cursor");
  if (page.next_cursor)
    write_cursor(w, "last_earliest_at", page.next_cursor->last_earliest_at, "last_task_id",
                 page.next_cursor->last_task_id);
  else w.null();
  w.end_object();
  return w.take();
}

// Returns conditions and bound values as two lists to be used together. The placeholders are
// numbered by position in the values, not in the conditions, as some conditions bind nothing. A
// time window with an agent name gives ts >= $1, ts < $2 and agent_name = $3 on Postgres, and ?1
// to ?3 on SQLite.
TaskWhere task_filter_conditions(const TaskFilter& f, bool postgres) {
  TaskWhere out;
  // Keeps events without a task out of task listings, and also means the condition list is never
  // empty, even for an empty filter.
  out.conditions.emplace_back("task_id IS NOT NULL");
  auto add = [&](std::string_view column, std::string_view op, std::variant<std::string, Instant> v) {
    // The value goes in before the text is formatted, because the list's new size is the
    // placeholder's number, counted from one.
    out.values.push_back(std::move(v));
    out.conditions.push_back(fmt::format("{} {} {}{}", column, op, postgres ? '$' : '?', out.values.size()));
  };
  // The window is half open: an event exactly at since is included and one exactly at until is
  // not, so adjoining windows do not count an event twice.
  if (f.time_window) {
    add("ts", ">=", f.time_window->since);
    add("ts", "<", f.time_window->until);
  }
  if (f.agent_id_hash) add("agent_id_hash", "=", *f.agent_id_hash);
  if (f.agent_name) add("agent_name", "=", *f.agent_name);
  if (f.deployment_domain) add("deployment_domain", "=", *f.deployment_domain);
  if (f.task_class) {
    // The back-ends name the substring search differently and take its arguments in opposite
    // order, but both count from one and give zero when the text is absent.
    const std::string_view wakeup_in = postgres ? "position('wakeup' in task_id) > 0" : "instr(task_id, 'wakeup') > 0";
    const std::string_view wakeup_out = postgres ? "position('wakeup' in task_id) = 0" : "instr(task_id, 'wakeup') = 0";
    switch (*f.task_class) {
      case TaskClass::qa_eval:
        // An underscore is a one-character wildcard in LIKE, so it is escaped: the pattern takes
        // qa_7 but not qax7. The outer parentheses hold the OR together once the condition is
        // joined to others with AND.
        out.conditions.emplace_back(R"((task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%'))");
        break;
      case TaskClass::discord: out.conditions.emplace_back(R"(task_id LIKE 'discord\_%' ESCAPE '\')"); break;
      case TaskClass::real_user_discord:
        out.conditions.emplace_back(R"(task_id LIKE 'real\_user\_discord\_%' ESCAPE '\')");
        break;
      case TaskClass::real_user_cli:
        out.conditions.emplace_back(R"(task_id LIKE 'real\_user\_cli\_%' ESCAPE '\')");
        break;
      case TaskClass::real_user_api:
        out.conditions.emplace_back(R"(task_id LIKE 'real\_user\_api\_%' ESCAPE '\')");
        break;
      case TaskClass::wakeup_ritual: out.conditions.emplace_back(wakeup_in); break;
      // There is no pattern for this class, so it is written as the negation of the patterns used
      // for the named ones. A new class needs its pattern added here as well, or its tasks would
      // still be listed under other.
      case TaskClass::other:
        out.conditions.push_back(fmt::format(
            R"((task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND {}))",
            wakeup_out));
        break;
    }
  }
  return out;
}

// Groups the summaries by task id and hands each group to its page item, leaving the order of the
// items and the order of summaries within a task as they came. Summaries whose task is not on the
// page are dropped. The groups are moved out, so the items must have distinct task ids: a second
// item with the same id would not get the traces again.
void attach_task_traces(TaskListPage& page, std::vector<std::pair<std::string, TraceSummary>> traces,
                        std::int64_t limit) {
  std::map<std::string, std::vector<TraceSummary>> by_task;
  for (auto& [task, summary] : traces) by_task[task].push_back(std::move(summary));
  for (auto& item : page.items) {
    if (auto it = by_task.find(item.task_id); it != by_task.end()) item.traces = std::move(it->second);
    // The class is worked out from the id for every item, with or without traces, and replaces
    // whatever the caller had set.
    item.task_class = task_class_from_task_id(item.task_id);
  }
  // The same full-page rule as for traces, keyed on the task's earliest time and id.
  if (!page.items.empty() && static_cast<std::int64_t>(page.items.size()) == limit)
    page.next_cursor = TaskCursor{"v1", page.items.back().earliest_at, page.items.back().task_id};
}

// Selects a call in a trace the owner has events in, if the call is visible to the owner or the
// trace holds no event of anyone else. An owner test that comes out null counts as someone else's
// event through the COALESCE, so an event of unknown ownership keeps the second branch from
// applying.
std::string erasure_llm_call_condition(std::string_view events_table, std::string_view owner) {
  return fmt::format(
      "llm.trace_id IN (SELECT trace_id FROM {0} WHERE {1}) AND ({2} OR NOT EXISTS (SELECT 1 FROM {0} other_event "
      "WHERE other_event.trace_id = llm.trace_id AND NOT COALESCE(({1}), FALSE)))",
      events_table, owner, llm_call_visible_condition(events_table, "llm", owner));
}

// Takes a detection in a trace the owner has events in on either of two grounds: one of the
// owner's events there has the detection's signer, or every signer in the trace also signed an
// event of the owner's there. If a trace has events signed by A and B and the owner's are all A's,
// a detection by B stays and one by A goes.
std::string erasure_detection_condition(std::string_view events_table, std::string_view keys_table,
                                        std::string_view detection, std::string_view owner) {
  // A signer is its public key, under whichever of its key ids it signed.
  auto one_signer = [&](std::string_view a, std::string_view b) {
    // Two null key ids compare as the same signer, as both coalesce to the same text. Otherwise
    // differing ids are looked up in the keys table to see whether they share a signer.
    return fmt::format("(COALESCE({0}, '') = COALESCE({1}, '') OR EXISTS ({2}))", a, b,
                       fmt::format(fmt::runtime(SAME_SIGNER_SQL), fmt::arg("keys", keys_table), fmt::arg("a", a),
                                   fmt::arg("b", b)));
  };
  return fmt::format(
      "{1}.trace_id IN (SELECT trace_id FROM {0} WHERE {2}) AND (EXISTS (SELECT 1 FROM {0} mine WHERE mine.trace_id = "
      "{1}.trace_id AND ({2}) AND {3}) OR NOT EXISTS (SELECT 1 FROM {0} other_signer WHERE other_signer.trace_id = "
      "{1}.trace_id AND NOT EXISTS (SELECT 1 FROM {0} mine WHERE mine.trace_id = {1}.trace_id AND ({2}) AND {4})))",
      events_table, detection, owner, one_signer("mine.signing_key_id", fmt::format("{}.signing_key_id", detection)),
      one_signer("mine.signing_key_id", "other_signer.signing_key_id"));
}

namespace {

// Each reference the schema makes to a key row without a cascading action, as the rows the
// erasure leaves: it deletes the attestations about the key, the revocations of the key and the
// key's own row, and nothing else. `{k}` stands for the key ids.
struct KeyReference {
  // The condition is itself a format string, filled in at run time with either a list of ids or a
  // single row's id, so any literal brace in it would have to be doubled.
  std::string_view table;
  std::string_view condition;
  std::string_view what;
};
// An entry's position is its identity: key_erasure_blockers_sql selects it as a number and
// key_erasure_refusal turns it back into words. The NOT IN parts leave out rows the erasure
// deletes itself, such as revocations of the key, and keep the two trust-grant entries from
// counting one grant twice.
constexpr KeyReference kKeyReferences[] = {
    {"federation_trust_grants", "grantee_key IN {k}", "trust grants to the key, revoked ones included"},
    {"federation_trust_grants", "grantee_key NOT IN {k} AND (granter_key IN {k} OR revoked_by IN {k})",
     "trust grants by the key"},
    {"edge_outbound_queue", "sender_key_id IN {k} OR destination_key_id IN {k}",
     "outbound messages from or to the key, delivered and abandoned ones included"},
    {"federation_revocations", "revoked_key_id NOT IN {k} AND (revoking_key_id IN {k} OR scrub_key_id IN {k})",
     "revocations of other keys the key issued"},
    {"federation_keys", "key_id NOT IN {k} AND scrub_key_id IN {k}", "key rows of other keys the key scrubbed"},
    {"edge_detection_events", "subject_key_id IN {k}", "edge detection events about the key"},
    {"goals", "declared_by_key_id IN {k}", "goals the key declared"},
    {"federation_identity_occurrences", "identity_key_id IN {k} OR occurrence_key_id IN {k}",
     "identity occurrences of the key"},
    {"federation_identity_occurrence_revocations", "identity_key_id IN {k} OR occurrence_key_id IN {k}",
     "identity occurrence revocations naming the key"},
    {"federation_family_membership_revocations", "family_key_id IN {k} OR removed_identity_key_id IN {k}",
     "family membership revocations naming the key"},
    {"federation_community_membership_revocations", "community_key_id IN {k} OR removed_identity_key_id IN {k}",
     "community membership revocations naming the key"},
    {"federation_location_proofs", "subject_key_id IN {k}", "location proofs about the key"},
};

// Whether the key row `o` holds the keys of one of the rows `keys` names: the same Ed25519 key,
// beside the same ML-DSA-65 key or none. A row holding that Ed25519 key beside another ML-DSA-65
// key is another signer, whom whoever holds the classical key alone could otherwise have erased.
std::string holds_the_keys_of_sql(std::string_view schema, std::string_view keys) {
  // The enclosing query must name its candidate row o. If the erased row holds classical key E
  // beside M, a candidate with E and no second key matches, one with E beside M matches, and one
  // with E beside another second key does not.
  return fmt::format(
      "o.pubkey_ed25519_base64 IN (SELECT pubkey_ed25519_base64 FROM {0}federation_keys WHERE key_id IN {1}) AND "
      "(o.pubkey_ml_dsa_65_base64 IS NULL OR {0}federation_keys_signer(o.pubkey_ed25519_base64, "
      "o.pubkey_ml_dsa_65_base64) IN (SELECT {0}federation_keys_signer(pubkey_ed25519_base64, "
      "pubkey_ml_dsa_65_base64) FROM {0}federation_keys WHERE key_id IN {1}))",
      schema, keys);
}

}  // namespace

// Yields one row per reference, its index and its count, including those that count zero. The keys
// text follows IN directly, so it must bring its own parentheses, as in the other builders here.
std::string key_erasure_blockers_sql(std::string_view schema, std::string_view keys) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < std::size(kKeyReferences); ++i)
    parts.push_back(fmt::format("SELECT {}, count(*) FROM {}{} WHERE {}", i, schema, kKeyReferences[i].table,
                                fmt::format(fmt::runtime(kKeyReferences[i].condition), fmt::arg("k", keys))));
  return fmt::format("{}", fmt::join(parts, " UNION ALL "));
}

// Without the key being taken, the ids pass through unchanged. Otherwise the result is a subquery
// giving the named ids plus other rows holding the same keys, each of the latter only if no
// blocking reference names it. The named ids are not tested here; their blockers come from
// key_erasure_blockers_sql.
std::string erased_key_ids_sql(std::string_view schema, std::string_view erased, bool takes_the_key) {
  if (!takes_the_key) return std::string(erased);
  std::vector<std::string> free;
  // The reference conditions are reused with the candidate's own id in place of the list, so each
  // further row is judged by itself and one that is still referenced stays without stopping the
  // rest.
  for (const auto& reference : kKeyReferences)
    free.push_back(fmt::format("NOT EXISTS (SELECT 1 FROM {}{} WHERE {})", schema, reference.table,
                               fmt::format(fmt::runtime(reference.condition), fmt::arg("k", "(o.key_id)"))));
  return fmt::format(
      "(SELECT key_id FROM {0}federation_keys WHERE key_id IN {1} UNION SELECT o.key_id FROM {0}federation_keys o "
      "WHERE {3} AND {2})",
      schema, erased, fmt::join(free, " AND "), holds_the_keys_of_sql(schema, erased));
}

// The signers the key rows `keys` hold, as their statements' rows record them.
static std::string signers_of_sql(std::string_view schema, std::string_view keys) {
  return fmt::format(
      "(SELECT {0}federation_keys_signer(pubkey_ed25519_base64, pubkey_ml_dsa_65_base64) FROM {0}federation_keys "
      "WHERE key_id IN {1})",
      schema, keys);
}

// When the key is taken, the signers are looked up in the key rows, so this has to run while those
// rows still exist; afterwards the lookup finds none and the signer branch matches nothing.
std::string erased_attestations_sql(std::string_view schema, std::string_view keys, bool takes_the_key) {
  std::string sql = fmt::format(
      "DELETE FROM {0}federation_attestations WHERE attesting_key_id IN {1} OR attested_key_id IN {1} OR "
      "scrub_key_id IN {1}",
      schema, keys);
  // What the key signed, whichever key id holding it a copy was first filed under: a relay that
  // files the key's statement under another of its ids first keeps it from no erasure, though the
  // key's own copy was answered as that row.
  if (takes_the_key)
    sql += " OR signer_key IN " + signers_of_sql(schema, keys);
  return sql;
}

// Gives one surviving key id under which the same statement, by signer and content hash, was also
// sent, or null if there is none. Taking the smallest makes the choice repeatable, and the last
// test skips ids that no longer have a key row.
std::string held_elsewhere_sql(std::string_view schema, std::string_view keys, std::string_view row) {
  return fmt::format(
      "(SELECT min(h.key_id) FROM {0}federation_statement_key_ids h WHERE h.signer_key = {2}.signer_key AND "
      "h.original_content_hash = {2}.original_content_hash AND h.key_id NOT IN {1} AND h.key_id IN (SELECT key_id "
      "FROM {0}federation_keys))",
      schema, keys, row);
}

// Finds statements that were sent under an erased id but are filed under another, which the
// id-based delete leaves. It starts from the recorded key ids of the erased keys, so it must run
// before erased_statement_key_ids_sql removes them.
std::string statements_left_sql(std::string_view schema, std::string_view keys, std::string_view id_text) {
  return fmt::format(
      "SELECT DISTINCT {2}, r.attesting_key_id FROM {0}federation_statement_key_ids h JOIN "
      "{0}federation_attestations r ON r.signer_key = h.signer_key AND r.original_content_hash = "
      "h.original_content_hash WHERE h.key_id IN {1} AND r.attesting_key_id NOT IN {1}",
      schema, keys, id_text);
}

// The enclosing query must supply a row w with a signer_key. An attestation of that signer matches
// the named id in three ways: by its stored id when no separate sent id is recorded, by its sent
// id, or through the ids recorded for the same content. Null means no match is filed outside the
// erased keys.
std::string retractions_of_held_sql(std::string_view schema, std::string_view keys, std::string_view named) {
  return fmt::format(
      "(SELECT min(t.attesting_key_id) FROM {0}federation_attestations t WHERE t.signer_key = w.signer_key AND "
      "((t.attestation_id = ({2}) AND t.sent_attestation_id IS NULL) OR t.sent_attestation_id = ({2}) OR "
      "(t.signer_key, t.original_content_hash) IN (SELECT i.signer_key, i.original_content_hash FROM "
      "{0}federation_statement_attestation_ids i WHERE i.signer_key = w.signer_key AND i.attestation_id = ({2}))) "
      "AND t.attesting_key_id NOT IN {1})",
      schema, keys, named);
}

std::string erased_statement_key_ids_sql(std::string_view schema, std::string_view keys, bool takes_the_key) {
  std::string sql = fmt::format("DELETE FROM {0}federation_statement_key_ids WHERE key_id IN {1}", schema, keys);
  if (takes_the_key)
    sql += " OR signer_key IN " + signers_of_sql(schema, keys);
  return sql;
}

// Works out how a stored statement looks once moved to another key id it was sent under. The
// stored id is kept, while the row hash is computed afresh because it has to cover the new key
// ids.
HeldStatement held_statement(codec::Attestation row, std::string stored_id, std::string key_id) {
  // This comparison needs the old attesting id, so it comes before that id is overwritten. A
  // statement the key made about itself stays about itself; one about another key keeps its
  // subject.
  if (row.attested_key_id == row.attesting_key_id) row.attested_key_id = key_id;
  row.attesting_key_id = row.scrub_key_id = key_id;
  std::string hash = codec::attestation_row_hash(row);
  return HeldStatement{std::move(stored_id), std::move(key_id), std::move(row.attested_key_id), std::move(hash)};
}

void warn_statement_left(std::string_view key_id, std::string_view stored_id, std::string_view held_by) {
  log::warn("rodad_ovizara::erasure",
            "erasure of a key id left a statement its signer sent under another key id too; erase that id as well to "
            "take it",
            {{"erased_key_id", key_id}, {"attestation_id", stored_id}, {"held_under_key_id", held_by}});
}

// Moves a kept withdrawal to a surviving key id it was also sent under, so that
// erased_kept_withdrawals_sql, which deletes by erased id, no longer finds it; this update
// therefore has to run first, and while the key rows are there to give the signer. The record text
// is rewritten with the same id through its held placeholder. When the key itself is taken, the
// added false condition makes the statement change nothing.
std::string kept_withdrawals_held_elsewhere_sql(std::string_view schema, std::string_view keys, bool takes_the_key,
                                                std::string_view same_bytes, std::string_view moved_record) {
  const std::string held = fmt::format(
      "(SELECT min(h.key_id) FROM {0}federation_statement_key_ids h WHERE h.signer_key = (SELECT "
      "{0}federation_keys_signer(k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64) FROM {0}federation_keys k WHERE "
      "k.key_id = w.attesting_key_id) AND {2} AND h.key_id NOT IN {1} AND h.key_id IN (SELECT key_id FROM "
      "{0}federation_keys))",
      schema, keys, same_bytes);
  return fmt::format(
      "UPDATE {0}federation_pending_withdrawals AS w SET attesting_key_id = {1}, attestation_record = {2} WHERE "
      "w.attesting_key_id IN {3} AND {1} IS NOT NULL{4}",
      schema, held, fmt::format(fmt::runtime(moved_record), fmt::arg("held", held)), keys,
      takes_the_key ? " AND 1 = 0" : "");
}

// Taking the key widens the delete to withdrawals under other rows that hold the same keys. Those
// rows are found in the key table, so this too must run before they are deleted.
std::string erased_kept_withdrawals_sql(std::string_view schema, std::string_view keys, bool takes_the_key) {
  std::string sql =
      fmt::format("DELETE FROM {0}federation_pending_withdrawals WHERE attesting_key_id IN {1}", schema, keys);
  if (takes_the_key)
    sql += fmt::format(" OR attesting_key_id IN (SELECT o.key_id FROM {0}federation_keys o WHERE {1})", schema,
                       holds_the_keys_of_sql(schema, keys));
  return sql;
}

// Turns the counts from key_erasure_blockers_sql into one message, or nothing if no reference
// blocks. The counts (2, 3) and (6, 0) name just the outbound messages, with 3. An index beyond
// the table is skipped, so the counts must come from the same table as the words.
std::optional<std::string> key_erasure_refusal(std::string_view key_id,
                                               const std::vector<std::pair<std::size_t, std::uint64_t>>& counts) {
  std::vector<std::string> named;
  for (const auto& [i, n] : counts)
    if (n > 0 && i < std::size(kKeyReferences)) named.push_back(fmt::format("{}: {}", kKeyReferences[i].what, n));
  if (named.empty()) return std::nullopt;
  return fmt::format(
      "key {} cannot be erased while rows the erasure keeps name it ({}); nothing was deleted, its traces "
      "included",
      rodad::quoted(key_id), fmt::join(named, "; "));
}

std::string trace_erasure_detail_json(const std::string& agent_id_hash, const AgentErasureResult& r) {
  json::Writer w;
  w.begin_object();
  w.key("agent_id_hash").string(agent_id_hash);
  w.key("detection_events_tombstoned").unsigned_integer(r.detection_events_tombstoned);
  w.key("trace_events").unsigned_integer(r.trace_events);
  w.key("trace_llm_calls").unsigned_integer(r.trace_llm_calls);
  w.end_object();
  return w.take();
}

// Three outcomes must be kept apart: an error when a lookup failed, an empty result when there is
// no row or the erasure must not take it, and a row otherwise. The flag is true when the key's
// holder registered the row itself and false when another key vouched for it. The row hash is
// moved out last, after the row has been used in the checks.
std::expected<std::optional<ErasableKeyRow>, errors::StoreError> erasable_key_row(
    federation::FederationDirectory& dir, std::string_view key_id) {
  const auto failed = [](std::string_view step, const errors::FederationError& e) {
    return errors::StoreError(errors::store::Backend{fmt::format("erasure {}: {}", step, e.message())});
  };
  auto row = dir.lookup_public_key(key_id);
  if (!row) return std::unexpected(failed("key lookup", row.error()));
  if (!*row) return std::nullopt;
  auto signer = federation::admission::registration_signer(dir, **row);
  if (!signer) return std::unexpected(failed("key signer", signer.error()));
  if (*signer == federation::admission::RegistrationSigner::holder)
    return ErasableKeyRow{std::move((*row)->vazariv_row_hash), true};
  // A row another key vouched for is the key's standing where its holder stands behind no other
  // row (an operator's agent): the erasure takes it, with what was filed under it, as it takes a
  // self-signed one. It takes no other row holding the key, whoever filed it and whenever: the
  // engine cannot tell the operator's row from a stranger's, so the erasure of one never reaches
  // the other or what was filed under it. Where the holder stands behind another row, this one is
  // the voucher's word, and the key and what it signed are the holder's, which no erasure of the
  // voucher's row reaches.
  auto own = federation::admission::holders_own_id(dir, **row);
  if (!own) return std::unexpected(failed("key holder", own.error()));
  if (*own) return std::nullopt;
  return ErasableKeyRow{std::move((*row)->vazariv_row_hash), false};
}

// Recomputes the subject and hash of a statement that does not name its own subject, or returns
// nothing when the row should stay as it is. A retraction that refers to an attestation by id
// takes the subject the caller resolved; if none was resolved, or the statement is of another
// kind, the attesting key becomes the subject.
std::optional<RefiledStatement> refiled_statement(codec::Attestation row, std::string stored_id,
                                                  const std::optional<std::string>& named_subject,
                                                  bool evicts_the_key) {
  if (federation::admission::names_its_subject(row)) return std::nullopt;
  if (evicts_the_key && federation::admission::names_a_holders_claim(row)) return std::nullopt;
  const bool by_reference = federation::admission::is_retraction_type(row.attestation_type) &&
                            federation::admission::envelope_references_attestation_id(row.attestation_envelope);
  row.attested_key_id = by_reference && named_subject ? *named_subject : row.attesting_key_id;
  // The hash covers the changed subject, so it is taken after the assignment and before the
  // subject is moved into the result.
  std::string hash = codec::attestation_row_hash(row);
  return RefiledStatement{std::move(stored_id), std::move(row.attested_key_id), std::move(hash)};
}

}  // namespace rodad::traces
