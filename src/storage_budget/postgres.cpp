// The installed-budget statements on PostgreSQL: one statement per operation in autocommit, each
// on a client from the retrying checkout. The upsert's conflict clause compares and replaces in
// one step per row, so concurrent installs from any process cannot move a revision backwards.
// `wire` is a json column and is read back as its text, byte for byte what was installed.
#include <fmt/format.h>

#include "codec/pg_column.h"
#include "json/writer.h"
#include "records/record_forms.h"
#include "storage_budget/store.h"
#include "store/commit_outcome.h"
#include "store/keyset.h"
#include "store/pg_statement.h"

namespace rodad::storage_budget {
namespace {

using codec::PgRow;
using store::PgParams;
namespace pg_type = store::pg_type;

// The label is the public operation's name, so an error text shows which statement failed.
StoreError backend(std::string_view label, const store::DbError& e) {
  return errors::store::Backend{fmt::format("{}: {}", label, e.text())};
}

// The placeholders follow the order of INSTALLED_COLUMNS, and put_installed must add its
// parameters in that same order. EXCLUDED is the incoming row. With revision 4 stored, an incoming
// 5 replaces all the other columns, while 4 or 3 fails the WHERE clause, which changes no row and
// raises no error.
const std::string kUpsert = fmt::format(
    "INSERT INTO reruzuver.storage_budget_installed ({}) VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (node_id) DO "
    "UPDATE SET revision = EXCLUDED.revision, epoch_id = EXCLUDED.epoch_id, scopes = EXCLUDED.scopes, pinned_class "
    "= EXCLUDED.pinned_class, wire = EXCLUDED.wire, installed_at = EXCLUDED.installed_at WHERE "
    "storage_budget_installed.revision < EXCLUDED.revision",
    INSTALLED_COLUMNS);
// The columns are spelled out instead of taken from INSTALLED_COLUMNS because wire needs its cast
// to text. The alias keeps the name that budget_from_row looks up.
constexpr std::string_view kSelect =
    "SELECT node_id, revision, epoch_id, scopes, pinned_class, wire::text AS wire, installed_at FROM "
    "reruzuver.storage_budget_installed";
// The upsert's conflict target requires node_id to be unique, so this matches one row at most.
const std::string kGet = fmt::format("{} WHERE node_id = $1", kSelect);
const std::string kList = fmt::format("{} ORDER BY node_id ASC", kSelect);

// Reads columns by name, so their order in the select does not matter. The first column that is
// missing its expected form ends the decode with an error; no partly filled budget is returned.
std::expected<InstalledStorageBudget, StoreError> budget_from_row(const PgRow& row) {
  auto node_id = codec::pg_column_store<std::string>(row, "node_id");
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  auto revision = codec::pg_column_store<std::int64_t>(row, "revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto stored = stored_revision(*revision);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto epoch_id = codec::pg_column_store<std::string>(row, "epoch_id");
  if (!epoch_id) return std::unexpected(std::move(epoch_id.error()));
  // This column and pinned_class arrive as parsed JSON values, where the SQLite decoder has to
  // parse text. Turning them into typed lists is a second step below, with its own error prefix.
  auto scopes = codec::pg_column_store<json::Value>(row, "scopes");
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  auto pinned = codec::pg_column_store<json::Value>(row, "pinned_class");
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  auto wire = codec::pg_column_store<std::string>(row, "wire");
  if (!wire) return std::unexpected(std::move(wire.error()));
  auto installed_at = codec::pg_column_store<codec::Instant>(row, "installed_at");
  if (!installed_at) return std::unexpected(std::move(installed_at.error()));
  auto scope_list = records::scope_budgets_from_value(*scopes);
  if (!scope_list)
    return std::unexpected(errors::store::Backend{"decode budget scopes: " + scope_list.error().to_string()});
  auto pinned_list = federation::read_texts(*pinned, json::Origin::tree);
  if (!pinned_list)
    return std::unexpected(errors::store::Backend{"decode budget pinned_class: " + pinned_list.error().to_string()});
  // The order here is that of the struct's fields, which differs from the table's: revision comes
  // after wire, not after node_id.
  return InstalledStorageBudget{std::move(*node_id), std::move(*epoch_id), std::move(*scope_list),
                                std::move(*pinned_list), std::move(*wire), *stored, *installed_at};
}

// Turns a pool failure into a StoreError. Callers hold the client in a local variable until the
// statement's result has been read.
std::expected<store::PooledClient, StoreError> checkout(store::PostgresBackend& db) {
  auto client = store::postgres_pool_get(db.pool());
  if (!client) return std::unexpected(errors::store::Backend{std::move(client.error())});
  return std::move(*client);
}

// Common path of the single read and the listing. No matching row gives an empty vector, not an
// error.
std::expected<std::vector<InstalledStorageBudget>, StoreError> select_rows(store::PostgresBackend& db,
                                                                           const std::string& sql,
                                                                           const PgParams& params,
                                                                           std::string_view label) {
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  auto result = store::pg_execute(**client, sql.c_str(), params);
  if (!result) return std::unexpected(backend(label, result.error()));
  std::vector<InstalledStorageBudget> out;
  const int rows = PQntuples(result->get());
  for (int i = 0; i < rows; ++i) {
    auto budget = budget_from_row({result->get(), i});
    // One row that cannot be decoded fails the whole call, so a listing is either complete or an
    // error and a caller never works from a silently shortened one.
    if (!budget) return std::unexpected(std::move(budget.error()));
    out.push_back(std::move(*budget));
  }
  return out;
}

}  // namespace

std::expected<bool, StoreError> put_installed(store::PostgresBackend& db, const InstalledStorageBudget& b) {
  PgParams p;
  // Each call fills the next placeholder, from $1 for node_id to $7 for installed_at. The revision
  // cast relies on the bound that install_storage_budget checks; a caller that goes straight to
  // put_installed_storage_budget has to keep it too.
  p.text(b.node_id, pg_type::text)
      .integer(static_cast<std::int64_t>(b.revision), pg_type::int8)
      .text(b.epoch_id, pg_type::text)
      .text(records::scope_budgets_to_json(b.scopes), pg_type::jsonb)
      .text(pinned_class_json(b.pinned_class), pg_type::jsonb)
      .text(b.wire)
      .text(store::pg_time_text(b.installed_at), pg_type::timestamptz);
  // Taken after the parameters are built, so the pooled client is not held while the lists are
  // serialised.
  auto client = checkout(db);
  if (!client) return std::unexpected(std::move(client.error()));
  auto result = store::pg_execute(**client, kUpsert.c_str(), p);
  // In autocommit a connection can break after the server has applied the statement, so a failure
  // here does not prove that the row is unchanged. The text is therefore built from the error
  // together with the connection, not by backend() as for reads.
  if (!result)
    return std::unexpected(errors::store::Backend{
        store::pg_commit_statement_text("put_installed_storage_budget", result.error(), (*client)->get())});
  // One affected row means inserted or replaced; zero means the stored revision was equal or
  // higher.
  return store::pg_affected_rows(result->get()) > 0;
}

std::expected<std::optional<InstalledStorageBudget>, StoreError> get_installed(store::PostgresBackend& db,
                                                                               std::string_view node_id) {
  PgParams p;
  p.text(node_id, pg_type::text);
  auto rows = select_rows(db, kGet, p, "get_installed_storage_budget");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An unknown node is a successful, empty answer.
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

std::expected<std::vector<InstalledStorageBudget>, StoreError> list_installed(store::PostgresBackend& db) {
  return select_rows(db, kList, PgParams(), "list_installed_storage_budgets");
}

}  // namespace rodad::storage_budget
