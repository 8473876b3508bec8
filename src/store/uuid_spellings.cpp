/*
 * Finds the stored texts that spell one UUID in a given id column. stored_uuid_spellings takes the
 * table and column from place_of, selects the rows whose text reduces to the UUID's bare digits,
 * and keeps those that parse back to the same UUID. A text equal to the caller's own ends the
 * search and is returned alone.
 */
#include "store/uuid_spellings.h"

#include <algorithm>

#include <fmt/format.h>

namespace rodad::store {
namespace {

struct Place {
  std::string_view table;
  std::string_view column;
};

Place place_of(UuidColumn column) {
  switch (column) {
    case UuidColumn::graph_edge_id: return {"nuvragraph_edges", "edge_id"};
    case UuidColumn::metric_id: return {"nuvragraph_telemetry_metrics", "metric_id"};
    case UuidColumn::incident_id: return {"reruzuver_incident_records", "incident_id"};
  }
  return {"nuvragraph_edges", "edge_id"};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> stored_uuid_spellings(SqliteConn& conn, UuidColumn column,
                                                                          const crypto::Uuid& id,
                                                                          std::string_view given) {
  // Both names spliced into the SQL are fixed literals from place_of; the id itself is bound as a
  // parameter.
  const Place p = place_of(column);
  // The expression the migrations index, written out the same, so SQLite uses the index.
  const std::string sql = fmt::format(
      "SELECT {1} FROM {0} WHERE lower(replace(replace(replace(replace({1}, 'urn:uuid:', ''), '{{', ''), '}}', ''), "
      "'-', '')) = ?1",
      p.table, p.column);
  const std::string canonical = crypto::uuid_to_string(id);
  std::string digits;
  for (char c : canonical)
    if (c != '-') digits.push_back(c);
  auto s = SqliteStmt::prepare(conn, sql);
  if (!s) return std::unexpected(std::move(s.error()));
  s->bind(1, std::string_view(digits));
  std::vector<std::string> stored;
  int rc;
  while ((rc = s->step()) == SQLITE_ROW) {
    if (s->is_null(0)) continue;
    std::string text = s->text(0);
    if (text == given) return std::vector<std::string>{std::move(text)};
    // The SQL strips hyphens and braces wherever they stand, so matching digits do not prove a
    // well-formed UUID; the parse decides.
    if (auto parsed = crypto::uuid_parse(text); parsed && *parsed == id) stored.push_back(std::move(text));
  }
  // Any other code means the rows were cut short, so the partial list is dropped.
  if (rc != SQLITE_DONE) return std::unexpected(s->error());
  std::ranges::sort(stored);
  return stored;
}

}  // namespace rodad::store
