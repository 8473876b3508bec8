/*
 * Checks the arguments of the ceremony operations and passes them on to the store of the active
 * back-end. An operation builds its store through store_of, uses it for one call and drops it, so
 * nothing is kept here between calls. Refused arguments become InvalidArgument errors through
 * invalid, while the store's own errors pass through unchanged. The history query also turns its
 * filter into a KeysetQuery, the form both stores take.
 */
#include "creation_ceremonies/ceremonies.h"

#include "creation_ceremonies/store.h"

namespace rodad::creation_ceremonies {
namespace {

namespace agent = codec::agent;
namespace r = errors::record;

// Any kind other than postgres goes to SQLite. The pointer that belongs to the kind is
// dereferenced untested, so the dispatch must have it set.
std::unique_ptr<CeremonyStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_ceremony_store(*backend.postgres);
  return sqlite_ceremony_store(*backend.sqlite);
}

// Returning std::unexpected lets one helper serve operations with different result types, since it
// converts to each expected that carries a CeremonyError.
std::unexpected<CeremonyError> invalid(std::string detail) {
  return std::unexpected(CeremonyError(r::InvalidArgument{std::move(detail)}));
}

// The required texts in the order they are tested; only emptiness is refused.
std::expected<void, CeremonyError> check_ceremony(const CreationCeremony& c) {
  // The pairs point into c and copy no text. The description, the capabilities and the template
  // hash are optional and so not listed.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"ceremony_id", &c.ceremony_id},
      {"creator_agent_id", &c.creator_agent_id},
      {"creator_human_id", &c.creator_human_id},
      {"wise_authority_id", &c.wise_authority_id},
      {"new_agent_id", &c.new_agent_id},
      {"new_agent_name", &c.new_agent_name},
      {"new_agent_purpose", &c.new_agent_purpose},
      {"creation_justification", &c.creation_justification},
      {"ethical_considerations", &c.ethical_considerations},
  };
  // Stops at the first empty text: with creator_agent_id and new_agent_name both empty, the
  // message is "creator_agent_id required". A single space passes.
  for (const auto& [name, value] : required)
    if (value->empty()) return invalid(std::string(name) + " required");
  return {};
}

std::expected<void, CeremonyError> require_id(std::string_view ceremony_id) {
  if (ceremony_id.empty()) return invalid("ceremony_id required");
  return {};
}

// Absent criteria are handed on as empty optionals. No cursor is set, so a listing starts at the
// newest ceremony.
store::KeysetQuery list_query(const CeremonyFilter& f, std::int64_t limit) {
  store::KeysetQuery q;
  q.filter(ListCondition::creator_agent_id, f.creator_agent_id);
  q.filter(ListCondition::creator_human_id, f.creator_human_id);
  q.filter(ListCondition::wise_authority_id, f.wise_authority_id);
  q.filter(ListCondition::new_agent_id, f.new_agent_id);
  // The status is passed as its word because the column holds text and is compared for equality.
  q.filter(ListCondition::ceremony_status,
           f.ceremony_status ? std::optional(std::string(status_text(*f.ceremony_status))) : std::nullopt);
  q.filter(ListCondition::timestamp_after, f.timestamp_after);
  q.filter(ListCondition::timestamp_before, f.timestamp_before);
  q.limit = limit;
  return q;
}

}  // namespace

std::expected<std::pair<bool, CreationCeremony>, CeremonyError> record_ceremony(const store::BackendDispatch& backend,
                                                                                const CreationCeremony& ceremony) {
  if (auto ok = check_ceremony(ceremony); !ok) return std::unexpected(std::move(ok.error()));
  // The temporary store lives until the end of this statement, and the result is returned by
  // value, so it does not depend on the store.
  return store_of(backend)->record(ceremony);
}

std::expected<std::optional<CreationCeremony>, CeremonyError> get_ceremony(const store::BackendDispatch& backend,
                                                                           std::string_view ceremony_id) {
  if (auto ok = require_id(ceremony_id); !ok) return std::unexpected(std::move(ok.error()));
  return store_of(backend)->get(ceremony_id);
}

std::expected<bool, CeremonyError> update_ceremony_status(const store::BackendDispatch& backend,
                                                          std::string_view ceremony_id, CeremonyStatus status) {
  if (auto ok = require_id(ceremony_id); !ok) return std::unexpected(std::move(ok.error()));
  return store_of(backend)->update_status(ceremony_id, status);
}

std::expected<std::vector<CreationCeremony>, CeremonyError> list_ceremonies(const store::BackendDispatch& backend,
                                                                            const CeremonyFilter& filter,
                                                                            std::int64_t limit) {
  // A value here is the text of the refusal; an empty optional means that the limit is accepted,
  // and it then goes into the query unchanged.
  if (auto refusal = agent::page_limit_refusal(limit)) return invalid(std::move(*refusal));
  return store_of(backend)->list(list_query(filter, limit));
}

}  // namespace rodad::creation_ceremonies
