// The installed-budget statements on SQLite, each under the engine's connection lock. The
// anti-rollback comparison is the upsert's own WHERE clause, so no read precedes the write.
#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "json/writer.h"
#include "records/record_forms.h"
#include "storage_budget/store.h"
#include "store/keyset.h"

namespace rodad::storage_budget {
namespace {

using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;

// Takes plain text because the message comes either from a failed prepare or from the connection's
// last error.
StoreError backend(std::string_view label, std::string_view text) {
  return errors::store::Backend{fmt::format("{}: {}", label, text)};
}

// The numbered placeholders follow INSTALLED_COLUMNS, and the bind calls in put_installed repeat
// those numbers; a change to the column order has to reach all three. A first row for a node is
// inserted whatever its revision. After that, with 4 stored, 5 replaces the row and 4 or 3 leaves
// it as it is.
const std::string kUpsert = fmt::format(
    "INSERT INTO storage_budget_installed ({}) VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT (node_id) DO UPDATE SET "
    "revision = excluded.revision, epoch_id = excluded.epoch_id, scopes = excluded.scopes, pinned_class = "
    "excluded.pinned_class, wire = excluded.wire, installed_at = excluded.installed_at WHERE "
    "storage_budget_installed.revision < excluded.revision",
    INSTALLED_COLUMNS);
const std::string kGet = fmt::format("SELECT {} FROM storage_budget_installed WHERE node_id = ?1", INSTALLED_COLUMNS);
const std::string kList =
    fmt::format("SELECT {} FROM storage_budget_installed ORDER BY node_id ASC", INSTALLED_COLUMNS);

// The list is stored as JSON text here, so it is parsed first and then read as an array of texts.
// Both steps return the same error type, which lets the caller report them under one prefix.
federation::Decoded<std::vector<std::string>> texts_from_json(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return federation::read_texts(*v, json::Origin::text);
}

// Moves a column read from the codec's error type to StoreError, so budget_from_row can pass each
// failure on unchanged.
template <class T>
std::expected<T, StoreError> column(std::expected<T, codec::SqliteError> v) {
  if (!v) return std::unexpected(errors::store::Backend{v.error().message()});
  return std::move(*v);
}

// Counterpart of the PostgreSQL decoder with the same checks in the same order. It reads from the
// statement's current row, so it must finish before the statement is stepped again or destroyed.
std::expected<InstalledStorageBudget, StoreError> budget_from_row(const SqliteRow& row) {
  auto node_id = column(row.text("node_id"));
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  auto revision = column(row.i64("revision"));
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto stored = stored_revision(*revision);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto epoch_id = column(row.text("epoch_id"));
  if (!epoch_id) return std::unexpected(std::move(epoch_id.error()));
  auto scopes = column(row.text("scopes"));
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  auto pinned = column(row.text("pinned_class"));
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  auto wire = column(row.text("wire"));
  if (!wire) return std::unexpected(std::move(wire.error()));
  // Handled without column() so that the message says which field failed to decode.
  auto installed_at = row.time("installed_at");
  if (!installed_at)
    return std::unexpected(errors::store::Backend{"decode budget installed_at: " + installed_at.error().message()});
  auto scope_list = records::scope_budgets_from_json(*scopes);
  if (!scope_list)
    return std::unexpected(errors::store::Backend{"decode budget scopes: " + scope_list.error().to_string()});
  auto pinned_list = texts_from_json(*pinned);
  if (!pinned_list)
    return std::unexpected(errors::store::Backend{"decode budget pinned_class: " + pinned_list.error().to_string()});
  return InstalledStorageBudget{std::move(*node_id), std::move(*epoch_id), std::move(*scope_list),
                                std::move(*pinned_list), std::move(*wire), *stored, *installed_at};
}

}  // namespace

std::expected<bool, StoreError> put_installed(store::SqliteBackend& db, const InstalledStorageBudget& b) {
  constexpr std::string_view kLabel = "put_installed_storage_budget";
  // Both lists are serialised before with_conn, which keeps that work outside the connection lock.
  // The strings also outlive the statement they are bound to.
  const std::string scopes = records::scope_budgets_to_json(b.scopes);
  const std::string pinned = pinned_class_json(b.pinned_class);
  return db.with_conn([&](SqliteConn& conn) -> std::expected<bool, StoreError> {
    auto s = SqliteStmt::prepare(conn, kUpsert);
    if (!s) return std::unexpected(backend(kLabel, s.error()));
    s->bind(1, b.node_id);
    // Relies on the revision fitting a signed 64-bit integer, which install_storage_budget checks
    // before it gets here.
    s->bind(2, static_cast<std::int64_t>(b.revision));
    s->bind(3, b.epoch_id);
    s->bind(4, scopes);
    s->bind(5, pinned);
    s->bind(6, b.wire);
    s->bind(7, store::sqlite_time_text(b.installed_at));
    // The statement returns no rows, so a single step completes it and another code is a failure.
    // The message is read while the lock is still held, before another statement can replace it.
    if (s->step() != SQLITE_DONE) return std::unexpected(backend(kLabel, conn.errmsg()));
    // The change count belongs to the connection and is overwritten by the next write, so it too
    // is read under the lock. It is zero when the WHERE clause kept the stored row.
    return conn.changes() > 0;
  });
}

std::expected<std::optional<InstalledStorageBudget>, StoreError> get_installed(store::SqliteBackend& db,
                                                                               std::string_view node_id) {
  constexpr std::string_view kLabel = "get_installed_storage_budget";
  return db.with_conn([&](SqliteConn& conn) -> std::expected<std::optional<InstalledStorageBudget>, StoreError> {
    auto s = SqliteStmt::prepare(conn, kGet);
    if (!s) return std::unexpected(backend(kLabel, s.error()));
    s->bind(1, node_id);
    const int rc = s->step();
    // Finishing without a row means the node has no budget, which is a success with an empty
    // value. The other codes are told apart next: a row is decoded, the rest are errors.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(backend(kLabel, conn.errmsg()));
    auto budget = budget_from_row(SqliteRow(s->get()));
    if (!budget) return std::unexpected(std::move(budget.error()));
    return std::move(*budget);
  });
}

std::expected<std::vector<InstalledStorageBudget>, StoreError> list_installed(store::SqliteBackend& db) {
  constexpr std::string_view kLabel = "list_installed_storage_budgets";
  return db.with_conn([&](SqliteConn& conn) -> std::expected<std::vector<InstalledStorageBudget>, StoreError> {
    auto s = SqliteStmt::prepare(conn, kList);
    if (!s) return std::unexpected(backend(kLabel, s.error()));
    std::vector<InstalledStorageBudget> out;
    // An empty table finishes on the first step and gives an empty vector. A step error or an
    // undecodable row midway drops the rows gathered so far and returns the error, so the caller
    // never gets part of the table.
    for (int rc = s->step(); rc != SQLITE_DONE; rc = s->step()) {
      if (rc != SQLITE_ROW) return std::unexpected(backend(kLabel, conn.errmsg()));
      auto budget = budget_from_row(SqliteRow(s->get()));
      if (!budget) return std::unexpected(std::move(budget.error()));
      out.push_back(std::move(*budget));
    }
    return out;
  });
}

}  // namespace rodad::storage_budget
