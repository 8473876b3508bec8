// The statements of the installed-budget table, one set per dialect (sqlite.cpp, postgres.cpp);
// installed.cpp chooses the set by the engine's back-end.
//
// Thread-safety: as installed.h.
#pragma once

#include "storage_budget/installed.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::storage_budget {

inline constexpr std::string_view INSTALLED_COLUMNS = "node_id, revision, epoch_id, scopes, pinned_class, wire, installed_at";

std::expected<bool, StoreError> put_installed(store::SqliteBackend& db, const InstalledStorageBudget& budget);
std::expected<bool, StoreError> put_installed(store::PostgresBackend& db, const InstalledStorageBudget& budget);
std::expected<std::optional<InstalledStorageBudget>, StoreError> get_installed(store::SqliteBackend& db,
                                                                               std::string_view node_id);
std::expected<std::optional<InstalledStorageBudget>, StoreError> get_installed(store::PostgresBackend& db,
                                                                               std::string_view node_id);
std::expected<std::vector<InstalledStorageBudget>, StoreError> list_installed(store::SqliteBackend& db);
std::expected<std::vector<InstalledStorageBudget>, StoreError> list_installed(store::PostgresBackend& db);

// The pinned classes as a compact JSON array of texts.
std::string pinned_class_json(const std::vector<std::string>& pinned_class);

// A stored revision below zero cannot come from an install; the row is refused, not read.
std::expected<std::uint64_t, StoreError> stored_revision(std::int64_t revision);

}  // namespace rodad::storage_budget
