// The corpus shape: how many distinct traces the caller may read in a window, broken down by
// task class, QA language and question number (read out of the task id), agent name, agent
// template, deployment region and primary model. The counting happens in the database; the
// statements live with the other analytics statements in sqlite.cpp and postgres.cpp.
//
// The two back-ends read QA task ids differently at the edges: PostgreSQL with the regular
// expressions of its statement, SQLite after the statement with `parse_qa_task_id`. LIKE also
// follows each dialect (case-blind for ASCII on SQLite, case-sensitive on PostgreSQL).
//
// Thread-safety: as analytics.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "analytics/analytics.h"
#include "records/budget_json.h"

namespace rodad::analytics {

struct CorpusShapeFilter {
  TimeWindow time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> agent_name;
};

// The error is the ValueError text "CorpusShapeFilter JSON decode: {}".
std::expected<CorpusShapeFilter, std::string> decode_corpus_shape_filter(std::string_view text);

struct QaTaskId {
  std::string language;
  std::optional<std::int32_t> question;
  friend bool operator==(const QaTaskId&, const QaTaskId&) = default;
};
std::optional<QaTaskId> parse_qa_task_id(std::string_view task_id);

using records::CorpusShape;

std::expected<CorpusShape, errors::ReadError> corpus_shape(store::SqliteBackend& db, const CorpusShapeFilter& filter,
                                                           const CallerScope& scope);
std::expected<CorpusShape, errors::ReadError> corpus_shape(store::PostgresBackend& db,
                                                           const CorpusShapeFilter& filter, const CallerScope& scope);

std::string corpus_shape_json(const CorpusShape& shape);

// What both dialects share: the class statements' text and the filter's own conditions.
namespace corpus {
// The class counts of a totals row, by column, in class order.
struct ClassColumn {
  std::string_view column;
  codec::TaskClass task_class;
};
inline constexpr ClassColumn CLASS_COLUMNS[] = {
    {"c_qa", codec::TaskClass::qa_eval},
    {"c_rud", codec::TaskClass::real_user_discord},
    {"c_ruc", codec::TaskClass::real_user_cli},
    {"c_rua", codec::TaskClass::real_user_api},
    {"c_wakeup", codec::TaskClass::wakeup_ritual},
    {"c_discord", codec::TaskClass::discord},
    {"c_other", codec::TaskClass::other},
};
// The optional equality filters present, in binding order, as (column, value).
std::vector<std::pair<std::string_view, std::string>> equality_filters(const CorpusShapeFilter& filter);
// Adds one class count; classes with none stay out of the map.
void add_class_count(CorpusShape& shape, codec::TaskClass c, std::int64_t n);
// Adds one row of the agents statement ("an", "av" or "dr").
void add_agent_count(CorpusShape& shape, std::string_view k, std::string v, std::int64_t n);
}  // namespace corpus

}  // namespace rodad::analytics
