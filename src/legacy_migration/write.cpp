/*
 * Upserts one converted row and sorts the store's answer into written, skipped or failed. Written
 * and skipped rows move their counter and return nothing; a failure is returned uncounted, for the
 * caller to add to the error tally.
 */
#include "legacy_migration/write.h"

#include <fmt/format.h>

#include "errors/lost_commit.h"
#include "graph/graph.h"

namespace rodad::legacy_migration {

namespace g = errors::graph;

std::optional<errors::GraphError> write_node(const store::BackendDispatch& backend, const graph::GraphNode& node,
                                             LegacyMigrationStats& stats) {
  // A bulk import meets no cap of the store's own; the migration's cap was applied before.
  auto written = graph::upsert_node(backend, node, 0, true, 0);
  if (written) ++stats.nodes_written;
  else if (written.error().get_if<g::Conflict>()) ++stats.nodes_skipped_already_present;
  else {
    // The message is taken before the error is moved out below.
    errors::keep_first_lost_commit(stats.lost_commit, fmt::format("node upsert ({})", node.node_id),
                                   written.error().message());
    return std::move(written.error());
  }
  return std::nullopt;
}

std::optional<errors::GraphError> write_edge(const store::BackendDispatch& backend, const graph::GraphEdge& edge,
                                             LegacyMigrationStats& stats) {
  auto written = graph::upsert_edge(backend, edge, true, 0);
  if (written) {
    ++stats.edges_written;
    return std::nullopt;
  }
  if (written.error().get_if<g::Conflict>()) {
    ++stats.edges_skipped_already_present;
    return std::nullopt;
  }
  // The store's wording for a refused reference.
  if (const auto* refused = written.error().get_if<g::InvalidArgument>();
      refused && refused->detail.find("FK") != std::string::npos) {
    // The caller's endpoint check works on a snapshot, so a node removed since then is noticed
    // only here. The match rests on the letters "FK" in the detail; any other invalid argument
    // goes on as a row failure.
    ++stats.edges_skipped_dangling_fk;
    return std::nullopt;
  }
  errors::keep_first_lost_commit(stats.lost_commit, fmt::format("edge upsert ({})", edge.edge_id),
                                 written.error().message());
  return std::move(written.error());
}

}  // namespace rodad::legacy_migration
