// Repository statistics: the filter a caller sends, the one row per trace that each back-end's
// grouped statement returns, and the fold of those rows into the statistics (totals, score
// distributions, conscience and action rates, fragility, per-domain means).
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.h"
#include "records/signature_json.h"
#include "traces/result_forms.h"

namespace rodad::scoring {

using traces::RepositoryStatistics;

enum class TaskClass : std::uint8_t { qa_eval, discord, real_user_discord, real_user_cli, real_user_api, wakeup_ritual, other };
inline constexpr std::array<std::string_view, 7> TASK_CLASS_NAMES = {
    "qa_eval", "discord", "real_user_discord", "real_user_cli", "real_user_api", "wakeup_ritual", "other"};

struct RepositoryFilter {
  records::TimeWindow window;
  std::vector<std::string> agent_id_hashes;
  std::vector<std::string> deployment_domains;
  std::vector<std::string> cohort_scope_in;
  std::vector<TaskClass> task_classes;
  bool fragility_only = false;
};

// One JSON value (object, or array of the fields in order, `window` required), then only
// whitespace; `null` is refused for every field.
std::expected<RepositoryFilter, json::DecodeError> deserialize_repository_filter(std::string_view text);

// The condition that keeps a trace of one of the filter's task classes, from each class's
// condition in the dialect (`classes`, in TaskClass order); none when the filter names no class.
std::optional<std::string> task_class_condition(const RepositoryFilter& filter,
                                                std::span<const std::string_view, TASK_CLASS_NAMES.size()> classes);

struct RepositoryRow {
  std::optional<std::string> deployment_domain, agent_id_hash;
  std::optional<double> plausibility, alignment;
  std::optional<bool> conscience_passed, action_was_overridden, entropy_passed, coherence_passed,
      optimization_veto_passed, epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success, fragility_flag;
  std::optional<std::string> fragility_phase;
};

RepositoryStatistics compute_repository_statistics(const records::TimeWindow& window,
                                                   const std::vector<RepositoryRow>& rows,
                                                   std::int64_t evaluated_at_unix_ms);

std::uint64_t repository_statistics_cost(const RepositoryStatistics& s);

}  // namespace rodad::scoring
