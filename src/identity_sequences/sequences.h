// Identity sequences: a durable counter per (identity, stream) pair that every occurrence of the
// identity draws from, in this process or another, through one database. `next_sequence` bumps
// the pair's counter and answers the new value in one statement of the database, so concurrent
// callers never receive the same number and, when every call succeeds, the numbers issued for a
// pair are 1, 2, 3 and so on. `peek_sequence` answers the last number issued (0 before the first)
// and never writes. Nothing lowers, resets or deletes a counter.
//
// Failures are sequence errors ("sequence_" codes). A counter read back below zero marks a
// damaged row and fails as internal; the bump it rode on stays written.
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its one statement, on PostgreSQL it borrows one pool
// client.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "errors/record_error.h"
#include "store/backend.h"

namespace rodad::identity_sequences {

using SequenceError = errors::RecordErrorOf<errors::RecordDomain::sequence>;

std::expected<std::int64_t, SequenceError> next_sequence(const store::BackendDispatch& backend,
                                                         std::string_view identity, std::string_view stream);
std::expected<std::int64_t, SequenceError> peek_sequence(const store::BackendDispatch& backend,
                                                         std::string_view identity, std::string_view stream);

// The one interface behind which each back-end keeps its statements; sqlite.cpp and
// postgres.cpp implement it. Both answer the value as stored, the negative guard is the caller's.
class SequenceStore {
 public:
  virtual ~SequenceStore() = default;
  virtual std::expected<std::int64_t, SequenceError> next(std::string_view identity, std::string_view stream) = 0;
  // 0 when the pair has no row.
  virtual std::expected<std::int64_t, SequenceError> peek(std::string_view identity, std::string_view stream) = 0;
};

std::unique_ptr<SequenceStore> sqlite_sequence_store(store::SqliteBackend& backend);
std::unique_ptr<SequenceStore> postgres_sequence_store(store::PostgresBackend& backend);

}  // namespace rodad::identity_sequences
