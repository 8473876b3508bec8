// The one step both arms end a row with: the upsert through the graph store, as a bulk import,
// and the counter its outcome moves. Nodes are only ever created (expected version 0), so a node
// the store already holds comes back as a conflict and counts as already present; an edge the
// store refuses for a missing endpoint counts as dangling.
//
// Thread-safety: as the graph store's operations (graph/graph.h).
#pragma once

#include <optional>

#include "errors/graph_error.h"
#include "graph/records.h"
#include "legacy_migration/records.h"
#include "store/backend.h"

namespace rodad::legacy_migration {

// Counts the write or the skip; the store's error when it refused the row otherwise.
std::optional<errors::GraphError> write_node(const store::BackendDispatch& backend, const graph::GraphNode& node,
                                             LegacyMigrationStats& stats);
std::optional<errors::GraphError> write_edge(const store::BackendDispatch& backend, const graph::GraphEdge& edge,
                                             LegacyMigrationStats& stats);

}  // namespace rodad::legacy_migration
