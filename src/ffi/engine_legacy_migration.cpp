// Method row of the legacy graph migration: the options are decoded while the interpreter lock is
// held (a failure is a ValueError before any database work), the run itself with the lock
// released, and its statistics come back as JSON text.
#include <fmt/format.h>

#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "legacy_migration/legacy_migration.h"

namespace rodad::ffi {
namespace {

namespace lm = legacy_migration;

PyObject* run_body(EngineObject* self, std::string options_json) {
  auto options = lm::legacy_migration_options_from_json(options_json);
  if (!options) return raise(PyExc_ValueError, "LegacyMigrationOptions decode: " + options.error().to_string());
  const engine::Handle& h = *self->handle;
  return run_released(h, [&]() -> std::expected<std::string, lm::LegacyMigrationError> {
    auto stats = lm::run_legacy_graph_migration(h.backend, *options);
    if (!stats) return std::unexpected(std::move(stats.error()));
    return lm::legacy_migration_stats_json(*stats);
  });
}

}  // namespace

std::vector<PyMethodDef> engine_legacy_migration_methods() {
  return {
      RODAD_METHOD_RETURNING(Engine, run_legacy_graph_migration, "$self, options_json", "str",
                   "Copy the older graph_nodes and graph_edges tables into the graph memory (nodes are only "
                   "created, stored rows count as already present); the counts as JSON."
                   "\n\noptions_json: a LegacyMigrationOptions object — optional: dry_run, attributes_cap_bytes, "
                   "legacy_schema (default public), stop_after_errors.",
                   run_body, checked),
  };
}

}  // namespace rodad::ffi
