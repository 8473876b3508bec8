// `run_legacy_graph_migration`: copies the older graph tables into the graph memory through the
// graph store's own upserts (bulk imports; nodes only ever created), idempotently, and reports
// what it read, wrote, skipped and failed. Nothing spans the run: each upsert commits alone, so a
// stop or a failure keeps what was written, and a later run resumes. An upsert whose commit went
// unanswered may have stored its row: the run then answers that lost commit (the back-end kind)
// rather than counts that would call the row failed; a later run counts it present if it is.
//
// Thread-safety: callable from any thread except the runtime's workers. On SQLite every
// statement takes the engine's connection lock for itself alone; on PostgreSQL the run holds at
// most one pool client at a time, only while one of its reads runs.
#pragma once

#include <expected>

#include "legacy_migration/records.h"
#include "store/backend.h"

namespace rodad::legacy_migration {

// The back-end's arm, then the outcome rule.
std::expected<LegacyMigrationStats, LegacyMigrationError> run_legacy_graph_migration(
    const store::BackendDispatch& backend, const LegacyMigrationOptions& options);

// The two arms; each validates the schema name first and returns the counts without an outcome.
std::expected<LegacyMigrationStats, LegacyMigrationError> run_legacy_migration_pg(
    const store::BackendDispatch& backend, const LegacyMigrationOptions& options);
std::expected<LegacyMigrationStats, LegacyMigrationError> run_legacy_migration_sqlite(
    const store::BackendDispatch& backend, const LegacyMigrationOptions& options);

}  // namespace rodad::legacy_migration
