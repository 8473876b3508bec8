// Method rows of the feedback-mapping store. The entries decode what the caller sent (the
// mapping and the listing's filter) and encode the results; everything else is the feedback
// domain's.
#include "feedback_mappings/feedback_mappings.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

namespace fm = feedback_mappings;
using fm::FeedbackMappingsError;
using FeedbackFailure = std::variant<FeedbackMappingsError, ValueErrorText>;

// Two kinds of failure leave this body, which is why its error type is a variant. Text that does
// not decode becomes ValueErrorText before the backend is touched; a refusal by record_feedback
// passes through unchanged as FeedbackMappingsError.
std::expected<std::string, FeedbackFailure> feedback_record_body(const engine::Handle& h, std::string feedback_json) {
  auto mapping = fm::feedback_mapping_from_json(feedback_json);
  if (!mapping) return std::unexpected(ValueErrorText{"FeedbackMapping decode: " + mapping.error().to_string()});
  // The result is a pair of mapping and outcome. For a feedback_id claimed earlier the pair holds
  // the mapping stored first, which may differ from the one decoded above, so the answer must be
  // built from recorded and not from mapping.
  auto recorded = fm::record_feedback(h.backend, *mapping);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return fm::feedback_claim_result_json(recorded->first, recorded->second);
}

// Nothing is decoded here, so the plain domain error is enough and no ValueErrorText can arise.
// The limit goes on as received; judging it is left to the domain call.
std::expected<std::string, FeedbackMappingsError> feedback_list_for_thought_body(const engine::Handle& h,
                                                                                  std::string thought_id,
                                                                                  int64_t limit) {
  auto mappings = fm::list_feedback_for_thought(h.backend, thought_id, limit);
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  return fm::feedback_mappings_json(*mappings);
}

// The filter is decoded before the listing starts, so malformed text costs no backend read and is
// reported under the FeedbackFilter prefix.
std::expected<std::string, FeedbackFailure> feedback_list_body(const engine::Handle& h, std::string filter_json,
                                                               int64_t limit) {
  auto filter = fm::feedback_filter_from_json(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"FeedbackFilter decode: " + filter.error().to_string()});
  auto mappings = fm::list_feedback(h.backend, *filter, limit);
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  return fm::feedback_mappings_json(*mappings);
}

}  // namespace

// Each row's parameter text names the parameters of its body after the handle, in the same order,
// so the two must change together. The list carries no all-null closing entry, which CPython needs
// at the end of a method table, so it is a fragment to be joined with others.
std::vector<PyMethodDef> engine_feedback_methods() {
  return {
      RODAD_METHOD(Engine, feedback_record, "$self, feedback_json",
                   "Record a feedback mapping once per feedback_id: {\"feedback\":...,\"outcome\":\"stored\"} when "
                   "this call wrote it, \"already_claimed\" with the mapping stored first otherwise (nothing is "
                   "changed). A target_thought_id must name a stored thought."
                   "\n\nfeedback_json: a FeedbackMapping object — required: feedback_id, created_at; optional:"
                   " source_message_id, target_thought_id, feedback_type.",
                   feedback_record_body, checked),
      RODAD_METHOD(Engine, feedback_list_for_thought, "$self, thought_id, limit",
                   "The feedback mappings of one thought, newest created_at first (ties by feedback_id, "
                   "descending), at most `limit` (1 to 10000), as a JSON array.",
                   feedback_list_for_thought_body, checked),
      RODAD_METHOD(Engine, feedback_list, "$self, filter_json, limit",
                   "The feedback mappings under a filter of source_message_id, feedback_type, created_after and "
                   "created_before (inclusive; \"{}\" for none), newest created_at first (ties by feedback_id, "
                   "descending), at most `limit` (1 to 10000), as a JSON array."
                   "\n\nfilter_json: a FeedbackFilter object — optional: source_message_id, feedback_type, "
                   "created_after, created_before. Other members are ignored: a misspelt one filters nothing.",
                   feedback_list_body, checked),
  };
}

}  // namespace rodad::ffi
