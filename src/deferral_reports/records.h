// The deferral report and its forms: a task's thought deferred to a wise authority, recorded
// under the message that carried the deferral and later marked resolved. The store of deferral
// reports reads and writes these.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/agent_record.h"
#include "errors/record_error.h"
#include "json/json.h"

namespace rodad::deferral_reports {

using Instant = codec::Instant;
using DeferralReportsError = errors::RecordErrorOf<errors::RecordDomain::deferral_reports>;

struct DeferralReport {
  std::string message_id;
  std::string task_id;
  std::string thought_id;
  std::optional<json::Value> package;
  Instant created_at{};
  std::optional<Instant> resolved_at;  // absent while the report is open
  std::optional<std::string> resolution_notes;
};

// The error is the reader's message with its position, for "DeferralReport decode: {}".
std::expected<DeferralReport, json::DecodeError> deferral_report_from_json(std::string_view text);
void write_deferral_report(json::Writer& w, const DeferralReport& report);
std::string deferral_report_json(const DeferralReport& report);
std::string deferral_reports_json(const std::vector<DeferralReport>& reports);
// {"outcome":"stored"|"already_claimed","report":{...}}, every object's keys in byte order.
std::string deferral_claim_result_json(bool inserted, const DeferralReport& report);

// The queue's conditions besides "unresolved"; a member left out (or null) sets none.
struct DeferralFilter {
  std::optional<std::string> task_id;
  std::optional<std::string> thought_id;
  std::optional<Instant> created_after;   // inclusive
  std::optional<Instant> created_before;  // inclusive
};

std::expected<DeferralFilter, json::DecodeError> deferral_filter_from_json(std::string_view text);

}  // namespace rodad::deferral_reports
