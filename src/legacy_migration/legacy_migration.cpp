#include "legacy_migration/legacy_migration.h"

namespace rodad::legacy_migration {

std::expected<LegacyMigrationStats, LegacyMigrationError> run_legacy_graph_migration(
    const store::BackendDispatch& backend, const LegacyMigrationOptions& options) {
  auto stats = backend.kind == store::BackendKind::postgres ? run_legacy_migration_pg(backend, options)
                                                            : run_legacy_migration_sqlite(backend, options);
  if (!stats) return stats;
  // Every row was tried; one that may be stored without a count makes the counts no answer.
  if (stats->lost_commit) return std::unexpected(errors::record::Backend{std::move(*stats->lost_commit)});
  settle_outcome(*stats);
  return stats;
}

}  // namespace rodad::legacy_migration
