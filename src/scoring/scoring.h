// The scoring reads over the stored trace events, one overload per back-end: the scoring-factor
// aggregates of a list of agents (answered from the store's result cache, from the hourly factor
// roll-up for unauthenticated fleet-wide lists, or by grouped statements over the raw events) and
// the repository statistics of a filtered window.
//
// Every list of agents goes to the database as one parameter (a JSON array on SQLite, a text
// array on PostgreSQL), and the statements group by agent, so a batch costs a fixed number of
// statements whatever its length (plus the drift comparison per agent when a baseline is given).
//
// Failures are ReadErrors of the back-end kind whose detail names the failing step.
//
// Thread-safety: each call takes the SQLite connection lock, or one pooled PostgreSQL client, per
// step and gives it back before the next; the caches guard themselves.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errors/read_error.h"
#include "scope/scope.h"
#include "scoring/aggregate.h"
#include "scoring/cache.h"
#include "scoring/repository.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::scoring {

using Aggregates = std::vector<ScoringFactorAggregate>;

// The store's pair of caches, made on first use.
AnalyticCaches& caches_of(store::SqliteBackend& db);
AnalyticCaches& caches_of(store::PostgresBackend& db);

std::expected<Aggregates, errors::ReadError> aggregate_scoring_factors_batch(store::SqliteBackend& db,
                                                                             const scope::CallerScope& scope,
                                                                             const std::vector<std::string>& hashes,
                                                                             const TimeWindow& window,
                                                                             const std::optional<TimeWindow>& baseline);
std::expected<Aggregates, errors::ReadError> aggregate_scoring_factors_batch(store::PostgresBackend& db,
                                                                             const scope::CallerScope& scope,
                                                                             const std::vector<std::string>& hashes,
                                                                             const TimeWindow& window,
                                                                             const std::optional<TimeWindow>& baseline);

std::expected<RepositoryStatistics, errors::ReadError> repository_statistics(store::SqliteBackend& db,
                                                                             const scope::CallerScope& scope,
                                                                             const RepositoryFilter& filter);
std::expected<RepositoryStatistics, errors::ReadError> repository_statistics(store::PostgresBackend& db,
                                                                             const scope::CallerScope& scope,
                                                                             const RepositoryFilter& filter);

}  // namespace rodad::scoring
