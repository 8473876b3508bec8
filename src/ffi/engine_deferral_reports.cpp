// Method rows of the deferral-report store. The entries decode what the caller sent (the report,
// the queue's filter and the resolution time) and encode the results; everything else is the
// deferral domain's.
#include "common/rfc3339_error.h"
#include "deferral_reports/deferral_reports.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

namespace dr = deferral_reports;
using dr::DeferralReportsError;
using DeferralFailure = std::variant<DeferralReportsError, ValueErrorText>;

// The strict RFC 3339 grammar, whose numeric offset may also be signed with the minus sign
// U+2212 ("−02:00"), as authorities' tools write it.
std::optional<dr::Instant> resolution_time(const std::string& text) {
  // The text is tried as it stands first, so the rewrite below sees only what the strict parser
  // has refused.
  if (auto t = time::parse_rfc3339(text)) return t;
  constexpr std::string_view kMinus = "\xE2\x88\x92";
  // The offset is taken from the end: three bytes of U+2212 and five of "02:00". In
  // "2024-05-01T12:00:00−02:00" (27 bytes) the sign starts at 27 - 3 - 5 = 19. A text under eight
  // bytes gets npos, since the unsigned subtraction would wrap around.
  const size_t at = text.size() >= kMinus.size() + 5 ? text.size() - kMinus.size() - 5 : std::string::npos;
  // The npos test has to come first, because compare throws std::out_of_range for a start beyond
  // the text. A U+2212 at another position is not rewritten, so such a text stays refused.
  if (at == std::string::npos || text.compare(at, kMinus.size(), kMinus) != 0) return std::nullopt;
  // One ASCII hyphen replaces the three bytes and the strict parser judges the whole text again,
  // so a bad date or an impossible offset still yields nullopt.
  return time::parse_rfc3339(text.substr(0, at) + "-" + text.substr(at + kMinus.size()));
}

// Two kinds of failure leave here: a report that does not decode becomes a ValueErrorText before
// the store is touched, and a store failure keeps its DeferralReportsError. An id that was already
// claimed is neither: it comes back as a normal result, encoded from the pair that record_deferral
// returns.
std::expected<std::string, DeferralFailure> deferral_record_body(const engine::Handle& h, std::string report_json) {
  auto report = dr::deferral_report_from_json(report_json);
  if (!report) return std::unexpected(ValueErrorText{"DeferralReport decode: " + report.error().to_string()});
  auto recorded = dr::record_deferral(h.backend, *report);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return dr::deferral_claim_result_json(recorded->first, recorded->second);
}

// The result has three states: an error when the read failed, an engaged value holding an empty
// optional when no report has the id, and the report's JSON. The nullopt below is therefore a
// success and reaches Python as None.
std::expected<std::optional<std::string>, DeferralReportsError> deferral_get_body(const engine::Handle& h,
                                                                                  std::string message_id) {
  auto report = dr::get_deferral(h.backend, message_id);
  if (!report) return std::unexpected(std::move(report.error()));
  if (!*report) return std::nullopt;
  return dr::deferral_report_json(**report);
}

// The filter is decoded before the store is read, so a malformed one costs no query. The limit is
// handed to list_active_deferrals as received; this layer does not clamp it.
std::expected<std::string, DeferralFailure> deferral_list_active_body(const engine::Handle& h, std::string filter_json,
                                                                      int64_t limit) {
  auto filter = dr::deferral_filter_from_json(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"DeferralFilter decode: " + filter.error().to_string()});
  auto reports = dr::list_active_deferrals(h.backend, *filter, limit);
  if (!reports) return std::unexpected(std::move(reports.error()));
  return dr::deferral_reports_json(*reports);
}

std::expected<bool, DeferralFailure> deferral_resolve_body(const engine::Handle& h, std::string message_id,
                                                           std::string resolved_at,
                                                           std::optional<std::string> resolution_notes) {
  const auto at = resolution_time(resolved_at);
  // The message is built from the caller's own text, not from the rewritten form that
  // resolution_time may have tried.
  if (!at) return std::unexpected(ValueErrorText{"resolved_at parse: " + time::rfc3339_error_text(resolved_at)});
  auto resolved = dr::resolve_deferral(h.backend, message_id, *at, resolution_notes);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // False means that no report has the id. It is an answer, not a failure, so callers have to look
  // at it.
  return *resolved;
}

}  // namespace

// In each row the signature text names the body's parameters in order, without the handle. A
// parameter with =None, such as resolution_notes, is a std::optional in the body, so the two have
// to change together.
std::vector<PyMethodDef> engine_deferral_methods() {
  return {
      RODAD_METHOD(Engine, deferral_record, "$self, report_json",
                   "Record a deferral report once per message_id: {\"outcome\":\"stored\",\"report\":...} when this "
                   "call wrote it, \"already_claimed\" with the report stored first otherwise (nothing is changed). "
                   "Its task and thought must be stored."
                   "\n\nreport_json: a DeferralReport object — required: message_id, task_id, thought_id, "
                   "created_at; optional: package, resolved_at, resolution_notes.",
                   deferral_record_body, checked),
      RODAD_METHOD(Engine, deferral_get, "$self, message_id",
                   "The deferral report's JSON, or None when no report has the message id.", deferral_get_body,
                   checked),
      RODAD_METHOD(Engine, deferral_list_active, "$self, filter_json, limit",
                   "The unresolved deferral reports, newest created_at first (ties by message_id, descending), "
                   "under a filter of task_id, thought_id, created_after and created_before (inclusive; \"{}\" for "
                   "none), at most `limit` (1 to 10000), as a JSON array."
                   "\n\nfilter_json: a DeferralFilter object — optional: task_id, thought_id, created_after, "
                   "created_before. Other members are ignored: a misspelt one filters nothing.",
                   deferral_list_active_body, checked),
      RODAD_METHOD(Engine, deferral_resolve, "$self, message_id, resolved_at, resolution_notes=None",
                   "Mark a deferral report resolved at resolved_at (RFC 3339 with an offset) with the notes (None "
                   "stores none), overwriting an earlier resolution. True when a report has the id, False "
                   "otherwise.",
                   deferral_resolve_body, checked),
  };
}

}  // namespace rodad::ffi
