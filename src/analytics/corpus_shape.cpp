/*
 * Turns request text into a CorpusShapeFilter, splits QA task ids into language and question
 * number, and holds the small steps that fill a CorpusShape from counted rows. The decoder walks a
 * table of fields in which the time window is required and the three text filters are optional.
 * equality_filters then turns the filters that are set into column and value pairs for the WHERE
 * text. No state is shared between the calls.
 */
#include "analytics/corpus_shape.h"

#include <charconv>

#include "codec/record_json.h"
#include "traces/read_records.h"

namespace rodad::analytics {
namespace {

using json::field;

federation::Decoded<TimeWindow> read_window(const json::Value& v, json::Origin origin) {
  return traces::time_window_from_value(v, origin);
}

constexpr json::Field<CorpusShapeFilter> FILTER_FIELDS[] = {
    {"time_window", true, field<&CorpusShapeFilter::time_window, read_window>},
    {"agent_id_hash", false, field<&CorpusShapeFilter::agent_id_hash, json::optional_of<federation::read_text>>},
    {"deployment_domain", false,
     field<&CorpusShapeFilter::deployment_domain, json::optional_of<federation::read_text>>},
    {"agent_name", false, field<&CorpusShapeFilter::agent_name, json::optional_of<federation::read_text>>},
};

bool separator(char c) { return c == '_' || c == '-'; }

// One leading '+' allowed, then decimal digits within 32 signed bits.
std::optional<std::int32_t> read_question(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so the plus is dropped by hand and a minus is
  // refused, also after a plus: "+12" gives 12, while "-3", "+-3" and "++3" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::int32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Trailing characters and overflow both fail: "12x" and "2147483648" give no number.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::expected<CorpusShapeFilter, std::string> decode_corpus_shape_filter(std::string_view text) {
  auto v = federation::parse_record_text(text);
  auto f = v ? json::decode_struct<CorpusShapeFilter>(*v, "CorpusShapeFilter", FILTER_FIELDS, json::Origin::text)
             : federation::Decoded<CorpusShapeFilter>(std::unexpected(v.error()));
  if (!f) return std::unexpected("CorpusShapeFilter JSON decode: " + f.error().to_string());
  return std::move(*f);
}

// "qa-eval-en-12" leaves "en-12" and gives en with question 12; "qa_de" gives de without a
// question. The longer prefix is tested first, or "qa-eval-en" would read eval as its language.
std::optional<QaTaskId> parse_qa_task_id(std::string_view t) {
  std::string_view rest;
  if (t.starts_with("qa-eval")) {
    if (t.size() <= 7 || !separator(t[7])) return std::nullopt;
    rest = t.substr(8);
  } else if (t.starts_with("qa")) {
    if (t.size() <= 2 || !separator(t[2])) return std::nullopt;
    rest = t.substr(3);
  } else {
    return std::nullopt;
  }
  // With neither separator present both finds give npos, and substr then takes the whole rest as
  // the language.
  const std::size_t lang_end = std::min(rest.find('_'), rest.find('-'));
  const std::string_view language = rest.substr(0, lang_end);
  if (language.empty()) return std::nullopt;
  for (char c : language)
    if (c < 'a' || c > 'z') return std::nullopt;
  QaTaskId out{std::string(language), std::nullopt};
  if (lang_end != std::string_view::npos) {
    const std::string_view after = rest.substr(lang_end + 1);
    // An unreadable question leaves the field empty but keeps the language, so "qa_en_x" still
    // counts for en.
    out.question = read_question(after.substr(0, std::min(after.find('_'), after.find('-'))));
  }
  return out;
}

std::string corpus_shape_json(const CorpusShape& shape) { return federation::encode_json(shape); }

namespace corpus {

std::vector<std::pair<std::string_view, std::string>> equality_filters(const CorpusShapeFilter& filter) {
  std::vector<std::pair<std::string_view, std::string>> out;
  if (filter.agent_id_hash) out.emplace_back("agent_id_hash", *filter.agent_id_hash);
  if (filter.agent_name) out.emplace_back("agent_name", *filter.agent_name);
  if (filter.deployment_domain) out.emplace_back("deployment_domain", *filter.deployment_domain);
  return out;
}

void add_class_count(CorpusShape& shape, codec::TaskClass c, std::int64_t n) {
  if (n > 0) shape.by_task_class[c] = n;
}

void add_agent_count(CorpusShape& shape, std::string_view k, std::string v, std::int64_t n) {
  // A tag other than these three is dropped without an error.
  if (k == "an") shape.by_agent_name[std::move(v)] = n;
  else if (k == "av") shape.by_agent_version[std::move(v)] = n;
  else if (k == "dr") shape.by_deployment_region[std::move(v)] = n;
}

}  // namespace corpus

}  // namespace rodad::analytics
