// The contribution log's SQL behind one interface: sqlite.cpp over the engine's single
// connection, postgres.cpp over the pool. The checks are decided outside (contributions.cpp);
// a body here writes or reads only.
//
// Thread-safety: a store is made for one operation and used by the thread that runs it. SQLite
// holds the connection lock per statement; PostgreSQL takes one pool client with one checkout.
#pragma once

#include <memory>
#include <string>

#include "federation/directory/directory.h"
#include "node_governance/contribution.h"
#include "node_governance/takedowns.h"
#include "store/backend.h"
#include "store/keyset.h"

namespace rodad::node_governance {

// The listing's conditions, in the order they enter the query.
enum class ListCondition : std::size_t {
  contribution_type,
  domain,
  language,
  subject_kind,
  author_id,
  is_canonical,
  priority,
  authority_class,
  kind,
};
inline constexpr std::size_t LIST_CONDITION_COUNT = 9;

class ContributionStore {
 public:
  virtual ~ContributionStore() = default;
  // One INSERT: a repeated id is a conflict. Only a supersession whose grant another supersession
  // names already is left out, answering false.
  virtual NodeResult<bool> insert(const ContributionEnvelope& e, const AdmittedContribution& a) = 0;
  virtual NodeResult<std::vector<ContributionRow>> list(const store::KeysetQuery& query) = 0;
  // Every row of a fixed selection: its texts bound in order, then the epoch when it takes one.
  virtual NodeResult<std::vector<ContributionRow>> select(GrantQuery q, const std::vector<std::string>& texts,
                                                          std::optional<std::int64_t> epoch) = 0;
  virtual NodeResult<std::vector<AuthoredGrantRow>> authored_grants(const std::string& author_id) = 0;
};

std::unique_ptr<ContributionStore> contribution_store(const store::BackendDispatch& backend);
std::unique_ptr<ContributionStore> sqlite_contribution_store(store::SqliteBackend& backend);
std::unique_ptr<ContributionStore> postgres_contribution_store(store::PostgresBackend& backend);

// The operations.
NodeResult<void> put_contribution(const store::BackendDispatch& backend, const ContributionEnvelope& e,
                                  const verify::AdmissionGate* gate, federation::FederationDirectory& directory);
// put_contribution for a supersession of the grant `superseded_grant_id`; false, storing nothing,
// when a supersession of that grant is stored already.
NodeResult<bool> put_key_grant_supersession(const store::BackendDispatch& backend, const ContributionEnvelope& e,
                                            const verify::AdmissionGate* gate,
                                            federation::FederationDirectory& directory,
                                            const std::string& superseded_grant_id);
NodeResult<ContributionPage> list_contributions(const store::BackendDispatch& backend, const ContributionsFilter& f,
                                                const std::optional<records::ListCursor>& cursor, std::int64_t limit);

}  // namespace rodad::node_governance
