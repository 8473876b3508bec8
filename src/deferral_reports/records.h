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
#include "json/json.h"

namespace rodad::deferral_reports {

using Instant = codec::Instant;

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

}  // namespace rodad::deferral_reports
