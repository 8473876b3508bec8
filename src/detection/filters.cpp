/*
 * Decodes the JSON filters, turns them into SELECT statements, and supplies the SQL, time, JSON
 * and conflict helpers for detection stores. A decoded filter becomes a FilteredQuery whose `sql`
 * holds numbered placeholders, while `texts` and `time` hold the values to bind. Texts are
 * numbered from 1 in the order added and the time comes after them, so the binding side has to
 * follow that order. Table names, columns and limits are written into the SQL itself; filter texts
 * and times are not.
 */
#include <algorithm>

#include <fmt/format.h>

#include "codec/timestamp.h"
#include "detection/store.h"

namespace rodad::detection {
namespace {

using json::field;
using json::optional_of;
using records::read_text;
using records::read_time;

constexpr json::Field<EventFilter> EVENT_FILTER_FIELDS[] = {
    {"trace_id", false, field<&EventFilter::trace_id, optional_of<read_text>>},
    {"detector", false, field<&EventFilter::detector, optional_of<read_text>>},
    {"since", false, field<&EventFilter::since, optional_of<read_time>>},
};

using EF = EdgeEventFilter;
constexpr json::Field<EF> EDGE_FILTER_FIELDS[] = {
    {"tenant_id", false, field<&EF::tenant_id, optional_of<read_text>>},
    {"peer_key_id", false, field<&EF::peer_key_id, optional_of<read_text>>},
    {"event_type", false, field<&EF::event_type, optional_of<read_text>>},
    {"recorded_after", false, field<&EF::recorded_after, optional_of<read_time>>},
    {"limit", false, field<&EF::limit, optional_of<records::read_u64>>},
};

// Appends " AND {column} {op} {placeholder}{n}" for the next parameter.
void condition(FilteredQuery& q, std::string_view column, std::string_view op, char placeholder) {
  // The number is the count of values already held, so a value must be stored before its condition
  // is written. With a trace id and a start time the numbers are 1 and 2. A text added after the
  // time would be numbered 3 while being only the second text, which is why the time condition
  // comes last.
  const size_t n = q.texts.size() + (q.time ? 1 : 0);
  q.sql += fmt::format(" AND {} {} {}{}", column, op, placeholder, n);
}

void text_condition(FilteredQuery& q, std::string_view column, const std::optional<std::string>& value,
                    char placeholder) {
  // An unset filter adds neither condition nor parameter; comparing with NULL would match no row.
  if (!value) return;
  q.texts.push_back(*value);
  condition(q, column, "=", placeholder);
}

// Each column of a ", "-separated list through `f`, joined again.
template <class F>
std::string map_columns(std::string_view columns, F f) {
  // For "a, b" the first pass hands "a" to `f` and keeps "b"; the second finds no separator, hands
  // over all of "b" and ends the loop. The separator must be exactly a comma and one space, and an
  // empty list gives an empty string.
  std::string out;
  for (std::string_view rest = columns; !rest.empty();) {
    const size_t comma = rest.find(", ");
    if (!out.empty()) out += ", ";
    out += f(rest.substr(0, comma));
    // The end is tested explicitly because npos + 2 wraps round to 1, which would send the last
    // column through again without its first character.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  return out;
}

}  // namespace

records::Decoded<EventFilter> decode_event_filter(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct_every_element<EventFilter>(*v, "EventFilterJson", EVENT_FILTER_FIELDS,
                                                        json::Origin::text);
}

records::Decoded<EdgeEventFilter> decode_edge_event_filter(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct_every_element<EdgeEventFilter>(*v, "EdgeEventFilterJson", EDGE_FILTER_FIELDS,
                                                            json::Origin::text);
}

// Casting "b" in "a, b" with "::text" gives "a, b::text AS b". The alias keeps the column's name,
// so reading by name still works.
std::string with_cast(std::string_view columns, std::string_view column, std::string_view cast) {
  return map_columns(columns, [&](std::string_view c) {
    return c == column ? fmt::format("{}{} AS {}", c, cast, c) : std::string(c);
  });
}

// With '$' and 3 this gives "VALUES ($1, $2, $3)"; numbering starts at 1.
std::string value_list(char placeholder, int n) {
  std::string out = "VALUES (";
  for (int i = 1; i <= n; ++i) out += fmt::format("{}{}{}", i > 1 ? ", " : "", placeholder, i);
  return out + ")";
}

// The newest matching ids are chosen first with their stored sizes, so the byte bound is applied
// over at most DETECTION_LIST_ROWS rows and only the rows it keeps are read whole.
FilteredQuery detection_events_query(const EventFilter& f, std::string_view table, char placeholder,
                                     std::string_view id_cast) {
  FilteredQuery q;
  // This inner select reads only ids, times and sizes. Its WHERE is always present, so each filter
  // can be appended as a further AND, and ORDER BY and LIMIT are added once the conditions are
  // complete.
  q.sql = fmt::format(
      "SELECT detection_id, ts, length(canonical_bytes) + length(body_sha256) + length(ed25519_sig) + "
      "length(ml_dsa_65_sig) AS row_bytes FROM {} WHERE erased_at IS NULL",
      table);
  text_condition(q, "trace_id", f.trace_id, placeholder);
  text_condition(q, "detector", f.detector, placeholder);
  if (f.since) {
    q.time = *f.since;
    condition(q, "ts", ">=", placeholder);
  }
  // The columns are qualified with `d` because detection_id and ts exist on both sides of the
  // join.
  const std::string columns = map_columns(EVENT_COLUMNS, [&](std::string_view c) {
    return fmt::format("d.{}{} AS {}", c, c == "detection_id" ? id_cast : "", c);
  });
  // The running sum less the row's own size is the size of all newer rows. With rows of 5, 4 and 1
  // MiB it is 0, 5 and 9 MiB against a bound of 8: the first two are listed, 9 MiB in total, and
  // the third is not. The newest row has 0 before it and therefore always passes. Breaking ties by
  // detection_id makes the sum and the final order agree.
  q.sql = fmt::format(
      "SELECT {} FROM {} AS d JOIN (SELECT detection_id, ts, SUM(row_bytes) OVER (ORDER BY ts DESC, detection_id "
      "DESC ROWS UNBOUNDED PRECEDING) - row_bytes AS bytes_before FROM ({} ORDER BY ts DESC, detection_id DESC "
      "LIMIT {}) AS newest) AS listed ON listed.detection_id = d.detection_id WHERE listed.bytes_before < {} "
      "ORDER BY listed.ts DESC, listed.detection_id DESC",
      columns, table, q.sql, DETECTION_LIST_ROWS, DETECTION_LIST_BYTES);
  return q;
}

FilteredQuery edge_events_query(const EdgeEventFilter& f, std::string_view table, char placeholder) {
  constexpr std::uint64_t kLargestLimit = 9223372036854775807ULL;
  // The limit is unsigned but SQL takes a signed 64-bit number, so larger values are lowered to
  // its maximum. An explicit 0 is kept and lists nothing; only an absent limit gets the default.
  const std::uint64_t limit = std::min(f.limit.value_or(EDGE_LIST_DEFAULT_ROWS), kLargestLimit);
  FilteredQuery q;
  // The condition that is always true lets every filter start with AND, whether or not another
  // came before it.
  q.sql = fmt::format("SELECT {} FROM {} WHERE 1 = 1", EDGE_COLUMNS, table);
  text_condition(q, "tenant_id", f.tenant_id, placeholder);
  // Two filter members go by other names than their columns: peer_key_id selects on
  // subject_key_id, and event_type on detector_kind.
  text_condition(q, "subject_key_id", f.peer_key_id, placeholder);
  text_condition(q, "detector_kind", f.event_type, placeholder);
  if (f.recorded_after) {
    q.time = *f.recorded_after;
    // This bound is exclusive, so an event observed exactly at `recorded_after` is left out,
    // whereas `since` on detection events includes its instant.
    condition(q, "observed_at", ">", placeholder);
  }
  // Tenant sorts before time, so without a tenant filter the limit keeps the first tenants' rows
  // and not the oldest rows overall.
  q.sql += fmt::format(" ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT {}", limit);
  return q;
}

std::string_view column_name(PipelineColumn c) {
  // Every value other than extracted_features gives "classifications", so a new enumerator would
  // need its own branch here.
  return c == PipelineColumn::extracted_features ? "extracted_features" : "classifications";
}

// Swaps the one-character suffix for a numeric offset, so a time ending in "12:00:00Z" ends in
// "12:00:00+00:00". This relies on timestamp_text ending in "Z".
std::string sqlite_instant_text(Instant t) {
  std::string text = codec::timestamp_text(t);
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

std::string held_json_text(const json::Value& v) {
  json::Writer w;
  federation::write_held_value(w, v);
  return w.take();
}

// The counterpart of held_json_text. Parsing and conversion to the held form can each fail, and
// both failures are returned as plain text for the caller to wrap.
std::expected<json::Value, std::string> held_json_from_text(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error().to_string());
  auto held = federation::read_held_value(*v, json::Origin::text);
  if (!held) return std::unexpected(held.error().to_string());
  return std::move(*held);
}

DerivedError event_conflict(const DetectionEvent& e) {
  return DerivedError(errors::derived::Conflict{fmt::format(
      "detection_id {} already exists with different canonical_bytes", crypto::uuid_to_string(e.detection_id))});
}

DerivedError bundle_conflict(std::int32_t version) {
  return DerivedError(errors::derived::Conflict{
      fmt::format("ratchet_calibration_version {} already exists with different canonical_bytes", version)});
}

DerivedError edge_conflict(const EdgeDetectionEvent& e) {
  return DerivedError(errors::derived::Conflict{
      fmt::format("detection_id {} already exists with different vazariv_row_hash", e.detection_id)});
}

}  // namespace rodad::detection
