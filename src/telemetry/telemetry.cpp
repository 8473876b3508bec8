/*
 * Checks and prepares metric observations, then hands recording, listing and consolidation to the
 * store of the back-end in use. Control takes one path in each operation: arguments are refused
 * first, then a store is made for that one call and its result or error goes back to the caller.
 * Prepared observations point at the caller's own objects, so those must live until the store call
 * returns. The summary arithmetic and the JSON writers further down keep no state and touch no
 * database.
 */
#include "telemetry/telemetry.h"
#include "logging/environment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "crypto/uuid.h"
#include "graph/records.h"
#include "store/backend.h"
#include "telemetry/store.h"

namespace rodad::telemetry {
namespace {

namespace agent = codec::agent;
namespace t = errors::telemetry;

TelemetryError invalid(std::string text) { return t::InvalidArgument{std::move(text)}; }

// Any kind other than postgres takes the SQLite branch. The pointer that matches the kind must be
// set, since it is dereferenced here without a test.
std::unique_ptr<TelemetryStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_telemetry_store(*backend.postgres);
  return sqlite_telemetry_store(*backend.sqlite);
}

// PostgreSQL cannot take a NUL byte in a text parameter; both back-ends refuse such a text alike,
// before any database work.
std::expected<void, TelemetryError> check_no_nul(std::string_view field, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(invalid(fmt::format("{} contains NUL", field)));
  return {};
}

// The empty test comes first, so a missing tenant is told apart from one that holds a NUL byte.
std::expected<void, TelemetryError> check_tenant(const MetricObservation& o) {
  if (o.tenant_id.empty()) return std::unexpected(invalid("tenant_id required"));
  return check_no_nul("tenant_id", o.tenant_id);
}

std::expected<void, TelemetryError> check_name(const MetricObservation& o) {
  if (o.metric_name.empty()) return std::unexpected(invalid("metric_name required"));
  return check_no_nul("metric_name", o.metric_name);
}

// Measures the labels in the form in which they will be stored, not as the caller spelled them,
// and returns that same text so that it is written out once. With the default cap of 4096, a text
// of 4096 bytes passes and one of 4097 is refused.
std::expected<std::string, TelemetryError> check_labels(const MetricObservation& o) {
  json::Writer w;
  agent::write_json(w, o.labels);
  std::string text = w.take();
  const std::uint64_t cap = read_labels_cap();
  if (text.size() > cap)
    return std::unexpected(invalid(fmt::format("labels too large: {} bytes exceeds cap of {}", text.size(), cap)));
  return text;
}

// The id and the expiry; the checks above have passed.
std::expected<void, TelemetryError> resolve(PreparedObservation& p) {
  const MetricObservation& o = *p.observation;
  if (o.metric_id) {
    // Tested ahead of the parse, so an id with a NUL byte gets the same wording as the other text
    // fields instead of a parse error.
    if (auto ok = check_no_nul("metric_id", *o.metric_id); !ok) return ok;
    auto id = crypto::uuid_parse(*o.metric_id);
    if (!id) return std::unexpected(invalid(fmt::format("metric_id parse: {}", id.error())));
    // Two forms of the id are kept: an id given in upper-case letters stays so in id_text, while
    // uuid holds it in lower case. For a generated id both are the same text.
    p.id_text = *o.metric_id;
    p.uuid = crypto::uuid_to_string(*id);
  } else {
    p.uuid = crypto::uuid_to_string(crypto::uuid_v4());
    p.id_text = p.uuid;
  }
  // The default lifetime runs from the time of observation, not of recording. An observation dated
  // three days back and given no expiry therefore gets one that passed two days ago.
  p.expires_at = o.expires_at ? *o.expires_at : o.observed_at + DEFAULT_OBSERVATION_LIFETIME;
  return {};
}

// Builds one observation ready to insert, stopping at the first failed check in the order tenant,
// name, labels, id. The result keeps the address of the argument, so never pass a temporary whose
// life ends before the insert.
std::expected<PreparedObservation, TelemetryError> prepare(const MetricObservation& o) {
  if (auto ok = check_tenant(o); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_name(o); !ok) return std::unexpected(std::move(ok.error()));
  auto labels = check_labels(o);
  if (!labels) return std::unexpected(std::move(labels.error()));
  PreparedObservation p{&o, std::move(*labels), {}, {}, {}};
  if (auto ok = resolve(p); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

// PostgreSQL checks the labels, tenants and names of the whole batch before it resolves any id;
// SQLite checks each observation completely in turn. Both finish before any database work.
std::expected<std::vector<PreparedObservation>, TelemetryError> prepare_batch(
    std::span<const MetricObservation> observations, store::BackendKind kind) {
  std::vector<PreparedObservation> out;
  out.reserve(observations.size());
  // The order decides which error a caller sees when several apply. If the first observation has a
  // malformed metric_id and the second an empty tenant_id, this branch reports the id and the
  // other one the tenant.
  if (kind == store::BackendKind::sqlite) {
    for (const auto& o : observations) {
      auto p = prepare(o);
      if (!p) return std::unexpected(std::move(p.error()));
      out.push_back(std::move(*p));
    }
    return out;
  }
  for (const auto& o : observations) {
    // Labels go before the tenant here, the reverse of prepare(). One observation with both
    // oversized labels and an empty tenant_id is refused for its labels on PostgreSQL and for its
    // tenant on SQLite.
    auto labels = check_labels(o);
    if (!labels) return std::unexpected(std::move(labels.error()));
    if (auto ok = check_tenant(o); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_name(o); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(PreparedObservation{&o, std::move(*labels), {}, {}, {}});
  }
  // A second pass, so no id is parsed or generated until the whole batch has passed the checks
  // above.
  for (auto& p : out)
    if (auto ok = resolve(p); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

using MF = MetricFilter;
// The flag is true for tenant_id alone, the one member of the filter that is not optional. An
// empty tenant_id is refused later, by list_metrics.
constexpr json::Field<MF> FILTER_FIELDS[] = {
    {"tenant_id", true, agent::text<&MF::tenant_id>},
    {"metric_name", false, agent::opt_text<&MF::metric_name>},
    {"observed_after", false, agent::opt_time<&MF::observed_after, "observed_after">},
    {"observed_before", false, agent::opt_time<&MF::observed_before, "observed_before">},
    {"labels_contains", false, agent::opt_json<&MF::labels_contains>},
};

}  // namespace

std::uint64_t read_labels_cap() {
  const auto raw = environment::read("RODAD_OVIZARA_TELEMETRY_MAX_LABELS_BYTES");
  return graph::parse_byte_cap(raw ? raw->c_str() : nullptr, DEFAULT_MAX_LABELS_BYTES);
}

TelemetryError backend_error(std::string text) { return t::Backend{std::move(text)}; }

TelemetryError already_stored_error(std::string_view label) {
  // Cuts the label at its first space. Without a space find() gives npos, and substr() then keeps
  // the whole label.
  const std::string_view operation = label.substr(0, label.find(' '));
  // The prefix matches both the single and the batch recording. Another label, such as
  // "consolidate_period insert", gives "consolidate_period: row already stored".
  const std::string_view key = operation.starts_with("record_metric") ? "metric_id" : "row";
  return t::InvalidArgument{fmt::format("{}: {} already stored", operation, key)};
}

std::expected<void, TelemetryError> record_metric(const store::BackendDispatch& backend,
                                                  const MetricObservation& observation) {
  auto p = prepare(observation);
  if (!p) return std::unexpected(std::move(p.error()));
  return store_of(backend)->record_metric(*p);
}

std::expected<std::uint64_t, TelemetryError> record_metrics_batch(const store::BackendDispatch& backend,
                                                                  std::span<const MetricObservation> observations) {
  // An empty batch succeeds with a count of 0 before a store is made.
  if (observations.empty()) return 0;
  auto prepared = prepare_batch(observations, backend.kind);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return store_of(backend)->record_metrics_batch(*prepared);
}

// ---------------------------------------------------------------------------------------------
// Listing

std::expected<MetricFilter, json::DecodeError> metric_filter_from_json(std::string_view text) {
  return agent::record_from_text<MF>(text, "MetricFilter", FILTER_FIELDS);
}

std::expected<MetricCursor, json::DecodeError> metric_cursor_from_json(std::string_view text) {
  return agent::cursor_from_json(text, "MetricCursor");
}

std::expected<MetricListPage, TelemetryError> list_metrics(const store::BackendDispatch& backend,
                                                           const MetricFilter& filter,
                                                           const std::optional<MetricCursor>& cursor,
                                                           std::int64_t limit) {
  if (filter.tenant_id.empty()) return std::unexpected(invalid("tenant_id is required (no cross-tenant reads)"));
  // Must stay ahead of the cast of limit to size_t below, which would turn a negative number into
  // a huge one.
  if (auto refusal = agent::page_limit_refusal(limit)) return std::unexpected(invalid(std::move(*refusal)));
  if (auto ok = check_no_nul("tenant_id", filter.tenant_id); !ok) return std::unexpected(std::move(ok.error()));
  if (filter.metric_name)
    if (auto ok = check_no_nul("metric_name", *filter.metric_name); !ok) return std::unexpected(std::move(ok.error()));
  if (cursor)
    if (auto ok = check_no_nul("MetricCursor.last_id", cursor->last_id); !ok)
      return std::unexpected(std::move(ok.error()));
  auto rows = store_of(backend)->list_metrics(filter, cursor, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  MetricListPage page{std::move(*rows), std::nullopt};
  // A full page names its last row; the page after it may come back empty.
  if (!page.items.empty() && page.items.size() == static_cast<size_t>(limit))
    page.next_cursor = MetricCursor{"v1", page.items.back().observed_at, *page.items.back().metric_id};
  return page;
}

std::string metric_list_page_json(const MetricListPage& page) {
  json::Writer w;
  w.begin_object();
  w.key("items").begin_array();
  for (const auto& item : page.items) write_metric_observation(w, item);
  w.end_array();
  // On the last page the key is left out, not written as null.
  if (page.next_cursor) agent::write_cursor(w.key("next_cursor"), *page.next_cursor);
  w.end_object();
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Consolidation

std::expected<ConsolidationOutcome, TelemetryError> consolidate_period(const store::BackendDispatch& backend,
                                                                       const ConsolidationRequest& request) {
  if (request.tenant_id.empty()) return std::unexpected(invalid("tenant_id required"));
  // Equal bounds are refused too, so a window of no length never reaches the store.
  if (request.period_end <= request.period_start)
    return std::unexpected(invalid("period_end must be > period_start"));
  if (request.locked_by.empty()) return std::unexpected(invalid("locked_by required"));
  if (auto ok = check_no_nul("tenant_id", request.tenant_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_no_nul("locked_by", request.locked_by); !ok) return std::unexpected(std::move(ok.error()));
  return store_of(backend)->consolidate_period(request);
}

std::string consolidation_outcome_json(const ConsolidationOutcome& o) {
  json::Writer w;
  w.begin_object();
  w.key("metrics_consolidated").integer(o.counts.metrics_consolidated);
  w.key("summaries_written").integer(o.counts.summaries_written);
  w.key("edges_created").integer(o.counts.edges_created);
  w.key("raw_metrics_deleted").integer(o.counts.raw_metrics_deleted);
  w.key("ran").boolean(o.ran);
  w.key("broke_stale_lock").boolean(o.broke_stale_lock);
  if (!o.metrics_left_raw.empty()) {
    w.key("metrics_left_raw").begin_array();
    for (const auto& name : o.metrics_left_raw) w.string(name);
    w.end_array();
  }
  w.end_object();
  return w.take();
}

MetricSummary summary_of(const AggregateRow& row, const ConsolidationRequest& request) {
  MetricSummary s;
  s.metric_name = row.metric_name;
  s.tenant_id = request.tenant_id;
  s.period_start = codec::truncate_to_micros(request.period_start);
  s.period_end = codec::truncate_to_micros(request.period_end);
  s.sum = row.sum;
  s.min = row.min;
  s.max = row.max;
  // Above basic, the mean is weighted by count: a sum of 30 over 4 observations gives 7.5, however
  // many lower summaries they came from. The count test avoids a division by zero.
  s.avg = request.level == ConsolidationLevel::basic ? row.avg
          : row.count > 0                            ? row.sum / static_cast<double>(row.count)
                                                     : 0.0;
  s.count = row.count;
  s.unique_label_combinations = row.unique_labels;
  s.consolidation_level = request.level;
  return s;
}

// Both arguments must describe the same metric and window; nothing here checks it, and the name,
// bounds and level are taken from fresh.
MetricSummary merge_summary(const MetricSummary& stored, const MetricSummary& fresh) {
  // A side without observations is dropped whole, so that its zero min and max cannot pull the
  // other side's extremes towards 0.
  if (stored.count <= 0) return fresh;
  if (fresh.count <= 0) return stored;
  MetricSummary s = fresh;
  s.sum = stored.sum + fresh.sum;
  s.min = std::min(stored.min, fresh.min);
  s.max = std::max(stored.max, fresh.max);
  s.count = stored.count + fresh.count;
  // Worked out again from the totals, as averaging two means would ignore their weights. Sums of
  // 10 over 4 and 20 over 1 give 30 / 5 = 6, not the 11.25 halfway between 2.5 and 20.
  s.avg = s.sum / static_cast<double>(s.count);
  s.unique_label_combinations = stored.unique_label_combinations + fresh.unique_label_combinations;
  return s;
}

// Needed after a merge as well as after an aggregation: two finite sums of 1e308 add up to
// infinity.
bool summary_is_finite(const MetricSummary& s) {
  return std::isfinite(s.sum) && std::isfinite(s.min) && std::isfinite(s.max) && std::isfinite(s.avg);
}

// The text prints the constant and not a version read from the node, so call this only for a node
// that has reached it.
TelemetryError summary_version_at_top(std::string_view label, std::string_view node_id) {
  return invalid(fmt::format("{}: version of summary node {} is {}, the largest a 32-bit version holds; it cannot be "
                             "raised",
                             label, node_id, MAX_SUMMARY_VERSION));
}

std::string temporal_edge_attributes(std::string_view metric_name, std::string_view tenant_id,
                                     std::string_view period_start) {
  json::Writer w;
  w.begin_object();
  // The keys are written in byte order by hand. A new key must go in at its sorted place, or the
  // text no longer has the form the header promises.
  w.key("metric_name").string(metric_name);
  w.key("period_start").string(period_start);
  w.key("tenant_id").string(tenant_id);
  w.end_object();
  return w.take();
}

}  // namespace rodad::telemetry
