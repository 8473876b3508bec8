/*
 * Reads deferral reports and queue filters from JSON text and writes reports back as JSON. Reading
 * runs a field table through the shared record reader, while writing runs one member template
 * against either a text sink or a value sink. The table and the template are separate lists, so a
 * member added to only one of them would be read and not written, or the reverse. No state is kept
 * between calls.
 */
#include "deferral_reports/records.h"

#include "codec/record_members.h"
#include "codec/writers.h"

namespace rodad::deferral_reports {
namespace {

namespace agent = codec::agent;
namespace members = codec::members;
using DR = DeferralReport;

// The flag is true for exactly the members the struct holds as plain values and false for those it
// holds as std::optional, so the two have to change together.
constexpr json::Field<DR> FIELDS[] = {
    {"message_id", true, agent::id<&DR::message_id, "message_id">},
    {"task_id", true, agent::id<&DR::task_id, "task_id">},
    {"thought_id", true, agent::id<&DR::thought_id, "thought_id">},
    {"package", false, agent::opt_json<&DR::package>},
    {"created_at", true, agent::time<&DR::created_at, "created_at">},
    {"resolved_at", false, agent::opt_time<&DR::resolved_at, "resolved_at">},
    {"resolution_notes", false, agent::opt_text<&DR::resolution_notes>},
};

constexpr json::Field<DeferralFilter> FILTER_FIELDS[] = {
    {"task_id", false, agent::opt_text<&DeferralFilter::task_id>},
    {"thought_id", false, agent::opt_text<&DeferralFilter::thought_id>},
    {"created_after", false, agent::opt_time<&DeferralFilter::created_after, "created_after">},
    {"created_before", false, agent::opt_time<&DeferralFilter::created_before, "created_before">},
};

// The one member list of both forms: the text in this order, the value sorted by key.
template <class S>
void report_members(S& s, const DR& r) {
  s.text("message_id", r.message_id);
  s.text("task_id", r.task_id);
  s.text("thought_id", r.thought_id);
  // An absent package leaves its key out of the output; no null is written in its place.
  if (r.package) s.json("package", *r.package);
  s.time("created_at", r.created_at);
  members::opt_time(s, "resolved_at", r.resolved_at);
  members::opt_text(s, "resolution_notes", r.resolution_notes);
}

}  // namespace

std::expected<DeferralReport, json::DecodeError> deferral_report_from_json(std::string_view text) {
  return agent::record_from_text<DeferralReport>(text, "DeferralReport", FIELDS);
}

void write_deferral_report(json::Writer& w, const DeferralReport& r) {
  members::write_object(w, r, report_members<members::TextSink>);
}

std::string deferral_report_json(const DeferralReport& report) {
  json::Writer w;
  write_deferral_report(w, report);
  return w.take();
}

std::string deferral_reports_json(const std::vector<DeferralReport>& reports) {
  return agent::list_json(reports, write_deferral_report);
}

std::string deferral_claim_result_json(bool inserted, const DeferralReport& report) {
  json::Value result = json::Value::object();
  result.set("outcome", json::Value::from_string(inserted ? "stored" : "already_claimed"));
  // The report is built as a value, not as text, because it is nested in the result and the sorted
  // writer orders both levels: "outcome" before "report", and inside it "created_at" ahead of
  // "message_id".
  result.set("report", members::object_value(report, report_members<members::ValueSink>));
  std::string out;
  codec::write_compact_sorted(out, result);
  return out;
}

std::expected<DeferralFilter, json::DecodeError> deferral_filter_from_json(std::string_view text) {
  return agent::record_from_text<DeferralFilter>(text, "DeferralFilter", FILTER_FIELDS);
}

}  // namespace rodad::deferral_reports
