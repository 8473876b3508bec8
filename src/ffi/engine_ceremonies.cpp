// Method rows of the creation-ceremony store. The entries decode what the caller sent (the
// ceremony, the status word, the history filter) and encode the results; everything else is the
// ceremony domain's.
#include "creation_ceremonies/ceremonies.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

namespace cc = creation_ceremonies;
using cc::CeremonyError;
using CeremonyFailure = std::variant<CeremonyError, ValueErrorText>;

// Two kinds of failure leave by one return type. A text that does not decode is a ValueErrorText
// and stops before the store is touched; the store's own CeremonyError is passed on unchanged. An
// id that was already claimed is neither: the pair from record_ceremony is encoded whole, so the
// caller reads it from the result's outcome.
std::expected<std::string, CeremonyFailure> ceremony_record_body(const engine::Handle& h, std::string ceremony_json) {
  auto ceremony = cc::deserialize_creation_ceremony(ceremony_json);
  if (!ceremony) return std::unexpected(ValueErrorText{"CreationCeremony decode: " + ceremony.error().to_string()});
  auto stored = cc::record_ceremony(h.backend, *ceremony);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return cc::ceremony_claim_result_json(stored->first, stored->second);
}

// The id goes to the store as it came, with nothing to decode, so CeremonyError is the only
// failure and no ValueErrorText alternative is needed.
std::expected<std::optional<std::string>, CeremonyError> ceremony_get_body(const engine::Handle& h,
                                                                           std::string ceremony_id) {
  auto ceremony = cc::get_ceremony(h.backend, ceremony_id);
  if (!ceremony) return std::unexpected(std::move(ceremony.error()));
  // Absence is a success here: the outer expected is failure, the inner optional is "no such
  // ceremony", which reaches Python as None. The error test above has to stay first, since
  // dereferencing a failed expected is undefined.
  if (!*ceremony) return std::nullopt;
  return cc::write_creation_ceremony_json(**ceremony);
}

// False is an ordinary result, not an error: it says that no ceremony has the id.
std::expected<bool, CeremonyFailure> ceremony_update_status_body(const engine::Handle& h, std::string ceremony_id,
                                                                 std::string new_status) {
  // The word is parsed before the store is asked, so a bad word wins over a missing id: status
  // "done" for an unknown ceremony is a ValueError, not False.
  const auto status = cc::parse_ceremony_status(new_status);
  // The accepted words are spelled out by hand in this message and again in the method's help
  // text; both must follow parse_ceremony_status when a status is added.
  if (!status)
    return std::unexpected(ValueErrorText{"unknown ceremony_status `" + new_status +
                                          "`; expected one of pending|in_progress|completed|failed|revoked"});
  auto updated = cc::update_ceremony_status(h.backend, ceremony_id, *status);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return *updated;
}

// The limit is handed to list_ceremonies as given; its range is not tested in this entry.
std::expected<std::string, CeremonyFailure> ceremony_list_body(const engine::Handle& h, std::string filter_json,
                                                               int64_t limit) {
  // The filter is decoded on every call, so "no criteria" has to be sent as an empty object.
  auto filter = cc::deserialize_ceremony_filter(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"CeremonyFilter decode: " + filter.error().to_string()});
  auto rows = cc::list_ceremonies(h.backend, *filter, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return cc::write_ceremony_list_json(*rows);
}

}  // namespace

// In each row the parameter names after $self stand in the order of the body's parameters after
// the handle; change one together with the other.
std::vector<PyMethodDef> engine_ceremony_methods() {
  return {
      RODAD_METHOD(Engine, ceremony_record, "$self, ceremony_json",
                   "Record a creation ceremony once. Returns {\"ceremony\":...,\"outcome\":\"stored\"} when this call "
                   "wrote it, or \"already_claimed\" with the row stored under its ceremony_id before (which is "
                   "never changed)."
                   "\n\nceremony_json: a CreationCeremony object — required: ceremony_id, timestamp, "
                   "creator_agent_id, creator_human_id, wise_authority_id, new_agent_id, new_agent_name, "
                   "new_agent_purpose, creation_justification, ethical_considerations, ceremony_status; "
                   "optional: new_agent_description, expected_capabilities, template_profile_hash.",
                   ceremony_record_body, checked),
      RODAD_METHOD(Engine, ceremony_get, "$self, ceremony_id",
                   "The ceremony's JSON, or None when no ceremony has the id.", ceremony_get_body, checked),
      RODAD_METHOD(Engine, ceremony_update_status, "$self, ceremony_id, new_status",
                   "Set a ceremony's status to any of pending, in_progress, completed, failed, revoked, whatever it "
                   "held before (a revoked ceremony may be taken back). False when no ceremony has the id.",
                   ceremony_update_status_body, checked),
      RODAD_METHOD(Engine, ceremony_list, "$self, filter_json, limit",
                   "Ceremonies matching every criterion of the filter (\"{}\" for none), newest timestamp first "
                   "(ties by ceremony_id, descending), at most `limit` of them; both time bounds are inclusive. "
                   "limit must lie in [1, 10000]."
                   "\n\nfilter_json: a CeremonyFilter object — optional: creator_agent_id, creator_human_id, "
                   "wise_authority_id, new_agent_id, ceremony_status, timestamp_after, timestamp_before. "
                   "Other members are ignored: a misspelt one filters nothing.",
                   ceremony_list_body, checked),
  };
}

}  // namespace rodad::ffi
