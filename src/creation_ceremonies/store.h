// The one interface behind which each back-end keeps its ceremony SQL: sqlite.cpp implements it
// over the engine's single SQLite connection, postgres.cpp over the PostgreSQL pool. The argument
// checks are made outside (ceremonies.cpp); the bodies assume their arguments passed them.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. The
// SQLite bodies hold the connection lock for their whole operation (their whole transaction);
// the PostgreSQL bodies take one pool client with a single checkout and hold no other.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "creation_ceremonies/records.h"
#include "store/backend.h"
#include "store/keyset.h"

namespace rodad::creation_ceremonies {

// The fourteen columns in table order; every statement that reads whole rows lists them so.
inline constexpr std::string_view CEREMONY_COLUMNS =
    "ceremony_id, timestamp, creator_agent_id, creator_human_id, wise_authority_id, new_agent_id, new_agent_name, "
    "new_agent_purpose, new_agent_description, creation_justification, expected_capabilities, "
    "ethical_considerations, template_profile_hash, ceremony_status";

// The history query's conditions in the order they enter the query; each dialect names them in
// this order.
enum class ListCondition : std::size_t {
  creator_agent_id,
  creator_human_id,
  wise_authority_id,
  new_agent_id,
  ceremony_status,
  timestamp_after,
  timestamp_before,
};
inline constexpr std::size_t LIST_CONDITION_COUNT = 7;

class CeremonyStore {
 public:
  virtual ~CeremonyStore() = default;

  // Inserts the ceremony unless its id is taken; whether it did, and the row as stored.
  virtual std::expected<std::pair<bool, CreationCeremony>, CeremonyError> record(const CreationCeremony& c) = 0;
  virtual std::expected<std::optional<CreationCeremony>, CeremonyError> get(std::string_view ceremony_id) = 0;
  virtual std::expected<bool, CeremonyError> update_status(std::string_view ceremony_id, CeremonyStatus status) = 0;
  // Newest timestamp first, ties by ceremony_id descending, at most `query.limit` rows.
  virtual std::expected<std::vector<CreationCeremony>, CeremonyError> list(const store::KeysetQuery& query) = 0;
};

std::unique_ptr<CeremonyStore> sqlite_ceremony_store(store::SqliteBackend& backend);
std::unique_ptr<CeremonyStore> postgres_ceremony_store(store::PostgresBackend& backend);

}  // namespace rodad::creation_ceremonies
